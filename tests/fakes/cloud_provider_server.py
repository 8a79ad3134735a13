#!/usr/bin/env python3
"""A strict stand-in for the HTTP storage providers (Dropbox, Google Drive,
Box, OneDrive) and the storage hosts their downloads are redirected to: the
standard library's http.server behind ssl, listening on 127.0.0.1:443 inside
the private network namespace of tests/e2e/private_network.py, whose hosts
file maps every name of HOSTS to loopback. The drivers reach only the
providers' fixed names on port 443, so this one server answers for all of
them, with one certificate (make_cert) naming them all, signed by the test
CA of make_test_certs.py.

Every request is routed by its Host header and path to what the test
scripted for that method, host and path, in the order scripted:

    server.expect("POST", DROPBOX_API, "/2/files/list_folder", json_answer(dropbox_page(...)),
                  headers={"Authorization": "Bearer t"}, json_body={"path": ""})

An expectation may also ask for the query (a raw string, or a dict compared
after parsing), headers (a value, or None for "not sent") and the body (raw
bytes, or JSON compared after parsing); `times` says how often it is taken
(1 unless told; None: any number, for a redirect loop). A request that no
expectation takes is a violation and is answered 500; so is an expectation
not taken as often as it said when the server stops, a Host header that is
not the name the TLS handshake asked for (SNI), a handshake without one, a
request body framed by anything but one Content-Length, a body shorter than
announced and a request that is not HTTP/1.1. Every request is recorded:
method, host, path, query, headers (in order, as sent), body, the server
name of its handshake and its connection.

Answers (the helpers below build them; each may add headers):

    json_answer(value, status=200)          the value as application/json
    text_answer(text, status=200)           text as application/json (invalid JSON, for one)
    bytes_answer(data, status=200)          bytes as application/octet-stream (file contents)
    status_answer(status)                   an empty body (202, 401, 409, 412, ...)
    redirect(location, status=302)          an empty answer with Location
    oversized(announced)                    Content-Length `announced`, then filler until it is all
                                            sent or the client closes
    close_mid_body(announced, sent)         Content-Length `announced`, `sent` bytes, then close
    flood(chunked=False)                    200 application/json without an end: no length (or
                                            chunked), endless until the client closes
    stall()                                 reads the request and never answers, until the client
                                            closes or the server stops

and the providers' listing pages: dropbox_page (entries, cursor, has_more),
google_page (files, nextPageToken), box_page (entries, offset, limit,
total_count) and graph_page (value, @odata.nextLink).

As a module:

    certs = ...; make_test_certs.make_test_certs(certs); make_cert(certs)
    with CloudProviderServer(certs) as server:      # port=0 outside a namespace
        server.expect(...)
        ... server.requests(), server.violations(), expectation.requests ...

Leaving the block stops the server and raises AssertionError listing the
violations. As a script:

    cloud_provider_server.py CERTS --script SCRIPT.json --record RECORD.jsonl [--port N]

makes the certificate when CERTS lacks it, takes SCRIPT.json (a JSON list of
{"method", "host", "path", "answer", and any of "query", "headers", "body"
(base64), "json_body", "times"}), prints {"port": N} once it listens, writes
one JSON line per request to RECORD.jsonl (bodies in base64) when its
standard input ends, and exits 1 when there were violations."""
import argparse
import base64
import json
import os
import ssl
import sys
import threading
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import make_test_certs  # noqa: E402
from https_fake import HttpsFake, HttpsHandler, server_context  # noqa: E402

DROPBOX_API = "api.dropboxapi.com"
DROPBOX_CONTENT = "content.dropboxapi.com"
GOOGLE_API = "www.googleapis.com"
BOX_API = "api.box.com"
BOX_UPLOAD = "upload.box.com"
GRAPH = "graph.microsoft.com"
API_HOSTS = (DROPBOX_API, DROPBOX_CONTENT, GOOGLE_API, BOX_API, BOX_UPLOAD, GRAPH)
# Hosts a download may be sent to: names under the providers' storage
# domains, and one that only ends with the letters of one.
BOX_STORAGE = "dl.boxcloud.com"
BOX_LOOKALIKE = "evil-boxcloud.com"
SHAREPOINT_STORAGE = "contoso-my.sharepoint.com"
ONEDRIVE_STORAGE = "public.files.1drv.com"
STORAGE_HOSTS = (BOX_STORAGE, BOX_LOOKALIKE, SHAREPOINT_STORAGE, ONEDRIVE_STORAGE)
HOSTS = API_HOSTS + STORAGE_HOSTS
CERT_NAME = "cloud-providers"

FILL_PIECE = b" " * 65536
FLOOD_PIECE = b"[" * 65536
HOLD_LOOK_SECONDS = 0.1
READ_TIMEOUT_SECONDS = 30


def make_cert(certs):
    """Adds the certificate for every name of HOSTS to `certs`, a folder
    make_test_certs.make_test_certs filled; returns its path."""
    return make_test_certs.make_server_cert(certs, CERT_NAME, list(HOSTS))


# -- answers -------------------------------------------------------------------
def _headers(headers):
    pairs = list(headers.items()) if isinstance(headers, dict) else [tuple(pair) for pair in headers]
    for name, value in pairs:
        if not isinstance(name, str) or not isinstance(value, str):
            raise ValueError("answer headers are pairs of strings: %r" % ((name, value),))
    return [list(pair) for pair in pairs]


def json_answer(value, status=200, headers=()):
    return {"kind": "json", "status": status, "json": value, "headers": _headers(headers)}


def text_answer(text, status=200, content_type="application/json", headers=()):
    return {"kind": "bytes", "status": status, "body": text.encode("utf-8"), "type": content_type,
            "headers": _headers(headers)}


def bytes_answer(data, status=200, content_type="application/octet-stream", headers=()):
    return {"kind": "bytes", "status": status, "body": bytes(data), "type": content_type,
            "headers": _headers(headers)}


def status_answer(status, headers=()):
    return {"kind": "bytes", "status": status, "body": b"", "type": None, "headers": _headers(headers)}


def redirect(location, status=302, headers=()):
    return {"kind": "bytes", "status": status, "body": b"", "type": None,
            "headers": [["Location", location]] + _headers(headers)}


def oversized(announced, content_type="application/json", headers=()):
    return {"kind": "oversized", "status": 200, "announced": int(announced), "type": content_type,
            "headers": _headers(headers)}


def close_mid_body(announced, sent, headers=()):
    if not 0 <= sent < announced:
        raise ValueError("close_mid_body sends fewer bytes than it announces")
    return {"kind": "close-mid-body", "status": 200, "announced": announced, "sent": sent,
            "headers": _headers(headers)}


def flood(chunked=False, headers=()):
    return {"kind": "flood", "status": 200, "chunked": bool(chunked), "headers": _headers(headers)}


def stall():
    return {"kind": "stall"}


KINDS = ("json", "bytes", "oversized", "close-mid-body", "flood", "stall")


def _check_answer(answer):
    if not isinstance(answer, dict) or answer.get("kind") not in KINDS:
        raise ValueError("not a scripted answer: %r" % (answer,))
    status = answer.get("status", 200)
    if not isinstance(status, int) or not 100 <= status <= 599:
        raise ValueError("not an HTTP status: %r" % (status,))


def answer_from_json(value):
    """An answer of a script file: as the helpers build them, with a bytes
    answer's body as "bodyBase64"."""
    answer = dict(value)
    if answer.get("kind") == "bytes":
        answer["body"] = base64.b64decode(answer.pop("bodyBase64", ""), validate=True)
        answer.setdefault("type", None)
    answer.setdefault("headers", [])
    _headers(answer["headers"])
    _check_answer(answer)
    return answer


# -- listing pages ---------------------------------------------------------------
def dropbox_page(entries, cursor, has_more):
    """A page of files/list_folder or files/list_folder/continue."""
    return {"entries": list(entries), "cursor": cursor, "has_more": bool(has_more)}


def google_page(files, next_page_token=None):
    """A page of drive/v3/files; the last one has no nextPageToken."""
    page = {"files": list(files)}
    if next_page_token is not None:
        page["nextPageToken"] = next_page_token
    return page


def box_page(entries, offset, limit, total_count):
    """A page of folders/ID/items by offset."""
    return {"entries": list(entries), "offset": offset, "limit": limit, "total_count": total_count}


def graph_page(value, next_link=None):
    """A page of a drive item's children; the last one has no @odata.nextLink."""
    page = {"value": list(value)}
    if next_link is not None:
        page["@odata.nextLink"] = next_link
    return page


# -- the record --------------------------------------------------------------------
class Request:
    """One recorded request."""

    def __init__(self, connection, sni, method, target, version, headers, body):
        self.connection = connection
        self.sni = sni
        self.method = method
        self.target = target
        self.version = version
        self.headers = headers
        self.body = body
        split = urllib.parse.urlsplit(target)
        self.path = split.path
        self.query = split.query
        values = self.header_values("Host")
        self.host = values[0].lower() if len(values) == 1 else None
        self.answer = None
        self.sent_body_bytes = 0

    def header_values(self, name):
        """Every value sent under `name` (any case), in order."""
        return [value for key, value in self.headers if key.lower() == name.lower()]

    def header(self, name):
        """The one value sent under `name`; None when it was not sent, and
        AssertionError when it was sent more than once."""
        values = self.header_values(name)
        if len(values) > 1:
            raise AssertionError("%s sent %d times" % (name, len(values)))
        return values[0] if values else None

    def query_values(self):
        """The query parsed: name -> list of values."""
        return urllib.parse.parse_qs(self.query, keep_blank_values=True)

    def json(self):
        """The body parsed as JSON (ValueError when it is not)."""
        return json.loads(self.body.decode("utf-8"))

    def as_json(self):
        return {"connection": self.connection, "sni": self.sni, "method": self.method, "host": self.host,
                "path": self.path, "query": self.query, "version": self.version,
                "headers": [list(pair) for pair in self.headers],
                "bodyBase64": base64.b64encode(self.body).decode("ascii"),
                "answer": self.answer["kind"] if self.answer else None, "sentBodyBytes": self.sent_body_bytes}

    def __repr__(self):
        return "Request(%s https://%s%s)" % (self.method, self.host, self.target)


class Expectation:
    """One scripted route: what it asks of a request, its answer, and the
    requests it took."""

    def __init__(self, method, host, path, answer, query=None, headers=None, body=None, json_body=None, times=1):
        if host not in HOSTS:
            raise ValueError("the certificate names no host %r" % (host,))
        if not path.startswith("/") or "?" in path:
            raise ValueError("a path starts with / and holds no query: %r" % (path,))
        if times is not None and (not isinstance(times, int) or times < 1):
            raise ValueError("times is a count of one or more, or None")
        if body is not None and json_body is not None:
            raise ValueError("an expectation asks for the raw body or the JSON body, not both")
        _check_answer(answer)
        self.method = method
        self.host = host
        self.path = path
        self.answer = answer
        self.query = query
        self.headers = dict(headers or {})
        self.body = body
        self.json_body = json_body
        self.times = times
        self.requests = []

    def routes(self, request):
        return request.method == self.method and request.host == self.host and request.path == self.path

    def open(self):
        return self.times is None or len(self.requests) < self.times

    def mismatch(self, request):
        """Why `request`, on this route, is not what it asks for; None when it is."""
        if isinstance(self.query, str) and request.query != self.query:
            return "query %r, not %r" % (request.query, self.query)
        if isinstance(self.query, dict):
            wanted = {name: value if isinstance(value, list) else [value] for name, value in self.query.items()}
            try:
                got = urllib.parse.parse_qs(request.query, keep_blank_values=True, strict_parsing=bool(request.query))
            except ValueError:
                return "query %r does not parse" % (request.query,)
            if got != wanted:
                return "query %r, not %r" % (got, wanted)
        for name, value in self.headers.items():
            values = request.header_values(name)
            if value is None and values:
                return "header %s sent (%r)" % (name, values)
            if value is not None and values != [value]:
                return "header %s is %r, not %r" % (name, values, value)
        if self.body is not None and request.body != self.body:
            return "body %r, not %r" % (request.body[:200], self.body[:200])
        if self.json_body is not None:
            try:
                got = request.json()
            except ValueError:
                return "body is not JSON: %r" % (request.body[:200],)
            if got != self.json_body:
                return "JSON body %r, not %r" % (got, self.json_body)
        return None

    def __repr__(self):
        return "%s https://%s%s" % (self.method, self.host, self.path)


# -- the server --------------------------------------------------------------------
class _Handler(HttpsHandler):
    server_version = "CloudProviderFake/1"
    # The providers answer on kept-alive connections without Nagle's delay;
    # with it, each answer's last segment would wait for the client's
    # delayed acknowledgement.
    disable_nagle_algorithm = True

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
        text = lengths[0].strip()
        if not text.isdigit() or not text.isascii():
            owner.violation("%s %s sent Content-Length %r" % (self.command, self.path, lengths[0]))
            return None
        length = int(text, 10)
        body = self.rfile.read(length)
        if len(body) != length:
            owner.violation("%s %s sent %d of %d body bytes" % (self.command, self.path, len(body), length))
            return None
        return body

    def _serve(self):
        owner = self.server.owner
        number, sni = owner.connection_of(self.request)
        body = self._read_body()
        request = Request(number, sni, self.command, self.path, self.request_version, list(self.headers.items()),
                          body if body is not None else b"")
        owner.record(request)
        if body is None:
            self.close_connection = True
            self._send(request, 400, b"", None, [])
            return
        if self.request_version != "HTTP/1.1":
            owner.violation("%r came as %s" % (request, self.request_version))
        if not owner.host_agrees(request):
            self.close_connection = True
            self._send(request, 421, b"", None, [])
            return
        expectation = owner.route(request)
        if expectation is None:
            self._send(request, 500, b"unscripted request", "text/plain", [])
            return
        answer = expectation.answer
        request.answer = answer
        kind = answer["kind"]
        if kind == "json":
            data = json.dumps(answer["json"], separators=(",", ":")).encode("utf-8")
            self._send(request, answer["status"], data, "application/json", answer["headers"])
        elif kind == "bytes":
            self._send(request, answer["status"], answer["body"], answer["type"], answer["headers"])
        elif kind == "oversized":
            self.close_connection = True
            self._head(answer["status"], answer["type"], answer["announced"], answer["headers"])
            self._fill(request, answer["announced"])
        elif kind == "close-mid-body":
            self.close_connection = True
            self._head(answer["status"], "application/json", answer["announced"], answer["headers"])
            self._write(request, b"{" * answer["sent"])
        elif kind == "flood":
            self.close_connection = True
            self._flood(request, answer)
        elif kind == "stall":
            self.close_connection = True
            self.hold(HOLD_LOOK_SECONDS)

    def _head(self, status, content_type, length, extra):
        self.send_response(status)
        if content_type:
            self.send_header("Content-Type", content_type)
        if length is not None:
            self.send_header("Content-Length", str(length))
        for name, value in extra:
            self.send_header(name, value)
        if self.close_connection:
            self.send_header("Connection", "close")
        self.end_headers()

    def _send(self, request, status, data, content_type, extra):
        self._head(status, content_type, len(data), extra)
        if self.command != "HEAD":
            self._write(request, data)

    def _write(self, request, data):
        self.wfile.write(data)
        self.wfile.flush()
        request.sent_body_bytes += len(data)

    def _fill(self, request, announced):
        try:
            while request.sent_body_bytes < announced and not self.server.owner.stopping.is_set():
                self._write(request, FILL_PIECE[:announced - request.sent_body_bytes])
        except (OSError, ssl.SSLError):
            pass

    def _flood(self, request, answer):
        chunked = answer["chunked"]
        self.send_response(answer["status"])
        self.send_header("Content-Type", "application/json")
        if chunked:
            self.send_header("Transfer-Encoding", "chunked")
        for name, value in answer["headers"]:
            self.send_header(name, value)
        self.send_header("Connection", "close")
        self.end_headers()
        piece = (b"%x\r\n" % len(FLOOD_PIECE)) + FLOOD_PIECE + b"\r\n" if chunked else FLOOD_PIECE
        try:
            while not self.server.owner.stopping.is_set():
                self.wfile.write(piece)
                self.wfile.flush()
                request.sent_body_bytes += len(FLOOD_PIECE)
        except (OSError, ssl.SSLError):
            pass

class CloudProviderServer(HttpsFake):
    """The providers' hosts over the certificate folder `certs`, which holds
    make_cert's certificate; on 127.0.0.1:`port` (443, as the drivers need,
    inside the private network namespace; 0 for a port of the system's
    choosing, where a client names the host itself)."""

    LABEL = "cloud provider server"
    HANDLER = _Handler
    READ_TIMEOUT_SECONDS = READ_TIMEOUT_SECONDS

    def __init__(self, certs, port=443, record_path=None):
        super().__init__(port)
        self.context = server_context(certs, CERT_NAME)
        self.context.sni_callback = self._server_name
        self.record_path = record_path
        self._lock = threading.Lock()
        self._expectations = []
        self._requests = []
        self._violations = []
        self._open = {}
        self._names = {}
        self._handshakes = []
        self._count = 0

    # -- script ------------------------------------------------------------
    def expect(self, method, host, path, answer, **conditions):
        """Scripts one route (see the module's text); returns it, to read
        the requests it took."""
        expectation = Expectation(method, host, path, answer, **conditions)
        with self._lock:
            self._expectations.append(expectation)
        return expectation

    def route(self, request):
        with self._lock:
            candidates = [e for e in self._expectations if e.routes(request) and e.open()]
            reasons = []
            for expectation in candidates:
                reason = expectation.mismatch(request)
                if reason is None:
                    expectation.requests.append(request)
                    return expectation
                reasons.append(reason)
            if reasons:
                self._violations.append("%r is not what was scripted: %s" % (request, "; ".join(reasons)))
            else:
                self._violations.append("%r was not scripted" % (request,))
            return None

    # -- connections -------------------------------------------------------
    def _server_name(self, sock, name, _context):
        with self._lock:
            self._names[id(sock)] = name
            if name is not None and name.lower() not in HOSTS:
                number = self._open[sock][0] if sock in self._open else 0
                self._violations.append("connection %d asked for server name %r" % (number, name))
        return None

    def accept_tls(self, sock):
        wrapped = self.context.wrap_socket(sock, server_side=True, do_handshake_on_connect=False)
        with self._lock:
            self._count += 1
            self._open[wrapped] = [self._count, None]
        return wrapped

    def handshake_failed(self, sock):
        with self._lock:
            self._handshakes.append("failed")
            self._names.pop(id(sock), None)

    def handshake_passed(self, sock):
        with self._lock:
            name = self._names.pop(id(sock), None)
            self._open[sock][1] = name
            self._handshakes.append("ok")
            if name is None:
                self._violations.append("connection %d sent no server name in its handshake" % self._open[sock][0])
                return False
            return name.lower() in HOSTS

    def open_sockets(self):
        with self._lock:
            return list(self._open)

    def connection_of(self, sock):
        with self._lock:
            number, name = self._open[sock]
            return number, name

    def closed(self, sock):
        with self._lock:
            self._open.pop(sock, None)
            self._names.pop(id(sock), None)

    def host_agrees(self, request):
        """Whether the one Host header names the host of the handshake."""
        values = request.header_values("Host")
        accepted = {request.sni.lower(), "%s:%d" % (request.sni.lower(), self.port)}
        if len(values) != 1 or values[0].lower() not in accepted:
            self.violation("%r: Host %r on a connection to %r" % (request, values, request.sni))
            return False
        request.host = request.sni.lower()
        return True

    def record(self, request):
        with self._lock:
            self._requests.append(request)

    def violation(self, text):
        with self._lock:
            self._violations.append(text)

    # -- what came ---------------------------------------------------------
    def requests(self, host=None, path=None):
        """Every request so far, in the order they came; only those to
        `host` and `path` when given."""
        with self._lock:
            return [r for r in self._requests
                    if (host is None or r.host == host) and (path is None or r.path == path)]

    def handshakes(self):
        """"ok" or "failed" for each connection's handshake, in order."""
        with self._lock:
            return list(self._handshakes)

    def violations(self):
        with self._lock:
            return list(self._violations)

    def withdraw(self):
        """Takes back every expectation not yet taken as often as it said;
        returns them."""
        with self._lock:
            left = [e for e in self._expectations if e.times is not None and len(e.requests) < e.times]
            self._expectations = [e for e in self._expectations if e not in left]
        return left

    def stopped(self):
        for expectation in self.withdraw():
            self.violation("%r was scripted %d times and came %d" % (expectation, expectation.times,
                                                                    len(expectation.requests)))
        if self.record_path:
            with open(self.record_path, "a", encoding="utf-8") as record:
                for request in self.requests():
                    record.write(json.dumps(request.as_json(), separators=(",", ":")) + "\n")



def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n", 1)[0])
    parser.add_argument("certs", help="a folder made by make_test_certs.py")
    parser.add_argument("--script", required=True, help="a JSON list of expectations")
    parser.add_argument("--record", required=True, help="where the requests are written, one JSON line each")
    parser.add_argument("--port", type=int, default=443)
    args = parser.parse_args(argv[1:])
    with open(args.script, encoding="utf-8") as handle:
        script = json.load(handle)
    if not os.path.exists(os.path.join(args.certs, CERT_NAME + ".pem")):
        make_cert(args.certs)
    server = CloudProviderServer(args.certs, port=args.port, record_path=args.record)
    try:
        if not isinstance(script, list):
            raise ValueError("the script is not a JSON list")
        for item in script:
            conditions = {key: item[key] for key in ("query", "headers", "json_body", "times") if key in item}
            if "body" in item:
                conditions["body"] = base64.b64decode(item["body"], validate=True)
            server.expect(item["method"], item["host"], item["path"], answer_from_json(item["answer"]), **conditions)
    except (ValueError, KeyError, TypeError) as error:
        print("cloud_provider_server: bad script: %s" % error, file=sys.stderr)
        return 2
    server.start()
    print(json.dumps({"port": server.port}), flush=True)
    for _ in sys.stdin:
        pass
    server.stop()
    for text in server.violations():
        print("cloud_provider_server: %s" % text, file=sys.stderr)
    return 1 if server.violations() else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
