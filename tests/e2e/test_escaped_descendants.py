"""End-to-end tests that no process the engine started outlives it or its
owner's stop, however it left its parent's group: a command job whose
shell starts one sleep in a session of its own, one from a subshell that
ends (a double fork), one from a new session whose first process ends (a
daemon) and one plain, and a terminal session whose program starts a
grandchild and one in a session of its own. Each process carries a mark in
its environment, which the engine's every child inherits from it, and is
found by that mark in /proc: after "command-stop", after the quit that
follows a job whose shell ended, after "native-stop", after a kill -9 of
the engine, and after a kill -9 that lands while a job's shell is being
started."""
import os
import signal
import sys
import time
import unittest
import uuid

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fakes"))

from fake_model import FakeModelServer  # noqa: E402
from test_command_jobs import CommandJobCase, turn_script  # noqa: E402
from test_devin_provider import DevinCase  # noqa: E402
from test_engine_bridge import RUNTIME  # noqa: E402
from test_terminal_sessions import TerminalCase  # noqa: E402

MARK = "BRACKMOOR_DESCENDANT_MARK"
# Only a guard against a hang; the supervisor ends a tree in milliseconds.
GONE_BOUND = 10.0
ESCAPES = ("setsid sleep 300 >/dev/null 2>&1 & (sleep 300 >/dev/null 2>&1 &); "
           "setsid sh -c 'sleep 300 >/dev/null 2>&1 & exit 0' & ")
# The job's shell waits on its last sleep, so the job runs until stopped.
RUNNING_JOB = ESCAPES + "sleep 300"
# The job's shell ends at once; what it started lives on without it.
ENDING_JOB = ESCAPES + "echo started"
# The sleeps the escapes leave, and with the running job's own sleep and
# shell the whole tree, once the subshells have ended.
ESCAPED = 3
JOB_TREE = ESCAPED + 2


def marked(mark, but=()):
    """The live processes whose environment holds the mark, but `but`."""
    entry = ("%s=%s" % (MARK, mark)).encode()
    found = []
    for name in os.listdir("/proc"):
        if not name.isdigit() or int(name) in but:
            continue
        try:
            with open("/proc/%s/stat" % name, "rb") as handle:
                if handle.read().rpartition(b")")[2].split()[0] == b"Z":
                    continue
            with open("/proc/%s/environ" % name, "rb") as handle:
                if entry in handle.read().split(b"\0"):
                    found.append(int(name))
        except (OSError, IndexError):
            pass
    return found


def command_line(pid):
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as handle:
            return handle.read().replace(b"\0", b" ").decode("utf-8", "replace")
    except OSError:
        return "(gone)"


class MarkedTrees:
    """What both cases share: the mark, and waits on what carries it."""

    def setup_mark(self):
        self.mark = uuid.uuid4().hex
        self.addCleanup(self.kill_marked)

    def kill_marked(self):
        for pid in marked(self.mark):
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass

    def descendants(self, host):
        return marked(self.mark, but=(host.proc.pid,))

    def wait_for(self, condition, bound=GONE_BOUND):
        deadline = time.monotonic() + bound
        while not condition():
            if time.monotonic() > deadline:
                return False
            time.sleep(0.02)
        return True

    def assert_all_gone(self, host, what):
        self.assertTrue(self.wait_for(lambda: not self.descendants(host)),
                        "%s left: %r" % (what, [command_line(p) for p in self.descendants(host)]))

    def kill_engine(self, host):
        host.proc.send_signal(signal.SIGKILL)
        host.proc.wait(timeout=10)


class CommandJobDescendantTests(MarkedTrees, CommandJobCase):
    pump_until = DevinCase.pump_until

    def setUp(self):
        super().setUp()
        self.setup_mark()

    def host(self, runtime=RUNTIME, env=None):
        return super().host(runtime, dict(env or {}, **{MARK: self.mark}))

    def started_job(self, command):
        """A turn whose model runs `command` as a job; the host and the job."""
        calls = [("run_command", {"command": command, "yield_ms": 0})]
        results, host = self.turn(calls)
        return host, results[0]

    def records(self):
        folder = self.jobs_folder()
        return {n for n in os.listdir(folder) if n.endswith(".json")} if os.path.isdir(folder) else set()

    def test_command_stop_ends_every_descendant_of_the_job(self):
        host, job = self.started_job(RUNNING_JOB)
        self.assertEqual(job["status"], "running")
        self.assertTrue(self.wait_for(lambda: len(self.descendants(host)) >= JOB_TREE),
                        [command_line(p) for p in self.descendants(host)])
        stopped = self.value(host, "command-stop", {"chatId": self.chat_id, "id": job["id"]})
        self.assertEqual(stopped["status"], "stopped")
        self.assert_all_gone(host, "the stopped job")

    def test_what_an_ended_job_left_goes_with_the_engines_quit(self):
        host, job = self.started_job(ENDING_JOB)
        # The shell's end ends the job; what it left lives until the jobs close.
        self.assertTrue(self.wait_for(lambda: self.stored(job["id"])["status"] != "running"), job)
        self.assertEqual(self.stored(job["id"])["status"], "completed")
        self.assertTrue(self.wait_for(lambda: len(self.descendants(host)) >= ESCAPED),
                        [command_line(p) for p in self.descendants(host)])
        self.quit(host)
        self.assert_all_gone(host, "the quit engine")

    def test_a_killed_engine_leaves_no_descendant_of_a_running_job(self):
        host, job = self.started_job(RUNNING_JOB)
        self.assertTrue(self.wait_for(lambda: len(self.descendants(host)) >= JOB_TREE))
        self.kill_engine(host)
        self.assert_all_gone(host, "the killed engine")

    def test_a_kill_while_a_job_starts_leaves_nothing(self):
        # The job's record is written as its start begins: the kill lands
        # in or around the shell's start, each time at another moment.
        for trial in range(5):
            with self.subTest(trial=trial):
                calls = [("run_command", {"command": RUNNING_JOB, "yield_ms": 0})]
                # The kill leaves the turn's later rounds unasked.
                with FakeModelServer(turn_script(calls), check=False) as fake:
                    host = self.booted()
                    self.chat_id = self.make_access_chat(host, fake.base_url, "full")
                    before = self.records()
                    self.assertEqual(self.value(host, "send", {"chatId": self.chat_id, "prompt": "run it"}),
                                     {"started": True})
                    self.pump_until(host, lambda: self.records() - before)
                    self.kill_engine(host)
                self.assertEqual([v for v in fake.violations() if not v.startswith("unused step")], [])
                self.assert_all_gone(host, "a kill during a start")
                self.kill_marked()


class TerminalDescendantTests(MarkedTrees, TerminalCase):
    def setUp(self):
        super().setUp()
        self.setup_mark()
        self.env[MARK] = self.mark

    def session_with_grandchildren(self, host):
        session, pid, grandchild, escaped = self.start_with_grandchildren(host)
        self.assertLessEqual({pid, grandchild, escaped}, set(self.descendants(host)))
        self.assertNotEqual(os.getsid(escaped), os.getsid(pid))
        return session["id"]

    def test_native_stop_ends_the_program_and_every_grandchild(self):
        host = self.booted()
        sid = self.session_with_grandchildren(host)
        self.assertEqual(self.value(host, "native-stop", {"id": sid})["status"], "stopped")
        self.until_exit(host, sid)
        self.assert_all_gone(host, "the stopped session")
        self.quit(host)

    def test_a_killed_engine_leaves_no_process_of_a_session(self):
        host = self.booted()
        self.session_with_grandchildren(host)
        self.kill_engine(host)
        self.assert_all_gone(host, "the killed engine")


if __name__ == "__main__":
    unittest.main()
