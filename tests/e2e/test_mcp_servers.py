"""End-to-end tests of the MCP client through the built engine, with npm's
server-everything as the peer (scripts/setup installs it in tests/peers):
a saved server's sealed private part, connecting over a child's standard
streams and over streamable HTTP, the catalogues, a model's mcp_search and
mcp_call in "full" and "ask" chats, disconnecting, locking, quitting and a
restart with a broken saved entry."""
import json
import os
import re
import socket
import subprocess
import sys
import threading
import time
import unittest
import urllib.error
import urllib.request
import uuid

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fakes"))

from engine_host import REMOVE  # noqa: E402
from fake_model import FakeModelServer  # noqa: E402
from test_chat_turn import ChatTurnCase, PS, call_line, chat_step, done_line, ndjson_reply, text_line  # noqa: E402

PEERS = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "peers"))
EVERYTHING = os.path.join(PEERS, "node_modules", "@modelcontextprotocol", "server-everything", "dist", "index.js")
LOOPBACK = os.path.join(PEERS, "loopback_listen.mjs")
PASSWORD = "correct horse"
LOCKED = "Wrenhollow is locked. Unlock it to continue."
UNLOCK = "MCP credentials could not be unlocked. Re-enter them in Configuration."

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


def is_child_supervisor(pid):
    """A child's supervisor, the engine's child that is its child's parent."""
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as handle:
            return handle.read().split(b"\0")[0] == b"brackmoor-child-supervisor"
    except OSError:
        return False


def children_of(pid):
    """The children the engine started for its work: each runs under a
    supervisor of its own, which is the engine's child."""
    groups = process_groups()
    supervisors = {child for child, (parent, _) in groups.items() if parent == pid and is_child_supervisor(child)}
    return [child for child, (parent, _) in groups.items()
            if parent in supervisors or (parent == pid and not is_child_supervisor(child))]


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
    """server-everything in streamableHttp mode on a loopback port, reached
    through a relay that notes the session ids the server hands out."""
    def __enter__(self):
        env = dict(os.environ, PORT="0")
        self.proc = subprocess.Popen(["node", "--import", LOOPBACK, EVERYTHING, "streamableHttp"],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env, text=True)
        for line in self.proc.stdout:
            match = re.match(r"PORT (\d+)", line)
            if match:
                self.port = int(match.group(1))
                break
        else:
            raise AssertionError("server-everything did not listen")
        self.session_ids = []
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.url = "http://127.0.0.1:%d/mcp" % self.listener.getsockname()[1]
        threading.Thread(target=self._accept, daemon=True).start()
        return self

    def __exit__(self, *exc):
        self.listener.close()
        self.proc.kill()
        self.proc.wait(timeout=10)

    def _accept(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            upstream = socket.create_connection(("127.0.0.1", self.port))
            threading.Thread(target=self._pump, args=(client, upstream, False), daemon=True).start()
            threading.Thread(target=self._pump, args=(upstream, client, True), daemon=True).start()

    def _pump(self, source, target, answers):
        seen = b""
        try:
            while data := source.recv(65536):
                if answers:
                    seen = (seen + data)[-4096:]
                    for found in re.findall(rb"(?i)mcp-session-id: *([!-~]+)\r\n", seen):
                        if found.decode() not in self.session_ids:
                            self.session_ids.append(found.decode())
                target.sendall(data)
        except OSError:
            pass
        finally:
            for end in (source, target):
                try:
                    end.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

    def post(self, body, session_id):
        request = urllib.request.Request("http://127.0.0.1:%d/mcp" % self.port, data=json.dumps(body).encode(),
                                         method="POST", headers={
                                             "content-type": "application/json",
                                             "accept": "application/json, text/event-stream",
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
            "models": [{"id": "m1", "name": "M1", "tools": True, "contextWindow": 131072}]})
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
        self.boot_ready(host)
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

        # Deleting a connected server ends its process and forgets it.
        self.save(host, {"id": server, "enabled": True})
        self.value(host, "mcp-connect", {"id": server})
        group = children_of(host.proc.pid)[0]
        self.mutate(host, "mcp-delete", {"id": server})
        self.assertTrue(wait_until(lambda: not group_members(group), 2.0))
        self.assertEqual(self.value(host, "mcp-status"), [])
        self.assertEqual(self.saved_entries(), [])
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

class HttpTests(McpCase):
    def test_a_streamable_http_server_connects_lists_and_ends_its_session_at_disconnect(self):
        with HttpEverything() as peer:
            host = self.booted()
            entry = self.save(host, {"name": "Everything", "transport": "http", "url": peer.url,
                                     "headers": {"Authorization": "Bearer secret-value"}, "enabled": True})
            self.assertEqual((entry["transport"], entry["url"], entry["headerKeys"], entry["argumentCount"]),
                             ("http", peer.url, ["Authorization"], 0))
            self.assertNotIn("secret-value", self.workspace_text())
            server = entry["id"]
            status = self.value(host, "mcp-connect", {"id": server})
            self.assertEqual({k: status[k] for k in ["state", "tools", "resources", "prompts", "serverName",
                                                      "endpoint", "command"]},
                             {"state": "connected", "tools": 13, "resources": True, "prompts": True,
                              "serverName": "mcp-servers/everything", "endpoint": peer.url, "command": None})
            self.assertEqual(self.value(host, "mcp-connect", {"id": server}), status)
            tools = self.value(host, "mcp-catalog", {"id": server, "kind": "tools"})
            self.assertEqual([t["name"] for t in tools], CATALOG_TOOLS)
            self.assertEqual(len(self.value(host, "mcp-catalog", {"id": server, "kind": "resources"})["resources"]), 7)
            # A name-only edit keeps the sealed header.
            self.save(host, {"id": server, "name": "Remote"})
            self.assertEqual(self.value(host, "mcp-connect", {"id": server})["state"], "connected")
            session = peer.session_ids[-1]
            ping = {"jsonrpc": "2.0", "id": 9, "method": "ping", "params": {}}
            self.assertEqual(peer.post(ping, session), 200)
            self.assertEqual(self.value(host, "mcp-disconnect", {"id": server}), True)
            self.assertEqual(peer.post(ping, session), 400)
            self.assertEqual([s["state"] for s in self.value(host, "mcp-status")], ["disconnected"])
            self.quit(host)

    def test_a_plain_http_endpoint_elsewhere_is_refused(self):
        host = self.booted()
        for url in ("http://example.com/mcp", "https://user:pw@example.com/mcp", "ftp://localhost/"):
            with self.subTest(url=url):
                answer = self.call(host, "mutate", {"operation": "mcp-save", "value": {
                    "transport": "http", "url": url, "enabled": True}})["value"]
                self.assertEqual(answer["error"],
                                 "MCP requires HTTPS, or HTTP on localhost. Put credentials in headers, not the URL.")
        self.assertEqual(self.saved_entries(), [])
        self.quit(host)


class LockAndRestartTests(McpCase):
    def test_locking_and_quitting_end_every_server_and_a_restart_reports_a_broken_entry(self):
        key = "A" * 43 + "="
        host = self.started(masterKey=key)
        self.boot_ready(host)
        first = self.save(host, stdio_settings())["id"]
        second = self.save(host, stdio_settings(name="Second"))["id"]
        self.value(host, "mcp-connect", {"id": first})
        self.value(host, "mcp-connect", {"id": second})
        groups = children_of(host.proc.pid)
        self.assertEqual(len(groups), 2)
        self.value(host, "lock-configure", {"password": PASSWORD})
        self.value(host, "lock-now")
        self.assertTrue(wait_until(lambda: not any(group_members(g) for g in groups), 2.0))
        self.assertEqual(self.refusal(host, "mcp-status"), LOCKED)
        self.assertFalse(self.value(host, "lock-unlock", {"password": PASSWORD})["locked"])
        self.value(host, "mcp-connect", {"id": first})
        group = children_of(host.proc.pid)[0]
        self.quit(host)
        self.assertEqual(group_members(group), [])

        # The second entry made malformed by hand: the others load, one event reports it.
        settings_path = os.path.join(self.data, "settings.json")
        with open(settings_path, encoding="utf-8") as handle:
            settings = json.load(handle)
        settings["values"]["mcp.servers"][1]["envKeys"] = "TOKEN"
        with open(settings_path, "w", encoding="utf-8") as handle:
            json.dump(settings, handle)
        host = self.host().start()
        host.send(host.bootstrap_message(masterKey=key))
        # The saved servers are restored before the window is asked for.
        self.assertEqual(host.read_message(), {
            "type": "event", "window": "main", "channel": "brackmoor:event",
            "value": {"type": "storage-error", "message": "A saved MCP configuration needs repair: Invalid MCP envKeys."}})
        host.open_main_window()
        self.boot_ready(host)
        self.assertEqual([(s["id"], s["state"]) for s in self.value(host, "mcp-status")], [(first, "disconnected")])
        self.assertEqual(self.value(host, "mcp-connect", {"id": first})["state"], "connected")
        self.quit(host)


    def test_a_session_only_private_part_is_refused_after_a_keyless_restart(self):
        host = self.engine_started(masterKey=REMOVE)
        server = self.save(host, stdio_settings())["id"]
        self.assertEqual(self.value(host, "mcp-connect", {"id": server})["state"], "connected")
        self.quit(host)
        saved = self.workspace_text()

        # Without a master key the sealed part did not outlive the engine: the
        # server must not start without its arguments, nor an edit seal it empty.
        host = self.engine_started(masterKey=REMOVE)
        self.assertEqual([(s["id"], s["state"]) for s in self.value(host, "mcp-status")], [(server, "disconnected")])
        self.assertEqual(self.refusal(host, "mcp-connect", {"id": server}), UNLOCK)
        self.assertEqual(children_of(host.proc.pid), [])
        self.assertEqual(self.refusal(host, "mutate", {"operation": "mcp-save", "value": {"id": server, "name": "Renamed"}}),
                         UNLOCK)
        self.assertEqual(self.workspace_text(), saved)
        self.quit(host)


class TimeLimitTests(McpCase):
    def test_a_call_past_the_time_limit_fails_and_a_stop_ends_a_running_call(self):
        with HttpEverything() as peer:
            for transport in ("stdio", "http"):
                with self.subTest(transport=transport):
                    self.data = os.path.join(self.tmp, "data-" + transport)
                    self.window_events, self.taken = [], 0
                    host = self.booted()
                    settings = stdio_settings(timeoutMs=2000) if transport == "stdio" else {
                        "name": "Everything", "transport": "http", "url": peer.url, "enabled": True,
                        "timeoutMs": 2000}
                    server = self.save(host, settings)["id"]
                    self.value(host, "mcp-connect", {"id": server})
                    slow = call_line("mcp_call", {"serverId": server, "name": "trigger-long-running-operation",
                                                  "arguments": {"duration": 5, "steps": 5}})
                    script = [chat_step(ndjson_reply([slow, done_line()])), PS,
                              chat_step(ndjson_reply([text_line("Late."), done_line()])), PS]
                    with FakeModelServer(script) as fake:
                        chat_id = self.make_full_chat(host, fake.base_url)
                        self.value(host, "send", {"chatId": chat_id, "prompt": "run it"})
                        self.until_event(host, ("finished",))
                        fake.wait_for_requests(4)
                        result = json.loads(fake.requests()[2].json()["messages"][-1]["content"])
                    self.assertEqual(result, {"error": "MCP request cancelled or timed out."})
                    status = self.value(host, "mcp-status")[0]
                    if transport == "stdio":
                        # The process is gone; the session reads "connecting" until it is disconnected.
                        self.assertEqual(status["state"], "connecting")
                        self.assertEqual(children_of(host.proc.pid), [])
                        self.value(host, "mcp-disconnect", {"id": server})
                        self.value(host, "mcp-connect", {"id": server})
                    else:
                        self.assertEqual(status["state"], "connected")

                    # A stop ends a call that is still running.
                    endless = call_line("mcp_call", {"serverId": server, "name": "trigger-long-running-operation",
                                                     "arguments": {"duration": 60, "steps": 1}})
                    self.save_timeout(host, server, 120000)
                    self.value(host, "mcp-connect", {"id": server})
                    with FakeModelServer([chat_step(ndjson_reply([endless, done_line()])), PS]) as fake:
                        chat_id = self.make_full_chat(host, fake.base_url)
                        self.value(host, "send", {"chatId": chat_id, "prompt": "run it"})
                        self.until_event(host, ("activity",))
                        self.value(host, "stop", {"chatId": chat_id})
                        # The call would run a minute: the turn ends well before.
                        finished = self.until_event(host, ("finished",), timeout=30)
                        message = next(m for m in self.saved_chat(chat_id)["messages"]
                                       if m["id"] == finished["messageId"])
                        self.assertEqual((message["status"], message["error"]), ("failed", "Stopped by you."))
                    self.quit(host)

    def save_timeout(self, host, server, timeout):
        self.assertEqual(self.save(host, {"id": server, "timeoutMs": timeout})["timeoutMs"], timeout)


if __name__ == "__main__":
    unittest.main()
