#!/usr/bin/env python3
"""A loopback HTTPS service for the tests of saved HTTPS connections: the
standard library's http.server behind ssl, with the certificates of
make_test_certs.py, on 127.0.0.1 and a port of the system's choosing.

Each TCP connection takes the next scripted answer, in order; the answer
also names the certificate pair the connection's TLS handshake presents, so
one server can be trusted for one case and foreign for the next. Every
connection and every request on it is recorded: the pair, whether the
handshake passed, and the request's method, target, version, headers (in
order, as sent) and body. It is strict: a connection that finds no answer
scripted, a request body framed by anything but Content-Length, a body
shorter than announced or a request that is not HTTP/1.1 is a
violation, and so is an answer still unused when the server stops.

Answers (the helpers below build them; each may add "pair"):

    json_answer(value, status=200)   the value as application/json
    text_answer(text, status=200)    text as application/json (any text, e.g. invalid JSON)
    redirect(location, status=301)   an empty answer with Location
    stall()                          reads the request and never answers; held until the client
                                     closes or the server stops
    flood()                          200 application/json, no length, an endless body until the
                                     client closes or the server stops
    close_mid_body(announced, sent)  Content-Length `announced`, then `sent` bytes, then the
                                     connection closes

As a module:

    with SecretHttpsServer(certs) as server:          # certs: a make_test_certs.py folder
        server.expect(json_answer({"n": 3}), redirect("https://localhost:1/x", pair="server"))
        ... server.port ...
        server.requests(), server.connections(), server.violations()
        server.withdraw()                              # the answers not taken, taken back

Leaving the block stops the server and raises AssertionError listing the
violations. As a script:

    secret_https_server.py CERTS --script SCRIPT.json --record RECORD.jsonl

serves the answers of SCRIPT.json (a JSON list of answers), prints
{"port": N} once it listens, appends one JSON line per connection to
RECORD.jsonl (bodies in base64) and stops when its standard input ends,
exiting 1 when there were violations."""
import argparse
import base64
import json
import ssl
import sys
import threading
from https_fake import HttpsFake, HttpsHandler, server_context

PAIRS = ("server", "other-host", "untrusted")
FLOOD_PIECE = b"[" * 65536
# How long a held answer waits between looks at the client and at the stop.
HOLD_LOOK_SECONDS = 0.1
READ_TIMEOUT_SECONDS = 30
HEADER_LIMIT = 64 * 1024


def json_answer(value, status=200, pair="server"):
    return {"kind": "json", "status": status, "json": value, "pair": pair}


def text_answer(text, status=200, pair="server"):
    return {"kind": "text", "status": status, "text": text, "pair": pair}


def redirect(location, status=301, pair="server"):
    return {"kind": "redirect", "status": status, "location": location, "pair": pair}


def stall(pair="server"):
    return {"kind": "stall", "pair": pair}


def flood(pair="server"):
    return {"kind": "flood", "pair": pair}


def close_mid_body(announced, sent, pair="server"):
    if not 0 <= sent < announced:
        raise ValueError("close_mid_body sends fewer bytes than it announces")
    return {"kind": "close-mid-body", "announced": announced, "sent": sent, "pair": pair}


KINDS = ("json", "text", "redirect", "stall", "flood", "close-mid-body")


def _check_answer(answer):
    if not isinstance(answer, dict) or answer.get("kind") not in KINDS:
        raise ValueError("not a scripted answer: %r" % (answer,))
    if answer.get("pair", "server") not in PAIRS:
        raise ValueError("no certificate pair %r" % (answer.get("pair"),))


class Request:
    """One recorded request."""

    def __init__(self, method, target, version, headers, body):
        self.method = method
        self.path = target
        self.version = version
        self.headers = headers
        self.body = body

    def header_values(self, name):
        """Every value sent under `name` (any case), in order."""
        return [value for key, value in self.headers if key.lower() == name.lower()]

    def as_json(self):
        return {"method": self.method, "path": self.path, "version": self.version,
                "headers": [list(pair) for pair in self.headers],
                "bodyBase64": base64.b64encode(self.body).decode("ascii")}

    def __repr__(self):
        return "Request(%s %s)" % (self.method, self.path)


class Connection:
    """One accepted connection: the answer it took, its pair, whether the
    handshake passed, its requests and how many body bytes it was sent."""

    def __init__(self, answer):
        self.answer = answer
        self.pair = answer.get("pair", "server") if answer else None
        self.handshake = None
        self.requests = []
        self.sent_body_bytes = 0

    def as_json(self):
        return {"kind": self.answer["kind"] if self.answer else None, "pair": self.pair,
                "handshake": self.handshake, "sentBodyBytes": self.sent_body_bytes,
                "requests": [request.as_json() for request in self.requests]}


class _Handler(HttpsHandler):
    server_version = "SecretHttpsFake/1"

    def handle(self):
        # One request per connection: every answer says "Connection: close".
        self.close_connection = True
        self.handle_one_request()

    def _read_body(self):
        owner = self.server.owner
        if self.headers.get_all("Transfer-Encoding"):
            owner.violation("%s %s framed its body with Transfer-Encoding" % (self.command, self.path))
            return None
        lengths = self.headers.get_all("Content-Length") or []
        if len(lengths) > 1:
            owner.violation("%s %s sent Content-Length %d times" % (self.command, self.path, len(lengths)))
            return None
        if not lengths:
            return b""
        try:
            length = int(lengths[0], 10)
        except ValueError:
            length = -1
        if length < 0 or lengths[0].strip() != str(length):
            owner.violation("%s %s sent Content-Length %r" % (self.command, self.path, lengths[0]))
            return None
        body = self.rfile.read(length)
        if len(body) != length:
            owner.violation("%s %s sent %d of %d body bytes" % (self.command, self.path, len(body), length))
            return None
        return body

    def _serve(self):
        owner = self.server.owner
        connection = owner.connection_of(self.request)
        body = self._read_body()
        request = Request(self.command, self.path, self.request_version, list(self.headers.items()),
                          body if body is not None else b"")
        connection.requests.append(request)
        if body is None:
            self._send_plain(400, b"")
            return
        if self.request_version != "HTTP/1.1":
            owner.violation("%s %s came as %s" % (self.command, self.path, self.request_version))
        answer = connection.answer
        kind = answer["kind"]
        if kind in ("json", "text"):
            data = (json.dumps(answer["json"], separators=(",", ":")) if kind == "json" else answer["text"])
            self._send_plain(answer["status"], data.encode("utf-8"), "application/json")
        elif kind == "redirect":
            self._send_plain(answer["status"], b"", extra=[("Location", answer["location"])])
        elif kind == "stall":
            self.hold(HOLD_LOOK_SECONDS)
        elif kind == "flood":
            self._flood(connection)
        elif kind == "close-mid-body":
            self._head(200, "application/json", answer["announced"])
            self._write(connection, b"{" * answer["sent"])

    def _head(self, status, content_type=None, length=None, extra=()):
        self.send_response(status)
        if content_type:
            self.send_header("Content-Type", content_type)
        if length is not None:
            self.send_header("Content-Length", str(length))
        for name, value in extra:
            self.send_header(name, value)
        self.send_header("Connection", "close")
        self.end_headers()

    def _send_plain(self, status, data, content_type=None, extra=()):
        self._head(status, content_type, len(data), extra)
        if self.command != "HEAD":
            self._write(self.server.owner.connection_of(self.request), data)

    def _write(self, connection, data):
        self.wfile.write(data)
        self.wfile.flush()
        connection.sent_body_bytes += len(data)

    def _flood(self, connection):
        self._head(200, "application/json")
        try:
            while not self.server.owner.stopping.is_set():
                self._write(connection, FLOOD_PIECE)
        except (OSError, ssl.SSLError):
            pass


class SecretHttpsServer(HttpsFake):
    """The server over the certificate folder `certs` (make_test_certs.py)."""

    LABEL = "secret HTTPS server"
    HANDLER = _Handler
    READ_TIMEOUT_SECONDS = READ_TIMEOUT_SECONDS

    def __init__(self, certs, record_path=None):
        super().__init__(0)
        self.contexts = {pair: server_context(certs, pair) for pair in PAIRS}
        self.record_path = record_path
        self._lock = threading.Lock()
        self._answers = []
        self._connections = []
        self._by_socket = {}
        self._violations = []

    # -- script ------------------------------------------------------------
    def expect(self, *answers):
        """Queues answers for the next connections, one each, in order."""
        for answer in answers:
            _check_answer(answer)
        with self._lock:
            self._answers.extend(answers)

    def take_answer(self):
        with self._lock:
            return self._answers.pop(0) if self._answers else None

    def accept_tls(self, sock):
        # The answer the connection takes names the certificate it shows.
        answer = self.take_answer()
        pair = answer.get("pair", "server") if answer else "server"
        wrapped = self.contexts[pair].wrap_socket(sock, server_side=True, do_handshake_on_connect=False)
        connection = Connection(answer)
        with self._lock:
            self._connections.append(connection)
            self._by_socket[wrapped] = connection
        return wrapped

    def handshake_failed(self, sock):
        self.connection_of(sock).handshake = "failed"

    def handshake_passed(self, sock):
        connection = self.connection_of(sock)
        connection.handshake = "ok"
        if connection.answer is None:
            self.violation("a connection came with no answer scripted")
            return False
        return True

    def connection_of(self, sock):
        with self._lock:
            return self._by_socket[sock]

    def violation(self, text):
        with self._lock:
            self._violations.append(text)

    # -- what came ---------------------------------------------------------
    def connections(self):
        with self._lock:
            return list(self._connections)

    def requests(self):
        """Every request so far, in the order of their connections."""
        return [request for connection in self.connections() for request in connection.requests]

    def violations(self):
        with self._lock:
            return list(self._violations)

    def unused(self):
        with self._lock:
            return list(self._answers)

    def withdraw(self):
        """Takes back the answers no connection has taken; returns them."""
        with self._lock:
            answers, self._answers = self._answers, []
        return answers

    def stopped(self):
        for answer in self.unused():
            self.violation("an answer was never used: %s" % answer["kind"])
        if self.record_path:
            with open(self.record_path, "a", encoding="utf-8") as record:
                for connection in self.connections():
                    record.write(json.dumps(connection.as_json(), separators=(",", ":")) + "\n")



def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n", 1)[0])
    parser.add_argument("certs", help="a folder made by make_test_certs.py")
    parser.add_argument("--script", required=True, help="a JSON list of answers")
    parser.add_argument("--record", required=True, help="where the connections are written, one JSON line each")
    args = parser.parse_args(argv[1:])
    with open(args.script, encoding="utf-8") as handle:
        answers = json.load(handle)
    if not isinstance(answers, list):
        print("secret_https_server: the script is not a JSON list", file=sys.stderr)
        return 2
    server = SecretHttpsServer(args.certs, record_path=args.record)
    try:
        server.expect(*answers)
    except ValueError as error:
        print("secret_https_server: %s" % error, file=sys.stderr)
        return 2
    server.start()
    print(json.dumps({"port": server.port}), flush=True)
    for _ in sys.stdin:
        pass
    server.stop()
    for text in server.violations():
        print("secret_https_server: %s" % text, file=sys.stderr)
    return 1 if server.violations() else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
