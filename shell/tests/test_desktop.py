"""The desktop program itself under its own Xvfb, with a real Secret
Service: its windows, dialogs and exits, against the scripted engine
(fake_engine.py) as the runtime's agent, and briefly against the real one."""

import collections
import json
import os
import re
import signal
import subprocess
import tempfile
import time
import unittest

from Xlib import X
from Xlib import display as xdisplay
from Xlib.protocol import event as xevent

import runtime_fixture
import staged_release

SHELL = os.environ["BRACKMOOR_SHELL"]
DESKTOP_RUNTIME = os.environ.get("BRACKMOOR_DESKTOP_RUNTIME")
BOUND = 90
VERSION = runtime_fixture.VERSION
MAIN_TITLE = "Wrenhollow main window"
FAILED_TITLE = "Wrenhollow · Startup failed"
OPEN_MAIN = [{"host": "window-create", "args": {"window": "main", "width": 1000, "height": 700}},
             {"host": "window-op", "args": {"window": "main", "op": "title", "title": MAIN_TITLE}},
             {"host": "window-op", "args": {"window": "main", "op": "show"}}]
CONFIRM = [{"host": "update-ready", "args": {"version": VERSION}}]
# A front end that is plainly not blank: a coloured block on white.
PAGE = ("<!doctype html><title>front end</title><body style='margin:0;background:#fff'>"
        "<div style='width:400px;height:300px;background:rgb(200,40,90)'></div></body>\n")
# A release's own front end, told apart from the installed one by its colour.
RELEASE_COLOUR = (30, 160, 70)
RELEASE_PAGE = PAGE.replace("rgb(200,40,90)", "rgb(%d,%d,%d)" % RELEASE_COLOUR)
# The keyring first (a locked one would prompt and block), then the shell.
SESSION = """
printf 'desktop-test' | gnome-keyring-daemon --unlock --components=secrets > "$WORK/keyring.out" 2>&1
"$PROGRAM" > "$WORK/shell.out" 2> "$WORK/shell.err" &
echo $! > "$WORK/shell.pid"
wait $!
echo $? > "$WORK/shell.rc"
"""


def start_xvfb(case):
    """An X server of the test's own; answers its display name. It keeps
    running as it is when its last client leaves: by default it would reset
    then, and a shell or search connecting during the reset finds no display."""
    read, write = os.pipe()
    server = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-screen", "0", "1920x1200x24", "-nolisten", "tcp",
                               "-noreset"],
                              pass_fds=(write,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write)
    with os.fdopen(read, "rb") as handle:
        number = handle.readline().decode().strip()

    def stop():
        server.kill()
        server.wait()
    case.addCleanup(stop)
    if not number:
        case.fail("Xvfb did not start")
    return ":" + number


class DesktopCase(runtime_fixture.StartFolders):
    """One shell in its own X server, session bus, keyring and folders."""
    PROGRAM = SHELL
    PROGRAM_NAME = "brackmoor_live_native"

    def setUp(self):
        super().setUp()
        self.display = start_xvfb(self)
        self.process = None

    def make_runtime(self, **options):
        options.setdefault("page", PAGE)
        super().make_runtime(**options)

    def environment(self, extra=None):
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": os.path.join(self.work, "home"),
               "XDG_RUNTIME_DIR": os.path.join(self.work, "run"), "BRACKMOOR_DATA_DIR": self.data,
               "BRACKMOOR_STARTUP_TRACE": self.trace, "FAKE_ENGINE_LOG": self.engine_log,
               "FAKE_ENGINE_SCRIPT": os.path.join(self.work, "script.json"), "PROGRAM": self.program,
               "WORK": self.work, "DISPLAY": self.display, "GDK_BACKEND": "x11", "NO_AT_BRIDGE": "1",
               "LANG": "C.UTF-8", "SHELL": "/bin/sh"}
        for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"):
            if name in os.environ:
                env[name] = os.environ[name]
        env.update(extra or {})
        return env

    def start(self, script, extra_env=None):
        with open(os.path.join(self.work, "script.json"), "w") as handle:
            json.dump(script, handle)
        self.process = subprocess.Popen(["dbus-run-session", "--", "sh", "-c", SESSION],
                                        env=self.environment(extra_env), stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL, start_new_session=True)
        self.addCleanup(self.kill_session)

    def kill_session(self):
        if self.process.poll() is None:
            os.killpg(self.process.pid, signal.SIGKILL)
            self.process.wait()

    def finish(self):
        self.process.wait(timeout=BOUND)
        with open(os.path.join(self.work, "shell.rc")) as handle:
            code = int(handle.read())
        with open(os.path.join(self.work, "shell.err"), encoding="utf-8", errors="replace") as handle:
            self.stderr = handle.read()
        return code

    def assert_no_start_failure(self):
        # The web process shares standard error and may warn there itself.
        self.assertNotIn("Could not start", self.stderr)

    def shell_pid(self):
        path = os.path.join(self.work, "shell.pid")
        self.wait_for(lambda: os.path.exists(path) and os.path.getsize(path) > 0, "the shell's pid")
        with open(path) as handle:
            return int(handle.read())

    def wait_for(self, predicate, what, timeout=BOUND):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            value = predicate()
            if value:
                return value
            time.sleep(0.1)
        self.fail("timed out waiting for %s\n%s" % (what, self.situation()))

    def situation(self):
        """What the shell, the engine and the X server show, for a failure's message."""
        parts = []
        for label, path in (("trace", self.trace), ("engine", self.engine_log),
                            ("shell stderr", os.path.join(self.work, "shell.err"))):
            if os.path.exists(path):
                with open(path, encoding="utf-8", errors="replace") as handle:
                    parts.append("%s:\n%s" % (label, handle.read()[-4000:]))
        tree = subprocess.run(["xwininfo", "-display", self.display, "-root", "-children"],
                              capture_output=True, text=True, timeout=BOUND)
        parts.append("windows:\n" + tree.stdout)
        return "\n".join(parts)

    # The engine's side.
    def engine_lines(self):
        if not os.path.exists(self.engine_log):
            return []
        with open(self.engine_log, "rb") as handle:
            # The stand-in engine may be writing a line as it is read: only
            # lines already ended count.
            return [json.loads(line) for line in handle.read().split(b"\n")[:-1] if line]

    def host_results(self):
        return [{k: v for k, v in line.items() if k != "id"} for line in self.engine_lines()[1:]
                if line.get("type") == "host-result"]

    def engine_pid(self):
        with open(self.engine_log + ".start", encoding="utf-8") as handle:
            return json.load(handle)["pid"]

    def trace_lines(self):
        with open(self.trace, encoding="utf-8") as handle:
            return [line.split(" ", 1) for line in handle.read().splitlines()]

    # The X side.
    def xdotool(self, *args):
        done = subprocess.run(["xdotool", *args], env={"DISPLAY": self.display, "PATH": os.environ["PATH"]},
                              capture_output=True, text=True, timeout=BOUND)
        return done.stdout.split()

    def visible(self, name):
        return [int(w) for w in self.xdotool("search", "--onlyvisible", "--name", name)]

    def geometry(self, window):
        """Width, height and map state; None once the window is gone (a
        window a search found may be destroyed before it is looked at)."""
        done = subprocess.run(["xwininfo", "-display", self.display, "-id", str(window)],
                              capture_output=True, text=True, timeout=BOUND)
        fields = dict(line.strip().split(": ", 1) for line in done.stdout.splitlines() if ": " in line)
        if done.returncode != 0 or "Width" not in fields:
            return None
        return int(fields["Width"]), int(fields["Height"]), fields["Map State"]

    def sized(self, name, wanted):
        """The visible windows called `name` whether or not (`wanted`) they
        have the start-up window's size."""
        found = []
        for window in self.visible(name):
            geometry = self.geometry(window)
            if geometry is not None and (geometry[:2] == (460, 360)) == wanted:
                found.append(window)
        return found

    def colours(self, window):
        """The pixel counts of the window's picture, most frequent first."""
        connection = xdisplay.Display(self.display)
        try:
            target = connection.create_resource_object("window", window)
            size = target.get_geometry()
            data = target.get_image(0, 0, size.width, size.height, X.ZPixmap, 0xFFFFFFFF).data
        finally:
            connection.close()
        # 32 bits a pixel: blue, green, red, unused.
        return collections.Counter(bytes((data[i + 2], data[i + 1], data[i])) for i in range(0, len(data), 4)).most_common()

    def screenshot(self, window):
        """The pixel counts of ImageMagick's picture of the window, most
        frequent first; empty when it could not be taken (the window gone)."""
        done = subprocess.run(["import", "-display", self.display, "-window", str(window), "-depth", "8", "ppm:-"],
                              capture_output=True, timeout=BOUND)
        if done.returncode != 0:
            return []
        # P6, width, height and the largest value, then one white space byte.
        header = re.match(rb"P6\s+(\d+)\s+(\d+)\s+255\s", done.stdout)
        width, height = int(header.group(1)), int(header.group(2))
        pixels = done.stdout[header.end():header.end() + width * height * 3]
        return collections.Counter(pixels[i:i + 3] for i in range(0, len(pixels), 3)).most_common()

    def not_blank(self, window, counts=None):
        """Two colours or more, and at least 1 % of the pixels off the
        dominant one, in `counts` or else in the window's picture."""
        counts = self.colours(window) if counts is None else counts
        if not counts:
            return False
        total = sum(n for _colour, n in counts)
        return len(counts) >= 2 and (total - counts[0][1]) / total >= 0.01

    def send_close(self, window):
        """The window manager's close request (WM_DELETE_WINDOW)."""
        connection = xdisplay.Display(self.display)
        try:
            target = connection.create_resource_object("window", window)
            protocols = connection.intern_atom("WM_PROTOCOLS")
            delete = connection.intern_atom("WM_DELETE_WINDOW")
            message = xevent.ClientMessage(window=target, client_type=protocols,
                                           data=(32, [delete, X.CurrentTime, 0, 0, 0]))
            target.send_event(message, event_mask=X.NoEventMask)
            # A round trip before hanging up: the X server closes a client
            # that hung up without reading the requests still queued from it,
            # so a flushed but unread close would be lost under load.
            connection.sync()
        finally:
            connection.close()

    def startup_window(self):
        found = self.sized("^Wrenhollow$", True)
        return found[0] if found else None

    def dismiss_failure_dialog(self):
        dialog = self.wait_for(lambda: self.visible(FAILED_TITLE), "the failure dialog")[0]
        self.xdotool("windowfocus", "--sync", str(dialog), "key", "--clearmodifiers", "Return")


class MainWindowTests(DesktopCase):
    def test_the_main_window_shows_the_start_is_confirmed_and_sigterm_ends_both(self):
        self.start(OPEN_MAIN + CONFIRM + [{"until_eof": True}])
        self.wait_for(lambda: len(self.host_results()) == 4, "the four answers")
        main = self.wait_for(lambda: self.visible(MAIN_TITLE), "the main window")[0]
        width, height, state = self.geometry(main)
        self.assertEqual((width, height, state), (1000, 700, "IsViewable"))
        self.assertIsNone(self.startup_window())
        # The front end's coloured block is drawn once the page has loaded.
        self.wait_for(lambda: any(c == bytes((200, 40, 90)) for c, _n in self.colours(main)), "the page")
        self.assertTrue(self.not_blank(main))
        self.assertEqual(self.host_results(), [{"type": "host-result", "value": True}] * 3 + [
            {"type": "host-result", "value": {"ready": True, "version": VERSION}}])
        engine = self.engine_pid()
        os.kill(self.shell_pid(), signal.SIGTERM)
        self.assertEqual(self.finish(), 0, self.stderr)
        self.assert_no_start_failure()
        # The engine heard "app-quit", ended, and was reaped.
        self.assertEqual(self.engine_lines()[-1], {"type": "app-quit"})
        self.assertFalse(os.path.exists("/proc/%d" % engine))
        stages = [stage for _pid, stage in self.trace_lines()]
        self.assertEqual(stages[0], "host-enter")
        self.assertEqual(stages[-1], "agent-spawned")

    def test_window_methods_refuse_bad_arguments_and_unknown_methods(self):
        requests = [("window-op", {"window": "main", "op": "title"}),
                    ("window-create", {"window": "pet-1"}),
                    ("window-create", {"window": "main"}),
                    ("window-op", {"window": "main", "op": "hide"}),
                    ("window-op", {"window": "main"}),
                    ("window-op", "not an object"),
                    ("window-op", {"window": "other", "op": "show"}),
                    ("window-create", {"window": "main", "width": 1300}),
                    ("eval", {"window": "main", "script": "1"}),
                    ("Quit", None)]
        expected = ["Window closed", True, True, True, "Unknown window action", "Unknown window action",
                    "Window closed", True, "Missing evaluation", "Unsupported native operation: Quit"]
        script = [{"host": method, "args": args} if args is not None else {"host": method}
                  for method, args in requests]
        self.start(script + [{"until_eof": True}])
        self.wait_for(lambda: len(self.host_results()) == len(requests), "every answer")
        answers = [r.get("value", r.get("error")) for r in self.host_results()]
        self.assertEqual(answers, expected)
        # "main" was built, and asked again only reloaded: still hidden.
        self.assertEqual(self.visible(MAIN_TITLE) + self.visible("^Wrenhollow$")[1:], [])
        os.kill(self.shell_pid(), signal.SIGTERM)
        self.assertEqual(self.finish(), 0)

    def test_closing_main_sends_one_close_keeps_the_window_and_the_engine_ends_the_application(self):
        proceed = os.path.join(self.work, "proceed")
        self.start(OPEN_MAIN + CONFIRM + [{"until_close": True}, {"wait_file": proceed}])
        main = self.wait_for(lambda: self.visible(MAIN_TITLE), "the main window")[0]
        self.wait_for(lambda: len(self.host_results()) == 4, "the four answers")
        self.send_close(main)
        # The window manager may move or size the window meanwhile: its
        # bounds notices are window events too, and not what is asked here.
        closes = lambda: [line for line in self.engine_lines()
                          if line.get("type") == "window-event" and line.get("event") == "close"]
        self.wait_for(closes, "the close notice")
        self.assertEqual(closes(), [{"event": "close", "type": "window-event", "window": "main"}])
        # The window stays until the engine decides.
        self.assertEqual(self.geometry(main)[2], "IsViewable")
        with open(proceed, "w"):
            pass
        self.assertEqual(self.finish(), 0, self.stderr)
        self.assert_no_start_failure()
        self.assertNotIn({"type": "app-quit"}, self.engine_lines())

    def test_a_second_start_hands_over_to_the_first_and_ends_with_0(self):
        self.start(OPEN_MAIN + [{"until_eof": True}])
        self.wait_for(lambda: self.visible(MAIN_TITLE), "the main window")
        first = self.shell_pid()
        second = subprocess.run([self.program], env=self.environment(), capture_output=True, timeout=BOUND)
        self.assertEqual((second.returncode, second.stdout, second.stderr),
                         (0, b"", b"Wrenhollow is already running; its window was brought forward.\n"))
        pids = [int(pid) for pid, stage in self.trace_lines() if stage == "host-enter"]
        self.assertEqual(len(pids), 2)
        self.assertEqual(pids[0], first)
        # One engine: the second start never got that far.
        self.assertEqual(len([line for line in self.engine_lines() if "hostPid" in line]), 1)
        self.assertEqual(len(self.visible(MAIN_TITLE)), 1)
        os.kill(first, signal.SIGTERM)
        self.assertEqual(self.finish(), 0)


class StartupWindowTests(DesktopCase):
    def test_closing_the_startup_window_mid_start_exits_0_and_stops_the_engine(self):
        self.start([{"until_eof": True}])
        window = self.wait_for(self.startup_window, "the start-up window")
        self.wait_for(lambda: os.path.exists(self.engine_log + ".start"), "the engine")
        engine = self.engine_pid()
        # The page's own dark background with its wordmark, not a blank window.
        self.wait_for(lambda: self.not_blank(window), "the start-up page")
        self.assertLess(max(self.colours(window)[0][0]), 32)
        self.send_close(window)
        self.assertEqual(self.finish(), 0, self.stderr)
        self.assert_no_start_failure()
        self.assertNotIn({"type": "app-quit"}, self.engine_lines())
        self.assertFalse(os.path.exists("/proc/%d" % engine))


class FailureTests(DesktopCase):
    def test_an_engine_that_ends_before_its_window_brings_the_dialog_and_exit_1(self):
        self.start([{"exit": 0}])
        self.dismiss_failure_dialog()
        self.assertEqual(self.finish(), 1, self.stderr)
        self.assertNotIn("backend-start-failed", [stage for _pid, stage in self.trace_lines()])

    def test_failed_starts_write_their_text_trace_show_the_dialog_and_exit_1(self):
        cases = [
            ("no engine", lambda: self.make_runtime(agent=False), {},
             "Could not start Wrenhollow: "),
            ("platform Windows", lambda: self.make_runtime(platform="Windows"), {},
             "Could not start Wrenhollow: update is incompatible with this immutable runtime; "
             "install the full runtime\n"),
            ("user-interface thread stalled", lambda: None, {"BRACKMOOR_TEST_UI_STALL_SECONDS": "7"},
             "Could not start Wrenhollow: Display information is unavailable. Try restarting the service again.\n"),
        ]
        for name, prepare, env, text in cases:
            with self.subTest(name):
                self.make_runtime()
                prepare()
                if os.path.exists(self.trace):
                    os.remove(self.trace)
                # A session of its own: nothing of the last start's keyring or instance lock.
                run = tempfile.mkdtemp(dir=self.work)
                self.start([{"exit": 0}], extra_env=dict(env, XDG_RUNTIME_DIR=run))
                self.dismiss_failure_dialog()
                self.assertEqual(self.finish(), 1, self.stderr)
                # One failure line (the toolkit may add warnings of its own under load).
                failures = [line + "\n" for line in self.stderr.splitlines() if line.startswith("Could not start")]
                self.assertEqual(len(failures), 1, self.stderr)
                self.assertTrue(failures[0].startswith(text), self.stderr)
                self.assertEqual(self.trace_lines()[-1][1], "backend-start-failed")


class NoWindowTests(unittest.TestCase):
    def run_shell(self, env):
        with tempfile.TemporaryDirectory() as work:
            os.makedirs(os.path.join(work, "run"), mode=0o700)
            full = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": work, "LANG": "C.UTF-8",
                    "XDG_RUNTIME_DIR": os.path.join(work, "run"), "BRACKMOOR_DATA_DIR": os.path.join(work, "data"),
                    "BRACKMOOR_STARTUP_TRACE": os.path.join(work, "trace"), "GDK_BACKEND": "x11"}
            full.update(env)
            done = subprocess.run([SHELL], env=full, capture_output=True, timeout=BOUND)
            with open(os.path.join(work, "trace")) as handle:
                stages = [line.split(" ", 1)[1] for line in handle.read().splitlines()]
            return done.returncode, done.stdout, done.stderr, stages, os.path.exists(os.path.join(work, "data"))

    def test_no_display_is_reported_and_ends_with_0(self):
        for name, env, shown in (("unset", {}, ""), ("unreachable", {"DISPLAY": ":4321"}, ":4321")):
            with self.subTest(name):
                self.assertEqual(self.run_shell(env), (
                    0, b"", ("Could not start Wrenhollow: cannot open display: %s\n" % shown).encode(),
                    ["host-enter"], False))

    def test_a_configuration_that_cannot_be_built_ends_with_101(self):
        code, out, err, stages, data = self.run_shell({"BRACKMOOR_TEST_FAIL_SHELL_CONTEXT": "1"})
        self.assertEqual((code, out, stages, data), (101, b"", ["host-enter"], False))
        self.assertTrue(err.startswith(b"Could not start Wrenhollow: creating the application context failed"), err)
        self.assertEqual(err.count(b"\n"), 1)


def saved_files(data):
    """Every file and folder of a data folder but its update storage and the
    windows' website data (no saved work: a trial's backup leaves both out),
    with the files' bytes."""
    found = {}
    for root, folders, names in os.walk(data):
        if root == data:
            folders[:] = [folder for folder in folders if folder not in ("code-updates", "web-view")]
        for name in folders:
            found[os.path.relpath(os.path.join(root, name), data) + "/"] = None
        for name in names:
            with open(os.path.join(root, name), "rb") as handle:
                found[os.path.relpath(os.path.join(root, name), data)] = handle.read()
    return found


class TrialStartTests(DesktopCase):
    """A release staged by the engine's update path and marked pending: the
    next start backs the saved work up and runs the release on trial."""

    def setUp(self):
        super().setUp()
        os.makedirs(os.path.join(self.data, "pets"), mode=0o700)
        for name, text in (("workspace.json", '{"chats":[1,2]}'), ("settings.json", '{"selectedId":"cat"}'),
                           ("pets/index.json", '{"pets":[]}'), ("not-app-owned.txt", "left alone")):
            with open(os.path.join(self.data, name), "w", encoding="utf-8") as handle:
                handle.write(text)
        os.chmod(self.data, 0o700)
        self.key = os.path.join(self.work, "key.pem")

    def storage_entries(self, folder):
        return os.listdir(os.path.join(staged_release.storage_folder(self.data), folder))

    def engine_facts(self):
        with open(self.engine_log + ".start", encoding="utf-8") as handle:
            return json.load(handle)

    def release_folder(self, pointer):
        return os.path.realpath(os.path.join(staged_release.storage_folder(self.data), "releases",
                                             pointer["directory"]))

    def test_a_trial_confirmed_by_update_ready_becomes_the_active_release(self):
        staged = staged_release.stage(self.data, self.key, "0.9.3", RELEASE_PAGE)
        staged_release.mark_pending(self.data, "0.9.3")
        before = saved_files(self.data)
        self.start(OPEN_MAIN + [{"host": "update-ready", "args": {"version": "0.9.3"}}, {"until_eof": True}])
        main = self.wait_for(lambda: self.visible(MAIN_TITLE), "the main window")[0]
        self.wait_for(lambda: len(self.host_results()) == 4, "the four answers")
        self.assertEqual(self.host_results()[3], {"type": "host-result",
                                                  "value": {"ready": True, "version": "0.9.3"}})
        # The release's own engine ran in its folder, and "main" shows its front end.
        self.assertEqual(self.engine_lines()[0]["version"], "0.9.3")
        self.assertEqual(self.engine_facts()["cwd"], self.release_folder(staged))
        self.wait_for(lambda: any(c == bytes(RELEASE_COLOUR) for c, _n in self.colours(main)), "the release's page")
        # Confirmed: the release is active and the trial's records and backup are gone.
        self.assertEqual(staged_release.read_pointer(self.data, "active.json"), staged)
        self.assertIsNone(staged_release.read_pointer(self.data, "trial.json"))
        self.assertIsNone(staged_release.read_pointer(self.data, "pending.json"))
        self.assertEqual(self.storage_entries("backups"), [])
        self.assertEqual(saved_files(self.data), before)
        os.kill(self.shell_pid(), signal.SIGTERM)
        self.assertEqual(self.finish(), 0, self.stderr)
        self.assert_no_start_failure()

    def test_an_unconfirmed_trial_is_stopped_then_rolled_back_to_the_saved_work_and_previous_release(self):
        previous = staged_release.stage(self.data, self.key, "0.9.3", PAGE)
        staged_release.make_active(self.data, previous)
        trial = staged_release.stage(self.data, self.key, "0.9.4", RELEASE_PAGE)
        staged_release.mark_pending(self.data, "0.9.4")
        before = saved_files(self.data)
        workspace = os.path.join(self.data, "workspace.json")
        ended = os.path.join(self.work, "ended")
        # The trial's engine rewrites saved work at once, never confirms, and
        # after its input ends takes two seconds to rewrite it once more
        # before it ends: a rollback that did not wait for the engine's end
        # would leave that last write behind.
        script = OPEN_MAIN + [{"sleep": 0, "marker": workspace}, {"until_eof": True},
                              {"sleep": 2, "marker": workspace}, {"sleep": 0, "marker": ended}]
        # The watchdog leaves the engine time to open "main" first on a busy machine.
        self.start(script, extra_env={"BRACKMOOR_TEST_START_WATCHDOG_SECONDS": "20"})
        main = self.wait_for(lambda: self.visible(MAIN_TITLE), "the main window")[0]
        self.assertEqual(self.engine_lines()[0]["version"], "0.9.4")
        self.assertEqual(self.engine_facts()["cwd"], self.release_folder(trial))
        engine = self.engine_pid()
        self.wait_for(lambda: staged_release.read_pointer(self.data, "trial.json") is None
                      and self.storage_entries("backups") == [], "the rollback")
        self.wait_for(lambda: not os.path.exists("/proc/%d" % engine), "the engine's end")
        self.assertTrue(os.path.exists(ended), "the engine was not let end by itself")
        self.assertEqual(saved_files(self.data), before)
        self.assertEqual(staged_release.read_pointer(self.data, "active.json"), previous)
        self.assertIsNone(staged_release.read_pointer(self.data, "pending.json"))
        # "main" was open: the failure goes to the windows, no dialog, and the
        # application stays until it is asked to end.
        self.assertEqual(self.geometry(main)[2], "IsViewable")
        self.assertEqual(self.visible(FAILED_TITLE), [])
        os.kill(self.shell_pid(), signal.SIGTERM)
        self.assertEqual(self.finish(), 0, self.stderr)
        self.assert_no_start_failure()


@unittest.skipUnless(DESKTOP_RUNTIME, "no desktop runtime")
class RealEngineTests(DesktopCase):
    def make_runtime(self, **options):
        os.symlink(DESKTOP_RUNTIME, self.runtime)

    def test_the_front_end_draws_its_window_and_closing_main_ends_both(self):
        """The built front end in the real window: the main window comes,
        the start-up window goes and the page draws more than its background
        (what the page asks and hears in this window is test_webdriver's)."""
        self.start([])
        main = self.wait_for(lambda: self.sized("^Wrenhollow$", False), "the main window")[0]
        self.wait_for(lambda: self.startup_window() is None, "the start-up window to go")
        self.wait_for(lambda: len(self.screenshot(main)) > 8, "the page drawn")
        engine = self.engine_process()
        self.send_close(main)
        self.assertEqual(self.finish(), 0, self.stderr)
        self.assertFalse(os.path.exists("/proc/%d" % engine))
        stages = [stage for _pid, stage in self.trace_lines()]
        self.assertEqual(stages[-1], "agent-spawned")
        # The engine ended its session and then itself, and logged both,
        # before the shell exited.
        with open(os.path.join(self.data, "logs", "agent-service.log"), encoding="utf-8") as handle:
            events = [(record.get("event"), record.get("reason")) for record in map(json.loads, handle)]
        self.assertIn("session-end", [event for event, _reason in events])
        self.assertEqual(events[-1], ("engine-exit", "normal"))

    def engine_process(self):
        """The pid of the shell's one engine (any of its threads may have
        started it), which runs below a supervisor of its own, the shell's
        child."""
        shell = self.shell_pid()
        parents = {}
        for entry in os.listdir("/proc"):
            if entry.isdigit():
                try:
                    with open("/proc/%s/stat" % entry, encoding="utf-8", errors="replace") as handle:
                        stat = handle.read()
                except OSError:
                    continue
                parents[int(entry)] = int(stat[stat.rindex(")") + 2:].split()[1])
        below = {pid for pid, parent in parents.items() if parent == shell}
        children = sorted(below | {pid for pid, parent in parents.items() if parent in below})
        engines = []
        for pid in children:
            try:
                if os.path.basename(os.readlink("/proc/%d/exe" % pid)) == "brackmoor_engine":
                    engines.append(pid)
            except OSError:
                pass  # a short-lived helper that is gone already
        self.assertEqual(len(engines), 1, children)
        return engines[0]

if __name__ == "__main__":
    unittest.main()
