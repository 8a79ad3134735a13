"""End-to-end tests of the MCP client through the built engine, with npm's
server-everything as the peer (scripts/setup installs it in tests/peers):
a saved server's sealed private part, connecting over a child's standard
streams and over streamable HTTP, the catalogues, a model's mcp_search and
mcp_call in "full" and "ask" chats, disconnecting, locking, quitting and a
restart with a broken saved entry."""
import json
import os
import re
import subprocess
import sys
import time
import unittest
import uuid

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fakes"))

from fake_model import FakeModelServer  # noqa: E402
from test_chat_turn import ChatTurnCase, PS, call_line, chat_step, done_line, ndjson_reply, text_line  # noqa: E402

PEERS = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "peers"))
EVERYTHING = os.path.join(PEERS, "node_modules", "@modelcontextprotocol", "server-everything", "dist", "index.js")
LOOPBACK = os.path.join(PEERS, "loopback_listen.mjs")
PASSWORD = "correct horse"
LOCKED = "Wrenhollow is locked. Unlock it to continue."

STATUS_KEYS = ["id", "name", "enabled", "transport", "timeoutMs", "state", "tools", "resources", "prompts",
               "serverName", "serverVersion", "toolCatalogTruncated", "error", "endpoint", "command",
               "argumentCount", "envKeys", "envAllowlist", "headerKeys"]
ENTRY_KEYS = ["id", "name", "enabled", "transport", "timeoutMs", "redactArguments", "scope", "projectId",
              "argumentCount", "envKeys", "envAllowlist", "headerKeys", "command", "encryptedKey"]
CATALOG_TOOLS = ["echo", "get-annotated-message", "get-env", "get-resource-links", "get-resource-reference",
                 "get-structured-content", "get-sum", "get-tiny-image"]


def stdio_settings(**extra):
    settings = {"name": "Everything", "transport": "stdio", "command": "node", "args": [EVERYTHING, "stdio"],
                "env": {"TOKEN": "tok-1234"}, "envAllowlist": ["X_OK"], "enabled": True}
    settings.update(extra)
    return settings


def process_groups():
    """Every process's group, by pid."""
    groups = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % name, encoding="utf-8", errors="replace") as handle:
                stat = handle.read()
        except OSError:
            continue
        fields = stat[stat.rindex(")") + 2:].split()
        if fields[0] != "Z":
            groups[int(name)] = (int(fields[1]), int(fields[2]))  # parent, group
    return groups


def children_of(pid):
    return [child for child, (parent, _) in process_groups().items() if parent == pid]


def group_members(group):
    return [pid for pid, (_, pgrp) in process_groups().items() if pgrp == group]


def wait_until(condition, bound=5.0):
    deadline = time.monotonic() + bound
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.02)
    return condition()


class HttpEverything:
    """server-everything in streamableHttp mode on a loopback port."""
    def __enter__(self):
        env = dict(os.environ, PORT="0")
        self.proc = subprocess.Popen(["node", "--import", LOOPBACK, EVERYTHING, "streamableHttp"],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env, text=True)
        for line in self.proc.stdout:
            match = re.match(r"PORT (\d+)", line)
            if match:
                self.url = "http://127.0.0.1:%s/mcp" % match.group(1)
                return self
        raise AssertionError("server-everything did not listen")

    def __exit__(self, *exc):
        self.proc.kill()
        self.proc.wait(timeout=10)

    def post(self, body, session_id):
        import urllib.error
        import urllib.request
        request = urllib.request.Request(self.url, data=json.dumps(body).encode(), method="POST", headers={
            "content-type": "application/json", "accept": "application/json, text/event-stream",
            "mcp-session-id": session_id, "mcp-protocol-version": "2025-11-25"})
        try:
            with urllib.request.urlopen(request, timeout=10) as answer:
                return answer.status
        except urllib.error.HTTPError as error:
            return error.code


class McpCase(ChatTurnCase):
    def save(self, host, settings):
        """Saves a server as the front end does; its stored entry."""
        state = self.mutate(host, "mcp-save", settings)
        del state
        return self.saved_entries()[-1] if "id" not in settings else next(
            e for e in self.saved_entries() if e["id"] == settings["id"])

    def workspace_text(self):
        with open(os.path.join(self.data, "workspace.json"), encoding="utf-8") as handle:
            return handle.read()

    def saved_entries(self):
        return json.loads(self.workspace_text())["mcpServers"]

    def make_full_chat(self, host, base_url):
        """A chat whose project and own access are "full"; its id."""
        state = self.mutate(host, "project", {"path": self.project_dir, "name": "Site", "access": "full"})
        project_id = state["projects"][-1]["id"]
        state = self.mutate(host, "provider-save", {
            "kind": "ollama", "protocol": "ollama", "mode": "local", "name": "Ollama", "url": base_url,
            "models": [{"id": "m1", "name": "M1", "tools": True}]})
        state = self.mutate(host, "chat-create", {
            "projectId": project_id, "title": "Work", "activate": False,
            "selection": {"providerId": state["providers"][-1]["id"], "modelId": "m1", "effort": ""}})
        chat_id = state["createdChatId"]
        self.mutate(host, "chat-settings", {"id": chat_id, "access": "full"})
        return chat_id

    def engine_started(self, env=None, **bootstrap):
        host = self.host(env=env).start()
        host.send(host.bootstrap_message(**bootstrap))
        host.open_main_window()
        self.assertEqual(self.value(host, "boot-ready"), {"ready": True, "version": "0.9.2"})
        return host


class StdioTests(McpCase):
    def test_a_saved_server_is_sealed_connected_listed_and_disconnected(self):
        host = self.booted()
        entry = self.save(host, stdio_settings())
        self.assertEqual(list(entry), ENTRY_KEYS)
        self.assertRegex(entry["id"], r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")
        self.assertEqual({k: entry[k] for k in ENTRY_KEYS[1:13]}, {
            "name": "Everything", "enabled": True, "transport": "stdio", "timeoutMs": 30000,
            "redactArguments": True, "scope": "global", "projectId": None, "argumentCount": 2,
            "envKeys": ["TOKEN"], "envAllowlist": ["X_OK"], "headerKeys": [], "command": "node"})
        text = self.workspace_text()
        self.assertNotIn("tok-1234", text)
        self.assertNotIn(EVERYTHING, text)
        server = entry["id"]

        status = self.value(host, "mcp-connect", {"id": server})
        self.assertEqual(list(status), STATUS_KEYS)
        self.assertEqual({k: status[k] for k in ["state", "tools", "resources", "prompts", "serverName",
                                                  "serverVersion", "toolCatalogTruncated", "error", "endpoint",
                                                  "command"]},
                         {"state": "connected", "tools": 13, "resources": True, "prompts": True,
                          "serverName": "mcp-servers/everything", "serverVersion": "2.0.0",
                          "toolCatalogTruncated": False, "error": "", "endpoint": None, "command": "node"})
        children = children_of(host.proc.pid)
        self.assertEqual(len(children), 1)
        # A second connect answers the same and starts nothing.
        self.assertEqual(self.value(host, "mcp-connect", {"id": server}), status)
        self.assertEqual(children_of(host.proc.pid), children)

        tools = self.value(host, "mcp-catalog", {"id": server, "kind": "tools"})
        self.assertEqual([t["name"] for t in tools], CATALOG_TOOLS)
        for tool in tools:
            self.assertEqual((tool["serverId"], tool["serverName"], tool["approvalRequired"],
                              tool["annotationsAreHints"]), (server, "Everything", True, True))
        resources = self.value(host, "mcp-catalog", {"id": server, "kind": "resources"})
        self.assertEqual((len(resources["resources"]), resources["truncated"]), (7, False))
        self.assertEqual(len(self.value(host, "mcp-catalog", {"id": server, "kind": "prompts"})["prompts"]), 4)
        self.assertEqual(self.refusal(host, "mcp-catalog", {"id": server, "kind": "bogus"}), "Unknown catalog kind.")
        self.assertEqual(self.refusal(host, "mcp-catalog", {"id": "nope"}), "MCP server not found.")
        self.assertEqual(self.refusal(host, "mcp-connect", {"id": "nope"}), "MCP server not found.")

        # A name-only edit keeps the sealed arguments and environment: the server still starts.
        edited = self.save(host, {"id": server, "name": "Renamed"})
        self.assertEqual((edited["name"], edited["argumentCount"], edited["envKeys"]), ("Renamed", 2, ["TOKEN"]))
        self.assertEqual(self.value(host, "mcp-status")[0]["state"], "disconnected")
        self.assertEqual(self.value(host, "mcp-connect", {"id": server})["state"], "connected")

        group = children_of(host.proc.pid)[0]
        self.assertEqual(self.value(host, "mcp-disconnect", {"id": server}), True)
        self.assertTrue(wait_until(lambda: not group_members(group), 2.0))
        self.assertEqual(self.value(host, "mcp-disconnect", {"id": "nope"}), True)
        self.assertEqual([s["state"] for s in self.value(host, "mcp-status")], ["disconnected"])

        disabled = self.save(host, {"id": server, "enabled": False})
        self.assertFalse(disabled["enabled"])
        self.assertEqual(self.refusal(host, "mcp-connect", {"id": server}), "Enable this MCP server first.")
        self.quit(host)

    def test_only_baseline_allowed_and_private_variables_reach_the_server_and_come_back_redacted(self):
        env = {"OPENAI_API_KEY": "sk-never-passed", "X_OK": "x-ok-value", "Y": "() { :; }"}
        host = self.engine_started(env=env)
        server = self.save(host, stdio_settings(envAllowlist=["X_OK", "Y"]))["id"]
        self.value(host, "mcp-connect", {"id": server})
        call = call_line("mcp_call", {"serverId": server, "name": "get-env", "arguments": {}})
        script = [chat_step(ndjson_reply([call, done_line()])), PS,
                  chat_step(ndjson_reply([text_line("Seen."), done_line()])), PS]
        with FakeModelServer(script) as fake:
            chat_id = self.make_full_chat(host, fake.base_url)
            self.value(host, "send", {"chatId": chat_id, "prompt": "show the environment"})
            self.until_event(host, ("finished",))
            fake.wait_for_requests(4)
            result = json.loads(fake.requests()[2].json()["messages"][-1]["content"])
            self.quit(host)
        seen = json.loads(result["output"]["content"][0]["text"])
        baseline = {"PATH", "HOME", "LANG", "LC_ALL", "USER", "LOGNAME", "SHELL", "TMPDIR", "TEMP", "TMP"}
        self.assertEqual(set(seen) - baseline, {"X_OK", "TOKEN"})
        self.assertEqual((seen["TOKEN"], seen["X_OK"]), ("[redacted]", "[redacted]"))


class ModelToolTests(McpCase):
    def test_a_model_finds_and_calls_a_server_tool_and_an_ask_chat_asks_first(self):
        host = self.booted()
        server = self.save(host, stdio_settings())["id"]
        self.value(host, "mcp-connect", {"id": server})
        echo = call_line("mcp_call", {"serverId": server, "name": "echo", "arguments": {"message": "hi"}})
        script = [chat_step(ndjson_reply([call_line("mcp_search", {"query": "echo"}), done_line()])), PS,
                  chat_step(ndjson_reply([echo, done_line()])), PS,
                  chat_step(ndjson_reply([text_line("Done."), done_line()])), PS,
                  chat_step(ndjson_reply([echo, done_line()])), PS,
                  chat_step(ndjson_reply([text_line("Declined."), done_line()])), PS]
        with FakeModelServer(script) as fake:
            chat_id = self.make_full_chat(host, fake.base_url)
            self.value(host, "send", {"chatId": chat_id, "prompt": "echo hi"})
            self.until_event(host, ("finished",))
            self.assertEqual(self.events("approval"), [])
            self.mutate(host, "chat-settings", {"id": chat_id, "access": "ask"})
            self.value(host, "send", {"chatId": chat_id, "prompt": "echo hi again"})
            approval = self.until_event(host, ("approval",))
            self.assertEqual(approval["title"], "MCP · Everything")
            self.assertEqual(json.loads(approval["detail"]), {
                "server": "Everything", "tool": "echo", "action": None, "uri": None, "arguments": {"message": "hi"}})
            self.assertEqual(self.value(host, "approval", {"id": approval["id"], "accept": False}), True)
            self.until_event(host, ("finished",))
            fake.wait_for_requests(10)
            bodies = [r.json() if r.method == "POST" else None for r in fake.requests()]
            self.quit(host)
        names = [tool["function"]["name"] for tool in bodies[0]["tools"]]
        self.assertTrue({"mcp_search", "mcp_call", "mcp_resource"} <= set(names))
        found = json.loads(bodies[2]["messages"][-1]["content"])["output"]
        self.assertEqual((found["scope"], found["note"]), (
            "current-project", "Connect enabled servers in Configuration. Server annotations do not grant approval."))
        self.assertEqual(found["tools"][0]["name"], "echo")
        self.assertFalse(any(item["approvalRequired"] for item in found["tools"]))
        self.assertEqual(json.loads(bodies[4]["messages"][-1]["content"])["output"],
                         {"content": [{"type": "text", "text": "Echo: hi"}]})
        self.assertEqual(json.loads(bodies[8]["messages"][-1]["content"]),
                         {"error": "MCP operation was not approved by the host."})

if __name__ == "__main__":
    unittest.main()
