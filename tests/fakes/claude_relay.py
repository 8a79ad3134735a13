#!/usr/bin/env python3
"""Puts a recording relay between a real Claude Code program and the MCP
server its --mcp-config file names, so that a test sees what the program
asked of the server and what it was answered, exchange by exchange, as it
happened. Python standard library only.

Installed by tests as <tmp>/relay/claude with BRACKMOOR_CLAUDE_RELAY_PROGRAM
naming the real program and BRACKMOOR_CLAUDE_RELAY_LOG the log (one JSON
object a line). "--version" and every start without --mcp-config run the
program unchanged. Otherwise it starts a loopback HTTP server in a child of
its own process group (so it ends with the program's group), writes a copy
of the configuration whose URL points at that server into a private folder
of its own, and replaces itself with the program, the same arguments but
that copy's path. Each request is forwarded as it came (headers but Host,
the body) and logged before its answer goes back: {"event": "exchange",
"method", "path", "headers", "body", "status", "responseHeaders",
"responseBody"}, the bodies as text.
"""
import http.client
import http.server
import json
import os
import socket
import sys
import tempfile
import urllib.parse

PROGRAM = os.environ.get("BRACKMOOR_CLAUDE_RELAY_PROGRAM", "")
LOG_PATH = os.environ.get("BRACKMOOR_CLAUDE_RELAY_LOG", "")
HOP_BY_HOP = {"connection", "keep-alive", "transfer-encoding", "content-length", "host"}


def log(record):
    data = (json.dumps(record, ensure_ascii=False) + "\n").encode("utf-8")
    fd = os.open(LOG_PATH, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o600)
    try:
        os.write(fd, data)
    finally:
        os.close(fd)


def relay_handler(target):
    class Relay(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def relay(self):
            length = int(self.headers.get("Content-Length") or 0)
            body = self.rfile.read(length) if length else b""
            headers = {k: v for k, v in self.headers.items() if k.lower() not in HOP_BY_HOP}
            connection = http.client.HTTPConnection(target.hostname, target.port, timeout=60)
            connection.request(self.command, target.path, body=body or None, headers=headers)
            answer = connection.getresponse()
            data = answer.read()
            answer_headers = [(k, v) for k, v in answer.getheaders() if k.lower() not in HOP_BY_HOP]
            connection.close()
            log({"event": "exchange", "method": self.command, "path": self.path, "headers": dict(headers),
                 "body": body.decode("utf-8", "replace"), "status": answer.status,
                 "responseHeaders": dict(answer_headers), "responseBody": data.decode("utf-8", "replace")})
            self.send_response_only(answer.status)
            for name, value in answer_headers:
                self.send_header(name, value)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        do_POST = do_GET = do_DELETE = relay

    return Relay


def main(argv):
    if not PROGRAM or not LOG_PATH:
        sys.stderr.write("claude relay: BRACKMOOR_CLAUDE_RELAY_PROGRAM and BRACKMOOR_CLAUDE_RELAY_LOG are needed\n")
        return 3
    if "--mcp-config" not in argv[:-1]:
        os.execv(PROGRAM, [PROGRAM, *argv])
    at = argv.index("--mcp-config") + 1
    with open(argv[at], encoding="utf-8") as handle:
        config = json.load(handle)
    name, server = next(iter(config["mcpServers"].items()))
    target = urllib.parse.urlsplit(server["url"])
    listener = socket.create_server(("127.0.0.1", 0))
    port = listener.getsockname()[1]
    if os.fork() == 0:
        # The relay keeps none of the program's pipes open.
        null = os.open(os.devnull, os.O_RDWR)
        for fd in (0, 1):
            os.dup2(null, fd)
        httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), relay_handler(target), bind_and_activate=False)
        httpd.socket.close()
        httpd.socket = listener
        httpd.serve_forever()
        os._exit(0)
    listener.close()
    folder = tempfile.mkdtemp(prefix="claude-relay-")
    copy = os.path.join(folder, "mcp.json")
    server = dict(server, url="http://127.0.0.1:%d%s" % (port, target.path))
    with open(os.open(copy, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600), "w", encoding="utf-8") as handle:
        json.dump({"mcpServers": {name: server}}, handle)
    log({"event": "relayed", "argv": argv, "config": config})
    os.execv(PROGRAM, [PROGRAM, *argv[:at], copy, *argv[at + 1:]])
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
