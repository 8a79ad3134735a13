#!/usr/bin/env python3
"""A strict loopback stand-in for HTTP model APIs (OpenAI-style responses and
chat completions, Anthropic messages, Ollama) in tests.

It answers a script of expected requests in order; whatever the script did
not announce is a violation that fails the test. Python standard library only.

    fake_model_server.py --script SCRIPT.json --record RECORD.jsonl
                         --ready-file READY [--tls CERTDIR [--cert NAME]]
                         [--host 127.0.0.1] [--port 0]

Once listening it writes {"port": N, "baseUrl": "http(s)://HOST:N"} to the
ready file (temp file + rename) and the same JSON as one line on standard
output, so a parent can wait on its pipe. SIGTERM or SIGINT stops it; it then
records the steps left unused and exits 0. A script that is not valid exits 2
before listening.

Script: {"steps": [STEP, ...], "order": "sequence" | "match"}. In "sequence"
order (the default) the steps are consumed in order; in "match" order each
request takes the first step, in script order, that still has answers left
and whose EXPECT it meets (for conversations whose requests interleave).

  STEP   {"expect": EXPECT, "reply": REPLY, "repeat": N | "any"}
         repeat: N answers exactly N requests in a row (default 1); "any"
         answers zero or more, and a request it does not match goes on to
         the following step.
  EXPECT method       "POST": exact
         path         "/v1/chat/completions?x=1": exact request target
         headers      {"authorization": "Bearer k"}: each present exactly once
                      with exactly this value (names ignore case; the value
                      is compared with the UTF-8 bytes of the text)
         absentHeaders ["x-api-key"]: none of these present
         json         the body must be one JSON text (default: true for POST)
         body         a JSON value the body must equal (implies json)
         model        the body's "model" must equal this text (implies json)
         lastMessage  {"role", "content", "contains", "capture"}: the last
                      element of the body's "messages" has this role, this
                      exact content, a content holding this text, a content
                      this regular expression (one group) finds something in
                      (each optional); the group's text replaces every
                      {{capture}} in the reply's body
         A request of another method with neither json nor body must come
         without a body.
  REPLY  status 200 (default), reason (default: the usual phrase)
         headers      {"name": "value"} or [["name", "value"], ...] (the fake
                      adds content-length / transfer-encoding itself)
         the body, one of:
           body "text" | bodyBase64 "..." | json VALUE (adds content-type
           application/json unless named) | repeatData "text" + count N |
           repeatBase64 "..." + count N |
           chunks [CHUNK, ...], CHUNK = one of the above body forms as
           {"data": "text"} | {"base64": "..."} | {"repeatData", "count"} |
           {"repeatBase64", "count"}, plus "delayMs": n (wait before it)
         transfer     "length" (content-length; default without chunks),
                      "chunked" (one HTTP chunk per CHUNK; default with
                      chunks), "close" (no framing: the body ends when the
                      connection closes)
         stall true                read the request, send nothing, hold the
                                   connection until the client closes it or
                                   the server stops
         stallAfterChunks k        send the head and k chunks, then hold
         resetAfterChunks k        send the head and k chunks, then abort the
                                   connection (RST)
         reset true                abort the connection (RST) at once
         truncate true | n         "length": announce n (default 1) bytes
                                   more than sent; "chunked": leave out the
                                   closing zero-size chunk; then close
         raw "text" | rawBase64    these bytes are the whole answer, status
                                   line included; then close
         close true                close the connection after the answer
         copy [{"placeholder": "TEXT", "member": POINTER, "pointer": POINTER}]
                                   per request: the member of the request's
                                   JSON body at "member" must be a string
                                   holding JSON text; the value at "pointer"
                                   inside that text, written as compact JSON,
                                   replaces every "TEXT" in the body's literal
                                   pieces. In an array a negative index counts
                                   from the end. A member or pointer that names
                                   nothing is a violation.

A request that does not match is answered 599 with a short JSON body
({"error": {"message": "fake model server: ..."}}) and the connection closed.

Record: one JSON line per request, written and flushed before the answer:
  {"method", "path", "version", "headers": [[name, value], ...] in received
   order (values decoded as UTF-8, invalid bytes replaced), "headBase64"
   (the request line and header bytes as received), "bodyBase64" (decoded
   from chunked framing when chunked), "step": index or null,
   "violation": text or null}
At stop each step left unused adds {"step": N, "violation": "unused step N"}
(or "step N answered k of n times").
"""
import argparse
import base64
import ipaddress
import json
import os
import re
import select
import signal
import socket
import socketserver
import ssl
import struct
import sys
import threading

from fake_model_script import CAPTURE_PLACEHOLDER, WRITE_BLOCK, Piece, Script, ScriptError, load_script

VIOLATION_STATUS = 599
VIOLATION_REASON = "Unexpected Request"
VIOLATION_PREFIX = "fake model server: "
MAX_HEAD_BYTES = 1 << 20
MAX_BODY_BYTES = 1 << 30
STOP_JOIN_SECONDS = 10


# -- record -------------------------------------------------------------------

class Recorder:
    def __init__(self, path):
        self.file = open(path, "w", encoding="utf-8")
        self.lock = threading.Lock()

    def write(self, entry):
        line = json.dumps(entry, ensure_ascii=True) + "\n"
        with self.lock:
            self.file.write(line)
            self.file.flush()

    def close(self):
        with self.lock:
            self.file.close()


# -- requests -----------------------------------------------------------------

class BadRequest(Exception):
    """The bytes received are not a well-formed HTTP/1.1 request."""


class ConnectionEnded(Exception):
    """The client closed the connection (cleanly, between requests, when
    `partial` is false)."""

    def __init__(self, partial):
        super().__init__("connection closed in the middle of a request" if partial else "closed")
        self.partial = partial


class Request:
    def __init__(self):
        self.method = None
        self.target = None
        self.version = None
        self.headers = []  # (name bytes, value bytes) in received order
        self.head = b""
        self.body = b""

    def header_values(self, lower_name):
        wanted = lower_name.encode()
        return [value for name, value in self.headers if name.lower() == wanted]

    def record(self, step, violation):
        return {
            "method": self.method,
            "path": self.target,
            "version": self.version,
            "headers": [[n.decode("latin-1"), v.decode("utf-8", "replace")] for n, v in self.headers],
            "headBase64": base64.b64encode(self.head).decode(),
            "bodyBase64": base64.b64encode(self.body).decode(),
            "step": step,
            "violation": violation,
        }


class Reader:
    """Buffered reading of one connection."""

    def __init__(self, conn):
        self.conn = conn
        self.buffer = b""

    def _fill(self, partial):
        data = self.conn.recv(WRITE_BLOCK)
        if not data:
            raise ConnectionEnded(partial)
        self.buffer += data

    def line(self, limit, partial=True):
        while True:
            end = self.buffer.find(b"\n")
            if end >= 0:
                line, self.buffer = self.buffer[:end + 1], self.buffer[end + 1:]
                if not line.endswith(b"\r\n"):
                    raise BadRequest("line not ended by CR LF")
                return line
            if len(self.buffer) > limit:
                raise BadRequest("request head too large")
            self._fill(partial or bool(self.buffer))

    def exactly(self, n):
        while len(self.buffer) < n:
            self._fill(True)
        data, self.buffer = self.buffer[:n], self.buffer[n:]
        return data


TOKEN_CHARS = set(b"!#$%&'*+-.^_`|~0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ")


def read_request(reader, request, send_continue):
    """Reads one request into `request`; what was read stays there when it
    turns out malformed, for the record."""
    # An empty line before the request line is tolerated (RFC 9112 2.2).
    first = reader.line(MAX_HEAD_BYTES, partial=False)
    if first == b"\r\n":
        first = reader.line(MAX_HEAD_BYTES)
    request.head = first
    parts = first[:-2].split(b" ")
    if len(parts) != 3 or not parts[0] or not set(parts[0]) <= TOKEN_CHARS:
        raise BadRequest(f"bad request line {first[:200]!r}")
    if parts[2] not in (b"HTTP/1.1", b"HTTP/1.0"):
        raise BadRequest(f"bad protocol version {parts[2][:40]!r}")
    request.method = parts[0].decode("ascii")
    request.target = parts[1].decode("latin-1")
    request.version = parts[2].decode("ascii")
    if not all(33 <= b < 127 for b in parts[1]):
        raise BadRequest("request target is not visible ASCII")
    while True:
        line = reader.line(MAX_HEAD_BYTES)
        request.head += line
        if len(request.head) > MAX_HEAD_BYTES:
            raise BadRequest("request head too large")
        if line == b"\r\n":
            break
        if line[:1] in (b" ", b"\t"):
            raise BadRequest("obsolete header line folding")
        name, colon, value = line[:-2].partition(b":")
        if not colon or not name or not set(name) <= TOKEN_CHARS:
            raise BadRequest(f"bad header line {line[:200]!r}")
        if any(b in b"\r\n\0" for b in value):
            raise BadRequest(f"bad character in header {name.decode('latin-1')}")
        request.headers.append((name, value.strip(b" \t")))

    lengths = request.header_values("content-length")
    encodings = request.header_values("transfer-encoding")
    if lengths and encodings:
        raise BadRequest("both content-length and transfer-encoding")
    if encodings:
        if [e.lower() for e in encodings] != [b"chunked"]:
            raise BadRequest("unsupported transfer-encoding")
        _maybe_continue(request, send_continue)
        request.body = _read_chunked(reader)
    elif lengths:
        if len(set(lengths)) != 1 or not lengths[0].isdigit():
            raise BadRequest("bad content-length")
        n = int(lengths[0])
        if n > MAX_BODY_BYTES:
            raise BadRequest("request body too large")
        _maybe_continue(request, send_continue)
        request.body = reader.exactly(n)
    return request


def _maybe_continue(request, send_continue):
    expect = request.header_values("expect")
    if expect and expect[0].lower() == b"100-continue" and request.version == "HTTP/1.1":
        send_continue()


def _read_chunked(reader):
    body = bytearray()
    while True:
        line = reader.line(4096)
        size_text = line[:-2].split(b";", 1)[0]
        if not re.fullmatch(rb"[0-9A-Fa-f]{1,15}", size_text):
            raise BadRequest("bad chunk size")
        size = int(size_text, 16)
        if size == 0:
            break
        if len(body) + size > MAX_BODY_BYTES:
            raise BadRequest("request body too large")
        body += reader.exactly(size)
        if reader.exactly(2) != b"\r\n":
            raise BadRequest("chunk not ended by CR LF")
    while reader.line(MAX_HEAD_BYTES) != b"\r\n":
        pass  # trailer fields carry nothing the scripts check
    return bytes(body)


# -- answers --------------------------------------------------------------------

class Stopped(Exception):
    """The server is stopping; the connection is dropped."""


# How a connection goes on after an answer.
KEEP, CLOSE, ABANDON = "keep", "close", "abandon"


def reset_connection(conn):
    """Closes with SO_LINGER 0, so the peer sees a reset instead of an end."""
    try:
        conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    except OSError:
        pass
    _close_quietly(conn)


def _close_quietly(conn):
    try:
        conn.close()
    except OSError:
        pass


def close_gracefully(conn):
    """Ends the connection as a server that finished its answer does: TLS
    close_notify (without waiting for the peer's), then FIN."""
    if isinstance(conn, ssl.SSLSocket):
        try:
            conn.setblocking(False)
            conn.unwrap()
        except (ssl.SSLError, OSError, ValueError):
            pass
    try:
        conn.shutdown(socket.SHUT_WR)
    except OSError:
        pass
    _close_quietly(conn)


def answer(conn, reply, server, head_only, captured=None):
    """Writes `reply`, with `captured` in place of each {{capture}} of its
    body; returns KEEP, CLOSE or ABANDON (close without the graceful end:
    the reply cuts the connection short on purpose)."""
    pieces = reply.pieces
    if captured is not None:
        pieces = [Piece(p.unit.replace(CAPTURE_PLACEHOLDER, captured), p.count, p.delay_ms) for p in pieces]
    if reply.reset:
        reset_connection(conn)
        return ABANDON
    if reply.stall:
        server.hold(conn)
        return ABANDON
    if reply.raw is not None:
        conn.sendall(reply.raw)
        return CLOSE

    bodiless_status = reply.status < 200 or reply.status in (204, 304)
    chunked = reply.transfer == "chunked" and not bodiless_status
    headers = list(reply.headers)
    if not bodiless_status:
        if reply.transfer == "length":
            total = sum(len(p) for p in pieces)
            headers.append(("content-length", str(total + reply.truncate)))
        elif chunked:
            headers.append(("transfer-encoding", "chunked"))
    if reply.transfer == "close" or reply.close:
        headers.append(("connection", "close"))
    head = f"HTTP/1.1 {reply.status} {reply.reason}\r\n".encode("latin-1")
    head += b"".join(f"{n}: {v}\r\n".encode() for n, v in headers) + b"\r\n"
    conn.sendall(head)
    ending = CLOSE if reply.transfer == "close" or reply.close else KEEP
    if head_only or bodiless_status:
        return ending

    limit = reply.stall_after if reply.stall_after is not None else reply.reset_after
    for i, piece in enumerate(pieces):
        if limit is not None and i == limit:
            break
        if piece.delay_ms and server.stopping.wait(piece.delay_ms / 1000):
            raise Stopped()
        if chunked:
            if not len(piece):
                continue  # an empty chunk would end the body
            conn.sendall(b"%x\r\n" % len(piece))
        for block in piece.blocks():
            conn.sendall(block)
        if chunked:
            conn.sendall(b"\r\n")
    if reply.stall_after is not None:
        server.hold(conn)
        return ABANDON
    if reply.reset_after is not None:
        reset_connection(conn)
        return ABANDON
    if reply.truncate:
        return ABANDON
    if chunked:
        conn.sendall(b"0\r\n\r\n")
    return ending


def violation_reply(text):
    body = json.dumps({"error": {"message": VIOLATION_PREFIX + text}}).encode()
    return (f"HTTP/1.1 {VIOLATION_STATUS} {VIOLATION_REASON}\r\ncontent-type: application/json\r\n"
            f"content-length: {len(body)}\r\nconnection: close\r\n\r\n").encode() + body


# -- server ---------------------------------------------------------------------

class Handler(socketserver.BaseRequestHandler):
    def handle(self):
        server = self.server
        conn = self.request
        fd = conn.fileno()
        if not server.track(fd):
            _close_quietly(conn)
            return
        ending = ABANDON
        try:
            conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            if server.tls is not None:
                try:
                    conn = server.tls.wrap_socket(conn, server_side=True)
                except (ssl.SSLError, OSError) as error:
                    # A client that refuses our certificate is what TLS tests check.
                    print(f"{VIOLATION_PREFIX}TLS handshake ended: {error}", file=sys.stderr)
                    return
            ending = self._serve(conn)
        except (Stopped, OSError):
            ending = ABANDON
        finally:
            server.untrack(fd)
            if ending == CLOSE:
                close_gracefully(conn)
            else:
                _close_quietly(conn)

    def _serve(self, conn):
        server = self.server
        reader = Reader(conn)
        while not server.stopping.is_set():
            request = Request()
            try:
                read_request(reader, request, lambda: conn.sendall(b"HTTP/1.1 100 Continue\r\n\r\n"))
            except ConnectionEnded as ended:
                if ended.partial and not server.stopping.is_set():
                    server.violation(request, str(ended))
                return CLOSE
            except BadRequest as error:
                server.violation(request, f"malformed request: {error}")
                conn.sendall(violation_reply(f"malformed request: {error}"))
                return CLOSE
            step, problem = server.script.take(request)
            if step is None:
                server.violation(request, problem)
                conn.sendall(violation_reply(problem))
                return CLOSE
            reply, problem = step.reply.for_request(request.body)
            if reply is None:
                server.violation(request, problem)
                conn.sendall(violation_reply(problem))
                return CLOSE
            server.recorder.write(request.record(step.index, None))
            connection = request.header_values("connection")
            wants_close = bool(connection) and connection[0].lower() == b"close"
            ending = answer(conn, reply, server, request.method == "HEAD", step.expect.captured(request))
            if ending != KEEP:
                return ending
            if wants_close or request.version == "HTTP/1.0":
                return CLOSE
        return ABANDON


class FakeServer(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True
    block_on_close = False

    def __init__(self, address, family, script, recorder, tls):
        self.address_family = family
        self.script = script
        self.recorder = recorder
        self.tls = tls
        self.stopping = threading.Event()
        self.connections = set()  # descriptors of the open connections
        self.connections_lock = threading.Lock()
        self.idle = threading.Condition(self.connections_lock)
        self.wake_read, self.wake_write = os.pipe()
        super().__init__(address, Handler)

    def track(self, fd):
        with self.connections_lock:
            if self.stopping.is_set():
                return False
            self.connections.add(fd)
            return True

    def untrack(self, fd):
        with self.connections_lock:
            self.connections.discard(fd)
            self.idle.notify_all()

    def shutdown_request(self, request):
        pass  # the handler closed the connection as its answer needs

    def violation(self, request, text):
        print(f"{VIOLATION_PREFIX}{text}", file=sys.stderr)
        self.recorder.write(request.record(None, text))

    def hold(self, conn):
        """Keeps `conn` open, sending nothing, until the peer closes it or the
        server stops."""
        while True:
            ready, _, _ = select.select([conn, self.wake_read], [], [])
            if self.wake_read in ready:
                raise Stopped()
            try:
                if not conn.recv(WRITE_BLOCK):
                    return
            except ssl.SSLWantReadError:
                continue

    def stop(self):
        with self.connections_lock:
            self.stopping.set()
            os.write(self.wake_write, b"x")
            for fd in self.connections:
                _shutdown_socket(fd)
        self.shutdown()
        self.server_close()
        with self.connections_lock:
            self.idle.wait_for(lambda: not self.connections, timeout=STOP_JOIN_SECONDS)


def _shutdown_socket(fd):
    # On the socket itself, not through the TLS object another thread reads.
    try:
        dup = socket.socket(fileno=os.dup(fd))
    except OSError:
        return
    try:
        dup.shutdown(socket.SHUT_RDWR)
    except OSError:
        pass
    dup.close()


def tls_context(cert_dir, name):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(os.path.join(cert_dir, name + ".pem"), os.path.join(cert_dir, name + ".key"))
    return context


def write_ready(path, info):
    temp = f"{path}.{os.getpid()}.tmp"
    with open(temp, "w", encoding="utf-8") as f:
        json.dump(info, f)
        f.flush()
        os.fsync(f.fileno())
    os.replace(temp, path)


def main(argv=None):
    parser = argparse.ArgumentParser(description="Strict loopback fake of HTTP model APIs.")
    parser.add_argument("--script", required=True)
    parser.add_argument("--record", required=True)
    parser.add_argument("--ready-file", required=True)
    parser.add_argument("--tls", metavar="CERTDIR", help="serve HTTPS with CERTDIR/NAME.pem and NAME.key")
    parser.add_argument("--cert", default="server", metavar="NAME", help="certificate name under --tls")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    args = parser.parse_args(argv)

    try:
        host = ipaddress.ip_address(args.host)
    except ValueError:
        parser.error("--host must be an IP address")
    if not host.is_loopback:
        parser.error("--host must be a loopback address")
    try:
        script = load_script(args.script)
    except ScriptError as error:
        print(f"fake model server: bad script: {error}", file=sys.stderr)
        return 2
    tls = tls_context(args.tls, args.cert) if args.tls else None

    # Only the main thread takes the stop signals, through sigwait.
    stop_signals = {signal.SIGTERM, signal.SIGINT}
    signal.pthread_sigmask(signal.SIG_BLOCK, stop_signals)
    recorder = Recorder(args.record)
    family = socket.AF_INET6 if host.version == 6 else socket.AF_INET
    server = FakeServer((args.host, args.port), family, script, recorder, tls)
    port = server.server_address[1]
    shown_host = f"[{args.host}]" if host.version == 6 else args.host
    info = {"port": port, "baseUrl": f"{'https' if tls else 'http'}://{shown_host}:{port}"}
    serving = threading.Thread(target=server.serve_forever, args=(0.05,), name="accept", daemon=True)
    serving.start()
    write_ready(args.ready_file, info)
    print(json.dumps(info), flush=True)

    signal.sigwait(stop_signals)
    server.stop()
    serving.join(STOP_JOIN_SECONDS)
    for index, text in script.unused():
        print(f"{VIOLATION_PREFIX}{text}", file=sys.stderr)
        recorder.write({"step": index, "violation": text})
    recorder.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
