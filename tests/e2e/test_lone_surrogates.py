"""End-to-end tests of lone surrogate escapes through the built engine. A web
page's text may hold a lone UTF-16 surrogate, which browsers, Python and
Node write into JSON as a "\\ud800" escape: valid JSON that a strict reader
refuses. Every reader of outside input takes it as U+FFFD instead, and the
request runs as any other: a bridge line, a model's stream, an MCP server's
message and the saved workspace, each read once with and once without the
escape, and the session goes on."""
import json
import os
import sys
import textwrap
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fakes"))

from fake_model import FakeModelServer  # noqa: E402
from test_chat_turn import PS, ChatTurnCase, chat_step, done_line, ndjson_reply, text_line  # noqa: E402
from test_engine_bridge import EngineCase  # noqa: E402

LONE = "a\ud800b"            # what the peer holds: Python writes it "a\\ud800b"
MENDED = "a\ufffdb"          # what the engine reads
PAIRED = "a\U0001F600b"      # a pair stays one character

# A strict MCP server on standard streams with one tool, whose description
# is the text it is started with.
MCP_SERVER = textwrap.dedent('''
    import json, sys
    description = json.loads(sys.argv[1])
    for line in sys.stdin:
        message = json.loads(line)
        if "id" not in message:
            continue
        method = message.get("method")
        if method == "initialize":
            result = {"protocolVersion": message["params"]["protocolVersion"], "capabilities": {"tools": {}},
                      "serverInfo": {"name": "probe", "version": "1.0.0"}}
        elif method == "tools/list":
            result = {"tools": [{"name": "probe", "description": description,
                                 "inputSchema": {"type": "object", "properties": {}}}]}
        else:
            reply = {"jsonrpc": "2.0", "id": message["id"], "error": {"code": -32601, "message": "no " + method}}
            print(json.dumps(reply), flush=True)
            continue
        print(json.dumps({"jsonrpc": "2.0", "id": message["id"], "result": result}), flush=True)
''')


def bridge_line(request_id, method, args):
    """A request line as a page's text reaches the engine: Python, like the
    browser, writes a lone surrogate as an escape."""
    return (json.dumps({"type": "invoke", "id": request_id, "window": "main", "channel": "brackmoor:invoke",
                        "method": method, "args": args}) + "\n").encode()


class LoneSurrogateTests(ChatTurnCase):
    def line_result(self, host, request_id, method, args):
        host.send_raw(bridge_line(request_id, method, args))
        return self.collect(host, {request_id})[request_id]

    def quit_cleanly(self, host):
        self.quit(host)
        self.assertIn(("session-end", "quit"), EngineCase.events(self, host))

    def test_bridge_lines_are_answered_with_and_without_the_escape(self):
        host = self.booted()
        self.assertEqual(bridge_line(7, "state", {"note": LONE}).count(b"\\ud800"), 1)
        plain = self.line_result(host, 7, "state", {"note": "ab"})
        lone = self.line_result(host, 8, "state", {"note": LONE})
        self.assertTrue(plain["value"]["ok"], plain)
        self.assertEqual(lone["value"], plain["value"])

        project = self.mutate(host, "project", {"path": self.project_dir, "name": "Site", "access": "workspace"})
        project_id = project["projects"][-1]["id"]
        for request_id, title, read in ((20, "ab", "ab"), (21, LONE, MENDED), (22, PAIRED, PAIRED)):
            with self.subTest(title=title):
                reply = self.line_result(host, request_id, "mutate", {"operation": "chat-create", "value": {
                    "projectId": project_id, "title": title, "activate": False}})["value"]
                self.assertTrue(reply["ok"], reply)
                created = reply["value"]["createdChatId"]
                self.assertEqual(next(c["title"] for c in reply["value"]["chats"] if c["id"] == created), read)
        self.quit_cleanly(host)

    def test_a_models_stream_line_with_the_escape_is_read_as_its_text(self):
        script = [chat_step(ndjson_reply([text_line(LONE), text_line(" and " + PAIRED), done_line()])), PS]
        with FakeModelServer(script) as fake:
            host = self.booted()
            chat_id = self.make_chat(host, fake.base_url)
            self.assertEqual(self.value(host, "send", {"chatId": chat_id, "prompt": "hello"}), {"started": True})
            finished = self.until_event(host, ("finished", "error"))
            self.assertEqual(finished["type"], "finished", finished)
            deltas = "".join(e["delta"] for e in self.events("delta", chat_id))
            self.assertEqual(deltas, MENDED + " and " + PAIRED)
            # The session goes on: the next request is answered.
            self.assertTrue(self.call(host, "state")["value"]["ok"])
            self.quit_cleanly(host)
        message = next(m for m in self.saved_chat(chat_id)["messages"] if m["id"] == finished["messageId"])
        self.assertEqual((message["status"], message["content"]), ("completed", MENDED + " and " + PAIRED))

    def test_an_mcp_servers_message_with_the_escape_is_read(self):
        server = os.path.join(self.tmp, "mcp_probe.py")
        with open(server, "w", encoding="utf-8") as handle:
            handle.write(MCP_SERVER)
        host = self.booted()
        for description, read in (("ab", "ab"), (LONE, MENDED)):
            with self.subTest(description=description):
                state = self.mutate(host, "mcp-save", {
                    "name": "Probe", "transport": "stdio", "command": sys.executable,
                    "args": [server, json.dumps(description)], "enabled": True})
                entry = state["mcpServers"][-1] if "mcpServers" in state else None
                server_id = entry["id"] if entry else self.value(host, "mcp-status")[-1]["id"]
                status = self.value(host, "mcp-connect", {"id": server_id})
                self.assertEqual((status["state"], status["tools"], status["error"]), ("connected", 1, ""), status)
                tools = self.value(host, "mcp-catalog", {"id": server_id, "kind": "tools"})
                self.assertEqual([(t["name"], t["description"]) for t in tools], [("probe", read)])
                self.value(host, "mcp-disconnect", {"id": server_id})
        self.quit_cleanly(host)

    def test_a_saved_workspace_with_the_escape_is_read(self):
        host = self.booted()
        project = self.mutate(host, "project", {"path": self.project_dir, "name": "Site", "access": "workspace"})
        state = self.mutate(host, "chat-create", {"projectId": project["projects"][-1]["id"], "title": "Marker",
                                                  "activate": False})
        chat_id = state["createdChatId"]
        self.quit_cleanly(host)

        path = os.path.join(self.data, "workspace.json")
        with open(path, "rb") as handle:
            saved = handle.read()
        self.assertEqual(saved.count(b'"Marker"'), 1)
        with open(path, "wb") as handle:
            handle.write(saved.replace(b'"Marker"', b'"Mark\\ud800er"'))

        host = self.booted()
        chats = self.value(host, "state")["chats"]
        self.assertEqual(next(c["title"] for c in chats if c["id"] == chat_id), "Mark\ufffder")
        self.quit_cleanly(host)


if __name__ == "__main__":
    unittest.main()
