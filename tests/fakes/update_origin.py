#!/usr/bin/env python3
"""The update origin as the engine reaches it: python3's ThreadingHTTPServer
behind ssl on 127.0.0.1:443 inside the private network namespace of
tests/e2e/private_network.py, whose hosts file maps HOST to loopback, with a
certificate for HOST from the test CA of make_test_certs.py (make_cert).
It serves GET /updates/native/<name> from one folder (a plain file name;
anything else is 404) and logs every request: method, path, version,
headers, the fault it met and the body bytes it was sent.

A request breaks the origin's contract when it is not a GET without a
body over HTTP/1.1 to HOST (the handshake's server name and the one Host
header); those are violations, raised when a `with` block ends.

Faults, per served name (set_fault in the test's process; with --faults the
JSON object {name: fault} of that file, read again for every request):

  {"kind": "status", "status": 302, "headers": [[name, value], ...]}
                        that status with an empty body
  {"kind": "extra-byte"}        no Content-Length: the file, one byte more,
                        then the close ("announce": true states the longer
                        length instead)
  {"kind": "wrong-length", "delta": -1}
                        Content-Length of the file's size + delta, then the
                        whole file and the connection closed
  {"kind": "no-length"}         no Content-Length: the file, then the close
  {"kind": "stall", "after": N, "seconds": S}
                        N body bytes (0 by default; "head": false stalls
                        before the headers), then nothing for S seconds
                        (until the client leaves or the origin stops when
                        S is absent), then the rest
  {"kind": "flood"}             no Content-Length: the file, then filler
                        until the client closes
  {"kind": "close-half"}        the whole size announced, half the bytes,
                        then the connection closed
  {"kind": "pace", "piece": P, "seconds": S}
                        the file in pieces of P bytes, S seconds apart
  "times": K in any fault   only the next K requests of the name meet it

  python3 update_origin.py CERTS FOLDER [--port 443] [--faults FILE] [--log FILE]

runs it alone (the certificate is made in CERTS, a folder that
make_test_certs.py filled, when missing) and prints "ready" once it listens;
the log file gets one JSON line per request as it is answered."""
import argparse
import json
import os
import select
import signal
import ssl
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import make_test_certs  # noqa: E402
from https_fake import HttpsFake, HttpsHandler, server_context  # noqa: E402

HOST = "updates.wrenhollow.app"
PREFIX = "/updates/native/"
CERT_NAME = "update-origin"
PIECE = 1 << 20
FILLER = b"\0" * 65536
LOOK_SECONDS = 0.1
# A connection that sends nothing for this long is dropped.
IDLE_SECONDS = 120
FAULT_KINDS = ("status", "extra-byte", "wrong-length", "no-length", "stall", "flood", "close-half", "pace")


def make_cert(certs):
    """Adds the certificate for HOST to `certs`, a folder make_test_certs
    filled; returns its path."""
    return make_test_certs.make_server_cert(certs, CERT_NAME, [HOST])


class Request:
    """One request as it came and how it was answered."""

    def __init__(self, number, sni, method, path, version, headers):
        self.number = number
        self.sni = sni
        self.method = method
        self.path = path
        self.version = version
        self.headers = headers
        self.fault = None
        self.status = None
        self.sent = 0
        self.done = False

    def header_values(self, name):
        return [value for key, value in self.headers if key.lower() == name.lower()]

    def header(self, name):
        values = self.header_values(name)
        return values[0] if values else None

    def as_json(self):
        return {"number": self.number, "sni": self.sni, "method": self.method, "path": self.path,
                "version": self.version, "headers": self.headers, "fault": self.fault, "status": self.status,
                "sent": self.sent}

    def __repr__(self):
        return "Request(%s %s, fault=%s)" % (self.method, self.path, self.fault)


class _Handler(HttpsHandler):
    server_version = "update-origin"
    METHODS = ("GET", "HEAD", "POST", "PUT", "DELETE", "OPTIONS")

    def _serve(self):
        owner = self.server.owner
        request = owner.begin(self.request, self.command, self.path, self.request_version,
                              [[k, v] for k, v in self.headers.items()])
        try:
            self._answer(owner, request)
        except (OSError, ssl.SSLError):
            self.close_connection = True
        finally:
            owner.end(request)

    def _answer(self, owner, request):
        if self.command != "GET" or request.header_values("Content-Length") not in ([], ["0"]) \
                or request.header_values("Transfer-Encoding"):
            owner.violation("%r: only a GET without a body may come" % request)
            self.close_connection = True
            self._head(request, 405, 0)
            return
        if request.version != "HTTP/1.1":
            owner.violation("%r came as %s" % (request, request.version))
        hosts = request.header_values("Host")
        if hosts not in ([HOST], [HOST + ":443"]) or (request.sni or "").lower() != HOST:
            owner.violation("%r: Host %r on a connection to %r" % (request, hosts, request.sni))
        name = request.path[len(PREFIX):] if request.path.startswith(PREFIX) else None
        path = owner.file_of(name)
        if path is None:
            self._head(request, 404, 0)
            return
        fault = owner.take_fault(name)
        request.fault = fault["kind"] if fault else None
        with open(path, "rb") as handle:
            size = os.fstat(handle.fileno()).st_size
            kind = request.fault
            if kind == "status":
                self._head(request, fault.get("status", 500), 0, fault.get("headers", []))
                return
            if kind == "stall" and fault.get("head", True) is False:
                self.close_connection = True
                self.hold(LOOK_SECONDS, fault.get("seconds"))
                return
            if kind in ("no-length", "flood") or (kind == "extra-byte" and not fault.get("announce")):
                self.close_connection = True
                self._head(request, 200, None)
            elif kind == "extra-byte":
                self._head(request, 200, size + 1)
            elif kind == "wrong-length":
                self.close_connection = True
                self._head(request, 200, max(0, size + int(fault.get("delta", -1))))
            else:
                if kind == "close-half":
                    self.close_connection = True
                self._head(request, 200, size)
            if kind == "close-half":
                self._copy(request, handle, size // 2)
                return
            if kind == "stall":
                after = int(fault.get("after", 0))
                self._copy(request, handle, min(after, size))
                if not self.hold(LOOK_SECONDS, fault.get("seconds")):
                    return
                self._copy(request, handle, size - min(after, size))
                return
            if kind == "pace":
                piece = max(1, int(fault.get("piece", 1024)))
                left = size
                while left > 0:
                    self._copy(request, handle, min(piece, left))
                    left -= min(piece, left)
                    if left and owner.stopping.wait(float(fault.get("seconds", 0.1))):
                        self.close_connection = True
                        return
                return
            self._copy(request, handle, size)
            if kind == "extra-byte":
                self._write(request, b"\0")
            elif kind == "flood":
                while not owner.stopping.is_set():
                    self._write(request, FILLER)

    def _head(self, request, status, length, extra=()):
        request.status = status
        self.send_response(status)
        if status == 200:
            self.send_header("Content-Type", "application/json" if request.path.endswith(".json")
                             else "application/zip")
        if length is not None:
            self.send_header("Content-Length", str(length))
        for name, value in extra:
            self.send_header(name, value)
        if self.close_connection:
            self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.flush()

    def _write(self, request, data):
        self.wfile.write(data)
        request.sent += len(data)

    def _copy(self, request, handle, count):
        while count > 0:
            data = handle.read(min(PIECE, count))
            if not data:
                return
            self._write(request, data)
            count -= len(data)

class UpdateOrigin(HttpsFake):
    """The origin over `certs` (holding make_cert's certificate) serving the
    files of `folder` on 127.0.0.1:`port`. With `faults_path` its faults are
    that JSON file's, read again for every request; with `log_path` every
    answered request is appended to that file as a JSON line."""

    LABEL = "update origin"
    HANDLER = _Handler
    READ_TIMEOUT_SECONDS = IDLE_SECONDS
    WAIT_FOR_CONNECTIONS = False

    def __init__(self, certs, folder, port=443, faults_path=None, log_path=None):
        super().__init__(port)
        self.context = server_context(certs, CERT_NAME)
        self.context.sni_callback = self._server_name
        self.folder = folder
        self.faults_path = faults_path
        self.log_path = log_path
        self._lock = threading.Lock()
        self._changed = threading.Condition(self._lock)
        self._faults = {}
        self._taken = {}
        self._seen = {}
        self._requests = []
        self._violations = []
        self._open = {}
        self._names = {}
        self._handshakes = []
        self._count = 0

    # -- faults ------------------------------------------------------------
    def set_fault(self, name, kind, **options):
        """From now on the requests of `name` meet the fault `kind` (see the
        module's text); `times=K` limits it to the next K of them."""
        if kind not in FAULT_KINDS:
            raise ValueError("no fault %r" % kind)
        with self._lock:
            self._faults[name] = dict(options, kind=kind)
            self._taken[name] = 0

    def clear_faults(self):
        with self._lock:
            self._faults.clear()
            self._taken.clear()

    def take_fault(self, name):
        """The fault the next request of `name` meets, counted; or None."""
        with self._lock:
            faults = self._faults
            if self.faults_path:
                try:
                    with open(self.faults_path, encoding="utf-8") as handle:
                        faults = json.load(handle)
                except FileNotFoundError:
                    faults = {}
                # A fault written anew counts its requests from nought.
                text = json.dumps(faults.get(name), sort_keys=True)
                if self._seen.get(name) != text:
                    self._seen[name] = text
                    self._taken[name] = 0
            fault = faults.get(name)
            if fault is None:
                return None
            taken = self._taken.get(name, 0)
            if "times" in fault and taken >= fault["times"]:
                return None
            self._taken[name] = taken + 1
            return fault

    def file_of(self, name):
        """The served file of `name`, or None (no such plain file)."""
        if not name or "/" in name or name.startswith(".") or "\0" in name:
            return None
        path = os.path.join(self.folder, name)
        return path if os.path.isfile(path) and not os.path.islink(path) else None

    # -- connections and requests -----------------------------------------
    def _server_name(self, sock, name, _context):
        with self._lock:
            self._names[id(sock)] = name
        return None

    def accept_tls(self, sock):
        wrapped = self.context.wrap_socket(sock, server_side=True, do_handshake_on_connect=False)
        with self._lock:
            self._count += 1
            self._open[wrapped] = [self._count, None]
        return wrapped

    def _handshake(self, sock, ok):
        with self._lock:
            self._handshakes.append("ok" if ok else "failed")
            name = self._names.pop(id(sock), None)
            if sock in self._open:
                self._open[sock][1] = name

    def handshake_failed(self, sock):
        self._handshake(sock, False)

    def handshake_passed(self, sock):
        self._handshake(sock, True)
        return True

    def closed(self, sock):
        with self._lock:
            self._open.pop(sock, None)
            self._names.pop(id(sock), None)

    def open_sockets(self):
        with self._lock:
            return list(self._open)

    def begin(self, sock, method, path, version, headers):
        with self._lock:
            number, sni = self._open.get(sock, [0, None])
            request = Request(number, sni, method, path, version, headers)
            self._requests.append(request)
            self._changed.notify_all()
            return request

    def end(self, request):
        with self._lock:
            request.done = True
            self._changed.notify_all()
        if self.log_path:
            with open(self.log_path, "a", encoding="utf-8") as log:
                log.write(json.dumps(request.as_json(), separators=(",", ":")) + "\n")

    def violation(self, text):
        with self._lock:
            self._violations.append(text)

    # -- what came ---------------------------------------------------------
    def requests(self, path=None):
        """Every request so far, in the order they came (only those of
        `path` when given)."""
        with self._lock:
            return [r for r in self._requests if path is None or r.path == path]

    def paths(self):
        return [r.path for r in self.requests()]

    def wait_for_requests(self, count, bound=30):
        """Waits until `count` requests came; the requests."""
        deadline = time.monotonic() + bound
        with self._lock:
            while len(self._requests) < count:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError("%d requests came within %d s, not %d: %r" % (
                        len(self._requests), bound, count, self._requests))
                self._changed.wait(left)
            return list(self._requests)

    def wait_for_sent(self, path, count, bound=30):
        """Waits until the last request of `path` was sent `count` body bytes."""
        deadline = time.monotonic() + bound
        while True:
            found = self.requests(path)
            if found and found[-1].sent >= count:
                return found[-1]
            if time.monotonic() > deadline:
                raise AssertionError("%s was not sent %d bytes within %d s: %r" % (path, count, bound, found))
            time.sleep(0.02)

    def handshakes(self):
        with self._lock:
            return list(self._handshakes)

    def violations(self):
        with self._lock:
            return list(self._violations)


class OriginProcess:
    """This origin run as a program of its own (so that a client in the
    caller's process never shares its interpreter): started by `with`,
    stopped at its end, which raises when it saw a violation. Its log is
    read back by requests()."""

    def __init__(self, certs, folder, port=443, faults_path=None, log_path=None):
        self.log_path = log_path or os.path.join(folder, os.pardir, "update-origin.log")
        self.command = [sys.executable, os.path.abspath(__file__), certs, folder, "--port", str(port),
                        "--log", self.log_path]
        if faults_path:
            self.command += ["--faults", faults_path]
        self.process = None

    def __enter__(self):
        self.process = subprocess.Popen(self.command, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        ready, _, _ = select.select([self.process.stdout], [], [], 30)
        line = self.process.stdout.readline() if ready else b""
        if not line.startswith(b"ready "):
            self.process.kill()
            raise RuntimeError("the update origin did not start: %s" % self.process.stderr.read().decode())
        self.port = int(line.split()[1])
        return self

    def __exit__(self, exc_type, exc, tb):
        self.process.send_signal(signal.SIGTERM)
        _, errors = self.process.communicate(timeout=30)
        if self.process.returncode != 0 and exc_type is None:
            raise AssertionError("update origin violations:\n" + errors.decode("utf-8", "replace"))
        return False

    def requests(self):
        """The logged requests, as JSON objects, in the order they were answered."""
        if not os.path.exists(self.log_path):
            return []
        with open(self.log_path, encoding="utf-8") as log:
            return [json.loads(line) for line in log if line.endswith("\n")]


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n", 1)[0])
    parser.add_argument("certs", help="a folder made by make_test_certs.py")
    parser.add_argument("folder", help="the served files")
    parser.add_argument("--port", type=int, default=443)
    parser.add_argument("--faults", help="a JSON object of name to fault, read for every request")
    parser.add_argument("--log", help="where the requests are written, one JSON line each")
    args = parser.parse_args(argv[1:])
    if not os.path.exists(os.path.join(args.certs, CERT_NAME + ".pem")):
        make_cert(args.certs)
    origin = UpdateOrigin(args.certs, args.folder, port=args.port, faults_path=args.faults, log_path=args.log)
    origin.start()
    stopped = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stopped.set())
    signal.signal(signal.SIGINT, lambda *_: stopped.set())
    print("ready %d" % origin.port, flush=True)
    stopped.wait()
    origin.stop()
    for text in origin.violations():
        print("violation: " + text, file=sys.stderr)
    return 1 if origin.violations() else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
