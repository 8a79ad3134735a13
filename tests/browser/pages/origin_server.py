#!/usr/bin/env python3
"""A loopback web origin for the browser page tests: it serves the pages
beside this file and a few answers of its own, and writes one JSON line per
request it reads to the log named by its first argument (method, path, and
whether the request carried an Authorization header).

Listens on 127.0.0.1 at a free port and prints the port on its first line.

Answers of its own:
  /auth           401 with "WWW-Authenticate: Basic realm=origin" and the
                  body "login required"
  /pixel.gif      a 1x1 GIF
  /slow           waits 30 s, then a small page
Anything else is a file of this folder.
"""
import http.server
import json
import os
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
PIXEL = (b"GIF89a\x01\x00\x01\x00\x80\x00\x00\x00\x00\x00\xff\xff\xff!\xf9\x04\x01\x00\x00\x00\x00"
         b",\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02D\x01\x00;")
LOG_LOCK = threading.Lock()


class Handler(http.server.SimpleHTTPRequestHandler):
    def __init__(self, *args, **kwargs):
        super().__init__(*args, directory=HERE, **kwargs)

    def log_message(self, format, *args):
        pass

    def note(self):
        line = json.dumps({
            "method": self.command,
            "path": self.path,
            "authorization": self.headers.get("Authorization") is not None,
        })
        with LOG_LOCK:
            with open(sys.argv[1], "a") as log:
                log.write(line + "\n")

    def answer(self, status, body, content_type="text/html", extra=()):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-store")
        for name, value in extra:
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        self.note()
        path = self.path.split("?", 1)[0]
        if path == "/auth":
            self.answer(401, b"login required", "text/plain", [("WWW-Authenticate", 'Basic realm="origin"')])
        elif path == "/pixel.gif":
            self.answer(200, PIXEL, "image/gif")
        elif path == "/slow":
            time.sleep(30)
            self.answer(200, b"<title>slow</title>late")
        else:
            super().do_GET()

    def end_headers(self):
        self.send_header("Cache-Control", "no-store")
        super().end_headers()


def main():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
