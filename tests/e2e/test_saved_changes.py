"""End-to-end tests of the saved-changes store through the built engine:
activity details and change previews read back from blobs in the store,
restoring a saved change (and refusing one that must not be restored), and
saved images served to the shell's "asset" requests. The test writes blobs
as the store keeps them: gzip members named by the SHA-256 of their text."""
import base64
import gzip
import hashlib
import json
import os
import re
import subprocess
import unittest

from test_core_requests import ASSET_PREFIX, PNG, CoreCase

UUID = re.compile(r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\Z")
WRITTEN_TIME = re.compile(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z\Z")
AT = "2026-01-01T00:00:00.000Z"
BEFORE = "first line\nsecond line\r\nno final line feed"
AFTER = "first line\nchanged line\r\nno final line feed"
PATCH = "--- a/notes.txt\n+++ b/notes.txt\n@@ -1,3 +1,3 @@\n first line\n-second line\r\n+changed line\r\n"
DETAIL = "é" * 200_001  # two bytes a character: cut by characters, not bytes


def ref(text):
    return hashlib.sha256(text.encode("utf-8")).hexdigest()


def change(change_id, path="notes.txt", before=BEFORE, after=AFTER, **members):
    entry = {"id": change_id, "path": path, "status": "modified", "additions": 1, "deletions": 1,
             "beforeRef": ref(before), "afterRef": ref(after), "patchRef": ref(PATCH)}
    entry.update(members)
    return entry


def message(message_id, **members):
    entry = {"id": message_id, "role": "assistant", "content": "done", "at": AT}
    entry.update(members)
    return entry


class SavedChangeCase(CoreCase):
    def setUp(self):
        super().setUp()
        self.project = os.path.join(self.tmp, "project")
        os.makedirs(self.project)
        self.write_project_file("notes.txt", AFTER)
        self.store = os.path.join(self.data, "saved-changes")
        os.makedirs(self.store, mode=0o700)
        for text in (BEFORE, AFTER, PATCH, DETAIL, "something newer"):
            self.put_blob(text)

        chat = {"projectId": "p1", "createdAt": AT, "queuePaused": True}
        workspace = {
            "setupComplete": True,
            "projects": [{"id": "p1", "name": "Site", "path": self.project, "access": "workspace"}],
            "chats": [
                dict(chat, id="c1", title="Work", access="workspace", messages=[
                    message("m1", changes=[
                        change("ch1"),
                        {"id": 7, "path": "other.txt", "status": "added", "additions": 1, "deletions": 0,
                         "before": None, "after": "inline after", "patch": "inline patch"},
                        change("done", restoredAt=AT),
                        change("done-at-zero", restoredAt=0),
                        change("nopath", path=None),
                        change("later", after="something newer"),
                        change("null-stamp", restoredAt=None),
                    ], activities=[{"id": "a1", "detail": "é…", "detailRef": ref(DETAIL)}]),
                    message("m2", changes=[change("ch1", path="elsewhere.txt")]),
                ]),
                dict(chat, id="ro", title="Read only", access="read", messages=[
                    message("m3", changes=[change("ch-ro")])]),
            ],
        }
        with open(os.path.join(self.data, "workspace.json"), "w", encoding="utf-8") as handle:
            json.dump(workspace, handle)

    def write_project_file(self, name, text):
        with open(os.path.join(self.project, name), "w", encoding="utf-8", newline="") as handle:
            handle.write(text)

    def project_file(self, name):
        with open(os.path.join(self.project, name), encoding="utf-8", newline="") as handle:
            return handle.read()

    def put_blob(self, text):
        with open(os.path.join(self.store, ref(text) + ".gz"), "wb") as handle:
            handle.write(gzip.compress(text.encode("utf-8"), compresslevel=6, mtime=0))

    def saved_bytes(self):
        with open(os.path.join(self.data, "workspace.json"), "rb") as handle:
            return handle.read()

    def saved_chat(self, chat_id):
        return next(chat for chat in json.loads(self.saved_bytes())["chats"] if chat["id"] == chat_id)


class PreviewTests(SavedChangeCase):
    def test_activity_details_come_back_whole_or_cut_at_two_hundred_thousand_characters(self):
        host = self.booted()
        self.assertEqual(self.value(host, "activity-detail", {"chatId": "c1", "ref": ref(DETAIL)}),
                         {"text": DETAIL[:200_000], "truncated": True})
        refusals = [
            ({"chatId": "c1", "ref": ref(BEFORE)}, "Activity not found in this chat."),  # a blob, but no activity's
            ({"chatId": "ro", "ref": ref(DETAIL)}, "Activity not found in this chat."),
            ({"chatId": "c1"}, "Activity not found in this chat."),
            ({"ref": ref(DETAIL)}, "Choose a chat first."),
            ({"chatId": "nope", "ref": ref(DETAIL)}, "Chat not found."),
        ]
        for args, text in refusals:
            with self.subTest(args=args):
                self.assertEqual(self.refusal(host, "activity-detail", args), text)

    def test_change_previews_carry_patch_and_after_text_but_never_the_before_text(self):
        host = self.booted()
        stored = self.saved_bytes()
        preview = self.value(host, "change-preview", {"chatId": "c1", "changeId": "ch1"})
        self.assertEqual(preview, dict(change("ch1"), patch=PATCH, after=AFTER, previewTruncated=False))
        self.assertNotIn(BEFORE, json.dumps(preview))

        # A record that still holds its texts is previewed from a stored copy;
        # the number 7 finds the id 7, not the text "7".
        inline = self.value(host, "change-preview", {"chatId": "c1", "changeId": 7})
        self.assertEqual(list(inline), ["id", "path", "status", "additions", "deletions", "beforeRef", "afterRef",
                                        "patchRef", "patch", "after", "previewTruncated"])
        self.assertEqual((inline["beforeRef"], inline["afterRef"], inline["patchRef"]),
                         (None, ref("inline after"), ref("inline patch")))
        self.assertEqual((inline["patch"], inline["after"]), ("inline patch", "inline after"))
        for args in ({"chatId": "c1", "changeId": "7"}, {"chatId": "c1"}, {"chatId": "ro", "changeId": "ch1"}):
            with self.subTest(args=args):
                self.assertEqual(self.refusal(host, "change-preview", args), "Saved change not found in this chat.")
        self.assertEqual(self.refusal(host, "change-preview", {"changeId": "ch1"}), "Choose a chat first.")
        self.assertEqual(self.saved_bytes(), stored)  # previews change nothing


class RestoreTests(SavedChangeCase):
    def restore(self, host, chat_id, change_id):
        return self.call(host, "restore-change", {"chatId": chat_id, "changeId": change_id})["value"]

    def test_a_restore_puts_the_file_back_and_is_recorded_as_an_assistant_message(self):
        host = self.booted()
        reply = self.restore(host, "c1", "ch1")
        self.assertTrue(reply["ok"], reply)
        self.assertEqual(self.project_file("notes.txt"), BEFORE)
        self.assertIn("state-updated", [event["value"].get("type") for event in self.window_events])

        chat = self.saved_chat("c1")
        first, duplicate = chat["messages"][0]["changes"][0], chat["messages"][1]["changes"][0]
        self.assertRegex(first["restoredAt"], WRITTEN_TIME)
        self.assertNotIn("restoredAt", duplicate)  # only the first with the id is marked
        record = chat["messages"][-1]
        self.assertEqual(list(record), ["id", "role", "content", "changes", "at"])
        self.assertRegex(record["id"], UUID)
        self.assertRegex(record["at"], WRITTEN_TIME)
        self.assertEqual((record["role"], record["content"]),
                         ("assistant", "Restored notes.txt after your confirmation."))
        [entry] = record["changes"]
        self.assertRegex(entry["id"], UUID)
        self.assertEqual(entry, {"path": "notes.txt", "status": "modified", "additions": 1, "deletions": 1,
                                 "beforeRef": ref(AFTER), "afterRef": ref(BEFORE), "patchRef": entry["patchRef"],
                                 "id": entry["id"], "projectPath": self.project})
        # The restore's own patch was stored as the store keeps every blob,
        # and GNU patch takes the file from the after text back to the before text.
        blob = os.path.join(self.store, entry["patchRef"] + ".gz")
        subprocess.run(["gzip", "-t", blob], check=True)
        patch = subprocess.run(["zcat", blob], check=True, capture_output=True).stdout
        self.assertEqual(hashlib.sha256(patch).hexdigest(), entry["patchRef"])
        scratch = os.path.join(self.tmp, "scratch.txt")
        with open(scratch, "w", encoding="utf-8", newline="") as handle:
            handle.write(AFTER)
        subprocess.run(["patch", "-s", scratch], input=patch, check=True)
        with open(scratch, encoding="utf-8", newline="") as handle:
            self.assertEqual(handle.read(), BEFORE)

        self.assertEqual(self.restore(host, "c1", "ch1"),
                         {"ok": False, "error": "This change has already been restored."})
        # The restore is a saved change of its own and can be undone in turn.
        self.assertTrue(self.restore(host, "c1", entry["id"])["ok"])
        self.assertEqual(self.project_file("notes.txt"), AFTER)
        self.assertEqual(len(self.saved_chat("c1")["messages"]), 4)

    def test_refused_restores_leave_the_file_and_the_chat_as_they_were(self):
        host = self.booted()
        stored = self.saved_bytes()
        refusals = [
            ("ro", "ch-ro", "This chat has read-only access."),
            ("c1", "done", "This change has already been restored."),
            ("c1", "done-at-zero", "This change has already been restored."),
            ("c1", "nopath", "Saved change has no file path."),
            ("c1", "later", "File has later changes. Restore was refused to protect them."),
            ("c1", "missing", "Saved change not found in this chat."),
            ("c1", 7, "Saved change not found in this chat."),  # restores match text ids only
            ("nope", "ch1", "Chat not found."),
        ]
        for chat_id, change_id, text in refusals:
            with self.subTest(change=change_id):
                self.assertEqual(self.restore(host, chat_id, change_id), {"ok": False, "error": text})
        self.assertEqual(self.project_file("notes.txt"), AFTER)
        self.assertEqual(self.saved_bytes(), stored)

        # A null stamp is no restore yet.
        self.assertTrue(self.restore(host, "c1", "null-stamp")["ok"])
        self.assertEqual(self.project_file("notes.txt"), BEFORE)


class SavedImageAssetTests(SavedChangeCase):
    def asset(self, host, url):
        self.next_id = getattr(self, "next_id", 100) + 1
        host.send({"type": "asset", "id": self.next_id, "url": url})
        while True:
            reply = host.read_message()
            if reply.get("id") == self.next_id:
                return reply["value"]

    def test_a_saved_image_is_served_until_a_byte_of_it_changes_and_never_while_locked(self):
        images = os.path.join(self.store, "images")
        os.makedirs(images, mode=0o700)
        name = hashlib.sha256(PNG).hexdigest() + ".png"
        with open(os.path.join(images, name), "wb") as handle:
            handle.write(PNG)
        host = self.booted()
        found = {"status": 200, "mime": "image/png", "data": base64.b64encode(PNG).decode()}
        for url in (ASSET_PREFIX + name, "brackmoor-image://saved/" + name):
            with self.subTest(url=url):
                self.assertEqual(self.asset(host, url), found)

        self.value(host, "lock-configure", {"password": "correct horse"})
        self.value(host, "lock-now")
        self.assertEqual(self.asset(host, ASSET_PREFIX + name), {"status": 403, "mime": "text/plain", "data": ""})
        self.value(host, "lock-unlock", {"password": "correct horse"})
        self.assertEqual(self.asset(host, ASSET_PREFIX + name), found)

        with open(os.path.join(images, name), "r+b") as handle:
            handle.seek(20)
            byte = handle.read(1)
            handle.seek(20)
            handle.write(bytes([byte[0] ^ 1]))
        self.assertEqual(self.asset(host, ASSET_PREFIX + name), {"status": 404, "mime": "text/plain", "data": ""})


if __name__ == "__main__":
    unittest.main()
