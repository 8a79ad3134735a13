"""End-to-end tests of the engine's entry, handshake and bridge, driving the
built brackmoor_engine as the desktop shell would."""
import base64
import json
import os
import select
import shutil
import subprocess
import tempfile
import unittest

from engine_host import REMOVE, EngineHost, EngineExited

ENGINE = os.environ["BRACKMOOR_ENGINE"]
RUNTIME = os.environ["BRACKMOOR_RUNTIME"]
FAILED = "Native engine failed: "
UNHEALTHY = ("An internal error left the agent service unable to continue safely. "
             "The latest changes may not have been saved.")


class EngineCase(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="brackmoor-e2e-")
        self.data = os.path.join(self.tmp, "data")
        self.hosts = []

    def tearDown(self):
        for host in self.hosts:
            host.kill()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def host(self, runtime=RUNTIME, env=None):
        host = EngineHost(ENGINE, runtime, self.data, env=env)
        self.hosts.append(host)
        return host

    def started(self, **bootstrap):
        host = self.host().start()
        host.send(host.bootstrap_message(**bootstrap))
        host.open_main_window()
        return host

    def assert_failed_start(self, host, text):
        rc = host.wait()
        self.assertEqual(rc, 1)
        self.assertEqual(host.stderr_text(), FAILED + text + "\n")

    def copy_runtime(self):
        runtime = os.path.join(self.tmp, "runtime")
        shutil.rmtree(runtime, ignore_errors=True)
        shutil.copytree(RUNTIME, runtime, symlinks=True)
        return runtime

    def events(self, host):
        return [(r["event"], r.get("reason")) for r in host.log_records()]


class EntryTests(EngineCase):
    def test_version_answer(self):
        for args in (["--version"], ["--version", "extra", "--more"]):
            with self.subTest(args=args):
                result = subprocess.run([ENGINE, *args], capture_output=True, cwd=self.tmp,
                                        stdin=subprocess.DEVNULL, timeout=30)
                self.assertEqual(result.returncode, 0)
                self.assertEqual(result.stdout, b"Wrenhollow native engine 0.9.2\n")
                self.assertEqual(len(result.stdout), 31)
                self.assertEqual(os.listdir(self.tmp), [])

    def test_other_first_argument_starts_a_session(self):
        for arg in ("--VERSION", "-version", "version"):
            with self.subTest(arg=arg):
                host = self.host().start([arg])
                host.close_stdin()
                self.assert_failed_start(host, "Native host disconnected.")

    def test_input_closed_before_bootstrap(self):
        host = self.host().start()
        host.close_stdin()
        self.assert_failed_start(host, "Native host disconnected.")
        self.assertFalse(os.path.exists(self.data))


class HandshakeTests(EngineCase):
    def test_first_line_must_be_bootstrap(self):
        host = self.host().start()
        host.send({"type": "screen", "monitors": []})
        self.assert_failed_start(host, "Expected native host bootstrap.")

    def test_quit_notice_before_bootstrap_does_not_count(self):
        host = self.host().start()
        host.send({"type": "app-quit"})
        host.send(host.bootstrap_message())
        host.open_main_window()
        host.close_stdin()
        self.assertEqual(host.wait(), 0)
        # The stored quit notice is taken before the end of input.
        self.assertIn(("session-end", "quit"), self.events(host))

    def test_bootstrap_member_refusals(self):
        cases = [
            ({"masterKey": "AAEC"[:-1]}, "Invalid native protection key."),
            ({"masterKey": "AA-_AA=="}, "Invalid native protection key."),
            ({"masterKey": 12}, "Invalid native protection key."),
            ({"profile": "data"}, "Native bootstrap paths must be absolute."),
            ({"profile": ""}, "Incomplete native bootstrap."),
            ({"baselineRoot": REMOVE}, "Incomplete native bootstrap."),
            ({"root": 7}, "Incomplete native bootstrap."),
            ({"executable": "bin/shell"}, "Native bootstrap paths must be absolute."),
            ({"version": REMOVE}, "Native version missing."),
            ({"version": ""}, "Native version missing."),
        ]
        for overrides, text in cases:
            with self.subTest(overrides=overrides):
                host = self.host().start()
                host.send(host.bootstrap_message(**overrides))
                self.assert_failed_start(host, text)

    def test_accepted_key_forms(self):
        for key in (None, REMOVE):
            with self.subTest(key=key):
                host = self.started(masterKey=key)
                host.send({"type": "app-quit"})
                self.assertEqual(host.wait(), 0)

    def test_credential_key_must_be_32_bytes(self):
        """The bootstrap accepts any canonical Base64; application start
        takes only a key of exactly 32 bytes."""
        for key in ("", "AAEC", base64.b64encode(bytes(31)).decode(), base64.b64encode(bytes(33)).decode()):
            with self.subTest(key=key):
                host = self.host().start()
                host.send(host.bootstrap_message(masterKey=key))
                self.assert_failed_start(host, "Invalid protected credential key.")

    def test_bad_descriptor_ends_with_error_record(self):
        def windows_platform(runtime):
            path = os.path.join(runtime, "native-runtime.json")
            with open(path) as handle:
                descriptor = json.load(handle)
            descriptor["platform"] = "windows"
            with open(path, "w") as handle:
                json.dump(descriptor, handle)

        def oversized(runtime):
            with open(os.path.join(runtime, "native-runtime.json"), "wb") as handle:
                handle.write(b" " * 4194305)

        def linked(runtime):
            path = os.path.join(runtime, "native-runtime.json")
            os.rename(path, path + ".real")
            os.symlink(path + ".real", path)

        def unreadable_key(runtime):
            os.remove(os.path.join(runtime, "payload", "trust", "update-public.pem"))

        cases = [
            (windows_platform,
             "update is incompatible with this immutable runtime; install the full runtime"),
            (oversized, "invalid update metadata: file is not regular or exceeds byte limit"),
            (linked, "invalid update metadata: file is not regular or exceeds byte limit"),
            (unreadable_key, "No such file or directory (os error 2)"),
        ]
        for change, text in cases:
            with self.subTest(change=change.__name__):
                # The profile folder exists, so the log can be written.
                shutil.rmtree(self.data, ignore_errors=True)
                os.makedirs(self.data)
                runtime = self.copy_runtime()
                change(runtime)
                host = self.host(runtime=runtime).start()
                host.send(host.bootstrap_message(root=runtime, baselineRoot=runtime))
                self.assert_failed_start(host, text)
                self.assertEqual(self.events(host)[-1], ("engine-exit", "error"))
                shutil.rmtree(runtime)

    def test_bad_descriptor_wins_over_missing_version(self):
        os.makedirs(self.data)
        runtime = self.copy_runtime()
        with open(os.path.join(runtime, "native-runtime.json"), "w") as handle:
            handle.write("{}")
        host = self.host(runtime=runtime).start()
        host.send(host.bootstrap_message(root=runtime, baselineRoot=runtime, version=REMOVE))
        rc = host.wait()
        self.assertEqual(rc, 1)
        stderr = host.stderr_text()
        self.assertTrue(stderr.startswith(FAILED + "invalid update metadata: invalid trusted descriptor: "), stderr)
        self.assertEqual(host.log_records()[-1]["version"], "")


class SessionTests(EngineCase):
    def test_window_requests_in_order_and_quit(self):
        host = self.host().start()
        host.send(host.bootstrap_message())
        create = host.expect_host_request("window-create")
        self.assertEqual(create["id"], 1)
        self.assertEqual(create["args"], {"window": "main", "width": 1280, "height": 860})
        # The title request waits for the answer to window-create.
        with self.assertRaises(TimeoutError):
            host.read_raw_line(timeout=0.3)
        host.answer(create, value=None)
        title = host.expect_host_request("window-op")
        self.assertEqual(list(title["args"].items()),
                         [("window", "main"), ("op", "title"), ("title", "Wrenhollow")])
        host.answer(title, value={"ok": True})
        show = host.expect_host_request("window-op")
        self.assertEqual(show["args"], {"window": "main", "op": "show"})
        self.assertEqual(show["id"], 3)
        host.answer(show)
        host.send({"type": "app-quit"})
        self.assertEqual(host.wait(), 0)
        events = self.events(host)
        self.assertEqual(events, [("session-start", "open"), ("session-end", "quit"),
                                  ("engine-exit", "normal")])
        record = host.log_records()[0]
        self.assertEqual(list(record), ["event", "reason", "at", "pid", "version"])
        self.assertEqual(record["pid"], host.proc.pid)
        self.assertEqual(record["version"], "0.9.2")

    def test_window_create_refused(self):
        host = self.host().start()
        host.send(host.bootstrap_message())
        create = host.expect_host_request("window-create")
        host.answer(create, error="The window could not be created.")
        self.assert_failed_start(host, "The window could not be created.")
        self.assertEqual(self.events(host), [("engine-exit", "error")])

    def test_requests_get_replies(self):
        host = self.started()
        host.invoke(7, "state")
        host.invoke(8, "stop", window="pet-assistant", channel="brackmoor:pet")
        host.invoke(9, "state", window="main", channel="brackmoor:pet")
        host.send({"type": "asset", "id": 10, "url": "brackmoor://localhost/x.png"})
        host.send({"type": "invoke", "id": 11, "window": "main", "channel": "brackmoor:invoke"})
        host.invoke(18446744073709551615, "state")
        replies = {}
        for _ in range(6):
            reply = host.read_message()
            replies[reply["id"]] = reply
        self.assertTrue(replies[7]["value"]["ok"])
        self.assertEqual(replies[7]["value"]["value"]["appVersion"], "0.9.2")
        # Before "boot-ready" the pet service answers every pet window call as locked.
        self.assertEqual(replies[8], {"type": "result", "id": 8, "error": "Wrenhollow is locked."})
        self.assertEqual(replies[9]["error"], "Untrusted app window or channel.")
        self.assertEqual(replies[10]["value"], {"status": 404, "mime": "text/plain", "data": ""})
        self.assertEqual(replies[11]["error"], "Missing app method.")
        self.assertIn(18446744073709551615, replies)
        host.send({"type": "app-quit"})
        self.assertEqual(host.wait(), 0)

    def test_request_without_usable_id_is_skipped(self):
        host = self.started()
        for bad in ("7", -1, 1.5, None):
            message = {"type": "invoke", "window": "main", "channel": "brackmoor:invoke",
                       "method": "state"}
            if bad is not None:
                message["id"] = bad
            host.send(message)
        host.send({"type": "Invoke"})
        # Any other type with a usable id is admitted and refused by the handler.
        host.send({"type": "Invoke", "id": 3})
        self.assertEqual(host.read_message(),
                         {"type": "result", "id": 3, "error": "Unknown private app request."})
        host.send({"type": "app-quit"})
        self.assertEqual(host.wait(), 0)
        skipped = [r for r in self.events(host) if r[0] == "host-request-skipped"]
        self.assertEqual(skipped, [("host-request-skipped", "invoke")] * 4 +
                         [("host-request-skipped", "other")])

    def test_malformed_line_closes_the_session(self):
        for line in (b"[]\n", b"\n", b"   \n", b"{} {}\n", b'{"a":1}x\n', b'{"a":"\xff"}\n',
                     b'{"a":' + b"[" * 128 + b"]" * 128 + b"}\n"):
            with self.subTest(line=line[:20]):
                shutil.rmtree(self.data, ignore_errors=True)
                host = self.started()
                host.send_raw(line)
                self.assertEqual(host.wait(), 0)
                self.assertEqual(self.events(host)[-2:], [("session-end", "host-malformed"),
                                                          ("engine-exit", "normal")])

    def test_end_of_input_and_incomplete_line(self):
        cases = [(b"", "host-eof"), (b'{"type":"invoke"', "host-read-error")]
        for tail, reason in cases:
            with self.subTest(reason=reason):
                shutil.rmtree(self.data, ignore_errors=True)
                host = self.started()
                host.send_raw(tail)
                host.close_stdin()
                self.assertEqual(host.wait(), 0)
                self.assertEqual(self.events(host)[-2:], [("session-end", reason),
                                                          ("engine-exit", "normal")])

    def test_main_window_close_ends_the_session(self):
        host = self.started()
        host.send({"type": "window-event", "window": "main", "event": "close"})
        self.assertEqual(host.wait(), 0)
        self.assertIn(("session-end", "quit"), self.events(host))

    def test_carriage_return_line_and_notices(self):
        host = self.started()
        host.send_raw(b'{"type":"screen","monitors":[]}\r\n')
        host.send({"type": "app-activate"})
        host.send({"type": "cursor", "x": 1})
        host.invoke(21, "state")
        # Activation brings the main window forward: restore, show, focus.
        activation = []
        while (message := host.read_message()).get("type") == "host":
            activation.append(message["args"])
            host.answer(message)
        self.assertEqual(message["id"], 21)
        self.assertEqual(activation, [{"window": "main", "op": op} for op in ("restore", "show", "focus")])
        host.send({"type": "app-event", "event": "before-quit"})
        self.assertEqual(host.wait(), 0)


class BusyTests(EngineCase):
    def test_busy_answers_when_the_engine_is_saturated(self):
        """A shell that stops reading fills the engine's outgoing queue; request
        tasks then wait with their permits, later requests find no permit
        (session busy answer), and once the inbound queue is full too, the
        reader answers busy itself. Every request still gets one reply."""
        host = self.started()
        fd = host.proc.stdin.fileno()
        os.set_blocking(fd, False)
        pending = b""
        next_id = 1
        ids = []
        stalled = False
        while not stalled:
            if not pending:
                message = {"type": "invoke", "id": next_id, "window": "main",
                           "channel": "brackmoor:invoke", "method": "state"}
                ids.append(next_id)
                next_id += 1
                pending = json.dumps(message, separators=(",", ":")).encode() + b"\n"
            try:
                written = os.write(fd, pending)
                pending = pending[written:]
            except BlockingIOError:
                # The engine stopped reading: wait a bounded time for it to go on.
                _, writable, _ = select.select([], [fd], [], 3.0)
                stalled = not writable
        replies = {}
        busy_session = busy_reader = 0
        while len(replies) < len(ids) - (1 if pending else 0):
            if pending:
                try:
                    written = os.write(fd, pending)
                    pending = pending[written:]
                except BlockingIOError:
                    pass
            reply = host.read_message(timeout=30)
            self.assertNotIn(reply["id"], replies)
            replies[reply["id"]] = reply
            if reply.get("value", {}).get("error") == "The app is busy. Try this action again shortly.":
                busy_session += 1
            if reply.get("error") == "The native service is busy. Try this action again shortly.":
                busy_reader += 1
        self.assertGreater(busy_session, 0)
        self.assertGreater(busy_reader, 0)
        os.set_blocking(fd, True)
        host.send({"type": "app-quit"})
        self.assertEqual(host.wait(), 0)


class LogTests(EngineCase):
    def test_log_rotation(self):
        """A file of exactly 262,144 bytes takes one more line; one byte more
        is set aside before the next line."""
        logs = os.path.join(self.data, "logs")
        os.makedirs(logs)
        current = os.path.join(logs, "agent-service.log")
        old = os.path.join(logs, "agent-service.log.1")
        for size, first_kept_event in ((262144, "session-end"), (262145, "session-start")):
            with self.subTest(size=size):
                for name in os.listdir(logs):
                    os.remove(os.path.join(logs, name))
                with open(old, "w") as handle:
                    handle.write("an older generation\n")
                with open(current, "wb") as handle:
                    handle.write(b"x" * (size - 1) + b"\n")
                host = self.started()
                host.send({"type": "app-quit"})
                self.assertEqual(host.wait(), 0)
                with open(old, "rb") as handle:
                    set_aside = handle.read()
                self.assertTrue(set_aside.startswith(b"x" * (size - 1) + b"\n"))
                if size == 262144:
                    # The first line was appended before the file was set aside.
                    self.assertEqual(json.loads(set_aside[size:])["event"], "session-start")
                else:
                    self.assertEqual(len(set_aside), size)
                with open(current, "rb") as handle:
                    self.assertEqual(json.loads(handle.readline())["event"], first_kept_event)

    def test_logs_folder_that_is_a_link_is_never_written(self):
        os.makedirs(self.data)
        target = os.path.join(self.tmp, "elsewhere")
        os.makedirs(target)
        os.symlink(target, os.path.join(self.data, "logs"))
        host = self.started()
        host.send({"type": "app-quit"})
        self.assertEqual(host.wait(), 0)
        self.assertEqual(os.listdir(target), [])


class TimeoutTests(EngineCase):
    def test_bootstrap_timeout(self):
        host = self.host().start()
        self.assert_failed_start(host, "Native bootstrap timed out.")
        self.assertFalse(os.path.exists(self.data))


if __name__ == "__main__":
    unittest.main()
