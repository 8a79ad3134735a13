"""End-to-end tests of chat rounds on the Devin program through the built
engine, with a fake Devin (tests/peers/fake_devin.mjs, on the Agent Client
Protocol SDK's agent side, so the SDK judges every line the engine writes)
installed as <tmp>/bin/devin: the program's start and first lines, the
project MCP bridge it reaches the round's tools through (with npm's MCP SDK
client, and curl beside it), streamed answers, a permission asked of the
user, the scanned file change and its restore, the usage record, and a stop
that ends the program with its whole group."""
import json
import os
import re
import sqlite3
import stat
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fakes"))

from test_chat_turn import ChatTurnCase, README  # noqa: E402
from test_engine_bridge import RUNTIME  # noqa: E402

PEERS = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "peers"))
FAKE_DEVIN = os.path.join(PEERS, "fake_devin.mjs")
STOPPED = "Stopped by you."
NEW_README = "# Site\nRewritten by Devin.\n"
FIRST_LINE = ('{"jsonrpc":"2.0","id":"wrenhollow-1","method":"initialize","params":{"protocolVersion":1,'
              '"clientInfo":{"name":"Wrenhollow","version":"0.9.2"},"clientCapabilities":{"fs":'
              '{"readTextFile":false,"writeTextFile":false},"terminal":false}}}')
BRIDGE_FILE = re.compile(r"^native-mcp-[0-9a-f]{24}\.json$")
BRIDGE_TEXT = re.compile(r'^\{"mcpServers":\{"brackmoor-project-work":\{"type":"http","url":"http://127\.0\.0\.1:'
                         r'[0-9]+/mcp","headers":\{"Authorization":"Bearer [0-9a-f]{64}"\}\}\}\}$')
PERMISSION_OPTIONS = [{"optionId": "allow-1", "name": "Allow", "kind": "allow_once"},
                      {"optionId": "reject-1", "name": "Reject", "kind": "reject_once"}]


def chunk(text):
    return {"update": {"sessionUpdate": "agent_message_chunk", "content": {"type": "text", "text": text}}}


def alive(pid):
    """Whether the process exists and is no zombie."""
    try:
        with open("/proc/%d/stat" % pid, encoding="utf-8", errors="replace") as handle:
            state = handle.read().rsplit(")", 1)[1].split()[0]
    except OSError:
        return False
    return state != "Z"


class DevinCase(ChatTurnCase):
    def setUp(self):
        super().setUp()
        self.assertTrue(os.path.exists(os.path.join(PEERS, "node_modules", "@agentclientprotocol", "sdk")),
                        "the npm peers are missing: run scripts/setup")
        self.home = os.path.join(self.tmp, "home")
        self.bin = os.path.join(self.tmp, "bin")
        os.makedirs(self.home)
        os.makedirs(self.bin)
        self.devin = os.path.join(self.bin, "devin")
        os.symlink(FAKE_DEVIN, self.devin)
        self.control = os.path.join(self.tmp, "devin-control.json")
        self.log = os.path.join(self.tmp, "devin-log.jsonl")
        self.go = os.path.join(self.tmp, "go")
        self.bridges = os.path.join(self.data, "native-bridges")

    def script_devin(self, methods):
        with open(self.control, "w", encoding="utf-8") as handle:
            json.dump({"log": self.log, "methods": methods}, handle)

    def devin_log(self, event=None):
        if not os.path.exists(self.log):
            return []
        with open(self.log, encoding="utf-8") as handle:
            records = [json.loads(line) for line in handle if line.endswith("\n") and line.strip()]
        return [r for r in records if event is None or r.get("event") == event]

    def booted_with_devin(self, **bootstrap):
        host = self.host(env={"HOME": self.home, "BRACKMOOR_FAKE_DEVIN_CONTROL": self.control})
        host.start()
        host.send(host.bootstrap_message(**bootstrap))
        host.open_main_window()
        self.boot_ready(host)
        return host

    def make_devin_chat(self, host, access="workspace", tools=True):
        state = self.mutate(host, "project", {"path": self.project_dir, "name": "Site", "access": access})
        project_id = state["projects"][-1]["id"]
        state = self.mutate(host, "provider-save", {
            "kind": "devin", "command": self.devin,
            "models": [{"id": "swe-1.5", "name": "SWE", "tools": tools}]})
        provider_id = state["providers"][-1]["id"]
        state = self.mutate(host, "chat-create", {
            "projectId": project_id, "title": "Work", "activate": False,
            "selection": {"providerId": provider_id, "modelId": "swe-1.5", "effort": ""}})
        return state["createdChatId"]

    def pump_until(self, host, condition, timeout=60):
        """Reads the engine (collecting its events, answering host requests)
        until `condition()` holds."""
        deadline = time.monotonic() + timeout
        while not condition():
            self.assertLess(time.monotonic(), deadline, "condition not met in time")
            try:
                message = host.read_message(timeout=0.05)
            except TimeoutError:
                continue
            if message.get("type") == "host":
                host.answer(message, value=None)
            elif message.get("type") == "event":
                self.window_events.append(message)

    def message(self, chat_id, message_id):
        return next(m for m in self.saved_chat(chat_id)["messages"] if m["id"] == message_id)

    def ledger(self, query, rows):
        """The ledger's answer to `query` once it holds `rows` rows: usage is
        recorded beside the turn, not before its end."""
        def read():
            path = os.path.join(self.data, "usage-ledger.sqlite")
            with sqlite3.connect(path) as db:
                return db.execute(query).fetchall()
        deadline = time.monotonic() + 30
        while len(read()) < rows:
            self.assertLess(time.monotonic(), deadline, "the ledger did not fill in time")
            time.sleep(0.02)
        return read()

    def stop_ending_group(self, host, chat_id, pids):
        """Stops the chat's round; its error text and message once the
        processes `pids` (the program and its children) are gone, within 7 s
        of the round's end."""
        self.value(host, "stop", {"chatId": chat_id})
        error = self.until_event(host, ("error",))
        finished = self.until_event(host, ("finished",))
        stopped_at = time.monotonic()
        self.pump_until(host, lambda: not any(alive(pid) for pid in pids), timeout=7)
        self.assertLess(time.monotonic() - stopped_at, 7)
        return error["message"], self.message(chat_id, finished["messageId"])

    def curl(self, url, *args):
        """curl's status line and headers, and the body."""
        result = subprocess.run(["curl", "-sS", "-i", "--max-time", "20", *args, url], capture_output=True,
                                timeout=30, check=True)
        head, _, body = result.stdout.partition(b"\r\n\r\n")
        return head.decode("latin-1"), body.decode("utf-8")


class AcceptanceTests(DevinCase):
    def test_a_devin_round_runs_through_the_bridge_streams_asks_and_is_recorded(self):
        self.script_devin({"session/prompt": {"steps": [
            {"mcp": [{"method": "tools/list"},
                     {"method": "tools/call", "params": {"name": "read_file", "arguments": {"path": "README.md"}}},
                     {"method": "prompts/get", "params": {"name": "project-review"}}]},
            {"pauseUntil": self.go},
            {"writeFile": {"path": "README.md", "text": NEW_README}},
            chunk("Hel"), chunk("lo"),
            {"update": {"sessionUpdate": "tool_call", "toolCallId": "call-1", "title": "Edit README.md",
                        "kind": "edit", "status": "completed"}},
            {"update": {"sessionUpdate": "usage_update", "used": 5, "size": 100,
                        "cost": {"currency": "USD", "amount": 0.12}}},
            {"permission": {"toolCall": {"toolCallId": "call-2", "title": "Write README.md", "kind": "edit"},
                            "options": PERMISSION_OPTIONS}},
        ]}})
        host = self.booted_with_devin()
        chat_id = self.make_devin_chat(host)
        self.assertEqual(self.value(host, "send", {"chatId": chat_id, "prompt": "read README.md"}), {"started": True})

        # The program's start and its first lines.
        self.pump_until(host, lambda: self.devin_log("paused"))
        [start] = self.devin_log("start")
        self.assertEqual(start["argv"], ["acp", "--model", "swe-1.5"])
        self.assertEqual(start["cwd"], os.path.realpath(self.project_dir))
        stdin = self.devin_log("stdin")
        self.assertEqual(stdin[0]["line"], FIRST_LINE)
        # The raw line, as the engine wrote it (the SDK's own view reorders it).
        new_session = next(json.loads(r["line"], object_pairs_hook=dict)["params"] for r in stdin
                           if '"method":"session/new"' in r["line"])
        self.assertEqual(new_session["cwd"], os.path.realpath(self.project_dir))
        [server] = new_session["mcpServers"]
        self.assertEqual(list(server), ["type", "name", "url", "headers"])
        self.assertEqual((server["type"], server["name"]), ("http", "brackmoor-project-work"))
        self.assertRegex(server["url"], r"^http://127\.0\.0\.1:[0-9]+/mcp$")
        [header] = server["headers"]
        self.assertEqual(header["name"], "Authorization")
        self.assertRegex(header["value"], r"^Bearer [0-9a-f]{64}$")

        # While the prompt runs: one private bridge file, and the bridge itself.
        self.assertEqual(stat.S_IMODE(os.stat(self.bridges).st_mode), 0o700)
        [name] = os.listdir(self.bridges)
        self.assertRegex(name, BRIDGE_FILE)
        bridge_path = os.path.join(self.bridges, name)
        self.assertEqual(stat.S_IMODE(os.stat(bridge_path).st_mode), 0o600)
        with open(bridge_path, encoding="utf-8") as handle:
            bridge_text = handle.read()
        self.assertRegex(bridge_text, BRIDGE_TEXT)
        self.assertEqual(json.loads(bridge_text)["mcpServers"]["brackmoor-project-work"]["url"], server["url"])

        [initialized] = self.devin_log("mcp-initialized")
        self.assertEqual(initialized["protocolVersion"], "2025-06-18")
        results = {r["method"]: r for r in self.devin_log("mcp-result")}
        tools = results["tools/list"]["result"]["tools"]
        names = [tool["name"] for tool in tools]
        self.assertIn("read_file", names)
        self.assertEqual(len(names), len(set(names)))
        for tool in tools:
            self.assertEqual(list(tool), ["name", "description", "inputSchema"])
            self.assertEqual(tool["inputSchema"]["type"], "object")
        called = results["tools/call"]["result"]
        self.assertFalse(called["isError"])
        self.assertIn("Hello from the readme.", called["content"][0]["text"])
        with open(os.path.join(RUNTIME, "payload", "skills", "project-review.md"), encoding="utf-8") as handle:
            skill = handle.read()
        prompt = results["prompts/get"]["result"]["messages"]
        self.assertEqual(prompt, [{"role": "user", "content": {"type": "text", "text": skill}}])

        bearer = "Authorization: " + header["value"]
        head, _ = self.curl(server["url"], "-H", bearer)
        self.assertTrue(head.startswith("HTTP/1.1 405"), head)
        self.assertIn("allow: post", head.lower())
        head, _ = self.curl(server["url"], "-H", bearer, "-H", "Origin: http://localhost", "-H",
                            "Content-Type: application/json", "--data", '{"jsonrpc":"2.0","id":1,"method":"ping"}')
        self.assertTrue(head.startswith("HTTP/1.1 403"), head)
        head, body = self.curl(server["url"], "-H", bearer, "-H", "Content-Type: application/json", "--data",
                               '{"jsonrpc":"2.0","id":"a","method":"resources/list"}')
        self.assertTrue(head.startswith("HTTP/1.1 200"), head)
        self.assertEqual(body, '{"jsonrpc":"2.0","id":"a","error":{"code":-32601,"message":"Method not found"}}')

        # Devin goes on: it edits, streams, and asks before its next change.
        open(self.go, "w").close()
        approval = self.until_event(host, ("approval",))
        self.assertEqual(approval["title"], "Devin permission")
        self.assertEqual(json.loads(approval["detail"]),
                         {"toolCallId": "call-2", "title": "Write README.md", "kind": "edit"})
        self.assertEqual(self.value(host, "approval", {"id": approval["id"], "accept": True}), True)
        finished = self.until_event(host, ("finished",))
        [reply] = self.devin_log("permission-reply")
        reply_line = next(r for r in self.devin_log("stdin") if '"outcome"' in r["line"])["line"]
        self.assertEqual(reply["result"], {"outcome": {"outcome": "selected", "optionId": "allow-1"}})
        self.assertRegex(reply_line, r'^\{"jsonrpc":"2\.0","id":[^,]+,"result":\{"outcome":\{"outcome":'
                                        r'"selected","optionId":"allow-1"\}\}\}$')

        deltas = [e["delta"] for e in self.events("delta", chat_id)]
        self.assertEqual(deltas, ["Hel", "lo"])
        activity = [e for e in self.events("activity", chat_id) if e.get("title") == "Edit README.md"]
        self.assertEqual(len(activity), 1)
        self.assertEqual((activity[0]["detail"], activity[0]["status"]), ("call-1", "completed"))
        changes = [e for e in self.events("file-change", chat_id)]
        self.assertEqual(len(changes), 1, changes)
        self.assertTrue(changes[0]["nativeScan"])
        self.assertEqual(changes[0]["change"]["path"], "README.md")
        # The round's usage record reaches the ledger (the window hears of it
        # as the message's usage totals), estimated, with Devin's own cost.
        [totals] = self.events("response-usage", chat_id)
        self.assertEqual(totals["messageId"], finished["messageId"])
        self.assertEqual(totals["totals"]["estimated"]["requests"], 1)
        message = self.message(chat_id, finished["messageId"])
        self.assertEqual((message["status"], message["content"]), ("completed", "Hello"))

        rows = self.ledger("SELECT r.protocol, r.estimated, r.outcome, r.purpose, r.model_id, r.input_tokens > 0, "
                           "c.monetary_json FROM requests r LEFT JOIN usage_costs c ON c.request_id = r.request_id", 1)
        self.assertEqual(rows, [("devin-acp", 1, "completed", "chat", "swe-1.5", 1,
                                 '{"amountUsd":0.12,"currency":"USD","estimated":false,'
                                 '"source":"Devin ACP session cost"}')])

        # The bridge is gone with the round: no file, no listener.
        self.assertEqual(os.listdir(self.bridges), [])
        port = int(server["url"].rsplit(":", 1)[1].split("/")[0])
        refused = subprocess.run(["curl", "-sS", "--max-time", "5", "http://127.0.0.1:%d/mcp" % port],
                                 capture_output=True, timeout=30)
        self.assertEqual(refused.returncode, 7, refused.stderr)  # could not connect

        # The scanned change restores README.md byte for byte.
        with open(os.path.join(self.project_dir, "README.md"), encoding="utf-8") as handle:
            self.assertEqual(handle.read(), NEW_README)
        change_id = message["changes"][0]["id"]
        restored = self.call(host, "restore-change", {"chatId": chat_id, "changeId": change_id})["value"]
        self.assertTrue(restored["ok"], restored)
        with open(os.path.join(self.project_dir, "README.md"), "rb") as handle:
            self.assertEqual(handle.read(), README.encode("utf-8"))
        self.quit(host)

    def test_stop_cancels_the_session_and_ends_the_program_with_its_group(self):
        self.script_devin({"session/prompt": {"steps": [
            chunk("Working"), {"grandchild": {}}, {"pauseUntil": self.go}]}})
        host = self.booted_with_devin()
        chat_id = self.make_devin_chat(host)
        self.assertEqual(self.value(host, "send", {"chatId": chat_id, "prompt": "work"}), {"started": True})
        self.pump_until(host, lambda: self.devin_log("paused"))
        [start] = self.devin_log("start")
        [grandchild] = self.devin_log("grandchild")
        self.assertTrue(alive(start["pid"]) and alive(grandchild["pid"]))
        error, message = self.stop_ending_group(host, chat_id, [start["pid"], grandchild["pid"]])
        self.assertEqual(error, STOPPED)
        self.assertEqual((message["status"], message["error"], message["content"]), ("failed", STOPPED, "Working"))
        session_id = "fake-session-1"
        self.assertIn('{"jsonrpc":"2.0","method":"session/cancel","params":{"sessionId":"%s"}}' % session_id,
                      [r["line"] for r in self.devin_log("stdin")])
        self.assertEqual(self.ledger("SELECT protocol, outcome FROM requests", 1), [("devin-acp", "cancelled")])
        self.quit(host)


class PermissionTests(DevinCase):
    def test_each_access_level_decides_permissions_its_own_way(self):
        """Devin asks twice, for a read and for an edit: read access allows only
        the read, full access allows both, ask and workspace put both to the
        user (here accepted, then declined)."""
        plan = {"result": {"sessionId": "fake-session-1", "modes": {
            "currentModeId": "default", "availableModes": [{"id": "default", "name": "Default"},
                                                           {"id": "plan", "name": "Plan"}]}}}
        asks = [{"permission": {"toolCall": {"toolCallId": "r", "kind": "read"}, "options": PERMISSION_OPTIONS}},
                {"permission": {"toolCall": {"toolCallId": "e", "kind": "edit"}, "options": PERMISSION_OPTIONS}}]
        cases = [("read", [], ["allow-1", "reject-1"]),
                 ("full", [], ["allow-1", "allow-1"]),
                 ("ask", [True, False], ["allow-1", "reject-1"]),
                 ("workspace", [True, False], ["allow-1", "reject-1"])]
        host = self.booted_with_devin()
        for access, answers, chosen in cases:
            with self.subTest(access=access):
                if os.path.exists(self.log):
                    os.remove(self.log)
                self.script_devin({"session/new": {"answer": plan}, "session/prompt": {"steps": asks}})
                chat_id = self.make_devin_chat(host, access=access)
                self.value(host, "send", {"chatId": chat_id, "prompt": "look"})
                for accept in answers:
                    approval = self.until_event(host, ("approval",))
                    self.assertEqual(approval["title"], "Devin permission")
                    self.value(host, "approval", {"id": approval["id"], "accept": accept})
                finished = self.until_event(host, ("finished",))
                self.assertEqual(self.message(chat_id, finished["messageId"])["status"], "completed")
                replies = [r["result"]["outcome"]["optionId"] for r in self.devin_log("permission-reply")]
                self.assertEqual(replies, chosen)
                requests = [r["method"] for r in self.devin_log("request")]
                self.assertEqual("session/set_mode" in requests, access == "read")
                if access == "read":
                    mode = next(r for r in self.devin_log("request") if r["method"] == "session/set_mode")
                    self.assertEqual(mode["params"], {"sessionId": "fake-session-1", "modeId": "plan"})
        self.quit(host)


class MisbehaviourTests(DevinCase):
    def test_a_program_that_misbehaves_fails_the_round_with_its_text(self):
        stopped = "Devin stopped before returning a result. Your chat is saved."
        raw_result = lambda result: {"raw": '{"jsonrpc":"2.0","id":{id}%s}' % result}  # noqa: E731
        cases = [
            ("ACP 1.0", {"initialize": {"answer": raw_result(',"result":{"protocolVersion":1.0}')}},
             "This Devin CLI does not support ACP v1."),
            ("no HTTP MCP", {"initialize": {"answer": {"result": {"protocolVersion": 1, "agentCapabilities": {}}}}},
             "Update Devin CLI to a version with ACP HTTP MCP support to use Wrenhollow tools."),
            ("no session id", {"session/new": {"answer": {"result": {"sessionId": ""}}}},
             "Devin did not return a session ID."),
            ("no result", {"session/prompt": {"answer": raw_result("")}}, "Devin returned no protocol result."),
            ("an error", {"session/prompt": {"answer": {"error": {"code": -32000,
                                                                  "message": "\u001b[31mQuota exceeded\u001b[0m"}}}},
             "Quota exceeded"),
            ("cancelled by Devin", {"session/prompt": {"answer": {"result": {"stopReason": "cancelled"}}}},
             "Devin cancelled this turn."),
            ("not JSON", {"session/prompt": {"steps": [chunk("Par"), {"nonJson": True}], "answer": {"never": True}}},
             stopped),
            ("a line too long", {"session/prompt": {"steps": [{"longLine": 8388609}], "answer": {"never": True}}},
             stopped),
            ("an early exit", {"session/prompt": {"answer": {"exit": 3}}}, stopped),
        ]
        host = self.booted_with_devin()
        chat_id = self.make_devin_chat(host)
        for name, methods, text in cases:
            with self.subTest(name):
                self.script_devin(methods)
                self.value(host, "send", {"chatId": chat_id, "prompt": "go"})
                error = self.until_event(host, ("error",))
                finished = self.until_event(host, ("finished",))
                self.assertEqual(error["message"], text)
                message = self.message(chat_id, finished["messageId"])
                self.assertEqual((message["status"], message["error"]), ("failed", text))
                if name == "not JSON":
                    self.assertEqual(message["content"], "Par")  # what streamed stays
                self.assertEqual(os.listdir(self.bridges), [])
                self.value(host, "queue-continue", {"chatId": chat_id})
        self.quit(host)

    def test_the_program_must_be_found_and_start(self):
        not_named = os.path.join(self.bin, "devin-cli")
        os.symlink(FAKE_DEVIN, not_named)
        broken = os.path.join(self.tmp, "broken", "devin")
        os.makedirs(os.path.dirname(broken))
        with open(broken, "wb") as handle:
            handle.write(b"\x7fELF not really")
        os.chmod(broken, 0o755)
        cases = [(not_named, "Choose the absolute path to your installed official devin executable."),
                 ("bin/devin", "Choose the absolute path to your installed official devin executable."),
                 (os.path.join(self.tmp, "nowhere", "devin"),
                  "Devin CLI was not found. Install the official CLI, run devin auth login, then discover models."),
                 (broken, "Could not start Devin: Exec format error (os error 8)")]
        self.script_devin({})
        host = self.booted_with_devin()
        chat_id = self.make_devin_chat(host)
        state = self.value(host, "state")
        provider = state["providers"][-1]
        for command, text in cases:
            with self.subTest(command=command):
                self.mutate(host, "provider-save", {"id": provider["id"], "kind": "devin", "command": command,
                                                    "models": provider["models"]})
                self.value(host, "send", {"chatId": chat_id, "prompt": "go"})
                error = self.until_event(host, ("error",))
                self.until_event(host, ("finished",))
                self.assertEqual(error["message"], text)
                self.value(host, "queue-continue", {"chatId": chat_id})
        self.assertEqual(self.devin_log("start"), [])
        self.quit(host)


class LockTests(DevinCase):
    def test_locking_mid_round_closes_the_bridge_to_the_program(self):
        """A tool call in flight when Wrenhollow locks ends "Workspace locked.",
        and the bridge refuses the program's next request with 423."""
        self.script_devin({"session/prompt": {"steps": [{"mcp": [
            {"method": "tools/call", "params": {"name": "run_command",
                                                "arguments": {"command": "sleep 30", "yield_ms": 30000}}},
            {"method": "tools/list"}]}]}})
        host = self.booted_with_devin(masterKey="A" * 43 + "=")
        self.value(host, "lock-configure", {"password": "correct horse"})
        chat_id = self.make_devin_chat(host, access="full")
        self.value(host, "send", {"chatId": chat_id, "prompt": "run it"})
        jobs = os.path.join(self.data, "command-jobs")

        def running_job():
            for name in os.listdir(jobs) if os.path.isdir(jobs) else []:
                if name.endswith(".json"):
                    with open(os.path.join(jobs, name), encoding="utf-8") as handle:
                        if json.load(handle).get("status") == "running":
                            return True
            return False
        self.pump_until(host, running_job)
        self.value(host, "lock-now")
        self.pump_until(host, lambda: len(self.devin_log("mcp-result")) == 2)
        call, listing = self.devin_log("mcp-result")
        self.assertEqual(call["method"], "tools/call")
        self.assertTrue(call["result"]["isError"])
        self.assertEqual(json.loads(call["result"]["content"][0]["text"]), {"error": "Workspace locked."})
        self.assertEqual(listing["method"], "tools/list")
        self.assertEqual(listing.get("code"), 423, listing)
        self.quit(host)


class StartTests(DevinCase):
    def test_the_start_sweeps_stale_bridge_files_and_keeps_the_rest(self):
        os.makedirs(self.bridges)
        os.chmod(self.bridges, 0o755)
        stale = os.path.join(self.bridges, "native-mcp-%s.json" % ("ab" * 12))
        other = os.path.join(self.bridges, "notes.txt")
        for path in (stale, other):
            with open(path, "w", encoding="utf-8") as handle:
                handle.write("{}")
        self.script_devin({})
        host = self.booted_with_devin()
        self.assertEqual(sorted(os.listdir(self.bridges)), ["notes.txt"])
        self.assertEqual(stat.S_IMODE(os.stat(self.bridges).st_mode), 0o700)
        self.quit(host)


if __name__ == "__main__":
    unittest.main()
