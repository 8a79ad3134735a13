"""End-to-end tests of chat rounds on the Claude Code program through the
built engine: the real program (npm's @anthropic-ai/claude-code, offline and
signed out) taking the command line, the bridge and the prompt up to its own
sign-in refusal; and the strict fake (tests/fakes/fake_claude.py installed as
<tmp>/bin/claude) for the exact command line, environment, private settings
file and first lines, the engine's review of the program's permission
requests, streaming with usage, the failures the runner retries or reports,
and a stop that ends the program with its whole group."""
import json
import os
import re
import stat
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fakes"))

from test_chat_turn import ChatTurnCase  # noqa: E402
from test_devin_provider import BRIDGE_FILE, PEERS, DevinCase, alive  # noqa: E402

FAKES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fakes")
FAKE_CLAUDE = os.path.join(FAKES, "fake_claude.py")
CLAUDE_RELAY = os.path.join(FAKES, "claude_relay.py")
REAL_CLAUDE = os.path.join(PEERS, "node_modules", ".bin", "claude")
STOPPED = "Stopped by you."
SIGNED_OUT = ("Claude Code could not finish this request. Not logged in · Please run /login\n"
              "Not logged in · Please run /login")
UUID = "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"
SETTINGS_FOLDER = re.compile("^brackmoor-claude-settings-%s$" % UUID)
BRIDGE_PROMPT = "Brackmoor project tools are exposed through the brackmoor-project-work MCP server;"
OUTSIDE = "Native file operations must stay inside this project's directory and cannot escape through symlinks."
# Set for the engine; the program must see none of them (or, for the window, the engine's own value).
ENGINE_ONLY_ENV = {"NODE_OPTIONS": "--max-old-space-size=64", "NODE_PATH": "/nowhere", "ELECTRON_RUN_AS_NODE": "1",
                   "DISABLE_COMPACT": "1", "CLAUDE_AUTOCOMPACT_PCT_OVERRIDE": "5",
                   "CLAUDE_CODE_AUTO_COMPACT_WINDOW": "999999"}
# The requests the real program makes of an HTTP MCP server as it connects (2.1.328, as it sent them).
REAL_CLIENT_INFO = {"name": "claude-code", "title": "Claude Code", "version": "2.1.328",
                    "description": "Anthropic's agentic coding tool", "websiteUrl": "https://claude.com/claude-code"}
REAL_MCP_CONNECT = [
    {"method": "server/discover", "id": "server-discover-probe-1",
     "headers": {"mcp-method": "server/discover", "mcp-protocol-version": "2026-07-28"},
     "params": {"_meta": {"io.modelcontextprotocol/protocolVersion": "2026-07-28",
                          "io.modelcontextprotocol/clientInfo": REAL_CLIENT_INFO,
                          "io.modelcontextprotocol/clientCapabilities": {"roots": {"listChanged": True},
                                                                         "elicitation": {"form": {}, "url": {}}}}}},
    {"method": "initialize", "id": 0,
     "params": {"protocolVersion": "2025-11-25",
                "capabilities": {"roots": {"listChanged": True}, "elicitation": {"form": {}, "url": {}}},
                "clientInfo": REAL_CLIENT_INFO}},
    {"method": "notifications/initialized", "notify": True},
    {"method": "tools/list", "id": 1},
]


def base_args(mcp_config, settings):
    return ["--print", "--input-format", "stream-json", "--output-format", "stream-json", "--verbose",
            "--include-partial-messages", "--permission-prompt-tool", "stdio", "--no-session-persistence",
            "--strict-mcp-config", "--setting-sources=", "--no-chrome", "--model", "claude-x-1",
            "--permission-mode", "default", "--disallowedTools", "Agent,Task,TaskOutput,TaskStop,EnterWorktree,"
            "ExitWorktree", "--autocompact", "140000", "--mcp-config", mcp_config, "--settings", settings]


def stream_event(event):
    return {"line": {"type": "stream_event", "event": event, "session_id": "fake-session", "parent_tool_use_id": None,
                     "uuid": "00000000-0000-4000-8000-000000000001"}}


def message_start(message_id):
    return stream_event({"type": "message_start", "message": {
        "id": message_id, "type": "message", "role": "assistant", "model": "claude-x-1", "content": []}})


def text_delta(index, text):
    return stream_event({"type": "content_block_delta", "index": index, "delta": {"type": "text_delta", "text": text}})


def result(**fields):
    line = {"type": "result", "subtype": "success", "is_error": False, "num_turns": 1, "session_id": "fake-session"}
    line.update(fields)
    return {"line": line}


OVERLOADED = result(subtype="error_during_execution", is_error=True, result='API Error: 529 {"type":"overloaded_error"}')


def can_use_tool(request_id, tool, tool_input, tool_use_id, wait=True):
    return {"id": request_id, "wait": wait, "request": {
        "subtype": "can_use_tool", "tool_name": tool, "input": tool_input, "tool_use_id": tool_use_id}}


def hook_callback(request_id, callback_id, hook_input, wait=True):
    return {"id": request_id, "wait": wait, "request": {
        "subtype": "hook_callback", "callback_id": callback_id, "input": hook_input}}


def success_line(request_id, response):
    return json.dumps({"type": "control_response", "response": {
        "subtype": "success", "request_id": request_id, "response": response}}, separators=(",", ":"),
        ensure_ascii=False)


class ClaudeCase(ChatTurnCase):
    pump_until = DevinCase.pump_until
    message = DevinCase.message
    ledger = DevinCase.ledger
    stop_ending_group = DevinCase.stop_ending_group

    def setUp(self):
        super().setUp()
        self.home = os.path.join(self.tmp, "home")
        self.bin = os.path.join(self.tmp, "bin")
        self.scratch_tmp = os.path.join(self.tmp, "tmpdir")
        for folder in (self.home, self.bin, self.scratch_tmp):
            os.makedirs(folder)
        self.claude = self.install(FAKE_CLAUDE, self.bin)
        self.control = os.path.join(self.tmp, "claude-control.json")
        self.log_path = os.path.join(self.tmp, "claude-log.jsonl")
        self.go = os.path.join(self.tmp, "go")
        self.bridges = os.path.join(self.data, "native-bridges")

    def install(self, script, folder):
        """`script` copied as `folder`/claude, run by this test's Python."""
        os.makedirs(folder, exist_ok=True)
        program = os.path.join(folder, "claude")
        with open(script, encoding="utf-8") as handle:
            body = handle.read().split("\n", 1)[1]
        with open(program, "w", encoding="utf-8") as handle:
            handle.write("#!%s\n%s" % (sys.executable, body))
        os.chmod(program, 0o755)
        return program

    def forget_account_reading(self):
        """Saving the connection read its account allowance through private
        starts of the program, ended before the save answered; the log starts
        again, so the turn's start takes the first scripted run."""
        if os.path.exists(self.log_path):
            os.remove(self.log_path)

    def script_claude(self, *runs):
        """One run per start of the program; a fresh log."""
        if os.path.exists(self.log_path):
            os.remove(self.log_path)
        with open(self.control, "w", encoding="utf-8") as handle:
            json.dump({"runs": list(runs)}, handle)

    def fake_log(self, event=None):
        if not os.path.exists(self.log_path):
            return []
        with open(self.log_path, encoding="utf-8") as handle:
            # A line the fake is still writing has no line feed yet: it is
            # read on the next look.
            records = [json.loads(line) for line in handle if line.endswith("\n") and line.strip()]
        return [r for r in records if event is None or r.get("event") == event]

    def booted_with_claude(self, **extra_env):
        env = {"HOME": self.home, "TMPDIR": self.scratch_tmp, "BRACKMOOR_FAKE_CLAUDE_LOG": self.log_path,
               "BRACKMOOR_FAKE_CLAUDE_CONTROL": self.control, **ENGINE_ONLY_ENV, **extra_env}
        host = self.host(env=env)
        host.start()
        host.send(host.bootstrap_message())
        host.open_main_window()
        self.boot_ready(host)
        return host

    def make_claude_chat(self, host, access="workspace", command=None, model="claude-x-1", folder=None):
        folder = folder or self.project_dir
        os.makedirs(folder, exist_ok=True)
        state = self.mutate(host, "project", {"path": folder, "name": os.path.basename(folder), "access": access})
        project_id = state["projects"][-1]["id"]
        state = self.mutate(host, "provider-save", {
            "kind": "claude-code", "command": command or self.claude,
            "models": [{"id": model, "name": "Claude", "tools": True, "contextWindow": 200000}]})
        provider_id = state["providers"][-1]["id"]
        self.forget_account_reading()
        state = self.mutate(host, "chat-create", {
            "projectId": project_id, "title": "Work", "activate": False,
            "selection": {"providerId": provider_id, "modelId": model, "effort": ""}})
        return state["createdChatId"]

    def settings_folders(self):
        return [name for name in os.listdir(self.scratch_tmp) if name.startswith("brackmoor-claude-settings-")]

    def replies(self):
        """The engine's answers to the program's requests, by request id, as written."""
        return {r["id"]: r["line"] for r in self.fake_log("control-reply")}

    def run_to_the_end(self, host, chat_id, prompt="go"):
        self.assertEqual(self.value(host, "send", {"chatId": chat_id, "prompt": prompt}), {"started": True})
        finished = self.until_event(host, ("finished",), timeout=120)
        return self.message(chat_id, finished["messageId"])

    def monetary(self, request_rows):
        return [json.loads(row[-1]) if row[-1] else None for row in request_rows]


class RealProgramTests(ClaudeCase):
    def real_program_chat(self, host, command):
        state = self.mutate(host, "project", {"path": self.project_dir, "name": "Site", "access": "workspace"})
        project_id = state["projects"][-1]["id"]
        state = self.mutate(host, "provider-save", {"kind": "claude-code", "command": command, "models": [
            {"id": "sonnet", "name": "Sonnet", "tools": True, "contextWindow": 200000}]})
        provider_id = state["providers"][-1]["id"]
        return self.mutate(host, "chat-create", {
            "projectId": project_id, "title": "Work", "activate": False,
            "selection": {"providerId": provider_id, "modelId": "sonnet", "effort": ""}})["createdChatId"]

    def test_the_real_program_takes_the_round_up_to_its_own_sign_in_refusal(self):
        self.assertTrue(os.access(REAL_CLAUDE, os.X_OK), "the npm peers are missing: run scripts/setup")
        host = self.booted_with_claude()
        chat_id = self.real_program_chat(host, REAL_CLAUDE)
        message = self.run_to_the_end(host, chat_id, "say hi")

        [policy] = self.events("native-compaction-policy", chat_id)
        self.assertEqual((policy["policy"]["mode"], policy["policy"]["effectiveTokens"]), ("configured-window", 140000))
        self.assertEqual((message["status"], message["error"]), ("failed", SIGNED_OUT))
        self.assertEqual([e["message"] for e in self.events("error", chat_id)], [SIGNED_OUT])
        retries = [e for e in self.events("activity", chat_id) if e.get("title") == "Claude temporarily unavailable"]
        self.assertEqual(retries, [])

        rows = self.ledger("SELECT r.protocol, r.outcome, r.estimated, r.partial, c.monetary_json FROM requests r "
                           "LEFT JOIN usage_costs c ON c.request_id = r.request_id", 1)
        self.assertEqual([row[:4] for row in rows], [("claude-native", "failed", 0, 1)])
        [cost] = self.monetary(rows)
        self.assertEqual((cost["amountUsd"], cost["kind"]), (0, "native-rate-estimate"))
        self.assertEqual(self.settings_folders(), [])
        self.assertEqual(os.listdir(self.bridges), [])
        self.quit(host)

    def test_the_real_program_connects_to_the_rounds_bridge(self):
        """Through a recording relay between the program and the bridge."""
        relay_log = os.path.join(self.tmp, "relay-log.jsonl")
        relay = self.install(CLAUDE_RELAY, os.path.join(self.tmp, "relay"))
        host = self.booted_with_claude(BRACKMOOR_CLAUDE_RELAY_PROGRAM=REAL_CLAUDE, BRACKMOOR_CLAUDE_RELAY_LOG=relay_log)
        chat_id = self.real_program_chat(host, relay)
        message = self.run_to_the_end(host, chat_id, "say hi")
        self.assertEqual((message["status"], message["error"]), ("failed", SIGNED_OUT))

        with open(relay_log, encoding="utf-8") as handle:
            records = [json.loads(line) for line in handle]
        [relayed] = [r for r in records if r["event"] == "relayed"]
        bearer = relayed["config"]["mcpServers"]["brackmoor-project-work"]["headers"]["Authorization"]
        posts = [r for r in records if r["event"] == "exchange" and r["method"] == "POST"]
        calls = [(json.loads(r["body"]).get("method"), r) for r in posts]
        methods = [method for method, _ in calls]
        self.assertEqual(methods[:2], ["server/discover", "initialize"], methods)
        self.assertIn("tools/list", methods)
        for _, exchange in calls:
            self.assertEqual(exchange["headers"]["Authorization"], bearer)
        answers = {method: json.loads(r["responseBody"]) if r["responseBody"] else None for method, r in calls}
        self.assertEqual(answers["server/discover"]["error"], {"code": -32601, "message": "Method not found"})
        self.assertEqual(json.loads(calls[1][1]["body"])["params"]["protocolVersion"], "2025-11-25")
        self.assertEqual(answers["initialize"]["result"]["protocolVersion"], "2025-06-18")
        self.assertIn("read_file", [tool["name"] for tool in answers["tools/list"]["result"]["tools"]])
        self.quit(host)


class CommandLineTests(ClaudeCase):
    def test_the_program_gets_its_command_line_environment_private_files_and_first_lines(self):
        """At "workspace" and at "read" access; the first also connects to the
        bridge as the real program does and reads the bridge's answers."""
        cases = [("workspace", self.project_dir, "default", []),
                 ("read", os.path.join(self.tmp, "notes"), "plan", ["--tools", "Read,Glob,Grep,AskUserQuestion"])]
        host = self.booted_with_claude()
        for access, folder, mode, extra in cases:
            with self.subTest(access=access):
                if os.path.exists(self.go):
                    os.remove(self.go)
                steps = [{"mcp": REAL_MCP_CONNECT}] if access == "workspace" else []
                self.script_claude({"steps": steps + [{"untilFile": self.go}, result(result="")]})
                chat_id = self.make_claude_chat(host, access=access, folder=folder)
                self.assertEqual(self.value(host, "send", {"chatId": chat_id, "prompt": "say hi"}), {"started": True})
                self.pump_until(host, lambda: self.fake_log("paused"))

                # While it runs: one private settings folder in TMPDIR, one bridge file.
                [settings_name] = self.settings_folders()
                self.assertRegex(settings_name, SETTINGS_FOLDER)
                settings_folder = os.path.join(self.scratch_tmp, settings_name)
                settings = os.path.join(settings_folder, "settings.json")
                [bridge_name] = os.listdir(self.bridges)
                self.assertRegex(bridge_name, BRIDGE_FILE)
                bridge = os.path.join(self.bridges, bridge_name)

                [start] = self.fake_log("start")
                expected = base_args(bridge, settings)
                expected[expected.index("--permission-mode") + 1] = mode
                expected[expected.index("--mcp-config"):expected.index("--mcp-config")] = extra
                self.assertEqual(start["argv"], expected)
                self.assertEqual(start["settings"]["text"], '{"autoCompactEnabled":true}')
                self.assertEqual((start["settings"]["mode"], start["settings"]["folderMode"]), (0o600, 0o700))
                self.assertEqual(start["settings"]["folderEntries"], ["settings.json"])
                self.assertFalse(start["settings"]["isLink"])
                env = start["env"]
                for name in ("NODE_OPTIONS", "NODE_PATH", "ELECTRON_RUN_AS_NODE", "DISABLE_COMPACT",
                             "CLAUDE_AUTOCOMPACT_PCT_OVERRIDE", "DISABLE_AUTO_COMPACT"):
                    self.assertNotIn(name, env)
                self.assertEqual(env["CLAUDE_CODE_AUTO_COMPACT_WINDOW"], "140000")
                self.assertEqual(env["HOME"], self.home)
                self.assertEqual(start["cwd"], os.path.realpath(folder))

                stdin = [r["line"] for r in self.fake_log("stdin")]
                first = json.loads(stdin[0])
                request = first["request"]
                self.assertRegex(first["request_id"], "^%s$" % UUID)
                self.assertIn(BRIDGE_PROMPT, request["appendSystemPrompt"])
                self.assertEqual(stdin[0], json.dumps({
                    "type": "control_request", "request_id": first["request_id"], "request": {
                        "subtype": "initialize", "appendSystemPrompt": request["appendSystemPrompt"],
                        "hooks": {"PreToolUse": [{"matcher": ".*", "hookCallbackIds": ["brackmoor_pretool"]}]}}},
                    separators=(",", ":"), ensure_ascii=False))
                prompt = json.loads(stdin[1])
                self.assertEqual(list(prompt), ["type", "uuid", "session_id", "parent_tool_use_id", "message"])
                self.assertEqual((prompt["type"], prompt["session_id"], prompt["parent_tool_use_id"]), ("user", "", None))
                [item] = prompt["message"]["content"]
                self.assertEqual(item["type"], "text")
                self.assertIn("say hi", item["text"])

                if access == "workspace":
                    discover, initialize, initialized, tools = self.fake_log("mcp")
                    self.assertEqual(discover["body"]["error"], {"code": -32601, "message": "Method not found"})
                    self.assertEqual(initialize["body"]["result"]["protocolVersion"], "2025-06-18")
                    self.assertEqual(initialized["status"], 202)
                    names = [tool["name"] for tool in tools["body"]["result"]["tools"]]
                    self.assertIn("read_file", names)

                open(self.go, "w").close()
                finished = self.until_event(host, ("finished",))
                self.assertEqual(self.message(chat_id, finished["messageId"])["status"], "completed")
                self.assertEqual(self.fake_log("violation"), [])
                self.assertEqual(self.settings_folders(), [])
                self.assertEqual(os.listdir(self.bridges), [])
        self.quit(host)


class PermissionTests(ClaudeCase):
    def test_the_engine_reviews_every_permission_request_of_the_program(self):
        question = {"questions": [{"question": "Which colour?", "header": "Colour", "multiSelect": False,
                                   "options": [{"label": "Blue", "description": "Calm"},
                                               {"label": "Red", "description": "Loud"}]}]}
        ask_hook = {"hook_event_name": "PreToolUse", "tool_name": "AskUserQuestion", "tool_input": question,
                    "tool_use_id": "t5"}
        self.script_claude({"steps": [
            can_use_tool("q1", "Write", {"file_path": "../out.txt", "content": "x"}, "t1"),
            can_use_tool("q2", "Write", {"file_path": "a.txt", "content": "x"}, "t2"),
            can_use_tool("q3", "Write", {"file_path": "a.txt", "content": "y"}, "t2"),
            can_use_tool("q4", "Bash", {"command": "ls"}, "t3"),
            hook_callback("q5", "other", {"tool_name": "Read", "tool_input": {"file_path": "README.md"},
                                          "tool_use_id": "t4"}),
            hook_callback("q6", "brackmoor_pretool", ask_hook),
            can_use_tool("q7", "AskUserQuestion", question, "t5"),
            result(result="Asked."),
        ]})
        host = self.booted_with_claude()
        chat_id = self.make_claude_chat(host)
        self.assertEqual(self.value(host, "send", {"chatId": chat_id, "prompt": "work"}), {"started": True})

        approval = self.until_event(host, ("approval",))
        self.assertEqual(approval["title"], "Claude Code · Bash")
        self.assertEqual(approval["detail"], '{\n  "command": "ls"\n}')
        self.assertEqual(approval["callId"], "t3")  # the program's id of the call it is for
        self.assertEqual(self.value(host, "approval", {"id": approval["id"], "accept": False}), True)
        asked = self.until_event(host, ("native-question",))["request"]
        self.assertEqual([(q["question"], [o["label"] for o in q["options"]]) for q in asked["questions"]],
                         [("Which colour?", ["Blue", "Red"])])
        self.assertEqual(self.value(host, "native-question-answer", {
            "id": asked["id"], "answers": [{"selected": ["Blue"]}]}), True)
        finished = self.until_event(host, ("finished",))
        self.assertEqual(self.message(chat_id, finished["messageId"])["status"], "completed")

        replies = self.replies()
        self.assertEqual(replies["q1"], success_line("q1", {"behavior": "deny", "message": OUTSIDE, "toolUseID": "t1"}))
        self.assertEqual(replies["q2"], success_line("q2", {
            "behavior": "allow", "updatedInput": {"file_path": "a.txt", "content": "x"}, "toolUseID": "t2"}))
        self.assertEqual(replies["q3"], success_line("q3", {
            "behavior": "deny", "message": "Native tool input changed after host review. Submit a new tool call.",
            "toolUseID": "t2"}))
        self.assertEqual(replies["q4"], success_line("q4", {
            "behavior": "deny", "message": "The user declined this action. Do not retry or bypass it.",
            "toolUseID": "t3"}))
        self.assertEqual(replies["q5"], json.dumps({"type": "control_response", "response": {
            "subtype": "error", "request_id": "q5", "error": "Host denied or cancelled this operation."}},
            separators=(",", ":")))
        self.assertEqual(replies["q6"], success_line("q6", {"hookSpecificOutput": {
            "hookEventName": "PreToolUse", "permissionDecision": "ask",
            "permissionDecisionReason": "Collect the user\u2019s actual answers through Wrenhollow."}}))
        self.assertEqual(replies["q7"], success_line("q7", {
            "behavior": "allow", "updatedInput": {**question, "answers": {"Which colour?": "Blue"}},
            "toolUseID": "t5"}))
        self.assertEqual(len(self.events("approval")), 1)  # the user was asked once
        self.assertFalse(os.path.exists(os.path.join(self.tmp, "out.txt")))
        self.assertEqual(self.fake_log("violation"), [])
        self.quit(host)


class StreamingTests(ClaudeCase):
    def test_two_calls_of_one_tool_that_end_in_reverse_order_each_keep_their_own_id(self):
        def started(index, tool_use_id):
            return stream_event({"type": "content_block_start", "index": index, "content_block": {
                "type": "tool_use", "id": tool_use_id, "name": "Read", "input": {}}})

        def tool_result(tool_use_id, text):
            return {"line": {"type": "user", "session_id": "fake-session", "parent_tool_use_id": None, "message": {
                "role": "user", "content": [{"type": "tool_result", "tool_use_id": tool_use_id,
                                             "content": [{"type": "text", "text": text}]}]}}}

        self.script_claude({"steps": [
            message_start("m1"), started(0, "toolu_a"), started(1, "toolu_b"),
            tool_result("toolu_b", "text of b"), tool_result("toolu_a", "text of a"),
            result(result="Read both."),
        ]})
        host = self.booted_with_claude()
        chat_id = self.make_claude_chat(host)
        message = self.run_to_the_end(host, chat_id)
        records = [(a["status"], a["callId"], a["detail"]) for a in message["activities"] if a["title"] == "Read"]
        self.assertEqual(records, [("running", "toolu_a", "Native Claude Code tool"),
                                   ("running", "toolu_b", "Native Claude Code tool"),
                                   ("completed", "toolu_b", "text of b"),
                                   ("completed", "toolu_a", "text of a")])
        # The window heard them so too.
        heard = [(e["status"], e["callId"]) for e in self.events("activity", chat_id) if e.get("title") == "Read"]
        self.assertEqual(heard, [(status, call) for status, call, _ in records])
        self.assertEqual(self.fake_log("violation"), [])
        self.quit(host)

    def test_deltas_stream_into_the_answer_and_the_round_is_recorded_with_its_cost(self):
        self.script_claude({"contextUsage": {"maxTokens": 200000, "totalTokens": 51234}, "steps": [
            message_start("m1"), text_delta(0, "Hel"), text_delta(1, "lo"),
            result(total_cost_usd=0.01, usage={"input_tokens": 3, "output_tokens": 2}, result="Hel\n\nlo"),
        ]})
        host = self.booted_with_claude()
        chat_id = self.make_claude_chat(host)
        message = self.run_to_the_end(host, chat_id)
        self.assertEqual([e["delta"] for e in self.events("delta", chat_id)], ["Hel", "\n\nlo"])
        current = [e["usage"] for e in self.events("usage", chat_id) if "workingContextWindow" in e["usage"]]
        self.assertEqual(len(current), 1, self.events("usage", chat_id))
        self.assertIsInstance(current[0]["workingContextWindow"], float)
        self.assertEqual((current[0]["workingContextWindow"], current[0]["input_tokens"]), (200000.0, 51234.0))
        self.assertEqual((message["status"], message["content"]), ("completed", "Hel\n\nlo"))
        self.assertEqual([r["request"] for r in self.fake_log("engine-request")],
                         [{"subtype": "get_context_usage", "detail": "summary"}])

        rows = self.ledger("SELECT r.protocol, r.outcome, r.estimated, r.partial, r.input_tokens, r.output_tokens, "
                           "c.monetary_json FROM requests r LEFT JOIN usage_costs c ON c.request_id = r.request_id", 1)
        self.assertEqual([row[:6] for row in rows], [("claude-native", "completed", 0, 1, 3, 2)])
        [cost] = self.monetary(rows)
        self.assertEqual((cost["amountUsd"], cost["kind"], cost["notes"]), (
            0.01, "native-rate-estimate",
            ["Claude Code's native query cost estimate, not an invoice or subscription charge."]))
        self.assertEqual(self.fake_log("violation"), [])
        self.quit(host)


class RedirectTests(ClaudeCase):
    def test_steering_a_running_round_redirects_it_to_the_prompt_at_the_queue_front(self):
        self.script_claude({"steps": [message_start("m1"), text_delta(0, "Working"), {"untilFile": self.go}]},
                           {"steps": [message_start("m2"), text_delta(0, "New course."), result(result="New course.")]})
        host = self.booted_with_claude()
        chat_id = self.make_claude_chat(host)
        self.assertEqual(self.value(host, "send", {"chatId": chat_id, "prompt": "first"}), {"started": True})
        self.until_event(host, ("delta",))
        self.pump_until(host, lambda: self.fake_log("paused"))
        state = self.value(host, "steer-prompt", {"chatId": chat_id, "prompt": "change course"})
        [chat] = [c for c in state["chats"] if c["id"] == chat_id]
        # The view is taken after the round was told to stop; a round that
        # ended at once may already have handed the prompt to the next one.
        for front in chat.get("promptQueue", [])[:1]:
            self.assertEqual((front["prompt"], front["steering"]), ("change course", True))

        first = self.message(chat_id, self.until_event(host, ("finished",))["messageId"])
        self.assertEqual((first["status"], first["content"], first.get("pauseNotice")),
                         ("interrupted", "Working", "Redirected by you."))
        started = self.until_event(host, ("started",))
        second = self.message(chat_id, self.until_event(host, ("finished",))["messageId"])
        self.assertEqual(started["messageId"], second["id"])
        self.assertEqual((second["status"], second["content"]), ("completed", "New course."))
        prompts = [r["message"]["message"]["content"][0]["text"] for r in self.fake_log("user")]
        self.assertEqual(len(prompts), 2)
        self.assertIn("change course", prompts[1])
        self.assertEqual(self.saved_chat(chat_id).get("promptQueue", []), [])
        self.quit(host)


class FailureTests(ClaudeCase):
    def test_an_overloaded_attempt_is_retried_and_both_attempts_are_recorded(self):
        self.script_claude({"steps": [OVERLOADED]},
                           {"steps": [message_start("m2"), text_delta(0, "Done."), result(result="Done.")]})
        host = self.booted_with_claude()
        chat_id = self.make_claude_chat(host)
        message = self.run_to_the_end(host, chat_id)
        self.assertEqual((message["status"], message["content"]), ("completed", "Done."))
        retries = [e for e in self.events("activity", chat_id) if e.get("title") == "Claude temporarily unavailable"]
        self.assertEqual([e["detail"] for e in retries][:1],
                         ["529 · Retrying in 3 seconds (1/2). No tools ran in the failed attempt."])
        self.assertEqual(len(self.fake_log("start")), 2)
        # Both attempts are recorded as the round ends, in either order.
        rows = self.ledger("SELECT protocol, outcome FROM requests ORDER BY outcome", 2)
        self.assertEqual(rows, [("claude-native", "completed"), ("claude-native", "failed")])
        self.quit(host)

    def test_a_stop_during_the_wait_before_the_retry_ends_the_round_without_it(self):
        self.script_claude({"steps": [OVERLOADED]}, {"steps": [result(result="Not reached.")]})
        host = self.booted_with_claude()
        chat_id = self.make_claude_chat(host)
        self.assertEqual(self.value(host, "send", {"chatId": chat_id, "prompt": "go"}), {"started": True})
        self.pump_until(host, lambda: [e for e in self.events("activity", chat_id)
                                       if e.get("title") == "Claude temporarily unavailable"])
        self.value(host, "stop", {"chatId": chat_id})
        error = self.until_event(host, ("error",))
        message = self.message(chat_id, self.until_event(host, ("finished",))["messageId"])
        self.assertEqual((error["message"], message["status"], message["error"]), (STOPPED, "failed", STOPPED))
        self.assertEqual(len(self.fake_log("start")), 1)  # no second attempt
        self.assertEqual(self.ledger("SELECT outcome FROM requests", 1), [("failed",)])
        self.quit(host)

    def test_a_program_that_misbehaves_fails_the_round_with_its_text(self):
        cases = [
            ("an exit before any result", {"steps": [text_delta(0, "Par"), {"exit": 0}]},
             "Claude Code exited without a final structured result. Complete its own sign-in or update the CLI, "
             "then retry."),
            ("a line that is not JSON", {"steps": [text_delta(0, "Par"), {"notJson": True}, {"untilFile": "/none"}]},
             "Claude Code returned invalid structured output. Update the installed CLI and try again."),
            ("no hooks_applied", {"initialize": {"hooksApplied": False}},
             "This Claude Code installation did not confirm the required host permission hook. Update the CLI "
             "before using it in chat."),
            ("hooks_applied as a text", {"initialize": {"hooksApplied": "true"}},
             "This Claude Code installation did not confirm the required host permission hook. Update the CLI "
             "before using it in chat."),
            ("initialize refused", {"initialize": {"error": True}},
             "Claude Code rejected a host control request. This CLI version or configuration may not support it."),
            ("a line too long", {"steps": [text_delta(0, "Par"), {"longLine": 8388609}, {"untilFile": "/none"}]},
             "Claude Code returned an oversized protocol message."),
            ("a flood", {"steps": [{"repeat": {"line": {"type": "system", "subtype": "noise", "pad": "x" * 1048576},
                                               "count": 70}}, {"untilFile": "/none"}]},
             "Claude Code structured output exceeded the session limit."),
        ]
        host = self.booted_with_claude()
        chat_id = self.make_claude_chat(host)
        for name, run, text in cases:
            with self.subTest(name):
                self.script_claude(run)
                self.value(host, "send", {"chatId": chat_id, "prompt": "go"})
                error = self.until_event(host, ("error",), timeout=120)
                message = self.message(chat_id, self.until_event(host, ("finished",), timeout=120)["messageId"])
                self.assertEqual((error["message"], message["status"], message["error"]), (text, "failed", text))
                if "Par" in json.dumps(run):
                    self.assertEqual(message["content"], "Par")  # what streamed stays
                self.assertEqual(len(self.fake_log("start")), 1)  # none of these is retried
                self.assertEqual(self.fake_log("violation"), [])
                self.assertEqual(self.settings_folders(), [])
                self.assertEqual(os.listdir(self.bridges), [])
                self.value(host, "queue-continue", {"chatId": chat_id})
        self.quit(host)

    def test_stop_ends_the_program_and_its_group_and_records_the_round_as_cancelled(self):
        """While it streams, and while it keeps the initialize reply back."""
        cases = [("streaming", {"ignoreSigterm": True, "steps": [
                     message_start("m3"), text_delta(0, "Working"), {"grandchild": {}}, {"untilFile": self.go}]},
                  "Working"),
                 ("silent before initialize", {"ignoreSigterm": True, "initialize": {"never": True},
                                               "startup": [{"grandchild": {}}]}, "")]
        host = self.booted_with_claude()
        chat_id = self.make_claude_chat(host)
        for name, run, content in cases:
            with self.subTest(name):
                self.script_claude(run)
                self.value(host, "send", {"chatId": chat_id, "prompt": "work"})
                if content:
                    self.until_event(host, ("delta",))
                    self.pump_until(host, lambda: self.fake_log("paused"))
                else:
                    self.pump_until(host, lambda: self.fake_log("initialize"))
                [start] = self.fake_log("start")
                [grandchild] = self.fake_log("grandchild")
                self.assertTrue(alive(start["pid"]) and alive(grandchild["pid"]))
                error, message = self.stop_ending_group(host, chat_id, [start["pid"], grandchild["pid"]])
                self.assertEqual(error, STOPPED)
                self.assertEqual((message["status"], message["error"], message["content"]),
                                 ("failed", STOPPED, content))
                self.assertEqual(self.settings_folders(), [])
                self.value(host, "queue-continue", {"chatId": chat_id})
        rows = self.ledger("SELECT protocol, outcome FROM requests ORDER BY at, rowid", 1)
        self.assertEqual(rows[0], ("claude-native", "cancelled"))
        self.quit(host)


if __name__ == "__main__":
    unittest.main()
