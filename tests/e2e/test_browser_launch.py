"""A browser session's browser through the built engine, in a private
network namespace (private_network.py): the test methods of builds with
fault injection launch it ("test:browser-launch"), send it raw DevTools
commands ("test:browser-devtools") and close it ("test:browser-close").
Debian's Chromium runs through tests/browser/chromium-test.sh, which records
its arguments; the failures Chromium cannot be made to show come from the
fake browser (tests/fakes/fake_browser.py). Every case checks that nothing
of the browser is left: no process, no profile folder, no proxy."""
import fcntl
import os
import re
import signal
import socket
import stat
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import private_network  # noqa: E402

private_network.enter()

from test_core_requests import CoreCase  # noqa: E402

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
WRAPPER = os.path.join(SOURCE, "tests", "browser", "chromium-test.sh")
FAKE = os.path.join(SOURCE, "tests", "fakes", "fake_browser.py")
# Chromium's tests on this machine take this lock first, so that at most
# two browsers run at once however the test runner schedules them.
CHROMIUM_LOCK = "/tmp/brackmoor-chromium-tests.lock"
NO_BROWSER = ("Zidedu Vada needs Chrome, Edge, Brave, or a Chromium runtime. "
              "Choose its executable in Configure \u2192 Browser.")
FIXED_ARGUMENTS = [
    "--proxy-bypass-list=<-loopback>", "--headless=new", "--no-first-run", "--no-default-browser-check",
    "--deny-permission-prompts", "--force-webrtc-ip-handling-policy=disable_non_proxied_udp",
    "--disable-background-networking", "--disable-sync", "--mute-audio",
]
UUID_V4 = "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"
BOUND = 30


def processes():
    """Every process as (pid, pgid, state, name, command line)."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat", "rb") as handle:
                text = handle.read().decode(errors="replace")
            with open(f"/proc/{entry}/cmdline", "rb") as handle:
                command = handle.read().replace(b"\0", b" ").decode(errors="replace")
        except OSError:
            continue
        name = text[text.index("(") + 1:text.rindex(")")]
        fields = text[text.rindex(")") + 2:].split()
        found.append((int(entry), int(fields[2]), fields[0], name, command))
    return found


def listening_ports():
    """The TCP ports listening in this network namespace, with their owners."""
    lines = subprocess.run(["ss", "-ltnpH"], capture_output=True, text=True, check=True).stdout
    return [line for line in lines.splitlines() if line.strip()]


def refused(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=5).close()
    except ConnectionRefusedError:
        return True
    return False


def eventually(condition, bound=BOUND):
    deadline = time.monotonic() + bound
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.05)
    return condition()


class BrowserLaunchCase(CoreCase):
    read_timeout = 60

    def setUp(self):
        super().setUp()
        self.argv_file = os.path.join(self.tmp, "chromium-argv")
        os.environ["BROWSER_ARGV_FILE"] = self.argv_file
        self.addCleanup(os.environ.pop, "BROWSER_ARGV_FILE", None)
        self.crash_handlers_before = set()
        self.watch_crash_handlers = False

    def root(self):
        return os.path.join(self.data, "browser-sessions")

    def profiles(self):
        return sorted(os.listdir(self.root())) if os.path.isdir(self.root()) else []

    def chromium_lock(self):
        handle = open(CHROMIUM_LOCK, "w")
        fcntl.flock(handle, fcntl.LOCK_EX)
        self.addCleanup(handle.close)
        # No other Chromium starts meanwhile, so new crash handlers are ours.
        self.crash_handlers_before = self.crash_handlers()
        self.watch_crash_handlers = True

    def browsers_of_ours(self):
        """Chromium processes running on a profile in this test's folder."""
        return [p for p in processes() if p[2] != "Z" and "chrom" in p[3] and self.tmp in p[4]]

    def crash_handlers(self, zombies=True):
        """Chromium's crash handlers (their name is cut to 15 bytes), zombies
        included unless `zombies` is false: the engine must reap its own."""
        return {p[0] for p in processes() if p[3].startswith("chrome_crashpad") and (zombies or p[2] != "Z")}

    def new_crash_handlers(self):
        return self.crash_handlers() - self.crash_handlers_before

    def engine_listeners(self, host):
        return [line for line in listening_ports() if f"pid={host.proc.pid}," not in line]

    def launch(self, host, **args):
        return self.call(host, "test:browser-launch", {"root": "browser-sessions", **args})["value"]

    def recorded_arguments(self):
        with open(self.argv_file, "rb") as handle:
            return handle.read().decode().split("\0")[:-1]

    def assert_nothing_left(self, group=None, port=None):
        if group is not None:
            self.assertTrue(eventually(lambda: not group_alive(group)), f"group {group} is still running")
        self.assertTrue(eventually(lambda: not self.browsers_of_ours()), self.browsers_of_ours())
        if self.watch_crash_handlers:
            self.assertTrue(eventually(lambda: not self.new_crash_handlers()), self.new_crash_handlers())
        self.assertEqual(self.profiles(), [])
        if port is not None:
            self.assertTrue(refused(port), port)


def group_alive(group):
    try:
        os.killpg(group, 0)
    except ProcessLookupError:
        return False
    return True


class ChromiumTests(BrowserLaunchCase):
    def test_no_browser_is_named_and_nothing_is_made(self):
        host = self.booted()
        reply = self.launch(host, executable="chromium",
                            candidates=[os.path.join(self.tmp, "missing"), "/nonexistent/chromium"])
        self.assertFalse(reply["ok"], reply)
        self.assertEqual(reply["error"], NO_BROWSER)
        self.assertEqual(len(NO_BROWSER.encode()), 109)
        self.assertEqual(self.profiles(), [])
        self.assertEqual(listening_ports(), [])

    def test_launch_controller_and_close(self):
        self.chromium_lock()
        host = self.booted()
        reply = self.launch(host, executable=WRAPPER)
        self.assertTrue(reply["ok"], reply)
        launched = reply["value"]
        self.assertEqual(sorted(launched), ["pid", "profile", "proxyPort", "session"])
        profile, port, pid = launched["profile"], launched["proxyPort"], launched["pid"]

        arguments = self.recorded_arguments()
        self.assertEqual(len(arguments), 12, arguments)
        self.assertEqual(arguments[0], "--remote-debugging-pipe")
        self.assertRegex(arguments[1], "^--user-data-dir=" + re.escape(self.root() + "/brackmoor-browser-") + UUID_V4 + "$")
        self.assertEqual(arguments[1], "--user-data-dir=" + profile)
        self.assertEqual(arguments[2], f"--proxy-server=http://127.0.0.1:{port}")
        self.assertEqual(arguments[3:], FIXED_ARGUMENTS)
        details = os.lstat(profile)
        self.assertTrue(stat.S_ISDIR(details.st_mode))
        self.assertEqual(stat.S_IMODE(details.st_mode), 0o700)
        # The only listener is the engine's proxy: DevTools runs on the pipe.
        others = self.engine_listeners(host)
        self.assertEqual(others, [])
        self.assertTrue(any(f":{port} " in line for line in listening_ports()))

        targets = self.value(host, "test:browser-devtools",
                             {"session": launched["session"], "method": "Target.getTargets"})
        pages = [t for t in targets["targetInfos"] if t["type"] == "page"]
        self.assertEqual([(t["type"], t["url"]) for t in pages], [("page", "about:blank")])

        unknown = self.refusal(host, "test:browser-devtools", {"session": "nope", "method": "Target.getTargets"})
        self.assertEqual(unknown, "Unknown browser test session.")

        self.assertEqual(self.value(host, "test:browser-close", {"session": launched["session"]}), {})
        self.assert_nothing_left(group=pid, port=port)
        self.assertEqual(self.refusal(host, "test:browser-close", {"session": launched["session"]}),
                         "Unknown browser test session.")

    def test_a_killed_engine_takes_its_browser_with_it(self):
        self.chromium_lock()
        host = self.booted()
        launched = self.value(host, "test:browser-launch", {"root": "browser-sessions", "executable": WRAPPER})
        self.assertTrue(self.browsers_of_ours())
        host.proc.send_signal(signal.SIGKILL)
        host.proc.wait(timeout=BOUND)
        # Within 5 s of the kill: the browser's group, its helpers and its
        # crash handlers. Those go to the machine's first process to be
        # reaped, which this test does not answer for: zombies do not count.
        deadline = time.monotonic() + 5

        def running_handlers():
            return self.crash_handlers(zombies=False) - self.crash_handlers_before

        self.assertTrue(eventually(lambda: not self.browsers_of_ours() and not running_handlers(),
                                   bound=deadline - time.monotonic() + 0.5),
                        (self.browsers_of_ours(), running_handlers()))
        self.assertEqual([p for p in processes() if p[1] == launched["pid"] and p[2] != "Z"], [])


class FakeBrowserTests(BrowserLaunchCase):
    def fake(self, *options):
        """An executable that records its process id and runs the fake with `options`."""
        self.fakes = getattr(self, "fakes", 0) + 1
        script = os.path.join(self.tmp, f"fake-browser-{self.fakes}")
        pid_file = script + ".pid"
        with open(script, "w") as handle:
            handle.write(f"#!/bin/sh\necho $$ > '{pid_file}'\nexec '{FAKE}' {' '.join(options)} \"$@\"\n")
        os.chmod(script, 0o700)
        return script, pid_file

    @staticmethod
    def pid_in(pid_file):
        with open(pid_file) as handle:
            return int(handle.read())

    def test_start_failures_give_their_texts_and_leave_nothing(self):
        host = self.booted()
        cases = [
            (["--fake-exit=1"], "browser startup failed: browser exited during startup (exit code: 1)"),
            (["--fake-close-output"], "browser startup failed: browser closed startup output"),
            (["--fake-hang", "--fake-grandchild"], "browser startup exceeded its time limit"),
            (["--fake-invalid-json"], "browser startup failed: DevTools message is not valid JSON"),
        ]
        for options, text in cases:
            with self.subTest(options=options):
                script, pid_file = self.fake(*options)
                reply = self.launch(host, executable=script, deadlineMs=2000)
                self.assertFalse(reply["ok"], reply)
                self.assertEqual(reply["error"], text)
                self.assert_nothing_left(group=self.pid_in(pid_file))
                self.assertEqual(self.engine_listeners(host), [])
                self.assertEqual(listening_ports(), [])

    def test_a_stuck_close_times_out_and_leaves_nothing(self):
        host = self.booted()
        script, pid_file = self.fake("--fake-stuck-close", "--fake-grandchild")
        launched = self.value(host, "test:browser-launch", {"root": "browser-sessions", "executable": script})
        start = time.monotonic()
        refusal = self.refusal(host, "test:browser-close", {"session": launched["session"]})
        self.assertGreaterEqual(time.monotonic() - start, 4.5)
        self.assertEqual(refusal, "browser cleanup failed: browser close timed out")
        self.assert_nothing_left(group=self.pid_in(pid_file), port=launched["proxyPort"])

    def test_the_engines_shutdown_closes_its_browsers_and_ends_a_launch_under_way(self):
        host = self.booted()
        log = os.path.join(self.tmp, "open.log")
        script, pid_file = self.fake(f"--fake-log='{log}'", "--fake-grandchild")
        launched = self.value(host, "test:browser-launch", {"root": "browser-sessions", "executable": script})
        group = self.pid_in(pid_file)
        hanging, hanging_pid = self.fake("--fake-hang-on=Target.createTarget", "--fake-grandchild")
        self.next_id = getattr(self, "next_id", 100) + 1
        starting = self.next_id
        host.invoke(starting, "test:browser-launch", {"root": "browser-sessions", "executable": hanging})
        self.assertTrue(eventually(lambda: os.path.exists(hanging_pid) and len(self.profiles()) == 2))
        # The shell is gone: the engine answers no more, closes and exits.
        host.close_stdin()
        self.assertEqual(host.wait(timeout=BOUND), 0)
        with open(log) as handle:
            self.assertIn('"method":"Browser.close"', handle.read())
        self.assert_nothing_left(group=group, port=launched["proxyPort"])
        self.assert_nothing_left(group=self.pid_in(hanging_pid))

    def test_bad_requests_are_refused_before_anything_starts(self):
        host = self.booted()
        script, _ = self.fake()
        cases = [
            ({"root": "elsewhere", "executable": script},
             'root must be "browser-sessions" or "browser-inspector-sessions".'),
            ({"root": "browser-sessions", "executable": script, "deadlineMs": 0},
             "deadlineMs must be a whole number of milliseconds above 0."),
            ({"root": "browser-sessions", "executable": script, "candidates": "x"},
             "candidates must be a list of paths."),
            ({"root": "browser-sessions", "executable": script, "allowedOrigins": [7]},
             "allowedOrigins must be a list of origins."),
        ]
        for args, text in cases:
            with self.subTest(args=args):
                self.assertEqual(self.refusal(host, "test:browser-launch", args), text)
        self.assertFalse(os.path.exists(self.root()))
        self.assertEqual(listening_ports(), [])


if __name__ == "__main__":
    unittest.main()
