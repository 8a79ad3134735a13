"""End-to-end tests of manual terminal sessions through the built engine:
"native-start", "native-write", "native-resize", "native-list" and
"native-stop" drive the strict fake interactive Claude Code program
(tests/fakes/fake_claude_terminal.py, on a temporary PATH as "claude") on a
real pseudo-terminal; its output, state changes and end reach the main
window as "claude-native" events; `stty` inside the program and `ps` beside
it see what the engine did; a project session's program reaches the
project's work board over its own MCP bridge, its recorded calls landing on
its chat; the app lock and the quit end every session."""
import json
import os
import re
import signal
import stat
import subprocess
import time
import unittest
import uuid

from test_engine_bridge import RUNTIME
from test_mutations import MutationCase

FAKE = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fakes",
                                    "fake_claude_terminal.py"))
KEYS = ["id", "projectId", "projectPath", "executable", "version", "status", "startedAt", "endedAt", "exitCode"]
TIME = r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$"
UUID = r"^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$"
AUTH_PROJECT = "__claude_auth__"
PASSWORD = "correct horse"
TOO_MANY = "Stop a native terminal before opening another (4 sessions maximum)."
NOT_FOUND = "Native terminal session not found."
LOCKED = "Wrenhollow is locked. Unlock it to continue."
VERIFIED = "Native session verification \u00b7 completed"
BUSY_EDIT = "Stop this project\u2019s active chats before editing its access or folder."
FINDING = {"title": "Off by one", "details": "loop ends early", "evidence": [{"path": "src/a.c", "line": 2,
                                                                           "endLine": 3}]}
REPORT = {"title": "Review", "summary": "S", "findings": [FINDING]}


def processes(pids):
    """What `ps` shows of the pids: pid -> its state and parent (zombies included)."""
    done = subprocess.run(["ps", "-o", "pid=,stat=,ppid=", "-p", ",".join(str(p) for p in pids)],
                          capture_output=True, text=True, timeout=30)
    seen = {}
    for line in done.stdout.splitlines():
        pid, state, parent = line.split()
        seen[int(pid)] = (state, int(parent))
    return seen


class TerminalCase(MutationCase):
    read_timeout = 30

    def setUp(self):
        super().setUp()
        self.bin = os.path.join(self.tmp, "bin")
        self.home = os.path.join(self.tmp, "home")
        self.scratch = os.path.join(self.tmp, "scratch")
        for folder in (self.bin, self.home, self.scratch):
            os.makedirs(folder)
        self.claude = os.path.join(self.bin, "claude")
        os.symlink(FAKE, self.claude)
        self.fake_log = os.path.join(self.tmp, "fake-terminal.log")
        # The program must not inherit the Node variables a session removes.
        self.env = {"HOME": self.home, "PATH": self.bin + ":/usr/bin:/bin", "TMPDIR": self.scratch,
                    "BRACKMOOR_FAKE_TERMINAL_LOG": self.fake_log, "NODE_OPTIONS": "--no-warnings",
                    "NODE_PATH": "/nowhere", "ELECTRON_RUN_AS_NODE": "1"}
        self.taken_pids = []
        self.indexed = 0
        self.by_session, self.texts = {}, {}
        self.addCleanup(self.kill_leftovers)

    def host(self, runtime=RUNTIME, env=None):
        return super().host(runtime, dict(self.env, **(env or {})))

    def kill_leftovers(self):
        """What a failed test left running is ended here: each pid the test
        learnt, while it is still the fake or its grandchild's sleep."""
        for pid in self.taken_pids:
            try:
                with open("/proc/%d/cmdline" % pid, "rb") as handle:
                    command = handle.read()
                if self.claude.encode() in command or command == b"sleep\x00300\x00":
                    os.kill(pid, signal.SIGKILL)
            except (OSError, ProcessLookupError):
                pass

    # -- the engine's lines ------------------------------------------------
    def read_one(self, host, timeout):
        message = host.read_message(timeout=timeout)
        if message.get("type") == "host":
            self.host_requests.append(message)
            host.answer_host_request(message)
        elif message.get("type") == "event":
            self.window_events.append(message)
        return message

    def until(self, host, done, timeout=20, what="the awaited events"):
        """Reads the engine's lines until `done()` holds."""
        deadline = time.monotonic() + timeout
        while not done():
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                last = [(e["kind"], e["id"], e.get("data", "")[-80:]) for e in self.native_events()[-12:]]
                self.fail("%s did not come within %d s; the last session events: %r" % (what, timeout, last))
            try:
                self.read_one(host, remaining)
            except TimeoutError:
                pass

    def settle(self, host, seconds):
        """Reads whatever comes for `seconds`."""
        deadline = time.monotonic() + seconds
        while (remaining := deadline - time.monotonic()) > 0:
            try:
                self.read_one(host, remaining)
            except TimeoutError:
                return

    def index_events(self):
        """Files the window events read since the last call by session: a
        flood brings thousands, so each is looked at once."""
        for message in self.window_events[self.indexed:]:
            value = message["value"]
            if value.get("type") == "claude-native":
                self.by_session.setdefault(value.get("id"), []).append(value)
                self.by_session.setdefault((value.get("id"), value.get("kind")), []).append(value)
                if value.get("kind") == "data":
                    self.texts.setdefault(value.get("id"), []).append(value.get("data", ""))
        self.indexed = len(self.window_events)

    def native_events(self, session_id=None, kind=None, since=0):
        """The "claude-native" events of one session, or of all from the
        `since`-th window event on."""
        self.index_events()
        if session_id is not None:
            return self.by_session.get(session_id if kind is None else (session_id, kind), [])
        values = [v for e in self.window_events[since:] if (v := e["value"]).get("type") == "claude-native"]
        return [v for v in values if kind is None or v.get("kind") == kind]

    def output(self, session_id):
        self.index_events()
        return "".join(self.texts.get(session_id, []))

    def wait_output(self, host, session_id, text, timeout=20):
        self.until(host, lambda: text in self.output(session_id), timeout, "%r from session %s" % (text, session_id))

    def command(self, host, session_id, line, timeout=30):
        """Types one of the fake's commands and returns what it reported."""
        name = line[1:].split(" ", 1)[0]
        pattern = re.compile(r"\r\nfake-result %s ([^\r]*)\r\n" % re.escape(name))
        before = len(pattern.findall(self.output(session_id)))
        self.assertEqual(self.value(host, "native-write", {"id": session_id, "data": line + "\r"}), {"written": True})
        self.until(host, lambda: len(pattern.findall(self.output(session_id))) > before, timeout,
                   "the fake's answer to %r" % line)
        return pattern.findall(self.output(session_id))[before]

    def fake_starts(self, event="session"):
        if not os.path.exists(self.fake_log):
            return []
        with open(self.fake_log, encoding="utf-8") as handle:
            return [r for r in map(json.loads, handle) if r["event"] == event]

    # -- sessions ----------------------------------------------------------
    def start_auth(self, host, **extra):
        """A sign-in session started and its program ready; its record and
        its program's pid."""
        session = self.value(host, "native-start", dict({"authOnly": True, "executable": self.claude, "cols": 80,
                                                         "rows": 24}, **extra))
        return session, self.ready(host, session["id"])

    def start_with_grandchildren(self, host):
        """A sign-in session whose program ignores SIGTERM and has started a
        grandchild and one in a session of its own; the session's record
        and the three pids."""
        session, pid = self.start_auth(host)
        sid = session["id"]
        self.assertEqual(self.command(host, sid, "!ignore-term"), "on")
        grandchild = int(self.command(host, sid, "!grandchild"))
        escaped = int(self.command(host, sid, "!setsid-grandchild"))
        self.taken_pids += [grandchild, escaped]
        return session, pid, grandchild, escaped

    def ready(self, host, session_id):
        self.wait_output(host, session_id, "ready")
        pid = int(re.search(r"pid (\d+)\r\n", self.output(session_id)).group(1))
        self.taken_pids.append(pid)
        return pid

    def until_exit(self, host, session_id, timeout=20):
        self.until(host, lambda: self.native_events(session_id, "exit"), timeout, "the exit of %s" % session_id)

    def assert_gone(self, pids, timeout=5):
        """`ps` shows none of the pids (a zombie counts as shown)."""
        deadline = time.monotonic() + timeout
        while (seen := processes(pids)) and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(seen, {})

    def quit(self, host):
        host.send({"type": "app-quit"})
        host.close_stdin()
        self.assertEqual(host.wait(timeout=30), 0, host.stderr_text())

    def project_chat(self, host):
        """A project with the work board's sample file and a chat in it; the
        Claude Code setting switched on with the fake."""
        self.project_dir = os.path.join(self.tmp, "site")
        os.makedirs(os.path.join(self.project_dir, "src"))
        with open(os.path.join(self.project_dir, "src", "a.c"), "w", encoding="utf-8") as handle:
            handle.write("int main(void) {\n  for (int i = 0; i < n - 1; i++) {\n    use(i);\n  }\n}\n")
        answer = self.mutate(host, "native-claude-settings", {"enabled": True, "executable": self.claude})
        self.assertTrue(answer["ok"], answer)
        answer = self.mutate(host, "project", {"path": self.project_dir, "name": "Site", "access": "workspace"})
        self.assertTrue(answer["ok"], answer)
        self.project_id = answer["value"]["projects"][-1]["id"]
        answer = self.mutate(host, "chat-create", {"projectId": self.project_id, "title": "Work", "activate": False})
        self.assertTrue(answer["ok"], answer)
        self.chat_id = answer["value"]["createdChatId"]

    def start_project(self, host):
        session = self.value(host, "native-start", {"projectId": self.project_id, "chatId": self.chat_id,
                                                    "executable": self.claude})
        return session, self.ready(host, session["id"])

    def native_chats(self):
        return [c for c in self.saved_workspace()["chats"] if c.get("internalNative")]


class SignInSessionTests(TerminalCase):
    def test_a_sign_in_session_starts_in_a_private_folder_and_announces_itself(self):
        host = self.booted()
        session = self.value(host, "native-start", {"authOnly": True, "executable": self.claude, "cols": 80,
                                                    "rows": 24})
        self.assertEqual(list(session), KEYS)
        self.assertRegex(session["id"], UUID)
        folder = session["projectPath"]
        self.assertEqual(os.path.dirname(folder), self.scratch)
        self.assertRegex(os.path.basename(folder), r"^brackmoor-native-auth-[0-9a-f-]{36}$")
        self.assertEqual(stat.S_IMODE(os.lstat(folder).st_mode), 0o700)
        self.assertTrue(stat.S_ISDIR(os.lstat(folder).st_mode))
        self.assertEqual({k: session[k] for k in ("projectId", "executable", "version", "status", "endedAt",
                                                  "exitCode")},
                         {"projectId": AUTH_PROJECT, "executable": self.claude, "version": "2.0.14",
                          "status": "running", "endedAt": None, "exitCode": None})
        self.assertRegex(session["startedAt"], TIME)

        # The state event comes after at most one event of early output.
        self.until(host, lambda: self.native_events(session["id"], "state"), what="the state event")
        events = self.native_events(session["id"])
        first_state = next(i for i, e in enumerate(events) if e["kind"] == "state")
        self.assertLessEqual(first_state, 1, events)
        self.assertTrue(all(e["kind"] == "data" for e in events[:first_state]), events)
        state = events[first_state]
        self.assertEqual({k: state[k] for k in ("type", "id", "projectId")},
                         {"type": "claude-native", "id": session["id"], "projectId": AUTH_PROJECT})
        self.assertEqual(list(state["session"]), KEYS)
        self.assertEqual(state["session"]["status"], "running")
        self.assertEqual(len(self.native_events(session["id"], "exit")), 0)

        # The program runs in that folder, directly, as the leader of its own
        # session on the terminal, with the terminal's variables and without Node's.
        self.ready(host, session["id"])
        [start] = self.fake_starts()
        self.assertEqual(start["argv"], [])
        self.assertEqual(start["cwd"], os.path.realpath(folder))
        self.assertEqual((start["sid"], start["pgid"]), (start["pid"], start["pid"]))
        self.assertTrue(start["tty"] and start["tty"].startswith("/dev/pts/"), start)
        self.assertTrue(start["foreground"], start)
        self.assertEqual(start["env"], {"TERM": "xterm-256color", "COLORTERM": "truecolor"})
        self.assertEqual(len(self.fake_starts("version")), 1)

    def test_input_output_and_size_reach_the_program_with_their_limits(self):
        host = self.booted()
        session, _ = self.start_auth(host)
        sid = session["id"]
        self.assertEqual(self.value(host, "native-write", {"id": sid.upper(), "data": "ping\r"}), {"written": True})
        self.wait_output(host, sid, "\r\nping\r\n")
        text = self.output(sid)
        # The colours pass as they are; the euro sign split over two writes arrives whole.
        self.assertIn("\x1b[1;35mfake claude\x1b[0m", text)
        self.assertIn("split \u20ac done", text)
        self.assertNotIn("\ufffd", text)

        # A message of 64 KiB is taken, one byte more is not.
        self.assertEqual(self.refusal(host, "native-write", {"id": sid, "data": "a" * 65_537}),
                         "Terminal input is limited to 64 KiB per message.")
        self.assertEqual(self.value(host, "native-write", {"id": sid, "data": "a" * 65_536}), {"written": True})
        self.assertEqual(self.value(host, "native-write", {"id": sid, "data": "\r"}), {"written": True})
        self.wait_output(host, sid, "\r\n" + "a" * 65_536 + "\r\n")

        for args, text in [({"cols": 1, "rows": 24}, "Terminal dimensions must be whole numbers from 2 to 400."),
                           ({"cols": 401, "rows": 24}, "Terminal dimensions must be whole numbers from 2 to 400."),
                           ({"cols": 80.5, "rows": 24}, "Terminal dimensions must be whole numbers."),
                           ({"cols": "80", "rows": 24}, "Terminal dimensions must be whole numbers.")]:
            with self.subTest(args=args):
                self.assertEqual(self.refusal(host, "native-resize", dict(args, id=sid)), text)
        self.assertEqual(self.command(host, sid, "!stty"), "24 80")
        self.assertEqual(self.value(host, "native-resize", {"id": sid, "cols": 120, "rows": 40}), {"resized": True})
        self.assertEqual(self.command(host, sid, "!stty"), "40 120")

        # 100 KiB written at once arrives whole and in order, and the program still answers.
        self.assertEqual(self.command(host, sid, "!burst 102400"), "102400")
        self.assertIn("\r\n" + "b" * 102_400 + "\r\nfake-result burst", self.output(sid))
        self.assertEqual(self.command(host, sid, "!ignore-term"), "on")
        self.assertEqual(self.native_events(sid, "exit"), [])
        self.quit(host)

    def test_a_stop_ends_a_program_that_ignores_sigterm_and_its_grandchild(self):
        host = self.booted()
        session, pid, grandchild, escaped = self.start_with_grandchildren(host)
        sid = session["id"]
        self.assertEqual(set(processes([pid, grandchild])), {pid, grandchild})

        began = time.monotonic()
        stopped = self.value(host, "native-stop", {"id": sid})
        took = time.monotonic() - began
        self.assertEqual(list(stopped), KEYS)
        self.assertEqual((stopped["id"], stopped["status"]), (sid, "stopped"))
        self.assertRegex(stopped["endedAt"], TIME)
        # The polite stop is ignored, so the kill after its 5 s wait ends it.
        self.assertLess(took, 9, "the stop took %.1f s" % took)

        self.until_exit(host, sid)
        self.settle(host, 1)
        events = self.native_events(sid)
        self.assertEqual([e["kind"] for e in events].count("exit"), 1, events)
        self.assertEqual(events[-1]["kind"], "exit")
        self.assertIn("exitCode", events[-1])
        self.assertFalse(os.path.exists(session["projectPath"]))
        # A grandchild that made a session of its own left the group, not
        # the session's tree: the stop ends it too.
        self.assert_gone([pid, grandchild, escaped])
        self.quit(host)

    def test_a_program_that_exits_at_once_or_floods_ends_with_one_exit_event(self):
        host = self.booted()
        quick, _ = self.start_auth(host)
        flooding, _ = self.start_auth(host)
        steady, _ = self.start_auth(host)
        rss_before = self.resident_kib(host)
        self.value(host, "native-write", {"id": quick["id"], "data": "!exit 3\r"})
        self.value(host, "native-write", {"id": flooding["id"], "data": "!flood 50\r"})
        self.until_exit(host, quick["id"])
        self.until_exit(host, flooding["id"], timeout=120)
        # The session beside them was not disturbed.
        self.assertEqual(self.value(host, "native-write", {"id": steady["id"], "data": "still here\r"}),
                         {"written": True})
        self.wait_output(host, steady["id"], "\r\nstill here\r\n")
        self.settle(host, 1)
        for session, code in ((quick, 3), (flooding, 0)):
            with self.subTest(session=session["id"]):
                events = self.native_events(session["id"])
                self.assertEqual([e["kind"] for e in events].count("exit"), 1)
                self.assertEqual(events[-1]["kind"], "exit")
                self.assertEqual(events[-1]["exitCode"], code)
        listed = {s["id"]: s for s in self.value(host, "native-list", {"authOnly": True})}
        self.assertEqual((listed[quick["id"]]["status"], listed[quick["id"]]["exitCode"]), ("exited", 3))
        self.assertEqual(listed[steady["id"]]["status"], "running")
        # The flood's events may be dropped, never held without bound. A
        # sanitized engine also keeps freed memory in quarantine (256 MiB).
        allowance = 128 * 1024 + (256 * 1024 if self.sanitized(host) else 0)
        self.assertLess(self.resident_kib(host) - rss_before, allowance)
        self.quit(host)

    def sanitized(self, host):
        with open("/proc/%d/maps" % host.proc.pid, encoding="utf-8") as handle:
            return any("libasan" in line for line in handle)

    def resident_kib(self, host):
        with open("/proc/%d/status" % host.proc.pid, encoding="utf-8") as handle:
            return int(next(line for line in handle if line.startswith("VmRSS:")).split()[1])


class RegistryLimitTests(TerminalCase):
    def test_session_ids_and_the_limit_of_four_live_sessions(self):
        host = self.booted()
        base = {"authOnly": True, "executable": self.claude}
        for session_id, text in [("{abc}", "Native session ID must be a UUID."),
                                 ("not-a-uuid", "Native session ID must be a UUID."),
                                 (uuid.uuid4().hex, "Native session ID must be a canonical UUID.")]:
            with self.subTest(session_id=session_id):
                self.assertEqual(self.refusal(host, "native-start", dict(base, sessionId=session_id)), text)
        self.assertEqual(self.fake_starts(), [])

        # The desktop's own id is taken lower-cased, and only once.
        chosen = str(uuid.uuid4())
        first, _ = self.start_auth(host, sessionId=chosen.upper())
        self.assertEqual(first["id"], chosen)
        self.assertEqual(self.refusal(host, "native-start", dict(base, sessionId=chosen)),
                         "Native session ID must be a unique UUID.")
        others = [self.start_auth(host)[0] for _ in range(3)]
        self.assertEqual(self.refusal(host, "native-start", base), TOO_MANY)
        self.assertEqual(len(self.fake_starts()), 4)
        self.assertEqual(self.refusal(host, "native-write", {"id": str(uuid.uuid4()), "data": "x"}), NOT_FOUND)
        for method in ("native-stop", "native-resize"):
            with self.subTest(method=method):
                self.assertEqual(self.refusal(host, method, {"id": str(uuid.uuid4()), "cols": 80, "rows": 24}),
                                 NOT_FOUND)

        listed = self.value(host, "native-list", {"authOnly": True})
        self.assertEqual([s["id"] for s in listed], [s["id"] for s in [first] + others])
        self.assertEqual({s["status"] for s in listed}, {"running"})
        # A stopped session frees its place; it is listed as ended.
        self.value(host, "native-stop", {"id": others[0]["id"]})
        fifth, _ = self.start_auth(host)
        listed = {s["id"]: s["status"] for s in self.value(host, "native-list", {"authOnly": True})}
        self.assertEqual((listed[others[0]["id"]], listed[fifth["id"]]), ("stopped", "running"))
        self.assertEqual(self.refusal(host, "native-write", {"id": others[0]["id"], "data": "x"}),
                         "This terminal has ended.")
        self.quit(host)

    def test_at_most_32_ended_project_sessions_are_listed(self):
        host = self.booted()
        self.project_chat(host)
        ids = []
        for _ in range(33):
            session = self.value(host, "native-start", {"projectId": self.project_id, "chatId": self.chat_id,
                                                        "executable": self.claude})
            ids.append(session["id"])
            self.assertEqual(self.value(host, "native-stop", {"id": session["id"]})["status"], "stopped")
        listed = self.value(host, "native-list", {"projectId": self.project_id})
        self.assertEqual([s["id"] for s in listed], ids[1:])
        self.assertEqual({s["status"] for s in listed}, {"stopped"})
        # No session wrote to its chat, so none of the 33 chats is kept.
        self.quit(host)
        self.assertEqual(self.native_chats(), [])


class ProjectSessionTests(TerminalCase):
    def test_a_chat_session_reaches_only_the_work_board_and_records_its_calls(self):
        host = self.booted()
        self.project_chat(host)
        session, _ = self.start_project(host)
        sid = session["id"]
        self.assertEqual(list(session), KEYS)
        self.assertEqual((session["projectId"], session["projectPath"], session["status"], session["version"]),
                         (self.project_id, os.path.realpath(self.project_dir), "running", "2.0.14"))

        # The bridge's file: private, small, in native-bridges/, handed over as --mcp-config.
        config = re.search(r"mcp-config ([^\r]+)\r\n", self.output(sid)).group(1)
        [start] = self.fake_starts()
        self.assertEqual(start["argv"], ["--mcp-config", config])
        self.assertEqual(os.path.dirname(config), os.path.join(self.data, "native-bridges"))
        status = os.lstat(config)
        self.assertTrue(stat.S_ISREG(status.st_mode))
        self.assertEqual(stat.S_IMODE(status.st_mode), 0o600)
        self.assertLess(status.st_size, 64 * 1024)

        tools = self.command(host, sid, "!tools").split(",")
        self.assertIn("project_work_create_report", tools)
        self.assertIn("project_work_list", tools)
        outside = [t for t in tools if not (t.startswith("project_work_") or t == "project_history")]
        self.assertEqual(outside, [])

        # A recorded call: on the session's chat, with its running and final activities.
        answer = json.loads(self.command(host, sid, "!call project_work_create_report " + json.dumps(REPORT)))
        self.assertFalse(answer["result"]["isError"], answer)
        [chat] = self.native_chats()
        self.assertEqual(chat["projectId"], self.project_id)
        record = chat["messages"][-1]
        self.assertEqual((record["role"], record["content"]), ("assistant", VERIFIED))
        self.assertEqual([(a["title"], a["status"]) for a in record["activities"]],
                         [("project_work_create_report", "running"), ("project_work_create_report", "completed")])
        recorded = len(chat["messages"])

        # A reading call answers and adds nothing; a tool outside the board runs nothing.
        answer = json.loads(self.command(host, sid, "!call project_work_list {}"))
        self.assertFalse(answer["result"]["isError"], answer)
        self.assertIn("Off by one", answer["result"]["content"][0]["text"])
        self.assertEqual(len(self.native_chats()[0]["messages"]), recorded)
        answer = json.loads(self.command(host, sid, '!call write_file {"path": "x.txt", "content": "hi"}'))
        self.assertEqual(answer["error"]["message"], "Tool unavailable in this session.", answer)
        self.assertFalse(os.path.exists(os.path.join(self.project_dir, "x.txt")))
        self.assertEqual(len(self.native_chats()[0]["messages"]), recorded)

        # While the session lives the project counts as busy, so its folder
        # or access cannot be edited; once it ended it can.
        edit = {"id": self.project_id, "path": self.project_dir, "name": "Site", "access": "read"}
        self.assertEqual(self.mutate(host, "project", edit), {"ok": False, "error": BUSY_EDIT})
        self.value(host, "native-stop", {"id": sid})
        self.assertFalse(os.path.exists(config))
        self.assertTrue(self.mutate(host, "project", edit)["ok"])
        self.quit(host)


    def test_switching_claude_code_off_ends_every_session(self):
        host = self.booted()
        self.project_chat(host)
        project_session, project_pid = self.start_project(host)
        auth_session, auth_pid = self.start_auth(host)
        answer = self.mutate(host, "native-claude-settings", {"enabled": False, "executable": self.claude})
        self.assertTrue(answer["ok"], answer)
        for session in (project_session, auth_session):
            self.until_exit(host, session["id"])
        self.assert_gone([project_pid, auth_pid])
        self.assertFalse(os.path.exists(auth_session["projectPath"]))
        listed = self.value(host, "native-list", {"projectId": self.project_id})
        self.assertEqual([(s["id"], s["status"]) for s in listed], [(project_session["id"], "stopped")])
        self.quit(host)

    def test_deleting_a_session_chat_ends_its_session_alone(self):
        host = self.booted()
        self.project_chat(host)
        session, pid = self.start_project(host)
        [chat] = [c["id"] for c in self.native_chats()]
        kept, kept_pid = self.start_project(host)
        answer = self.mutate(host, "chat-delete", chat)
        self.assertTrue(answer["ok"], answer)
        self.until_exit(host, session["id"])
        self.assert_gone([pid])
        self.assertEqual(set(processes([kept_pid])), {kept_pid})
        self.assertEqual(self.native_events(kept["id"], "exit"), [])
        self.assertEqual(self.value(host, "native-write", {"id": kept["id"], "data": "still here\r"}),
                         {"written": True})
        self.wait_output(host, kept["id"], "\r\nstill here\r\n")
        self.quit(host)


class LockAndQuitTests(TerminalCase):
    def test_the_lock_ends_every_session_silently_and_refuses_new_ones(self):
        host = self.booted()
        self.value(host, "lock-configure", {"password": PASSWORD})
        self.project_chat(host)
        project_session, project_pid = self.start_project(host)
        auth_session, auth_pid = self.start_auth(host)
        grandchild = int(self.command(host, auth_session["id"], "!grandchild"))
        self.taken_pids.append(grandchild)

        self.assertTrue(self.value(host, "lock-now")["locked"])
        after_lock = len(self.window_events)
        self.assert_gone([project_pid, auth_pid, grandchild], timeout=10)
        starts = len(self.fake_starts()) + len(self.fake_starts("version"))
        self.assertEqual(self.refusal(host, "native-start", {"authOnly": True, "executable": self.claude}), LOCKED)
        self.settle(host, 1.5)
        self.assertEqual(self.native_events(since=after_lock), [])
        self.assertEqual(len(self.fake_starts()) + len(self.fake_starts("version")), starts)

        self.assertFalse(self.value(host, "lock-unlock", {"password": PASSWORD})["locked"])
        listed = self.value(host, "native-list", {"projectId": self.project_id})
        self.assertEqual([(s["id"], s["status"]) for s in listed], [(project_session["id"], "stopped")])
        self.assertEqual(list(listed[0]), KEYS)
        self.assertRegex(listed[0]["endedAt"], TIME)
        self.assertFalse(os.path.exists(auth_session["projectPath"]))
        self.quit(host)

    def test_quitting_with_two_sessions_running_ends_them_within_six_seconds(self):
        host = self.booted()
        first, first_pid = self.start_auth(host)
        second, second_pid = self.start_auth(host)
        self.assertEqual(self.command(host, first["id"], "!ignore-term"), "on")
        grandchild = int(self.command(host, second["id"], "!grandchild"))
        self.taken_pids.append(grandchild)
        host.send({"type": "app-quit"})
        began = time.monotonic()
        host.close_stdin()
        self.assertEqual(host.wait(timeout=30), 0, host.stderr_text())
        took = time.monotonic() - began
        self.assertLess(took, 6, "the quit took %.1f s" % took)
        self.assert_gone([first_pid, second_pid, grandchild])
        for session in (first, second):
            self.assertFalse(os.path.exists(session["projectPath"]))


if __name__ == "__main__":
    unittest.main()
