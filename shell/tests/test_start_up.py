"""The start-up stages and the engine link, run by the start harness (the
real start-up code with a console window side) against a scripted engine
installed as the runtime's agent, with a real Secret Service."""

import json
import os
import shutil
import signal
import subprocess
import time
import unittest

import runtime_fixture

HARNESS = os.environ["BRACKMOOR_START_HARNESS"]
BOUND = 60
VERSION = runtime_fixture.VERSION
STAGES = ["host-enter", "backend-enter", "locate-runtime", "locate-profile", "verify-runtime",
          "read-runtime-inventory", "read-runtime-trust", "construct-update-runtime", "select-runtime",
          "runtime-selected", "read-vault-key", "read-display-layout", "spawn-agent", "agent-spawned"]
MISMATCH = "Native startup version does not match the verified release."
OPEN_MAIN = [{"host": "window-create", "args": {"window": "main", "width": 1280, "height": 860}},
             {"host": "window-op", "args": {"window": "main", "op": "title", "title": "Wrenhollow"}},
             {"host": "window-op", "args": {"window": "main", "op": "show"}}]
# Starts the keyring in the session, runs the harness, then reads the key
# as another client of the same Secret Service would.
SESSION = """
if [ -z "$NO_KEYRING" ]; then
  printf 'keyring-test' | gnome-keyring-daemon --unlock --components=secrets > "$WORK/keyring.out" 2>&1
  if [ -n "$PLANT_SECRET" ]; then
    printf '\\377\\376bad' | secret-tool store --label=planted service "Brackmoor Live" account mrqfbi-dsegg-r9
  fi
fi
if [ -n "$HARNESS_UNSET_PATH" ]; then
  env -u PATH -u HARNESS_UNSET_PATH "$HARNESS" > "$WORK/harness.out" 2> "$WORK/harness.err"
elif [ -n "$HARNESS_UNSET_SHELL" ]; then
  env -u SHELL "$HARNESS" > "$WORK/harness.out" 2> "$WORK/harness.err"
elif [ -n "$HARNESS_SHELL" ]; then
  env SHELL="$HARNESS_SHELL" "$HARNESS" > "$WORK/harness.out" 2> "$WORK/harness.err"
elif [ -n "$HARNESS_PATH" ]; then
  env PATH="$HARNESS_PATH" "$HARNESS" > "$WORK/harness.out" 2> "$WORK/harness.err"
else
  "$HARNESS" > "$WORK/harness.out" 2> "$WORK/harness.err" &
  echo $! > "$WORK/harness.pid"
  wait $!
fi
echo $? > "$WORK/harness.rc"
if [ -z "$NO_KEYRING" ]; then
  secret-tool lookup service "Brackmoor Live" account mrqfbi-dsegg-r9 > "$WORK/lookup.out" 2>/dev/null
fi
"""


def process_state(pid):
    try:
        with open("/proc/%d/stat" % pid) as handle:
            return handle.read().rsplit(") ", 1)[1][0]
    except FileNotFoundError:
        return None


class StartCase(runtime_fixture.StartFolders):
    PROGRAM = HARNESS
    PROGRAM_NAME = "shell_start_harness"

    def start(self, script, keyring=True, plant=False, extra_env=None, signals=(), wait=True):
        with open(os.path.join(self.work, "script.json"), "w") as handle:
            json.dump(script, handle)
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": os.path.join(self.work, "home"),
               "XDG_RUNTIME_DIR": os.path.join(self.work, "run"), "BRACKMOOR_DATA_DIR": self.data,
               "BRACKMOOR_STARTUP_TRACE": self.trace, "FAKE_ENGINE_LOG": self.engine_log,
               "FAKE_ENGINE_SCRIPT": os.path.join(self.work, "script.json"), "HARNESS": self.program,
               "WORK": self.work, "SHELL": "/bin/bash", "NODE_OPTIONS": "--inspect", "LANG": "C.UTF-8"}
        if not keyring:
            env["NO_KEYRING"] = "1"
            env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=/nonexistent"
        if plant:
            env["PLANT_SECRET"] = "1"
        env.update(extra_env or {})
        command = ["dbus-run-session", "--", "sh", "-c", SESSION] if keyring else ["sh", "-c", SESSION]
        self.process = subprocess.Popen(command, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                        start_new_session=True)
        self.addCleanup(self.kill_session)
        if wait:
            return self.finish()
        return None

    def signal_harness(self, number):
        path = os.path.join(self.work, "harness.pid")
        self.wait_for(lambda: os.path.exists(path) and os.path.getsize(path) > 0, "the harness's pid")
        with open(path) as handle:
            os.kill(int(handle.read()), number)

    def ui_text(self):
        path = os.path.join(self.work, "harness.out")
        if not os.path.exists(path):
            return ""
        with open(path, encoding="utf-8") as handle:
            return handle.read()

    def kill_session(self):
        if self.process.poll() is None:
            os.killpg(self.process.pid, signal.SIGKILL)
            self.process.wait()

    def finish(self, timeout=BOUND):
        self.process.wait(timeout=timeout)
        with open(os.path.join(self.work, "harness.rc")) as handle:
            code = int(handle.read())
        with open(os.path.join(self.work, "harness.out"), encoding="utf-8") as handle:
            self.ui = [json.loads(line) for line in handle if line.strip()]
        with open(os.path.join(self.work, "harness.err"), encoding="utf-8", errors="replace") as handle:
            self.stderr = handle.read()
        return code

    def wait_for(self, predicate, what, timeout=BOUND):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if predicate():
                return
            time.sleep(0.05)
        self.fail("timed out waiting for " + what)

    def engine_lines(self):
        if not os.path.exists(self.engine_log):
            return []
        with open(self.engine_log, "rb") as handle:
            # Only lines already ended: the stand-in may be writing one.
            return [line for line in handle.read().split(b"\n")[:-1] if line]

    def engine_start(self):
        with open(self.engine_log + ".start", encoding="utf-8") as handle:
            return json.load(handle)

    def trace_lines(self):
        with open(self.trace, encoding="utf-8") as handle:
            return handle.read().splitlines()

    def host_results(self):
        return [json.loads(line) for line in self.engine_lines()[1:]
                if json.loads(line).get("type") == "host-result"]

    def bootstrap(self):
        return json.loads(self.engine_lines()[0])

    def lookup(self):
        with open(os.path.join(self.work, "lookup.out"), encoding="utf-8", errors="replace") as handle:
            return handle.read()


class SuccessfulStartTests(StartCase):
    def test_a_confirmed_start_traces_every_stage_and_ends_in_order_on_sigterm(self):
        script = OPEN_MAIN + [{"host": "update-ready", "args": {"version": VERSION}}, {"until_eof": True}]
        self.start(script, wait=False)
        self.wait_for(lambda: len(self.host_results()) == 4, "the four answers")
        self.signal_harness(signal.SIGTERM)
        code = self.finish()
        self.assertEqual(code, 0, self.stderr)
        self.assertEqual(self.stderr, "")
        pids = {line.split(" ", 1)[0] for line in self.trace_lines()}
        self.assertEqual([line.split(" ", 1)[1] for line in self.trace_lines()], STAGES)
        self.assertEqual(len(pids), 1)
        self.assertEqual(os.stat(self.trace).st_mode & 0o777, 0o600)
        boot = self.bootstrap()
        self.assertEqual(str(boot["hostPid"]), pids.pop())
        self.assertEqual(self.host_results()[3]["value"], {"ready": True, "version": VERSION})
        # "app-quit" reached the engine; its end then was the orderly end.
        self.assertEqual(json.loads(self.engine_lines()[-1]), {"type": "app-quit"})
        self.assertNotIn("broadcast", {k for entry in self.ui for k in entry})
        self.assertEqual(self.ui[-1], {"exit": 0})
        self.assertEqual([e["stage"] for e in self.ui if "stage" in e],
                         ["Preparing your workspace", "Starting your assistant"])

    def test_the_bootstrap_line_is_sorted_and_names_the_real_folders(self):
        self.start([{"exit": 0}])
        raw = self.engine_lines()[0]
        boot = json.loads(raw)
        self.assertEqual(list(boot), sorted(boot))
        self.assertEqual(list(boot["environment"]), ["architecture", "os", "shell", "tools", "version"])
        self.assertEqual(raw, json.dumps(boot, separators=(",", ":"), ensure_ascii=False).encode())
        real_app = os.path.realpath(self.app)
        self.assertEqual(boot["executable"], os.path.join(real_app, "shell_start_harness"))
        self.assertEqual(boot["baselineRoot"], os.path.join(real_app, "runtime"))
        self.assertEqual(boot["profile"], os.path.realpath(self.data))
        self.assertEqual(boot["version"], VERSION)
        self.assertIs(boot["packaged"], True)
        self.assertEqual(boot["monitors"], [{"id": 0, "scaleFactor": 1.5,
                                             "workArea": {"height": 933, "width": 1706, "x": 0, "y": 0}}])
        self.assertEqual(boot["environment"]["os"], "Linux")
        self.assertEqual(boot["environment"]["architecture"], "x64")
        self.assertEqual(boot["environment"]["shell"], "/bin/bash")
        self.assertEqual(boot["environment"]["version"].split(" ")[1], "(%s)" % os.uname().release)
        facts = self.engine_start()
        self.assertEqual(facts["cwd"], boot["root"])
        self.assertEqual(facts["dataDir"], boot["profile"])
        self.assertEqual(facts["desktopHost"], "linux-gtk")
        self.assertIsNone(facts["nodeOptions"])
        self.assertEqual(facts["pgid"], facts["pid"])
        self.assertEqual(os.stat(self.data).st_mode & 0o777, 0o700)

    def test_tools_are_the_executables_found_bare_on_absolute_path_entries(self):
        bins = os.path.join(self.work, "bins")
        os.makedirs(os.path.join(bins, "a"))
        os.makedirs(os.path.join(bins, "b", "python3"))  # a folder is no tool
        for name, mode in (("git", 0o755), ("node", 0o644), ("rg", 0o755), ("uv", 0o755)):
            path = os.path.join(bins, "a", name)
            with open(path, "w") as handle:
                handle.write("#!/bin/sh\n")
            os.chmod(path, mode)
        os.symlink(os.path.join(bins, "a", "git"), os.path.join(bins, "b", "cargo"))  # links are followed
        os.symlink(os.path.join(bins, "missing"), os.path.join(bins, "b", "go"))
        a, b = os.path.join(bins, "a"), os.path.join(bins, "b")
        cases = [
            ("in list order, relative and empty entries skipped", "%s::relative/b:%s" % (b, a),
             ["git", "rg", "uv", "cargo"]),
            ("unset", None, []),
            ("the 128th absolute entry counts", ":".join(["/nonexistent"] * 127 + ["rel", a]), ["git", "rg", "uv"]),
            ("the 129th does not", ":".join(["/nonexistent"] * 128 + [a]), []),
        ]
        for name, path, tools in cases:
            with self.subTest(name):
                if os.path.exists(self.engine_log):
                    os.remove(self.engine_log)
                env = {"HARNESS_UNSET_PATH": "1"} if path is None else {"HARNESS_PATH": path}
                self.start([{"exit": 0}], keyring=False, extra_env=env)
                self.assertEqual(self.bootstrap()["environment"]["tools"], tools)

    def test_the_shell_falls_back_to_bin_sh_when_shell_is_unset_or_not_utf8(self):
        for name, value in (("unset", None), ("not UTF-8", b"/bin/\xffsh")):
            with self.subTest(name):
                if os.path.exists(self.engine_log):
                    os.remove(self.engine_log)
                self.start([{"exit": 0}], keyring=False, extra_env={"HARNESS_SHELL": value or b"",
                                                                    "HARNESS_UNSET_SHELL": "" if value else "1"})
                self.assertEqual(self.bootstrap()["environment"]["shell"], "/bin/sh")


class VaultKeyTests(StartCase):
    def test_the_key_is_created_once_stored_in_the_keyring_and_read_again(self):
        script = [{"exit": 0}]
        self.start(script)
        first = self.bootstrap()["masterKey"]
        self.assertEqual(len(first), 44)
        self.assertEqual(self.lookup(), first)
        os.remove(self.engine_log)
        self.start(script)
        self.assertEqual(self.bootstrap()["masterKey"], first)

    def test_no_secret_service_and_a_secret_that_is_not_text_give_null(self):
        self.start([{"exit": 0}], keyring=False)
        self.assertIsNone(self.bootstrap()["masterKey"])
        os.remove(self.engine_log)
        self.start([{"exit": 0}], plant=True)
        self.assertIsNone(self.bootstrap()["masterKey"])
        # The planted secret stays as it was.
        with open(os.path.join(self.work, "lookup.out"), "rb") as handle:
            self.assertEqual(handle.read(), b"\xff\xfebad")


class FailedStartTests(StartCase):
    def check_failure(self, text):
        code = self.start([{"exit": 0}], keyring=False)
        self.assertEqual(code, 1)
        self.assertEqual(self.stderr, "Could not start Wrenhollow: %s\n" % text)
        self.assertEqual(self.trace_lines()[-1].split(" ", 1)[1], "backend-start-failed")
        self.assertEqual([e for e in self.ui if "dialog" in e], [{"dialog": text}])
        self.assertEqual(self.ui[-1], {"exit": 1})

    def test_start_failures_by_their_texts(self):
        cases = [
            ("no runtime", lambda: shutil.rmtree(self.runtime),
             "Locate runtime resources at %s: No such file or directory (os error 2)"
             % os.path.join(os.path.realpath(self.app), "runtime"), {}),
            ("RSA trust key", lambda: self.make_runtime(key="rsa"),
             "invalid update metadata: invalid pinned Ed25519 SPKI key", {}),
            ("platform Windows", lambda: self.make_runtime(platform="Windows"),
             "update is incompatible with this immutable runtime; install the full runtime", {}),
            ("user-interface thread stalled", lambda: None,
             "Display information is unavailable. Try restarting the service again.",
             {"HARNESS_UI_STALL_SECONDS": "7"}),
        ]
        for name, prepare, text, env in cases:
            with self.subTest(name):
                self.make_runtime()
                prepare()
                os.path.exists(self.trace) and os.remove(self.trace)
                code = self.start([{"exit": 0}], keyring=False, extra_env=env)
                self.assertEqual(code, 1, self.stderr)
                self.assertEqual(self.stderr, "Could not start Wrenhollow: %s\n" % text)
                self.assertEqual(self.trace_lines()[-1].split(" ", 1)[1], "backend-start-failed")
                self.assertEqual([e for e in self.ui if "dialog" in e], [{"dialog": text}])
                self.assertEqual(self.ui[-1], {"exit": 1})

    def test_a_missing_descriptor_fails_reading_the_inventory(self):
        self.make_runtime(descriptor=False)
        code = self.start([{"exit": 0}], keyring=False)
        self.assertEqual(code, 1)
        self.assertTrue(self.stderr.startswith("Could not start Wrenhollow: Read installed runtime inventory: "),
                        self.stderr)
        self.assertEqual(self.trace_lines()[-2].split(" ", 1)[1], "read-runtime-inventory")

    def test_an_engine_that_ends_before_its_window_brings_the_dialog(self):
        code = self.start([{"exit": 0}], keyring=False)
        self.assertEqual(code, 1)
        # The stopped event goes out after the exit was asked for, from
        # another thread: it may be logged after the exit, or not at all.
        shown = [entry for entry in self.ui if "broadcast" not in entry]
        self.assertEqual(shown[-2:], [{"dialog": "The agent service exited before opening a window."}, {"exit": 1}])

    def test_an_engine_that_ends_after_its_window_leaves_the_application_running(self):
        self.start(OPEN_MAIN + [{"exit": 0}], keyring=False, wait=False)
        self.wait_for(lambda: "brackmoor-service-stopped" in self.ui_text(), "the stopped event")
        self.signal_harness(signal.SIGTERM)
        self.assertEqual(self.finish(), 0)
        self.assertNotIn("dialog", {k for entry in self.ui for k in entry})
        self.assertIn({"broadcast": "brackmoor-service-stopped",
                       "value": {"message": "The agent service stopped. Your saved work is retained."}}, self.ui)


class ReadinessTests(StartCase):
    def test_update_ready_right_wrong_and_twice(self):
        script = [{"host": "update-ready", "args": {"version": "9.9.9"}},
                  {"host": "update-ready"},
                  {"host": "update-ready", "args": {"version": VERSION}},
                  {"host": "update-ready", "args": {"version": VERSION}},
                  {"host": "Update-Ready", "args": {"version": VERSION}},
                  {"exit": 0}]
        self.start(script, keyring=False)
        answers = [{k: v for k, v in r.items() if k != "id"} for r in self.host_results()]
        ready = {"type": "host-result", "value": {"ready": True, "version": VERSION}}
        self.assertEqual(answers, [
            {"type": "host-result", "error": MISMATCH},
            {"type": "host-result", "error": MISMATCH},
            ready, ready,
            {"type": "host-result", "error": "Unsupported native operation: Update-Ready"}])

    def test_an_unconfirmed_start_is_stopped_by_the_watchdog(self):
        # Long enough for the stand-in engine to open its window first on a
        # busy machine.
        self.start(OPEN_MAIN[:1] + [{"until_eof": True}], keyring=False, wait=False,
                   extra_env={"BRACKMOOR_TEST_START_WATCHDOG_SECONDS": "8"})
        self.wait_for(lambda: "service-error" in self.ui_text(), "the service error")
        self.signal_harness(signal.SIGTERM)
        self.assertEqual(self.finish(), 0)
        text = "The updated engine did not finish starting. Reopen the app to recover the previous version."
        # The main window exists: the event and no dialog; the application stays until asked to end.
        self.assertIn({"broadcast": "brackmoor:event", "value": {"message": text, "type": "service-error"}}, self.ui)
        self.assertNotIn("dialog", {k for entry in self.ui for k in entry})

    def test_an_unconfirmed_start_without_a_window_ends_with_the_dialog(self):
        code = self.start([{"until_eof": True}], keyring=False,
                          extra_env={"BRACKMOOR_TEST_START_WATCHDOG_SECONDS": "2"})
        text = "The updated engine did not finish starting. Reopen the app to recover the previous version."
        self.assertEqual(code, 1)
        self.assertIn({"dialog": text}, self.ui)


class StopTests(StartCase):
    """Closing the start-up window ends the application at once: the final
    exit stops the engine."""
    def test_an_engine_needing_three_seconds_after_its_input_ends_ends_by_itself(self):
        marker = os.path.join(self.work, "marker")
        script = OPEN_MAIN + [{"host": "update-ready", "args": {"version": VERSION}}, {"until_eof": True},
                              {"sleep": 3, "marker": marker}]
        self.start(script, keyring=False, wait=False)
        self.wait_for(lambda: len(self.host_results()) == 4, "the four answers")
        self.signal_harness(signal.SIGINT)
        self.assertEqual(self.finish(), 0)
        self.assertTrue(os.path.exists(marker))

    def test_an_engine_that_never_ends_is_killed_at_ten_seconds_with_its_grandchild(self):
        pids = os.path.join(self.work, "pids")
        script = OPEN_MAIN + [{"host": "update-ready", "args": {"version": VERSION}}, {"hang": pids}]
        self.start(script, keyring=False, wait=False)
        self.wait_for(lambda: os.path.exists(pids) and os.path.getsize(pids) > 0, "the engine's pids")
        with open(pids) as handle:
            started = json.load(handle)
        began = time.monotonic()
        self.signal_harness(signal.SIGINT)
        self.assertEqual(self.finish(timeout=BOUND), 0)
        self.assertGreaterEqual(time.monotonic() - began, 9.5)
        # The shell reaped its engine: no zombie left.
        self.assertFalse(os.path.exists("/proc/%d" % started["engine"]))
        # The grandchild died with the group (whoever inherited it reaps it).
        self.assertIn(process_state(started["grandchild"]), (None, "Z"))


if __name__ == "__main__":
    unittest.main()
