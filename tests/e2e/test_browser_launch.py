"""The launch of a chat's shared browser through the built engine, in a
private network namespace (private_network.py): a project chat's model
calls "browser_navigate" (scripted by the strict fake model server) and the
first navigation starts the browser behind the chat's own proxy. Debian's
Chromium runs through tests/browser/chromium-test.sh, which records its
arguments; the failures Chromium cannot be made to show come from the fake
browser (tests/fakes/fake_browser.py), started through a script of the
test's own that runs whichever browser the test asks of it next. Every case
checks what is left of a browser once it is gone: no process, no profile
folder, no proxy."""
import os
import signal
import socket
import stat
import sys
import time
import unittest
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import private_network  # noqa: E402

private_network.enter()

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fakes"))

from chromium_tests import SOURCE, WRAPPER  # noqa: E402
from fake_model import FakeModelServer  # noqa: E402
from shared_browser_chat import (SharedBrowserCase, answer_round, chromium_pids, listeners_of,  # noqa: E402
                                 tool_round)

FAKE = os.path.join(SOURCE, "tests", "fakes", "fake_browser.py")
FIXED_ARGUMENTS = [
    "--proxy-bypass-list=<-loopback>", "--headless=new", "--no-first-run", "--no-default-browser-check",
    "--deny-permission-prompts", "--force-webrtc-ip-handling-policy=disable_non_proxied_udp",
    "--disable-background-networking", "--disable-sync", "--mute-audio",
]
UUID_V4 = "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"
COULD_NOT_START = "The shared browser could not start: "
BOUND = 30
# A standard error written faster than a browser would, before it starts:
# more than any pipe holds unread.
FLOOD_BYTES = 8 << 20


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


# Names this test's run in the environment the engine gives its browser,
# which the browser's crash handlers inherit: they leave its process group
# and session and are reparented at once, and every Chromium on the machine
# (the page tests' own among them) starts some.
RUN_MARK = "BRACKMOOR_BROWSER_LAUNCH_RUN"


def marked_by(pid, mark):
    """Whether the process's environment names this run `mark`."""
    try:
        with open(f"/proc/{pid}/environ", "rb") as handle:
            return f"{RUN_MARK}={mark}".encode() in handle.read().split(b"\0")
    except OSError:
        return False


def crash_handlers(mark, zombies=True, seen=()):
    """Chromium's crash handlers (their name is cut to 15 bytes) of this run:
    those whose environment holds `mark`, and those of `seen` still there (a
    zombie's environment can no longer be read); zombies included unless
    `zombies` is false."""
    return {p[0] for p in processes()
            if p[3].startswith("chrome_crashpad") and (zombies or p[2] != "Z") and (p[0] in seen or marked_by(p[0], mark))}


def describe(pids):
    """What each of `pids` is, for a failure's message: its state, parent, group and command."""
    shown = []
    for pid in pids:
        try:
            with open(f"/proc/{pid}/status", encoding="utf-8", errors="replace") as handle:
                status = dict(line.split(":\t", 1) for line in handle.read().splitlines() if ":\t" in line)
            with open(f"/proc/{pid}/cmdline", "rb") as handle:
                command = handle.read().replace(b"\0", b" ").decode(errors="replace")[:300]
        except OSError:
            shown.append(f"{pid}: gone")
            continue
        shown.append(f"{pid}: {status.get('State', '?')} parent {status.get('PPid', '?')} {status.get('Name', '?')}: {command}")
    return "\n".join(shown)


def group_alive(group):
    try:
        os.killpg(group, 0)
    except ProcessLookupError:
        return False
    return True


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


class LaunchCase(SharedBrowserCase):
    def setUp(self):
        super().setUp()
        self.argv_file = os.path.join(self.tmp, "chromium-argv")
        os.environ["BROWSER_ARGV_FILE"] = self.argv_file
        self.addCleanup(os.environ.pop, "BROWSER_ARGV_FILE", None)
        self.run_mark = uuid.uuid4().hex
        os.environ[RUN_MARK] = self.run_mark
        self.addCleanup(os.environ.pop, RUN_MARK, None)

    def recorded_arguments(self):
        with open(self.argv_file, "rb") as handle:
            return handle.read().decode().split("\0")[:-1]

    def profiles(self):
        root = self.profile_root()
        return sorted(os.listdir(root)) if os.path.isdir(root) else []

    def navigate_turns(self, count, path="/"):
        """A script of `count` turns, each one navigation and an answer."""
        return (tool_round("browser_navigate", {"url": self.site.origin + path}) + answer_round()) * count


class ChromiumLaunchTests(LaunchCase):
    def test_the_first_start_runs_chromium_in_a_private_profile_behind_the_chats_proxy(self):
        for ending in ("app-quit", "kill"):
            with self.subTest(ending=ending):
                self.data = os.path.join(self.tmp, "data-" + ending)
                script = self.navigate_turns(1)
                with FakeModelServer(script) as fake:
                    host, _ = self.one_turn(fake, script)
                    arguments = self.recorded_arguments()
                    folders = self.profiles()
                    ports = listeners_of(host.proc.pid)
                    running = chromium_pids(self.profile_root())
                    self.assertTrue(running)
                    groups = {p[1] for p in processes() if p[0] in running}
                    handlers = crash_handlers(self.run_mark)
                    # The browser's crash handlers carry the run's mark, so the check below sees them.
                    self.assertTrue(handlers, describe(sorted(p[0] for p in processes() if p[3].startswith("chrome_crashpad"))))
                    if ending == "kill":
                        host.proc.send_signal(signal.SIGKILL)
                        host.proc.wait(timeout=BOUND)
                    else:
                        self.quit(host)
                self.assertEqual(self.tool_results(fake)[0]["title"], "T")

                self.assertEqual(len(folders), 1, folders)
                profile = os.path.join(self.profile_root(), folders[0])
                self.assertRegex(folders[0], "^brackmoor-browser-" + UUID_V4 + "$")
                # The engine's one listener is the chat's proxy: DevTools runs on the pipe.
                self.assertEqual(len(ports), 1, ports)
                self.assertEqual(len(arguments), 12, arguments)
                self.assertEqual(arguments[:3], ["--remote-debugging-pipe", "--user-data-dir=" + profile,
                                                 "--proxy-server=http://127.0.0.1:%d" % ports[0]])
                self.assertEqual(arguments[3:], FIXED_ARGUMENTS)

                # Soon after the engine's end (15 s: the teardown of a killed
                # tree of big processes takes seconds on a loaded machine):
                # the browser, its helpers and its crash handlers. A killed engine's orphans go to
                # the machine's first process to be reaped, which this test
                # does not answer for: zombies count only after a quit.
                def left():
                    kept = crash_handlers(self.run_mark, zombies=ending == "app-quit", seen=handlers)
                    return chromium_pids(self.profile_root()) + sorted(kept)

                self.assertTrue(eventually(lambda: not left(), bound=15), describe(left()))
                self.assertEqual([p for p in processes() if p[1] in groups and p[2] != "Z"], [])
                self.assertTrue(refused(ports[0]), ports)
                if ending == "app-quit":
                    self.assertEqual(self.profiles(), [])

    def test_the_profile_root_and_folder_are_private(self):
        script = self.navigate_turns(1)
        with FakeModelServer(script) as fake:
            host, _ = self.one_turn(fake, script)
            [folder] = self.profiles()
            modes = [os.lstat(path).st_mode for path in (self.profile_root(),
                                                         os.path.join(self.profile_root(), folder))]
            self.quit(host)
        for mode in modes:
            self.assertTrue(stat.S_ISDIR(mode))
            self.assertEqual(stat.S_IMODE(mode), 0o700)


class StartFailureTests(LaunchCase):
    def browser_script(self):
        """The executable the engine is pointed at: it notes its process id
        in browser.pid, then runs what browser.mode names: "chromium" (the
        wrapper), "flood" (a flood of standard error, then the wrapper) or
        the fake browser's options."""
        script = os.path.join(self.tmp, "browser")
        self.pid_file = os.path.join(self.tmp, "browser.pid")
        self.mode_file = os.path.join(self.tmp, "browser.mode")
        with open(script, "w") as handle:
            handle.write(f"""#!/bin/sh
echo $$ > '{self.pid_file}'
mode=$(cat '{self.mode_file}')
case "$mode" in
  chromium) exec '{WRAPPER}' "$@" ;;
  flood) head -c {FLOOD_BYTES} /dev/zero | tr '\\0' x >&2; exec '{WRAPPER}' "$@" ;;
  *) exec '{FAKE}' $mode "$@" ;;
esac
""")
        os.chmod(script, 0o700)
        return script

    def next_browser(self, mode):
        with open(self.mode_file, "w") as handle:
            handle.write(mode)
        if os.path.exists(self.pid_file):
            os.unlink(self.pid_file)

    def started_group(self):
        with open(self.pid_file) as handle:
            return int(handle.read())

    def test_a_failed_start_gives_its_text_leaves_nothing_and_the_next_start_works(self):
        cases = [
            ("--fake-exit=1", "browser startup failed: browser exited during startup (exit code: 1)"),
            ("--fake-close-output", "browser startup failed: browser closed startup output"),
            ("--fake-invalid-json", "browser startup failed: DevTools message is not valid JSON"),
            # Never answers on its pipe: the launch's 30 s are up.
            ("--fake-hang --fake-grandchild", "browser startup exceeded its time limit"),
        ]
        with FakeModelServer(self.navigate_turns(2 * len(cases))) as fake:
            host = self.booted_with_browser(executable=self.browser_script())
            for opened, (options, text) in enumerate(cases):
                with self.subTest(options=options):
                    chat = self.browser_chat(host, fake.base_url, "full")
                    states_before = len(self.events_of("shared-browser"))
                    self.next_browser(options)
                    self.turn(host, chat)
                    self.assertEqual(self.tool_results(fake)[-1], {"error": COULD_NOT_START + text})
                    self.assertEqual(len(self.events_of("shared-browser")), states_before)
                    group = self.started_group()
                    self.assertTrue(eventually(lambda: not group_alive(group)), f"group {group} is still running")
                    self.assertEqual(len(self.profiles()), opened)
                    self.assertEqual(len(listeners_of(host.proc.pid)), opened)

                    # The gate is free and nothing stands in the way: the
                    # same chat's next start works, though the browser
                    # floods its standard error before it starts.
                    self.next_browser("flood")
                    self.turn(host, chat)
                    self.assertEqual(self.tool_results(fake)[-1]["title"], "T")
                    self.assertEqual(len(self.profiles()), opened + 1)
                    self.assertEqual(len(listeners_of(host.proc.pid)), opened + 1)
            fake.wait_for_requests(4 * 2 * len(cases))
            self.quit(host)
        self.assertEqual(self.profiles(), [])

    def test_the_engines_end_stops_a_launch_under_way_and_leaves_nothing(self):
        for ending in ("app-quit", "shell gone"):
            with self.subTest(ending=ending):
                self.data = os.path.join(self.tmp, "data-" + ending.replace(" ", "-"))
                self.window_events, self.taken = [], 0
                # The engine ends during the tool call: the rest of the script is never asked for.
                with FakeModelServer(self.navigate_turns(1), check=False) as fake:
                    host = self.booted_with_browser(executable=self.browser_script())
                    chat = self.browser_chat(host, fake.base_url, "full")
                    self.next_browser("--fake-hang-on=Target.createTarget --fake-grandchild")
                    self.assertEqual(self.value(host, "send", {"chatId": chat, "prompt": "open it"}),
                                     {"started": True})
                    self.assertTrue(eventually(lambda: os.path.exists(self.pid_file) and len(self.profiles()) == 1))
                    group = self.started_group()
                    self.assertTrue(listeners_of(host.proc.pid))
                    started = time.monotonic()
                    if ending == "app-quit":
                        host.send({"type": "app-quit"})
                    host.close_stdin()
                    # Well before the launch's own 30 s would end it.
                    self.assertEqual(host.wait(timeout=20), 0, host.stderr_text())
                    self.assertLess(time.monotonic() - started, 20)
                self.assertTrue(eventually(lambda: not group_alive(group)), f"group {group} is still running")
                self.assertEqual(self.profiles(), [])
                self.assertEqual([r.path for r in fake.requests()][:1], ["/api/chat"])


if __name__ == "__main__":
    unittest.main()
