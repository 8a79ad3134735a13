"""A strict stand-in for a streamable HTTP MCP server, for answers no real
server gives: the mode (first argument) decides every POST's answer. It
prints "PORT <n> PID <p>" once listening on 127.0.0.1 and appends each
request it receives to the file named by the second argument as one JSON
line {"method", "headers", "body"}. With a third and fourth argument it
serves TLS with that certificate (a folder made by tests/fakes/make_test_certs.py
and a certificate's name in it)."""
import http.server
import json
import os
import ssl
import sys
import time

MODE = sys.argv[1]
RECORD = sys.argv[2]
posts = 0


def event(data):
    return "data: %s\n\n" % data


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def record(self, body):
        with open(RECORD, "a", encoding="utf-8") as handle:
            handle.write(json.dumps({"method": self.command, "headers": {k.lower(): v for k, v in self.headers.items()},
                                     "body": body}) + "\n")

    def answer(self, status, headers=(), body=b""):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("content-length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_DELETE(self):
        self.record(None)
        self.answer(200)

    def do_GET(self):
        self.record(None)
        if MODE != "get-stream":
            self.answer(405)
            return
        self.send_response(200)
        self.send_header("content-type", "text/event-stream")
        self.send_header("connection", "close")
        self.end_headers()
        text = event("") + event(json.dumps({"jsonrpc": "2.0", "id": 9, "method": "roots/list"}))
        text += event(json.dumps({"jsonrpc": "2.0", "method": "notifications/tools/list_changed"}))
        self.wfile.write(text.encode())
        self.wfile.flush()
        time.sleep(30)

    def do_POST(self):
        global posts
        posts += 1
        body = self.rfile.read(int(self.headers["content-length"])).decode()
        self.record(body)
        message = json.loads(body)
        reply = json.dumps({"jsonrpc": "2.0", "id": message.get("id"),
                            "result": {"protocolVersion": "2025-11-25", "n": posts}})
        session = [("mcp-session-id", "sess-1")]
        if "id" not in message and MODE != "sse-bytes":
            self.answer(202)
        elif MODE in ("json", "get-stream"):
            self.answer(200, session + [("content-type", "Application/JSON; charset=utf-8")], reply.encode())
        elif MODE == "accepted":
            self.answer(202, [("mcp-session-id", "ignored")])
        elif MODE == "expire":
            if posts == 1:
                self.answer(200, session + [("content-type", "application/json")], reply.encode())
            else:
                self.answer(404)
        elif MODE == "redirect":
            self.answer(302, [("location", "http://127.0.0.1:1/")])
        elif MODE == "status":
            self.answer(500)
        elif MODE == "big-head":
            # Names and values together just past 65,536 bytes.
            self.answer(200, [("x-pad-%d" % i, "p" * 16_377) for i in range(4)] + [("x", "")], reply.encode())
        elif MODE.startswith("session-"):
            self.answer(200, [("mcp-session-id", "s" * int(MODE[8:])), ("content-type", "application/json")],
                        reply.encode())
        elif MODE == "huge-json":
            self.answer(200, [("content-type", "application/json")], b" " * (2_097_153 - len(reply)) + reply.encode())
        elif MODE == "bad-json":
            self.answer(200, [("content-type", "application/json")], b"{")
        elif MODE == "other-id":
            self.answer(200, [("content-type", "application/json")], reply.replace('"id": ', '"id": 1').encode())
        elif MODE in ("sse-bytes", "sse-unmatched", "sse-flood"):
            if MODE == "sse-flood":
                text = event(json.dumps({"jsonrpc": "2.0", "method": "notifications/message",
                                         "params": {"pad": "x" * 60_000}})) * 9
            else:
                text = event("") + event(json.dumps({"jsonrpc": "2.0", "id": "p1", "method": "ping"}))
                text += event(json.dumps({"jsonrpc": "2.0", "method": "notifications/tools/list_changed"}))
                text += event(json.dumps({"jsonrpc": "2.0", "id": "1", "result": {}}))
                if MODE == "sse-bytes" and "id" in message:
                    text += event(reply)
            self.send_response(200)
            self.send_header("content-type", "text/event-stream")
            self.send_header("connection", "close")
            self.end_headers()
            if MODE == "sse-bytes":
                for byte in text.encode():
                    self.wfile.write(bytes([byte]))
            else:
                self.wfile.write(text.encode())
            self.wfile.flush()
            self.close_connection = True
        else:
            self.answer(400)


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
if len(sys.argv) > 4:
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(os.path.join(sys.argv[3], sys.argv[4] + ".pem"), os.path.join(sys.argv[3], sys.argv[4] + ".key"))
    server.socket = context.wrap_socket(server.socket, server_side=True)
sys.stdout.write("PORT %d PID %d\n" % (server.server_address[1], os.getpid()))
sys.stdout.flush()
server.serve_forever()
