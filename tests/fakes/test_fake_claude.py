"""The fake Claude Code program judged from outside: it must refuse what the
real program refuses, or the end-to-end tests built on it prove nothing."""
import json
import os
import subprocess
import sys
import tempfile
import unittest

FAKE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fake_claude.py")
ARGS = ["--print", "--input-format", "stream-json", "--output-format", "stream-json", "--verbose",
        "--include-partial-messages", "--permission-prompt-tool", "stdio", "--no-session-persistence",
        "--strict-mcp-config", "--setting-sources=", "--no-chrome", "--model", "claude-x-1"]


def line(value):
    return json.dumps(value, separators=(",", ":")) + "\n"


INITIALIZE = line({"type": "control_request", "request_id": "i1", "request": {"subtype": "initialize"}})
PROMPT = line({"type": "user", "session_id": "", "parent_tool_use_id": None,
               "message": {"role": "user", "content": [{"type": "text", "text": "hi"}]}})


class FakeClaudeTests(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="fake-claude-test-")
        self.log_path = os.path.join(self.tmp, "log.jsonl")
        self.control = os.path.join(self.tmp, "control.json")

    def tearDown(self):
        subprocess.run(["rm", "-rf", self.tmp], check=False)

    def start(self, runs, args=ARGS):
        with open(self.control, "w", encoding="utf-8") as handle:
            json.dump({"runs": runs}, handle)
        env = dict(os.environ, BRACKMOOR_FAKE_CLAUDE_LOG=self.log_path, BRACKMOOR_FAKE_CLAUDE_CONTROL=self.control)
        return subprocess.Popen([sys.executable, FAKE, *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, cwd=self.tmp, env=env)

    def log(self, event):
        with open(self.log_path, encoding="utf-8") as handle:
            return [r for r in map(json.loads, handle) if r["event"] == event]

    def read_json(self, proc):
        return json.loads(proc.stdout.readline())

    def test_version(self):
        env = dict(os.environ, BRACKMOOR_FAKE_CLAUDE_LOG=self.log_path)
        answer = subprocess.run([sys.executable, FAKE, "--version"], capture_output=True, env=env, timeout=30)
        self.assertEqual((answer.returncode, answer.stdout), (0, b"2.1.300 (Claude Code)\n"))

    def test_a_session_answers_initialize_runs_its_steps_and_logs_the_engine_replies(self):
        proc = self.start([{"steps": [{"line": {"type": "result", "subtype": "success"}},
                                      {"request": {"subtype": "can_use_tool", "tool_name": "Read"}, "id": "q1"},
                                      {"line": {"type": "assistant", "done": True}}]}])
        proc.stdin.write(INITIALIZE.encode())
        proc.stdin.flush()
        reply = self.read_json(proc)
        self.assertEqual(reply["response"]["request_id"], "i1")
        self.assertIs(reply["response"]["response"]["hooks_applied"], True)
        proc.stdin.write(PROMPT.encode())
        proc.stdin.flush()
        self.assertEqual(self.read_json(proc)["subtype"], "init")
        self.assertEqual(self.read_json(proc), {"type": "result", "subtype": "success"})
        self.assertEqual(self.read_json(proc)["request_id"], "q1")
        answer = line({"type": "control_response", "response": {"subtype": "success", "request_id": "q1",
                                                                 "response": {"behavior": "allow"}}})
        proc.stdin.write(answer.encode())
        proc.stdin.flush()
        self.assertEqual(self.read_json(proc), {"type": "assistant", "done": True})
        proc.stdin.close()
        self.assertEqual(proc.wait(timeout=30), 0)
        proc.stdout.close()
        proc.stderr.close()
        [reply] = self.log("control-reply")
        self.assertEqual(reply["line"], answer[:-1])
        [start] = self.log("start")
        self.assertEqual(start["argv"], ARGS)
        self.assertEqual(self.log("violation"), [])

    def test_what_the_real_program_refuses_ends_it_with_exit_3(self):
        reply = line({"type": "control_response", "response": {"subtype": "success", "request_id": "zz"}})
        cases = [
            ("not JSON", [], INITIALIZE + "not json\n", "a line that is not JSON"),
            ("an array", [], "[1]\n", "a line that is not one JSON object"),
            ("two objects", [], '{"type":"user"} {"type":"user"}\n', "a line that is not JSON"),
            ("a blank line", [], "\n", "a line that is not JSON"),
            ("a user line first", [], PROMPT, "a user line before the initialize reply was written"),
            ("a user line while initialize waits", [{"initialize": {"never": True}}], INITIALIZE + PROMPT,
             "a user line before the initialize reply was written"),
            ("a reply to an unknown id", [], INITIALIZE + reply,
             "a control_response to an id the program never sent or that was answered"),
            ("a second initialize", [], INITIALIZE + INITIALIZE, "a second initialize"),
            ("an unknown message", [], line({"type": "keep_going"}), "unknown message type 'keep_going'"),
        ]
        for name, runs, text, reason in cases:
            with self.subTest(name):
                if os.path.exists(self.log_path):
                    os.remove(self.log_path)
                proc = self.start(runs or [{}])
                proc.stdin.write(text.encode())
                proc.stdin.flush()
                self.assertEqual(proc.wait(timeout=30), 3)
                proc.stdin.close()
                proc.stdout.close()
                proc.stderr.close()
                self.assertEqual([v["reason"] for v in self.log("violation")], [reason])

    def test_a_command_line_the_real_program_refuses_ends_it_with_exit_3(self):
        cases = [
            (ARGS + ["--bogus"], "unknown argument '--bogus'"),
            ([a for a in ARGS if a != "--verbose"], "--output-format=stream-json with --print needs --verbose"),
            (ARGS + ["--setting-sources", ""], "unknown argument '--setting-sources'"),
            (ARGS + ["--autocompact", "99999"], "invalid --autocompact '99999'"),
            (ARGS + ["--permission-mode", "ask"], "invalid --permission-mode 'ask'"),
            (ARGS + ["--model"], "option --model needs a value"),
        ]
        for args, reason in cases:
            with self.subTest(args=args):
                if os.path.exists(self.log_path):
                    os.remove(self.log_path)
                proc = self.start([{}], args)
                self.assertEqual(proc.wait(timeout=30), 3)
                for stream in (proc.stdin, proc.stdout, proc.stderr):
                    stream.close()
                self.assertEqual([v["reason"] for v in self.log("violation")], [reason])

    def test_initialize_reports_its_models_and_get_usage_answers_after_it(self):
        usage = {"rate_limits": {"five_hour": {"utilization": 40}}}
        proc = self.start([{"initialize": {"models": [{"value": "sonnet"}]}, "usage": usage}])
        proc.stdin.write(INITIALIZE.encode())
        proc.stdin.flush()
        self.assertEqual(self.read_json(proc)["response"]["response"]["models"], [{"value": "sonnet"}])
        proc.stdin.write(line({"type": "control_request", "request_id": "u1",
                               "request": {"subtype": "get_usage", "skip_behaviors": True}}).encode())
        proc.stdin.flush()
        self.assertEqual(self.read_json(proc)["response"], {"subtype": "success", "request_id": "u1",
                                                            "response": usage})
        proc.stdin.close()
        self.assertEqual(proc.wait(timeout=30), 0)
        proc.stdout.close()
        proc.stderr.close()
        self.assertEqual(self.log("violation"), [])

    def test_auth_status_prints_the_control_files_answer(self):
        env = dict(os.environ, BRACKMOOR_FAKE_CLAUDE_LOG=self.log_path, BRACKMOOR_FAKE_CLAUDE_CONTROL=self.control)
        for control, expected in [({}, {"loggedIn": False}),
                                  ({"authStatus": {"loggedIn": True, "email": "a@b"}}, {"loggedIn": True, "email": "a@b"})]:
            with open(self.control, "w", encoding="utf-8") as handle:
                json.dump(control, handle)
            answer = subprocess.run([sys.executable, FAKE, "auth", "status", "--json"], capture_output=True,
                                    env=env, timeout=30)
            self.assertEqual((answer.returncode, json.loads(answer.stdout)), (0, expected))
        self.assertEqual(len(self.log("auth-status")), 2)
        self.assertEqual(self.log("start"), [])

    def test_each_start_takes_the_next_run(self):
        runs = [{"initialize": {"hooksApplied": False}}, {"initialize": {"hooksApplied": "true"}}, {}]
        seen = []
        for _ in range(4):
            proc = self.start(runs)
            proc.stdin.write(INITIALIZE.encode())
            proc.stdin.flush()
            seen.append(self.read_json(proc)["response"]["response"].get("hooks_applied", "absent"))
            proc.stdin.close()
            self.assertEqual(proc.wait(timeout=30), 0)
            proc.stdout.close()
            proc.stderr.close()
        self.assertEqual(seen, ["absent", "true", True, True])


if __name__ == "__main__":
    unittest.main()
