"""The fake browser judged from outside, over its descriptors 3 and 4: it must
refuse what a browser's pipe refuses and misbehave exactly as asked, or the
tests built on it prove nothing."""
import base64
import json
import os
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import zlib

FAKE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fake_browser.py")
BOUND = 30


class Fake:
    """The fake with its pipe: `to_fake` is its descriptor 3, `from_fake` its 4."""

    def __init__(self, args, stderr=subprocess.PIPE):
        fake_reads, self.to_fake = os.pipe()
        self.from_fake, fake_writes = os.pipe()

        def place():
            os.dup2(fake_reads, 3)
            os.dup2(fake_writes, 4)

        self.proc = subprocess.Popen([sys.executable, FAKE, *args], pass_fds=(3, 4), preexec_fn=place,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=stderr,
                                     start_new_session=True)
        os.close(fake_reads)
        os.close(fake_writes)
        self.pending = b""

    def send(self, message):
        os.write(self.to_fake, json.dumps(message, separators=(",", ":")).encode() + b"\0")

    def receive(self):
        while b"\0" not in self.pending:
            data = os.read(self.from_fake, 1 << 16)
            if not data:
                return None
            self.pending += data
        text, self.pending = self.pending.split(b"\0", 1)
        return json.loads(text)

    def response(self, ident):
        """The response to `ident`, past the events before it."""
        while True:
            message = self.receive()
            if message is None or message.get("id") == ident:
                return message

    def close(self):
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.proc.wait(BOUND)
        for fd in (self.to_fake, self.from_fake):
            os.close(fd)
        if self.proc.stderr:
            self.proc.stderr.close()


def stat_fields(pid):
    """The fields of /proc/<pid>/stat after the command name, from field 3 on."""
    with open("/proc/%d/stat" % pid) as stat:
        return stat.read().rpartition(")")[2].split()


def ended(pid):
    """Whether `pid` has exited: gone, or a zombie its new parent has not reaped."""
    try:
        return stat_fields(pid)[0] == "Z"
    except FileNotFoundError:
        return True


def wait_for_pid(path):
    deadline = time.monotonic() + BOUND
    while not os.path.exists(path):
        if time.monotonic() > deadline:
            raise AssertionError("no process id in " + path)
        time.sleep(0.01)
    with open(path) as text:
        return int(text.read())


class FakeBrowserTests(unittest.TestCase):
    def start(self, args, **kwargs):
        fake = Fake(args, **kwargs)
        self.addCleanup(fake.close)
        return fake

    def test_breaches_end_it_with_status_3(self):
        cases = [
            ([], [{"id": 1, "method": "Target.getTargets"}, {"id": 1, "method": "Target.getTargets"}],
             "id 1 used twice"),
            ([], [{"id": 1, "method": "Target.attachToTarget", "params": {"targetId": "T"}}],
             "attachToTarget without flatten"),
            ([], [{"id": "1", "method": "Target.getTargets"}], "bad id"),
            ([], [{"id": 1, "method": "Target.getTargets", "params": []}], "params not an object"),
            (["--fake-nonsense"], [], "unknown argument --fake-nonsense"),
            (["--fake-screenshot=lots"], [], "--fake-screenshot takes a number of bytes"),
            (["--fake-screenshot=100"], [{"id": 1, "method": "Page.captureScreenshot"}],
             "--fake-screenshot needs at least"),
        ]
        for args, messages, why in cases:
            with self.subTest(why=why):
                fake = self.start(args)
                for message in messages:
                    fake.send(message)
                self.assertEqual(fake.proc.wait(BOUND), 3)
                self.assertIn("fake_browser violation: " + why, fake.proc.stderr.read().decode())

    def test_pages_sessions_and_their_events(self):
        fake = self.start(["--headless=new"])
        fake.send({"id": 1, "method": "Target.createTarget", "params": {"url": "about:blank"}})
        target = fake.response(1)["result"]["targetId"]
        fake.send({"id": 2, "method": "Target.attachToTarget", "params": {"targetId": target, "flatten": True}})
        attached = fake.receive()
        self.assertEqual(attached["method"], "Target.attachedToTarget")
        session = fake.receive()["result"]["sessionId"]
        self.assertEqual(attached["params"]["sessionId"], session)
        fake.send({"id": 3, "method": "Runtime.evaluate", "params": {"expression": "1"}, "sessionId": session})
        self.assertEqual(fake.receive(), {"id": 3, "result": {"result": {"type": "number", "value": 1,
                                                                             "description": "1"}}})
        fake.send({"id": 4, "method": "Target.closeTarget", "params": {"targetId": target}})
        self.assertEqual(fake.receive(), {"id": 4, "result": {"success": True}})
        self.assertEqual(fake.receive()["method"], "Target.detachedFromTarget")
        fake.send({"id": 5, "method": "Runtime.evaluate", "params": {"expression": "1"}, "sessionId": session})
        self.assertEqual(fake.receive()["error"]["code"], -32001)
        fake.send({"id": 6, "method": "Fake.sized", "params": {"bytes": 1000}})
        self.assertEqual(len(json.dumps(fake.receive(), separators=(",", ":"))), 1000)
        fake.send({"id": 7, "method": "Browser.close"})
        self.assertEqual(fake.receive(), {"id": 7, "result": {}})
        self.assertEqual(fake.proc.wait(BOUND), 0)

    def test_floods_standard_error_then_answers(self):
        fake = self.start(["--fake-flood-stderr=104857600"])
        counted = []
        reader = threading.Thread(target=lambda: counted.append(len(fake.proc.stderr.read())))
        reader.start()
        fake.send({"id": 1, "method": "Target.getTargets"})
        self.assertEqual(fake.response(1), {"id": 1, "result": {"targetInfos": []}})
        fake.send({"id": 2, "method": "Browser.close"})
        fake.response(2)
        reader.join(BOUND)
        self.assertEqual(counted, [104857600])

    def test_its_grandchild_stays_in_its_group(self):
        fake = self.start(["--fake-grandchild"])
        fake.send({"id": 1, "method": "Target.getTargets"})
        fake.response(1)
        members = subprocess.run(["ps", "-o", "args=", "-g", str(fake.proc.pid)], capture_output=True,
                                 text=True, timeout=BOUND).stdout.splitlines()
        self.assertIn("sleep 1000", [m.strip() for m in members])

    def test_its_crash_handler_leaves_its_session_and_ends_after_it(self):
        directory = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, directory)
        pid_path = os.path.join(directory, "handler.pid")
        fake = self.start(["--fake-crash-handler=" + pid_path])
        fake.send({"id": 1, "method": "Target.getTargets"})
        fake.response(1)
        handler = wait_for_pid(pid_path)
        self.assertNotEqual(os.getsid(handler), os.getsid(fake.proc.pid))
        self.assertNotEqual(stat_fields(handler)[1], str(fake.proc.pid))  # not its child: forked twice
        # Its standard streams and one pipe's end: nothing of the fake's pipe to the controller.
        descriptors = {int(fd): os.readlink("/proc/%d/fd/%s" % (handler, fd))
                       for fd in os.listdir("/proc/%d/fd" % handler)}
        kept = [target for fd, target in descriptors.items() if fd > 2]
        self.assertEqual(len(kept), 1, descriptors)
        self.assertTrue(kept[0].startswith("pipe:"), descriptors)
        self.assertNotIn(3, descriptors)
        self.assertNotIn(4, descriptors)
        fake.send({"id": 2, "method": "Browser.close"})
        self.assertEqual(fake.proc.wait(BOUND), 0)
        deadline = time.monotonic() + BOUND
        while not ended(handler) and time.monotonic() < deadline:
            time.sleep(0.01)
        self.assertTrue(ended(handler))

    def test_a_stuck_close_ignores_sigterm(self):
        fake = self.start(["--fake-stuck-close"])
        fake.send({"id": 1, "method": "Browser.close"})
        fake.send({"id": 2, "method": "Target.getTargets"})
        self.assertEqual(fake.receive()["id"], 2)  # commands are answered in order: 1 never is
        os.killpg(fake.proc.pid, signal.SIGTERM)  # discarded at once: the fake ignores it
        fake.send({"id": 3, "method": "Target.getTargets"})
        self.assertEqual(fake.receive()["id"], 3)
        self.assertIsNone(fake.proc.poll())

    def test_hostile_answers(self):
        cases = [
            (["--fake-invalid-json"], b"{not json\0"),
            (["--fake-oversize=3000000"], b"{" + b"x" * 2999999),
        ]
        for args, expected in cases:
            with self.subTest(args=args):
                fake = self.start(args)
                fake.send({"id": 1, "method": "Target.getTargets"})
                got = b""
                while len(got) < len(expected):
                    got += os.read(fake.from_fake, 1 << 16)
                self.assertEqual(got, expected)

    def test_the_end_of_its_output_and_an_early_exit(self):
        closing = self.start(["--fake-close-output"])
        self.assertEqual(os.read(closing.from_fake, 1), b"")
        self.assertIsNone(closing.proc.poll())
        os.close(closing.to_fake)
        closing.to_fake = os.open(os.devnull, os.O_RDONLY)  # closed again by close()
        self.assertEqual(closing.proc.wait(BOUND), 0)
        exiting = self.start(["--fake-exit=7"])
        self.assertEqual(exiting.proc.wait(BOUND), 7)

    def test_one_method_fails_exits_or_hangs_and_a_start_tab_is_there(self):
        failing = self.start(["--fake-fail=Target.getTargets"])
        failing.send({"id": 1, "method": "Target.getTargets"})
        self.assertEqual(failing.response(1)["error"], {"code": -32000, "message": "fake failure"})
        failing.send({"id": 2, "method": "Browser.setDownloadBehavior", "params": {"behavior": "deny"}})
        self.assertEqual(failing.response(2)["result"], {})

        hanging = self.start(["--fake-hang-on=Target.getTargets"])
        hanging.send({"id": 1, "method": "Target.getTargets"})
        hanging.send({"id": 2, "method": "Fetch.enable"})
        self.assertEqual(hanging.receive()["id"], 2)  # the first is never answered

        exiting = self.start(["--fake-exit-on=Fetch.enable"])
        exiting.send({"id": 1, "method": "Target.getTargets"})
        self.assertEqual(exiting.response(1)["result"], {"targetInfos": []})
        exiting.send({"id": 2, "method": "Fetch.enable"})
        self.assertIsNone(exiting.receive())
        self.assertEqual(exiting.proc.wait(BOUND), 1)

        tab = self.start(["--fake-start-tab"])
        tab.send({"id": 1, "method": "Target.getTargets"})
        infos = tab.response(1)["result"]["targetInfos"]
        self.assertEqual([(i["type"], i["url"]) for i in infos], [("page", "chrome://newtab/")])

    def test_screenshots_of_the_size_asked_and_the_screencast_commands(self):
        fake = self.start(["--fake-screenshot=9437184"])
        fake.send({"id": 1, "method": "Target.createTarget", "params": {"url": "about:blank"}})
        target = fake.response(1)["result"]["targetId"]
        fake.send({"id": 2, "method": "Target.attachToTarget", "params": {"targetId": target, "flatten": True}})
        session = fake.response(2)["result"]["sessionId"]
        fake.send({"id": 3, "method": "Target.activateTarget", "params": {"targetId": target}})
        self.assertEqual(fake.response(3), {"id": 3, "result": {}})
        fake.send({"id": 4, "method": "Target.activateTarget", "params": {"targetId": "T-none"}})
        self.assertEqual(fake.response(4)["error"]["code"], -32602)

        fake.send({"id": 5, "method": "Page.captureScreenshot", "params": {"format": "png"}, "sessionId": session})
        png = base64.b64decode(fake.response(5)["result"]["data"], validate=True)
        self.assertEqual(len(png), 9437184)
        self.assertEqual(png[:8], b"\x89PNG\r\n\x1a\n")
        chunks = []
        at = 8
        while at < len(png):
            length, kind = struct.unpack(">I4s", png[at:at + 8])
            data = png[at + 8:at + 8 + length]
            (crc,) = struct.unpack(">I", png[at + 8 + length:at + 12 + length])
            self.assertEqual(crc, zlib.crc32(kind + data), kind)
            chunks.append((kind, data))
            at += 12 + length
        self.assertEqual([kind for kind, _ in chunks], [b"IHDR", b"fkPd", b"IDAT", b"IEND"])
        self.assertEqual(struct.unpack(">II", chunks[0][1][:8]), (64, 48))
        self.assertEqual(len(zlib.decompress(chunks[2][1])), 48 * (1 + 64 * 3))

        fake.send({"id": 6, "method": "Page.captureScreenshot", "params": {"format": "jpeg", "quality": 70},
                   "sessionId": session})
        jpeg = base64.b64decode(fake.response(6)["result"]["data"], validate=True)
        self.assertEqual((len(jpeg), jpeg[:2], jpeg[-2:]), (9437184, b"\xff\xd8", b"\xff\xd9"))

        fake.send({"id": 7, "method": "Page.getLayoutMetrics", "sessionId": session})
        visual = fake.response(7)["result"]["cssVisualViewport"]
        self.assertEqual((visual["clientWidth"], visual["clientHeight"], visual["scale"], visual["pageX"],
                          visual["pageY"]), (800, 600, 1.5, 10, 120))
        for ident, method in ((8, "Page.startScreencast"), (9, "Page.screencastFrameAck"),
                              (10, "Page.stopScreencast")):
            fake.send({"id": ident, "method": method, "params": {}, "sessionId": session})
            self.assertEqual(fake.response(ident), {"id": ident, "result": {}})

        plain = self.start([])
        plain.send({"id": 1, "method": "Page.captureScreenshot", "params": {"format": "png"}})
        self.assertEqual(plain.response(1)["error"]["code"], -32601)


if __name__ == "__main__":
    unittest.main()
