"""End-to-end tests of chat rounds on the Codex app server through the built
engine: with the strict fake (tests/fakes/fake_codex.py installed as
<tmp>/bin/codex) the program's start and its exact first lines, the thread
and turn start in both sandbox dialects, streamed answers and the usage
record, the answers to the server's requests, and a stop that interrupts
the turn and ends the program with its whole group; with the real program
(npm @openai/codex from tests/peers, offline and not signed in) a round that
starts its thread and turn, and a stop that leaves nothing running."""
import json
import os
import shutil
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fakes"))

from test_chat_turn import ChatTurnCase  # noqa: E402
from test_devin_provider import DevinCase, alive  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
FAKE_CODEX = os.path.abspath(os.path.join(HERE, "..", "fakes", "fake_codex.py"))
REAL_CODEX = os.path.abspath(os.path.join(HERE, "..", "peers", "node_modules", ".bin", "codex"))
STOPPED = "Stopped by you."
NOT_READY = "Codex is not ready to receive steering yet. Queue the message instead."
FINISHED = "The turn has finished. Send this as the next message."
MODEL = "gpt-6.1-sol"
INITIALIZE = ('{"id":1,"method":"initialize","params":{"clientInfo":{"name":"brackmoor_live","title":"Wrenhollow",'
              '"version":"0.7.0"},"capabilities":{"experimentalApi":true}}}')
INITIALIZED = '{"method":"initialized","params":{}}'
POLICY_TEXT = ("\n\nBrackmoor executes the supplied dynamic tools and enforces the current chat access policy on each "
               "call. Native shell and patch tools are disabled. Use the supplied file and command tools for "
               "authorized work. A native read-only sandbox does not disable host-executed tools: in Ask mode, "
               "Wrenhollow requests approval for writes. In Read-only mode, writes remain prohibited. Use the "
               "current access policy above rather than an older permission claim in the conversation.")
UNKNOWN_PROFILES = {"error": {"code": -32600, "message": "Invalid request: unknown variant `permissionProfile/list`, "
                                                          "expected one of `initialize`, `thread/start`"}}


def notify(method, params):
    return {"notify": {"method": method, "params": params}}


def program_pids(codex_home):
    """The live processes started with CODEX_HOME set to `codex_home`."""
    wanted = b"CODEX_HOME=" + codex_home.encode("utf-8")
    pids = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/environ" % entry, "rb") as handle:
                environment = handle.read().split(b"\0")
        except OSError:
            continue
        if wanted in environment and alive(int(entry)):
            pids.append(int(entry))
    return pids


class CodexCase(ChatTurnCase):
    def steer_once_ready(self, host, chat_id, prompt):
        """"steer-prompt", asked again while Codex has no turn id yet; the
        first other answer."""
        deadline = time.monotonic() + 60
        while True:
            reply = self.call(host, "steer-prompt", {"chatId": chat_id, "prompt": prompt})["value"]
            if reply["ok"] or reply["error"] != NOT_READY:
                return reply
            self.assertLess(time.monotonic(), deadline, "Codex never took steering")

    def setUp(self):
        super().setUp()
        self.home = os.path.join(self.tmp, "home")
        self.bin = os.path.join(self.tmp, "bin")
        os.makedirs(self.home)
        os.makedirs(self.bin)
        self.codex = os.path.join(self.bin, "codex")
        os.symlink(FAKE_CODEX, self.codex)
        self.control = os.path.join(self.tmp, "codex-control.json")
        self.log = os.path.join(self.tmp, "codex-log.jsonl")
        self.go = os.path.join(self.tmp, "go")

    def script_codex(self, methods, startup=()):
        if os.path.exists(self.log):
            os.remove(self.log)
        with open(self.control, "w", encoding="utf-8") as handle:
            json.dump({"log": self.log, "startup": list(startup), "methods": methods}, handle)

    def forget_account_reading(self):
        for log in (self.log, getattr(self, "relay_log_path", None)):
            if log and os.path.exists(log):
                os.remove(log)

    def codex_log(self, event=None):
        if not os.path.exists(self.log):
            return []
        with open(self.log, encoding="utf-8") as handle:
            records = [json.loads(line) for line in handle if line.endswith("\n") and line.strip()]
        return [r for r in records if event is None or r.get("event") == event]

    def stdin_lines(self):
        return [r["line"] for r in self.codex_log("stdin")]

    def raw_params(self, method):
        """The params of the engine's request `method`, in the order written."""
        for line in self.stdin_lines():
            message = json.loads(line, object_pairs_hook=list)
            members = dict(message)
            if members.get("method") == method:
                return members.get("params")
        self.fail("no %s request" % method)

    def booted_with_codex(self):
        host = self.host(env={"HOME": self.home, "BRACKMOOR_FAKE_CODEX_CONTROL": self.control})
        host.start()
        host.send(host.bootstrap_message())
        host.open_main_window()
        self.boot_ready(host)
        return host

    def make_codex_chat(self, host, command, access="workspace"):
        state = self.mutate(host, "project", {"path": self.project_dir, "name": "Site", "access": access})
        project_id = state["projects"][-1]["id"]
        state = self.mutate(host, "provider-save", {
            "kind": "codex", "command": command, "models": [{"id": MODEL, "name": "Sol", "tools": True}]})
        provider = state["providers"][-1]
        # Saving the connection read its account allowance through a program of
        # its own, closed before the save answered; the turn's program comes next.
        self.forget_account_reading()
        state = self.mutate(host, "chat-create", {
            "projectId": project_id, "title": "Work", "activate": False,
            "selection": {"providerId": provider["id"], "modelId": MODEL, "effort": ""}})
        return state["createdChatId"], provider

    # Reading the engine while waiting, the saved message and the ledger are
    # done as in the Devin rounds.
    pump_until = DevinCase.pump_until
    message = DevinCase.message
    ledger = DevinCase.ledger

    def round(self, host, chat_id, prompt="say hi"):
        """Sends `prompt` and waits for the round's end; the saved message."""
        self.assertEqual(self.value(host, "send", {"chatId": chat_id, "prompt": prompt}), {"started": True})
        finished = self.until_event(host, ("finished",))
        return self.message(chat_id, finished["messageId"])

    def assert_no_violations(self):
        self.assertEqual(self.codex_log("violation"), [])


COMPLETED = notify("turn/completed", {"turn": {"status": "completed"}})


class StartTests(CodexCase):
    def test_the_program_starts_as_an_app_server_and_gets_the_exact_first_lines(self):
        self.script_codex({"turn/start": {"steps": [COMPLETED]}})
        host = self.booted_with_codex()
        chat_id, provider = self.make_codex_chat(host, self.codex)
        self.assertEqual(provider["codexHome"], os.path.join(self.data, "codex"))
        self.assertEqual(self.round(host, chat_id)["status"], "completed")
        [start] = self.codex_log("start")
        self.assertEqual(start["argv"], ["app-server", "--listen", "stdio://"])
        self.assertEqual(start["codexHome"], os.path.join(self.data, "codex"))
        self.assertTrue(os.path.isdir(os.path.join(self.data, "codex")))
        lines = self.stdin_lines()
        self.assertEqual(lines[:3], [INITIALIZE, INITIALIZED,
                                     '{"id":2,"method":"permissionProfile/list","params":{"cwd":%s}}'
                                     % json.dumps(self.project_dir)])

        # With profiles listed: the read-only profile, and no sandbox policy.
        params = self.raw_params("thread/start")
        self.assertEqual([key for key, _ in params],
                         ["model", "cwd", "approvalPolicy", "permissions", "ephemeral", "baseInstructions", "config",
                          "dynamicTools"])
        members = dict(params)
        self.assertEqual((members["model"], members["cwd"], members["approvalPolicy"], members["permissions"],
                          members["ephemeral"]),
                         (MODEL, self.project_dir, "never", "brackmoor-project-readonly", True))
        self.assertTrue(members["baseInstructions"].endswith(POLICY_TEXT))
        self.assertEqual(len(POLICY_TEXT), 468)
        self.assertEqual([key for key, _ in members["config"]],
                         ["permissions", "default_permissions", "project_root_markers", "features.shell_tool",
                          "features.apply_patch_freeform", "features.multi_agent"])
        config = dict(members["config"])
        self.assertEqual(config["default_permissions"], "brackmoor-project-readonly")
        self.assertEqual((config["project_root_markers"], config["features.shell_tool"],
                          config["features.apply_patch_freeform"], config["features.multi_agent"]),
                         ([], False, False, False))
        names = [dict(tool)["name"] for tool in members["dynamicTools"]]
        self.assertIn("read_file", names)
        turn = dict(self.raw_params("turn/start"))
        self.assertNotIn("sandboxPolicy", turn)
        self.assertEqual(turn["threadId"], "th1")

        # Without profiles: the sandbox mode and the read-only policy.
        self.script_codex({"permissionProfile/list": {"answer": UNKNOWN_PROFILES},
                           "turn/start": {"steps": [COMPLETED]}})
        self.value(host, "queue-continue", {"chatId": chat_id})
        self.assertEqual(self.round(host, chat_id)["status"], "completed")
        thread = dict(self.raw_params("thread/start"))
        self.assertEqual(thread["sandbox"], "read-only")
        self.assertNotIn("permissions", thread)
        self.assertIn('"sandboxPolicy":{"type":"readOnly","access":{"type":"fullAccess"},"networkAccess":false}',
                      next(line for line in self.stdin_lines() if '"method":"turn/start"' in line))
        self.assert_no_violations()
        self.quit(host)

    def test_a_program_that_cannot_be_started_fails_the_round(self):
        self.script_codex({})
        host = self.booted_with_codex()
        chat_id, _ = self.make_codex_chat(host, "/nonexistent/codex")
        message = self.round(host, chat_id)
        self.assertEqual((message["status"], message["error"]),
                         ("failed", "Cannot launch Codex: entity not found. Install the Codex CLI or set its "
                                    "executable path."))
        self.assertEqual(self.codex_log("start"), [])
        self.quit(host)


class TurnTests(CodexCase):
    def test_streamed_answer_and_reported_usage(self):
        usage = {"total": {"inputTokens": 10, "outputTokens": 5, "totalTokens": 15}, "last": {"inputTokens": 1}}
        self.script_codex({"thread/start": {"answer": {"result": {"thread": {"id": "th1"}}}},
                           "turn/start": {"answer": {"result": {"turn": {"id": "t1"}}}, "steps": [
                               notify("item/agentMessage/delta", {"itemId": "m1", "delta": "Hel"}),
                               notify("item/agentMessage/delta", {"itemId": "m1", "delta": "lo"}),
                               notify("thread/tokenUsage/updated", {"tokenUsage": usage}),
                               COMPLETED]}})
        host = self.booted_with_codex()
        chat_id, _ = self.make_codex_chat(host, self.codex)
        message = self.round(host, chat_id)
        self.assertEqual((message["status"], message["content"]), ("completed", "Hello"))
        self.assertEqual([e["delta"] for e in self.events("delta", chat_id)], ["Hel", "lo"])
        rows = self.ledger("SELECT protocol, estimated, outcome, model_id, input_tokens, output_tokens, total_tokens, "
                           "scope_key FROM requests", 1)
        self.assertEqual(rows[0][:7], ("codex", 0, "completed", MODEL, 10, 5, 15))
        self.assertIn("th1", rows[0][7])
        self.assert_no_violations()
        self.quit(host)

    def test_server_requests_get_their_exact_answers(self):
        questions = [{"id": "q1", "header": "Pick", "question": "Which colour?",
                      "options": [{"label": "Blue", "description": "calm"}, {"label": "Red"}]}]
        self.script_codex({"turn/start": {"steps": [
            {"request": {"id": "r1", "method": "item/commandExecution/requestApproval", "params": {}}},
            {"waitReply": "r1"},
            {"request": {"id": 8, "method": "item/tool/call", "params": {"tool": "nope"}}},
            {"waitReply": 8},
            {"request": {"id": 9, "method": "item/tool/call",
                         "params": {"tool": "read_file", "arguments": {"path": "README.md"}}}},
            {"waitReply": 9},
            {"raw": '{"id":7,"method":"foo/bar"}'},
            {"request": {"id": "q", "method": "item/tool/requestUserInput", "params": {"questions": questions}}},
            {"waitReply": "q"},
            COMPLETED]}})
        host = self.booted_with_codex()
        chat_id, _ = self.make_codex_chat(host, self.codex)
        self.assertEqual(self.value(host, "send", {"chatId": chat_id, "prompt": "work"}), {"started": True})
        question = self.until_event(host, ("native-question",))["request"]
        self.assertEqual(question["questions"][0]["question"], "Which colour?")
        self.assertEqual(self.value(host, "native-question-answer", {
            "id": question["id"], "answers": [{"selected": ["Blue"]}]}), True)
        finished = self.until_event(host, ("finished",))
        done = self.message(chat_id, finished["messageId"])
        self.assertEqual(done["status"], "completed", (done, self.codex_log()))

        replies = {json.dumps(r["id"]): r["line"] for r in self.codex_log("reply")}
        self.assertEqual(replies['"r1"'], '{"id":"r1","result":{"decision":"decline"}}')
        self.assertEqual(replies["8"], '{"id":8,"result":{"contentItems":[{"type":"inputText","text":'
                                       '"Tool unavailable in this session."}],"success":false}}')
        read = json.loads(replies["9"])
        self.assertEqual(list(read), ["id", "result"])
        self.assertTrue(read["result"]["success"])
        [item] = read["result"]["contentItems"]
        self.assertEqual(item["type"], "inputText")
        self.assertIn("Hello from the readme.", json.loads(item["text"])["output"])
        self.assertIn('{"id":7,"error":{"code":-32000,"message":"Unsupported Codex request: foo/bar"}}',
                      self.stdin_lines())
        self.assertEqual(json.loads(replies['"q"']), {"id": "q", "result": {"answers": {"q1": {"answers": ["Blue"]}}}})
        declined = [e for e in self.events("activity", chat_id) if e.get("title") == "Codex approval declined"]
        self.assertEqual(len(declined), 1)
        self.assertEqual((declined[0]["detail"], declined[0]["status"]),
                         ("item/commandExecution/requestApproval: Wrenhollow's current access policy applies; use "
                          "the supplied host tools.", "failed"))
        self.quit(host)

    def test_stop_interrupts_the_turn_and_ends_the_program_with_its_group(self):
        self.script_codex({"turn/start": {"steps": [
            notify("turn/started", {"turn": {"id": "t1"}}),
            notify("item/agentMessage/delta", {"delta": "Working"}),
            {"grandchild": {}}, {"pauseUntil": self.go}]}})
        host = self.booted_with_codex()
        chat_id, _ = self.make_codex_chat(host, self.codex)
        self.assertEqual(self.value(host, "send", {"chatId": chat_id, "prompt": "work"}), {"started": True})
        self.pump_until(host, lambda: self.codex_log("paused"))
        [start] = self.codex_log("start")
        [grandchild] = self.codex_log("grandchild")
        self.assertTrue(alive(start["pid"]) and alive(grandchild["pid"]))
        self.value(host, "stop", {"chatId": chat_id})
        error = self.until_event(host, ("error",))
        finished = self.until_event(host, ("finished",))
        self.assertEqual(error["message"], STOPPED)
        self.pump_until(host, lambda: not alive(start["pid"]) and not alive(grandchild["pid"]), timeout=10)
        self.assertEqual(self.refusal(host, "steer-prompt", {"chatId": chat_id, "prompt": "go left"}), FINISHED)
        message = self.message(chat_id, finished["messageId"])
        self.assertEqual((message["status"], message["error"], message["content"]), ("failed", STOPPED, "Working"))
        interrupts = [line for line in self.stdin_lines() if '"method":"turn/interrupt"' in line]
        self.assertEqual(len(interrupts), 1)
        self.assertRegex(interrupts[0], r'^\{"id":[0-9]+,"method":"turn/interrupt","params":\{"threadId":"th1",'
                                        r'"turnId":"t1"\}\}$')
        self.assertEqual(self.ledger("SELECT protocol, estimated, outcome FROM requests", 1),
                         [("codex", 1, "cancelled")])
        self.assert_no_violations()
        self.quit(host)

    def test_a_program_that_misbehaves_mid_turn_fails_the_round_with_its_text(self):
        cases = [
            ("an exit", [{"nonJson": True}, {"exit": 4}], "Codex App Server exited."),
            ("a line too long", [{"longLine": 16777217}], "Codex App Server sent an oversized protocol message."),
            ("an error it will not retry", [
                notify("error", {"willRetry": True, "error": {"message": "reconnecting"}}),
                notify("error", {"willRetry": False, "error": {"message": " failed to load workspace requirements"}})],
             "Codex could not load workspace requirements while requesting a model response. Your saved chat and "
             "project are retained. Retry shortly; if this keeps happening, reconnect Codex under Configure. "
             "Provider message: failed to load workspace requirements"),
            ("an interrupted turn", [notify("turn/completed", {"turn": {"status": "interrupted"}})],
             "Codex turn was interrupted before completion."),
        ]
        self.script_codex({})
        host = self.booted_with_codex()
        chat_id, _ = self.make_codex_chat(host, self.codex)
        for name, steps, text in cases:
            with self.subTest(name):
                self.script_codex({"turn/start": {"steps": [
                    notify("item/agentMessage/delta", {"delta": "Par"})] + steps}})
                message = self.round(host, chat_id)
                self.assertEqual((message["status"], message["error"], message["content"]), ("failed", text, "Par"))
                self.value(host, "queue-continue", {"chatId": chat_id})
        rows = self.ledger("SELECT protocol, estimated, outcome FROM requests", len(cases))
        self.assertEqual(rows, [("codex", 1, "failed")] * len(cases))
        self.quit(host)


class SteeringTests(CodexCase):
    def test_live_steering_reaches_the_turn_and_a_refusal_leaves_no_trace(self):
        cases = [("accepted", {"result": {}}, None),
                 ("refused", {"error": {"code": -32600, "message": "no active turn"}}, "turn/steer: no active turn")]
        self.script_codex({})
        host = self.booted_with_codex()
        chat_id, _ = self.make_codex_chat(host, self.codex)
        for name, answer, refusal in cases:
            with self.subTest(name):
                self.script_codex({"turn/start": {"steps": [{"waitRequest": "turn/steer"}, COMPLETED]},
                                   "turn/steer": {"answer": answer}})
                self.assertEqual(self.value(host, "send", {"chatId": chat_id, "prompt": "work"}), {"started": True})
                # "send" answers before the turn is set up; steering is for a turn that runs.
                self.until_event(host, ("started",))
                reply = self.steer_once_ready(host, chat_id, "go left")
                if refusal is None:
                    self.assertEqual(reply, {"ok": True, "value": {"steered": True}})
                else:
                    self.assertEqual(reply, {"ok": False, "error": refusal})
                finished = self.until_event(host, ("finished",))
                [steer] = [line for line in self.stdin_lines() if '"method":"turn/steer"' in line]
                self.assertRegex(steer, r'^\{"id":[0-9]+,"method":"turn/steer","params":\{"threadId":"th1",'
                                        r'"expectedTurnId":"t1","input":\[\{"type":"text","text":"go left"\}\]\}\}$')
                pending = self.events("steering-pending", chat_id)[-1]
                result = self.events("steering-result", chat_id)[-1]
                self.assertEqual(pending["message"]["content"], "go left")
                self.assertEqual(result["accepted"], refusal is None)
                chat = self.saved_chat(chat_id)
                steered = [m for m in chat["messages"] if m.get("steering")]
                answer = next(m for m in chat["messages"] if m["id"] == finished["messageId"])
                flow_steering = [item for item in answer.get("flow", []) if item.get("type") == "steering"]
                if refusal is None:
                    self.assertEqual([(m["content"], m["steeringStatus"]) for m in steered], [("go left", "accepted")])
                    self.assertEqual(len(flow_steering), 1)
                else:
                    # Only the accepted message of the first case is left.
                    self.assertEqual(len(steered), 1)
                    self.assertEqual(flow_steering, [])
                self.assertEqual(answer["status"], "completed")
        self.assert_no_violations()
        self.quit(host)


RELAY = """#!/usr/bin/env python3
# Runs the real Codex program with the engine's arguments and copies every
# line between them, logging each with its direction.
import json, os, subprocess, sys, threading
log = open(os.environ["BRACKMOOR_CODEX_RELAY_LOG"], "a", encoding="utf-8")
lock = threading.Lock()
def note(direction, line):
    with lock:
        log.write(json.dumps({"dir": direction, "line": line.decode("utf-8", "replace").rstrip("\\n")}) + "\\n")
        log.flush()
child = subprocess.Popen([%r] + sys.argv[1:], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
def copy_out():
    for line in child.stdout:
        note("out", line)
        sys.stdout.buffer.write(line)
        sys.stdout.buffer.flush()
reader = threading.Thread(target=copy_out)
reader.start()
for line in sys.stdin.buffer:
    note("in", line)
    child.stdin.write(line)
    child.stdin.flush()
child.stdin.close()
reader.join()
sys.exit(child.wait())
"""


@unittest.skipUnless(os.path.exists(REAL_CODEX), "the npm peers are missing: run scripts/setup")
class RealProgramTests(CodexCase):
    def relay_log(self):
        if not os.path.exists(self.relay_log_path):
            return []
        with open(self.relay_log_path, encoding="utf-8") as handle:
            return [json.loads(line) for line in handle if line.endswith("\n") and line.strip()]

    def answered(self, method):
        """The real program's reply to the engine's request `method`, once it came."""
        records = self.relay_log()
        ids = [json.loads(r["line"]).get("id") for r in records
               if r["dir"] == "in" and json.loads(r["line"]).get("method") == method]
        for record in records:
            if record["dir"] != "out":
                continue
            try:
                message = json.loads(record["line"])
            except ValueError:
                continue
            if isinstance(message, dict) and "method" not in message and message.get("id") in ids:
                return message
        return None

    def test_the_real_program_takes_the_thread_and_turn_and_a_stop_leaves_nothing_running(self):
        # The real program warns about helper binaries under /tmp; its home lies elsewhere.
        scratch = os.path.join(os.path.expanduser("~"), ".cache", "brackmoor-codex-e2e")
        self.home = os.path.join(scratch, "home-%d" % os.getpid())
        os.makedirs(self.home, exist_ok=True)
        self.addCleanup(shutil.rmtree, self.home, True)
        relay = os.path.join(self.bin, "codex-relay")
        with open(relay, "w", encoding="utf-8") as handle:
            handle.write(RELAY % REAL_CODEX)
        os.chmod(relay, 0o755)
        self.relay_log_path = os.path.join(self.tmp, "relay-log.jsonl")
        host = self.host(env={"HOME": self.home, "BRACKMOOR_CODEX_RELAY_LOG": self.relay_log_path})
        host.start()
        host.send(host.bootstrap_message())
        host.open_main_window()
        self.boot_ready(host)
        chat_id, provider = self.make_codex_chat(host, relay)
        codex_home = os.path.join(self.data, "codex")
        self.assertEqual(provider["codexHome"], codex_home)
        self.assertEqual(self.value(host, "send", {"chatId": chat_id, "prompt": "say hi"}), {"started": True})

        self.pump_until(host, lambda: self.answered("turn/start") is not None, timeout=90)
        self.assertTrue(program_pids(codex_home))
        thread = self.answered("thread/start")
        self.assertIn("result", thread, thread)
        self.assertIsInstance(thread["result"]["thread"]["id"], str)
        turn = self.answered("turn/start")
        self.assertIn("result", turn, turn)
        started = next(json.loads(r["line"]) for r in self.relay_log()
                       if r["dir"] == "in" and '"method":"thread/start"' in r["line"])
        self.assertEqual(started["params"]["permissions"], "brackmoor-project-readonly")
        offered = [tool["name"] for tool in started["params"]["dynamicTools"]]
        self.assertIn("read_file", offered)

        # Live steering: refused until the turn has its id, then taken by the real program.
        self.assertEqual(self.steer_once_ready(host, chat_id, "go left"), {"ok": True, "value": {"steered": True}})
        [pending] = self.events("steering-pending", chat_id)
        [result] = self.events("steering-result", chat_id)
        self.assertEqual((pending["message"]["content"], pending["message"]["steering"]), ("go left", True))
        self.assertEqual((result["accepted"], result["steeringId"]), (True, pending["message"]["id"]))
        steered = [m for m in self.saved_chat(chat_id)["messages"] if m.get("steering")]
        self.assertEqual([(m["role"], m["content"], m["steeringStatus"]) for m in steered],
                         [("user", "go left", "accepted")])
        steer = [json.loads(r["line"]) for r in self.relay_log()
                 if r["dir"] == "in" and '"method":"turn/steer"' in r["line"]]
        self.assertEqual([m["params"]["input"] for m in steer], [[{"type": "text", "text": "go left"}]])

        self.value(host, "stop", {"chatId": chat_id})
        error = self.until_event(host, ("error",))
        finished = self.until_event(host, ("finished",))
        self.assertEqual(error["message"], STOPPED)
        message = self.message(chat_id, finished["messageId"])
        self.assertEqual((message["status"], message["error"]), ("failed", STOPPED))
        self.assertEqual(self.ledger("SELECT protocol, estimated, outcome FROM requests", 1),
                         [("codex", 1, "cancelled")])
        self.assertTrue(os.path.isdir(codex_home))
        interrupt = [json.loads(r["line"]) for r in self.relay_log()
                     if r["dir"] == "in" and '"method":"turn/interrupt"' in r["line"]]
        self.assertEqual([i["params"] for i in interrupt],
                         [{"threadId": thread["result"]["thread"]["id"], "turnId": turn["result"]["turn"]["id"]}])
        self.pump_until(host, lambda: not program_pids(codex_home), timeout=10)
        self.assertEqual(self.refusal(host, "steer-prompt", {"chatId": chat_id, "prompt": "go left"}), FINISHED)
        self.quit(host)


if __name__ == "__main__":
    unittest.main()
