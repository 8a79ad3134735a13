"""End-to-end tests of the shell's executable as the engine's helper: the
start refuses an unusable "executable", and profile pictures go through the
helper's image mode (the development runtime's brackmoor_live_native, the
scripted stand-in tests/fakes/fake_native_helper.py)."""
import base64
import json
import os
import struct
import unittest
import zlib

from test_core_requests import CoreCase

CONTROL_VARIABLE = "BRACKMOOR_FAKE_NATIVE_HELPER"
INVALID_LOCATION = "Invalid native helper location."


def png(width, height):
    """A real PNG of the given size."""
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)
    raw = (b"\x00" + b"\x10\x20\x30" * width) * height
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


def png_size(data):
    assert data.startswith(b"\x89PNG\r\n\x1a\n"), data[:8]
    return struct.unpack(">II", data[16:24])


class HelperCase(CoreCase):
    def scripted_host(self, modes=None):
        """A host whose engine (and so every helper it starts) reads the
        fake helper's control file, recording each run."""
        self.records_path = os.path.join(self.tmp, "helper-runs.jsonl")
        control = os.path.join(self.tmp, "helper-control.json")
        with open(control, "w", encoding="utf-8") as handle:
            json.dump({"record": self.records_path, "modes": modes or {}}, handle)
        return self.host(env={CONTROL_VARIABLE: control})

    def helper_runs(self):
        if not os.path.exists(self.records_path):
            return []
        with open(self.records_path, encoding="utf-8") as handle:
            return [json.loads(line) for line in handle]


class HelperLocationTests(HelperCase):
    def test_an_unusable_executable_ends_the_start(self):
        os.makedirs(self.data)
        folder = os.path.join(self.tmp, "a-folder")
        os.makedirs(folder)
        dangling = os.path.join(self.tmp, "dangling")
        os.symlink(os.path.join(self.tmp, "nothing-here"), dangling)
        for executable in (os.path.join(self.tmp, "missing"), folder, dangling):
            with self.subTest(executable=executable):
                host = self.host().start()
                host.send(host.bootstrap_message(executable=executable))
                self.assert_failed_start(host, INVALID_LOCATION)

    def test_a_link_to_the_helper_is_followed(self):
        os.makedirs(self.data)
        link = os.path.join(self.tmp, "shell-link")
        os.symlink(os.path.join(self.host().runtime, "brackmoor_live_native"), link)
        host = self.host().start()
        host.send(host.bootstrap_message(executable=link))
        host.open_main_window()
        self.boot_ready(host)


class PictureCase(HelperCase):
    def set_assistant(self, host, avatar):
        return self.call(host, "mutate", {"operation": "assistant",
                                          "value": {"name": "Ada", "avatar": avatar}})["value"]

    def saved_assistant(self):
        with open(os.path.join(self.data, "workspace.json"), encoding="utf-8") as handle:
            return json.load(handle)["assistant"]


class ProfilePictureTests(PictureCase):
    def boot(self, modes=None):
        os.makedirs(self.data, exist_ok=True)
        host = self.scripted_host(modes).start()
        host.send(host.bootstrap_message())
        host.open_main_window()
        self.boot_ready(host)
        return host

    def test_the_centred_square_is_asked_for_byte_exactly_and_the_helpers_png_stored(self):
        host = self.boot()
        for width, height, crop in ((300, 200, '{"type":"crop","x":50,"y":0,"width":200,"height":200}'),
                                    (301, 200, '{"type":"crop","x":50,"y":0,"width":200,"height":200}')):
            with self.subTest(size=(width, height)):
                before = len(self.helper_runs())
                payload = base64.b64encode(png(width, height)).decode("ascii")
                answer = self.set_assistant(host, "data:image/png;base64," + payload)
                self.assertTrue(answer["ok"], answer)
                runs = self.helper_runs()[before:]
                self.assertEqual([run["args"] for run in runs], [["--image-operation"], ["--image-operation"]])
                self.assertEqual(runs[0]["request"], '{"data":"%s","mode":"size"}' % payload)
                self.assertEqual(runs[1]["request"],
                                 '{"data":"%s","operations":[%s,{"type":"resize","width":128,"height":128}]}'
                                 % (payload, crop))
                avatar = self.saved_assistant()["avatar"]
                prefix = "data:image/png;base64,"
                self.assertTrue(avatar.startswith(prefix), avatar[:40])
                self.assertEqual(png_size(base64.b64decode(avatar[len(prefix):])), (128, 128))

    def test_a_failing_helper_leaves_the_stored_picture_as_it_was(self):
        host = self.boot({"--image-operation size": {"reply": "{}", "exit": 1}})
        self.assertTrue(self.set_assistant(host, "")["ok"])
        before = self.saved_assistant()
        answer = self.set_assistant(host, "data:image/png;base64," + base64.b64encode(png(4, 4)).decode())
        self.assertEqual(answer, {"ok": False, "error": "The native helper could not complete this request."})
        self.assertEqual(self.saved_assistant(), before)
        self.assertEqual(len(self.helper_runs()), 1)

@unittest.skipUnless(os.environ.get("BRACKMOOR_SHELL"), "the desktop program is not built")
class RealShellPictureTests(PictureCase):
    """Pictures through the desktop program's own image mode."""

    def boot(self):
        os.makedirs(self.data, exist_ok=True)
        host = self.host().start()
        host.send(host.bootstrap_message(executable=os.environ["BRACKMOOR_SHELL"]))
        host.open_main_window()
        self.boot_ready(host)
        return host

    def test_every_shape_is_stored_as_a_128_pixel_square(self):
        host = self.boot()
        for width, height in ((300, 200), (200, 301), (64, 64)):
            with self.subTest(size=(width, height)):
                payload = base64.b64encode(png(width, height)).decode("ascii")
                answer = self.set_assistant(host, "data:image/png;base64," + payload)
                self.assertTrue(answer["ok"], answer)
                avatar = self.saved_assistant()["avatar"]
                prefix = "data:image/png;base64,"
                self.assertTrue(avatar.startswith(prefix), avatar[:40])
                self.assertEqual(png_size(base64.b64decode(avatar[len(prefix):])), (128, 128))

    def test_a_picture_the_helper_refuses_leaves_the_stored_one_as_it_was(self):
        host = self.boot()
        self.assertTrue(self.set_assistant(host, "")["ok"])
        before = self.saved_assistant()
        # PNG's signature over bytes that are no picture: the helper refuses it.
        broken = base64.b64encode(b"\x89PNG\r\n\x1a\n" + b"\x00" * 40).decode()
        answer = self.set_assistant(host, "data:image/png;base64," + broken)
        self.assertFalse(answer["ok"])
        self.assertEqual(self.saved_assistant(), before)


if __name__ == "__main__":
    unittest.main()
