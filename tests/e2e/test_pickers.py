"""End-to-end tests of the folder, profile picture and Markdown pickers:
the dialog each one asks the shell for, how it reads the answer, the chosen
file's limits and kinds, and locking the app while a dialog is open."""
import base64
import os
import unittest

from engine_host import HOLD, HostError
from test_core_requests import CoreCase
from test_engine_bridge import RUNTIME

OPTIONS = {
    "pick-directory": {"properties": ["openDirectory", "createDirectory"]},
    "pick-avatar": {"properties": ["openFile"],
                    "filters": [{"name": "Profile picture", "extensions": ["png", "jpg", "jpeg", "webp"]}]},
    "pick-markdown": {"properties": ["openFile"],
                      "filters": [{"name": "Markdown", "extensions": ["md", "markdown", "txt"]}]},
}
PICKERS = list(OPTIONS)
LOCKED_STOP = "Stopped because Wrenhollow was locked."
INVALID_FILE = "Invalid private storage file."
OVER_LIMIT = "Private storage file exceeds its limit."
PASSWORD = "correct horse"
# A JPEG's start as a header reader sees it: the start of image, a JFIF
# segment, a baseline frame of 300x200 with three components, the end.
JPEG = (b"\xff\xd8" + b"\xff\xe0\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00"
        + b"\xff\xc0\x00\x11\x08\x00\xc8\x01\x2c\x03\x01\x22\x00\x02\x11\x01\x03\x11\x01"
        + b"\xff\xd9")


def chosen(*paths, canceled=False):
    return {"canceled": canceled, "filePath": paths[0] if paths else None, "filePaths": list(paths)}


class PickerCase(CoreCase):
    def setUp(self):
        super().setUp()
        self.files = os.path.join(self.tmp, "files")
        os.makedirs(self.files)

    def file(self, name, data):
        path = os.path.join(self.files, name)
        with open(path, "wb") as handle:
            handle.write(data)
        return path

    def pick(self, host, method, answer):
        """Runs one picker whose dialog the shell answers with `answer`;
        returns the reply after checking the dialog's options."""
        host.script("dialog-open", answer)
        before = len(self.host_requests)
        reply = self.call(host, method)
        dialogs = [r for r in self.host_requests[before:] if r["method"] == "dialog-open"]
        self.assertEqual([d["args"] for d in dialogs], [OPTIONS[method]])
        return reply["value"]

    def picked(self, host, method, answer):
        reply = self.pick(host, method, answer)
        self.assertTrue(reply["ok"], reply)
        return reply["value"]

    def refused(self, host, method, answer):
        reply = self.pick(host, method, answer)
        self.assertFalse(reply["ok"], reply)
        return reply["error"]


class DialogAnswerTests(PickerCase):
    def test_answers_each_picker_reads_by_its_own_rules(self):
        host = self.booted()
        notes = self.file("notes.md", b"# Notes\n")
        other = self.file("other.md", b"# Other\n")
        for method in PICKERS:
            with self.subTest(method=method, answer="cancelled"):
                self.assertIsNone(self.picked(host, method, chosen(canceled=True)))
        # Only the JSON value true cancels: the first of two paths is read.
        answer = dict(chosen(notes, other), canceled="true")
        self.assertEqual(self.picked(host, "pick-markdown", answer), {"name": "notes.md", "content": "# Notes\n"})
        self.assertEqual(self.picked(host, "pick-directory", answer), notes)
        # A path that is no text.
        self.assertEqual(self.picked(host, "pick-directory", {"canceled": False, "filePaths": [7]}), 7)
        self.assertIsNone(self.picked(host, "pick-directory", {"canceled": False}))
        for method in ("pick-avatar", "pick-markdown"):
            with self.subTest(method=method, answer="[7]"):
                self.assertEqual(self.refused(host, method, {"canceled": False, "filePaths": [7]}),
                                 "No file was selected.")
        # The shell's own failure is the picker's answer.
        for method in PICKERS:
            with self.subTest(method=method, answer="error"):
                self.assertEqual(self.refused(host, method, HostError("The dialog could not open.")),
                                 "The dialog could not open.")


class ChosenFileTests(PickerCase):
    def test_profile_pictures(self):
        host = self.booted()
        jpeg = self.file("Me.JPG", JPEG)
        reply = self.pick(host, "pick-avatar", chosen(jpeg))
        # The picture reaches the host's preparation: without the shell's
        # image helper in the runtime it is refused there, with it the
        # prepared picture is a PNG.
        if os.path.exists(os.path.join(RUNTIME, "brackmoor_live_native")):
            self.assertTrue(reply["ok"], reply)
            self.assertTrue(reply["value"].startswith("data:image/png;base64,"), reply)
        else:
            self.assertEqual(reply, {"ok": False, "error": "This action is not available."})
        # The name is judged only after the file was read.
        gif = self.file("me.gif", b"GIF89a" + bytes(32))
        self.assertEqual(self.refused(host, "pick-avatar", chosen(gif)), "Choose a PNG, JPEG or WebP picture.")
        missing = os.path.join(self.files, "gone.gif")
        self.assertEqual(self.refused(host, "pick-avatar", chosen(missing)),
                         "The selected file is no longer available.")
        large = self.file("me.png", b"\x89PNG\r\n\x1a\n" + bytes(16_000_000 - 8))
        self.assertEqual(self.refused(host, "pick-avatar", chosen(large)), OVER_LIMIT)
        large_gif = self.file("big.gif", bytes(15_000_001))
        self.assertEqual(self.refused(host, "pick-avatar", chosen(large_gif)), OVER_LIMIT)

    def test_markdown_files(self):
        host = self.booted()
        edge = self.file("edge.md", b"a" * 256_000)
        self.assertEqual(self.picked(host, "pick-markdown", chosen(edge)), {"name": "edge.md", "content": "a" * 256_000})
        over = self.file("over.md", b"a" * 256_001)
        self.assertEqual(self.refused(host, "pick-markdown", chosen(over)), OVER_LIMIT)
        latin1 = self.file("latin1.md", b"caf\xe9\n")
        self.assertEqual(self.refused(host, "pick-markdown", chosen(latin1)), "Choose a UTF-8 Markdown file.")
        bom = self.file("bom.md", b"\xef\xbb\xbf# Title\n")
        self.assertEqual(self.picked(host, "pick-markdown", chosen(bom)), {"name": "bom.md", "content": "\ufeff# Title\n"})
        empty = self.file("empty.txt", b"")
        self.assertEqual(self.picked(host, "pick-markdown", chosen(empty)), {"name": "empty.txt", "content": ""})
        self.assertEqual(self.refused(host, "pick-markdown", chosen(self.files)), INVALID_FILE)

    def test_a_chosen_file_swapped_for_a_fifo_or_a_link_is_refused_without_waiting(self):
        host = self.booted()
        target = self.file("target.md", b"# Target\n")
        for method, name in (("pick-markdown", "notes.md"), ("pick-avatar", "me.png")):
            for swap in ("fifo", "link"):
                with self.subTest(method=method, swap=swap):
                    path = self.file(name, b"# Notes\n")
                    os.remove(path)
                    if swap == "fifo":
                        os.mkfifo(path)
                    else:
                        os.symlink(target, path)
                    self.assertEqual(self.refused(host, method, chosen(path)), INVALID_FILE)
                    os.remove(path)


class LockDuringDialogTests(PickerCase):
    def test_locking_stops_every_open_picker_and_ignores_the_late_answers(self):
        host = self.booted()
        self.value(host, "lock-configure", {"password": PASSWORD})
        notes = self.file("notes.md", b"# Notes\n")
        host.script("dialog-open", HOLD, HOLD, HOLD)
        ids = {method: 500 + i for i, method in enumerate(PICKERS)}
        for method, request_id in ids.items():
            host.invoke(request_id, method)
        while len(host.held) < len(PICKERS):
            message = host.read_message()
            self.assertEqual(message.get("type"), "host", message)
            host.answer_host_request(message)
        self.assertCountEqual([r["args"] for r in host.held if r["method"] == "dialog-open"],
                              list(OPTIONS.values()))

        host.invoke(600, "lock-now")
        results = self.collect(host, set(ids.values()) | {600})
        self.assertTrue(results[600]["value"]["ok"], results[600])
        for method, request_id in ids.items():
            with self.subTest(method=method):
                self.assertEqual(results[request_id]["value"], {"ok": False, "error": LOCKED_STOP})

        # The user picks in the dialogs after all: the answers find no request.
        for request in host.held:
            host.answer(request, value=chosen(notes))
        host.invoke(601, "lock-state")
        after = self.collect(host, {601})
        self.assertEqual(list(after), [601])
        self.assertTrue(after[601]["value"]["value"]["locked"])
        self.assertEqual(self.refusal(host, "pick-directory"), "Wrenhollow is locked.")
        self.value(host, "lock-unlock", {"password": PASSWORD})
        self.assertEqual(self.picked(host, "pick-directory", chosen(self.files)), self.files)


if __name__ == "__main__":
    unittest.main()
