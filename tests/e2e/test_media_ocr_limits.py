"""End-to-end test of the text recognition's time limit: with a packaged
tesseract that never finishes, a turn's image ends with "ocrStatus" "failed"
and the limit's note after 60 seconds, the engine answers other requests
meanwhile, and nothing of the program is left running. The runtime folder is
laid out afresh with that program as the packaged one."""
import json
import os
import subprocess
import sys
import time
import unittest

from test_media import SHELL, MediaCase, card, data_url, describe_line
from fake_model import FakeModelServer  # noqa: E402  (its folder is on the path once test_media is loaded)
from test_chat_turn import PS, chat_step, done_line, ndjson_reply, text_line
from test_engine_bridge import ENGINE

SOURCE = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
SLEEPER = """#!/bin/sh
echo $$ >> "{pids}"
sleep 600 &
echo $! >> "{pids}"
wait
"""


def alive(pid):
    try:
        with open("/proc/%d/stat" % pid, encoding="ascii") as handle:
            return handle.read().split(") ")[1].split()[0] != "Z"
    except (FileNotFoundError, IndexError):
        return False


@unittest.skipUnless(SHELL, "the desktop program is not built")
class OcrTimeLimitTests(MediaCase):
    def runtime_with_sleeping_tesseract(self):
        self.pids = os.path.join(self.tmp, "tesseract-pids")
        program = os.path.join(self.tmp, "sleeping-tesseract")
        with open(program, "w", encoding="utf-8") as handle:
            handle.write(SLEEPER.format(pids=self.pids))
        os.chmod(program, 0o755)
        runtime = os.path.join(self.tmp, "runtime")
        subprocess.run([sys.executable, os.path.join(SOURCE, "scripts", "make_dev_runtime.py"),
                        "--engine", ENGINE, "--out", runtime, "--key-dir", os.path.join(self.tmp, "keys"),
                        "--skills", os.path.join(SOURCE, "runtime", "skills"),
                        "--data", os.path.join(SOURCE, "runtime", "data"),
                        "--tesseract", program], check=True)
        return runtime

    def started(self, **bootstrap):
        host = self.host(runtime=self.runtime).start()
        host.send(host.bootstrap_message(**bootstrap))
        host.open_main_window()
        return host

    def test_a_recognition_that_never_ends_fails_after_sixty_seconds_and_leaves_nothing(self):
        self.runtime = self.runtime_with_sleeping_tesseract()
        script = [
            chat_step(ndjson_reply([describe_line("A white card.")])), PS,
            chat_step(ndjson_reply([text_line("Noted."), done_line(60, 3)])), PS,
        ]
        with FakeModelServer(script) as fake:
            host = self.booted()
            chat = self.make_chat(host, fake.base_url)
            record = self.value(host, "attach-image", {"chatId": chat, "dataUrl": data_url(card("Hello world")),
                                                       "name": "card.png"})
            started = time.monotonic()
            self.assertEqual(self.value(host, "send", {"chatId": chat, "prompt": "read it",
                                                       "imageIds": [record["id"]]}), {"started": True})
            # The engine answers while the recognition waits out its limit.
            while not os.path.exists(self.pids):
                time.sleep(0.05)
            for _ in range(3):
                self.assertIn("chats", self.value(host, "state"))
                time.sleep(5)
            self.until_event(host, ("finished",), timeout=120)
            elapsed = time.monotonic() - started
            self.quit(host)

        self.assertGreaterEqual(elapsed, 60)
        stored = json.loads(self.stored("images", record["id"] + ".json"))
        self.assertEqual(stored["ocrStatus"], "failed")
        self.assertEqual(stored["notes"], ["OCR unavailable: Native OCR exceeded its 60-second timeout."])
        self.assertEqual(stored["descriptionStatus"], "complete")
        with open(self.pids, encoding="ascii") as handle:
            pids = [int(line) for line in handle if line.strip()]
        self.assertEqual(len(pids), 2)
        self.assertEqual([pid for pid in pids if alive(pid)], [])


if __name__ == "__main__":
    unittest.main()
