"""Strict fakes of the two local model services that setup detection asks:
an Ollama server on 127.0.0.1:11434 (GET /api/tags, GET /api/ps) and the
Zeredazad local inference service on 127.0.0.1:10100 (GET
/inference/v1/models with its bearer). Nothing real of either can run here,
and the engine keeps both fixed endpoints, so the fakes listen on those
ports only inside a network namespace of loopback alone
(tests/e2e/private_network.py); port 0 takes one of the system's choosing,
for checking a fake by itself.

They work on raw sockets, so that every framing a client must judge can be
sent byte for byte. Each connection carries one request, and the engine's
client sends exactly one form of it:

    GET <path> HTTP/1.1\\r\\n
    Host: 127.0.0.1:<port>\\r\\n
    Accept: application/json\\r\\n
    Connection: close\\r\\n
    Authorization: Bearer <bearer>\\r\\n     (Zeredazad only)
    \\r\\n

A request head that differs in any byte (another header, another order, a
missing or wrong bearer, a body), a path the service does not have, a path
the test scripted no answer for, a head that never ends and bytes sent after
the head are violations; such a request is answered 400 (401 for a wrong
bearer, 404 for an unknown path) so that the client sees a failure too.
Every request is recorded: its path, head, the bytes that followed it and
whether the client closed the connection before the fake stopped.

Answers (one per path, replaced at any time with `answer`):

    json_answer(value)           200, Content-Length, the JSON; then closes
    close_delimited(value)       200 without Content-Length or chunking; the
                                 body ends when the server closes
    chunked(value, trailers)     200, chunked (sizes in upper-case hex, one
                                 with an extension), then the trailer fields
    oversize_headers(value, n)   a header section of n bytes before its empty
                                 line (16,385 is one more than a client takes)
    extra_after_body(value, extra, delay)
                                 Content-Length and the body, then `extra`
                                 (with the head and body at once when delay
                                 is 0, after `delay` seconds otherwise)
    never_close(value)           Content-Length and the body, and the
                                 connection left open until the client
                                 closes it or the fake stops
    invalid_json(body)           Content-Length and a body that is no JSON
    flood()                      a chunked 200 whose chunks never end, until
                                 the client closes (a client still reading
                                 after 64 MiB is a violation)
    stall()                      reads the request and never answers
    raw_answer(data)             these bytes, then closes

    with LocalService("ollama", {"/api/tags": json_answer({"models": []}),
                                 "/api/ps": json_answer({"models": []})}) as ollama:
        ...
        ollama.requests()   # [LocalRequest, ...]

Leaving the block stops the fake and, unless the block failed, raises on
every violation (strict_fake.StrictFake)."""
import json
import socket
import threading
import time

from strict_fake import StrictFake

OLLAMA_PORT = 11434
ZEREDAZAD_PORT = 10100
# The fixed credential the local inference service expects.
BEARER = "tessaril-harbor"
SERVICES = {
    "ollama": {"port": OLLAMA_PORT, "paths": ("/api/tags", "/api/ps"), "authorized": False},
    "zeredazad": {"port": ZEREDAZAD_PORT, "paths": ("/inference/v1/models",), "authorized": True},
}
HEAD_LIMIT = 16_384
FLOOD_LIMIT = 64 << 20
# How long a connection may take to bring its whole request head.
REQUEST_BOUND_SECONDS = 10
# How long a client may leave an answer unread without closing.
SEND_BOUND_SECONDS = 5


class LocalServiceError(Exception):
    pass


def loopback_only():
    """Whether this process's network namespace has no interface but lo."""
    return [name for _, name in socket.if_nameindex()] == ["lo"]


def expected_request(port, path, bearer=None):
    """The one request head the client sends for `path` on `port`."""
    lines = ["GET %s HTTP/1.1" % path, "Host: 127.0.0.1:%d" % port, "Accept: application/json",
             "Connection: close"]
    if bearer is not None:
        lines.append("Authorization: Bearer " + bearer)
    return ("\r\n".join(lines) + "\r\n\r\n").encode("ascii")


def _body(value):
    return value if isinstance(value, bytes) else json.dumps(value, separators=(",", ":")).encode("utf-8")


def _head(status_line, headers):
    lines = [status_line] + ["%s: %s" % pair for pair in headers]
    return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1")


class Answer:
    """What the fake sends for one request. `send` writes it on the
    connection; `keeps_open` answers leave the closing to the client."""
    keeps_open = False

    def __init__(self, name, data=b"", later=b"", delay=0.0):
        self.name = name
        self.data = data
        self.later = later
        self.delay = delay

    def send(self, connection, stopping):
        if self.data:
            connection.sendall(self.data)
        if self.later:
            if stopping.wait(self.delay):
                return
            connection.sendall(self.later)

    def __repr__(self):
        return "Answer(%s)" % self.name


def raw_answer(data, name="raw"):
    return Answer(name, data)


def json_answer(value, status="200 OK", headers=()):
    body = _body(value)
    head = _head("HTTP/1.1 " + status, [("Content-Type", "application/json"), *headers,
                                         ("Content-Length", str(len(body)))])
    return Answer("json", head + body)


def close_delimited(value):
    head = _head("HTTP/1.1 200 OK", [("Content-Type", "application/json")])
    return Answer("close-delimited", head + _body(value))


def chunked(value, trailers=(("X-Checksum", "0"),), pieces=3):
    """The body in about `pieces` chunks, sizes in upper-case hex, the first
    with a chunk extension; then the trailer fields and the empty line."""
    body = _body(value)
    step = max(1, -(-len(body) // pieces))
    out = bytearray(_head("HTTP/1.1 200 OK", [("Content-Type", "application/json"),
                                              ("Transfer-Encoding", "chunked")]))
    for number, start in enumerate(range(0, len(body), step)):
        piece = body[start:start + step]
        out += ("%X%s\r\n" % (len(piece), ";part=%d" % number if number == 0 else "")).encode("ascii")
        out += piece + b"\r\n"
    out += b"0\r\n" + b"".join(("%s: %s\r\n" % pair).encode("ascii") for pair in trailers) + b"\r\n"
    return Answer("chunked", bytes(out))


def oversize_headers(value, header_bytes=HEAD_LIMIT + 1):
    """A header section of exactly `header_bytes` bytes before its CR LF
    CR LF, padded by one X-Padding header; a Content-Length body after it."""
    body = _body(value)
    base = _head("HTTP/1.1 200 OK", [("Content-Type", "application/json"), ("Content-Length", str(len(body))),
                                     ("X-Padding", "")])[:-4]
    if header_bytes < len(base):
        raise LocalServiceError("a header section of %d bytes holds no padding" % header_bytes)
    return Answer("oversize-headers", base + b"p" * (header_bytes - len(base)) + b"\r\n\r\n" + body)


def extra_after_body(value, extra=b"{}", delay=0.2):
    body = _body(value)
    head = _head("HTTP/1.1 200 OK", [("Content-Type", "application/json"), ("Content-Length", str(len(body)))])
    if delay <= 0:
        return Answer("extra-with-body", head + body + extra)
    return Answer("extra-after-body", head + body, later=extra, delay=delay)


def invalid_json(body=b'{"models": [{"name": "llama3:8b"}'):
    head = _head("HTTP/1.1 200 OK", [("Content-Type", "application/json"), ("Content-Length", str(len(body)))])
    return Answer("invalid-json", head + body)


class _KeptOpen(Answer):
    keeps_open = True


def never_close(value):
    body = _body(value)
    head = _head("HTTP/1.1 200 OK", [("Content-Type", "application/json"), ("Content-Length", str(len(body)))])
    return _KeptOpen("never-close", head + body)


def stall():
    return _KeptOpen("stall")


class _Flood(Answer):
    def __init__(self):
        super().__init__("flood", _head("HTTP/1.1 200 OK", [("Content-Type", "application/json"),
                                                            ("Transfer-Encoding", "chunked")]))
        self.sent = 0

    def send(self, connection, stopping):
        piece = b"2000\r\n" + b"[" * 0x2000 + b"\r\n"
        connection.sendall(self.data)
        while not stopping.is_set():
            if self.sent >= FLOOD_LIMIT:
                raise LocalServiceError("the client was still reading the flood after %d bytes" % self.sent)
            connection.sendall(piece)
            self.sent += len(piece)


def flood():
    return _Flood()


class LocalRequest:
    """One request as the fake saw it."""

    def __init__(self, number, head):
        self.number = number
        self.head = head
        self.path = None
        self.extra = b""
        self.answer = None
        self.client_closed = False
        self.done = threading.Event()

    def __repr__(self):
        return "LocalRequest(#%d %s, answer=%s)" % (self.number, self.path, self.answer)


class LocalService(StrictFake):
    """One of SERVICES on its fixed port (or `port`); `answers` maps paths to
    Answers; `bearer` is the credential the Zeredazad fake expects."""

    def __init__(self, service, answers=None, bearer=BEARER, port=None):
        if service not in SERVICES:
            raise LocalServiceError("no such local service: %r" % (service,))
        self.service = service
        self.LABEL = "fake %s" % service
        self.requested_port = SERVICES[service]["port"] if port is None else port
        self.bearer = bearer if SERVICES[service]["authorized"] else None
        self._answers = dict(answers or {})
        self._lock = threading.Lock()
        self._requests = []
        self._violations = []
        self._connections = set()
        self._threads = []
        self._count = 0
        self.stopping = threading.Event()
        self._listener = None
        self._acceptor = None
        self.port = None

    # -- script ------------------------------------------------------------
    def answer(self, path, answer):
        """Scripts (or replaces) what later requests for `path` get."""
        if path not in SERVICES[self.service]["paths"]:
            raise LocalServiceError("%s has no path %s" % (self.service, path))
        with self._lock:
            self._answers[path] = answer

    def requests(self):
        with self._lock:
            return list(self._requests)

    def violations(self):
        with self._lock:
            return list(self._violations)

    def wait_for_requests(self, count, bound=10):
        """The first `count` requests, once each has been answered and its
        connection ended (or, for answers that keep it open, answered)."""
        deadline = time.monotonic() + bound
        while True:
            found = self.requests()
            if len(found) >= count and all(r.done.is_set() for r in found[:count]):
                return found[:count]
            if time.monotonic() > deadline:
                raise AssertionError("%s saw %d finished requests, not %d, within %s s: %r"
                                     % (self.LABEL, sum(r.done.is_set() for r in found), count, bound, found))
            time.sleep(0.02)

    def clear(self):
        """Forgets the requests seen so far (violations stay)."""
        with self._lock:
            self._requests = []

    # -- life --------------------------------------------------------------
    def start(self):
        if self.requested_port in (OLLAMA_PORT, ZEREDAZAD_PORT) and not loopback_only():
            raise LocalServiceError("the fixed port %d is opened only in a network namespace of loopback alone "
                                    "(tests/e2e/private_network.py)" % self.requested_port)
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind(("127.0.0.1", self.requested_port))
        listener.listen(64)
        listener.settimeout(0.1)
        self._listener = listener
        self.port = listener.getsockname()[1]
        self._acceptor = threading.Thread(target=self._accept, name=self.LABEL, daemon=True)
        self._acceptor.start()
        return self

    def stop(self):
        self.stopping.set()
        if self._acceptor:
            self._acceptor.join(timeout=10)
        if self._listener:
            self._listener.close()
            self._listener = None
        with self._lock:
            connections = list(self._connections)
        for connection in connections:
            try:
                connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        for thread in list(self._threads):
            thread.join(timeout=10)

    # -- serving -------------------------------------------------------------
    def _violation(self, text):
        with self._lock:
            self._violations.append(text)

    def _accept(self):
        while not self.stopping.is_set():
            try:
                connection, _ = self._listener.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            with self._lock:
                self._connections.add(connection)
                self._count += 1
                number = self._count
            thread = threading.Thread(target=self._serve, args=(connection, number), daemon=True)
            self._threads.append(thread)
            thread.start()

    def _read_head(self, connection):
        data = bytearray()
        deadline = time.monotonic() + REQUEST_BOUND_SECONDS
        while b"\r\n\r\n" not in data:
            if len(data) > HEAD_LIMIT or self.stopping.is_set() or time.monotonic() > deadline:
                return bytes(data), False
            connection.settimeout(0.1)
            try:
                chunk = connection.recv(4096)
            except socket.timeout:
                continue
            except OSError:
                return bytes(data), False
            if not chunk:
                return bytes(data), False
            data += chunk
        end = data.index(b"\r\n\r\n") + 4
        return bytes(data[:end]), bytes(data[end:])

    def _refusal(self, request, status, why):
        self._violation("%s: %s" % (request, why))
        return json_answer({"error": why}, status=status)

    def _choose(self, request):
        line = request.head.split(b"\r\n", 1)[0].decode("latin-1")
        words = line.split(" ")
        request.path = words[1] if len(words) == 3 else line
        if request.path not in SERVICES[self.service]["paths"]:
            return self._refusal(request, "404 Not Found", "%s has no path %r" % (self.service, request.path))
        wanted = expected_request(self.port, request.path, self.bearer)
        if request.head != wanted:
            status = "400 Bad Request"
            if self.bearer is not None and ("Authorization: Bearer %s\r\n" % self.bearer).encode() not in request.head:
                status = "401 Unauthorized"
            return self._refusal(request, status, "the request head is %r, not %r" % (request.head, wanted))
        with self._lock:
            answer = self._answers.get(request.path)
        if answer is None:
            return self._refusal(request, "404 Not Found", "no answer was scripted for %s" % request.path)
        return answer

    def _serve(self, connection, number):
        request = LocalRequest(number, b"")
        try:
            head, rest = self._read_head(connection)
            request.head = head
            with self._lock:
                self._requests.append(request)
            if rest is False:
                self._violation("%s: the request head did not end: %r" % (request, head[:200]))
                return
            request.extra = rest
            answer = self._choose(request)
            request.answer = answer.name
            connection.settimeout(SEND_BOUND_SECONDS)
            try:
                answer.send(connection, self.stopping)
            except LocalServiceError as error:
                self._violation("%s: %s" % (request, error))
                return
            except socket.timeout:
                self._violation("%s: the client neither read the answer nor closed for %d s"
                                % (request, SEND_BOUND_SECONDS))
                return
            except OSError:
                # The client closed while the answer was on its way (a flood, a refused head).
                request.client_closed = True
                return
            if answer.keeps_open:
                request.done.set()
            else:
                try:
                    connection.shutdown(socket.SHUT_WR)
                except OSError:
                    pass
            self._drain(connection, request)
        finally:
            if request.extra:
                self._violation("%s: %d bytes came after the request head: %r"
                                % (request, len(request.extra), request.extra[:200]))
            request.done.set()
            with self._lock:
                self._connections.discard(connection)
            connection.close()

    def _drain(self, connection, request):
        """Reads what the client still sends until it closes (or the fake stops)."""
        while not self.stopping.is_set():
            connection.settimeout(0.1)
            try:
                chunk = connection.recv(65536)
            except socket.timeout:
                continue
            except OSError:
                request.client_closed = True
                return
            if not chunk:
                request.client_closed = True
                return
            request.extra += chunk
