"""The fake model server for Python tests: a context manager that runs
fake_model_server.py (see its header for the script and record formats) and
helpers that build the usual answers of model APIs.

    with FakeModelServer([step("POST", "/v1/chat/completions", sse(events))]) as fake:
        ... point the engine at fake.base_url ...
        self.assertEqual(fake.requests()[0].json()["model"], "m")

Leaving the block stops the server and raises AssertionError listing every
violation (unexpected requests, unused steps) unless check=False."""
import base64
import json
import os
import selectors
import shutil
import signal
import subprocess
import sys
import tempfile
import time

FAKES_DIR = os.path.dirname(os.path.abspath(__file__))
SERVER = os.path.join(FAKES_DIR, "fake_model_server.py")
sys.path.insert(0, FAKES_DIR)
from make_test_certs import make_test_certs  # noqa: E402  (re-exported for tests)

START_BOUND_SECONDS = 30
STOP_BOUND_SECONDS = 15


class FakeRequest:
    """One recorded request."""

    def __init__(self, entry):
        self.method = entry.get("method")
        self.path = entry.get("path")
        self.version = entry.get("version")
        self.headers = [tuple(pair) for pair in entry.get("headers", [])]
        self.head = base64.b64decode(entry.get("headBase64", ""))
        self.body = base64.b64decode(entry.get("bodyBase64", ""))
        self.step = entry.get("step")
        self.violation = entry.get("violation")

    def header(self, name):
        """The value of the first header called `name` (any case), or None."""
        for key, value in self.headers:
            if key.lower() == name.lower():
                return value
        return None

    def header_names(self):
        return [key.lower() for key, _ in self.headers]

    def json(self):
        return json.loads(self.body.decode("utf-8"))

    def __repr__(self):
        return f"FakeRequest({self.method} {self.path}, step={self.step}, violation={self.violation!r})"


class FakeModelServer:
    """Runs the fake server for one test. `script` is {"steps": [...]} or the
    list of steps; `tls` a folder made by make_test_certs, `cert` the name of
    the certificate served from it; `port` a port to listen on instead of
    one the system picks (a second server in the place of a stopped one)."""

    def __init__(self, script, tls=None, cert="server", check=True, port=None):
        self.script = script if isinstance(script, dict) else {"steps": list(script)}
        self.tls = tls
        self.cert = cert
        self.wanted_port = port
        self.check = check
        self.process = None
        self.folder = None
        self.port = None
        self.base_url = None
        self.exit_code = None
        self.record_path = None
        self._final_record = None

    @property
    def ca_file(self):
        """The CA certificate clients trust (SSL_CERT_FILE), under TLS."""
        return os.path.join(self.tls, "ca.pem") if self.tls else None

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, exc_type, exc, tb):
        self.stop()
        if self.check and exc_type is None:
            self.assert_clean()
        return False

    def start(self):
        self.folder = tempfile.mkdtemp(prefix="fake-model-")
        script_path = os.path.join(self.folder, "script.json")
        with open(script_path, "w", encoding="utf-8") as f:
            json.dump(self.script, f)
        self.record_path = os.path.join(self.folder, "record.jsonl")
        ready = os.path.join(self.folder, "ready.json")
        command = [sys.executable, SERVER, "--script", script_path, "--record", self.record_path,
                   "--ready-file", ready]
        if self.tls:
            command += ["--tls", self.tls, "--cert", self.cert]
        if self.wanted_port:
            command += ["--port", str(self.wanted_port)]
        self.process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)
        line = self._ready_line()
        if not line:
            code = self.process.wait(STOP_BOUND_SECONDS)
            self._cleanup()
            raise RuntimeError(f"fake model server did not start (exit code {code})")
        info = json.loads(line)
        self.port = info["port"]
        self.base_url = info["baseUrl"]
        return self

    def _ready_line(self):
        """The line the server prints once listening; empty when it exited
        first or did not answer in time."""
        selector = selectors.DefaultSelector()
        selector.register(self.process.stdout, selectors.EVENT_READ)
        deadline = time.monotonic() + START_BOUND_SECONDS
        data = b""
        try:
            while b"\n" not in data:
                left = deadline - time.monotonic()
                if left <= 0 or not selector.select(left):
                    self.process.kill()
                    return b""
                piece = os.read(self.process.stdout.fileno(), 4096)
                if not piece:
                    return b""
                data += piece
        finally:
            selector.close()
        return data.split(b"\n", 1)[0]

    def stop(self):
        """Stops the server (SIGTERM, then SIGKILL after a bound); the record
        stays readable until the folder is removed by _cleanup at exit."""
        if self.process is None or self.exit_code is not None:
            return
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
        try:
            self.exit_code = self.process.wait(STOP_BOUND_SECONDS)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.exit_code = self.process.wait()
        self.process.stdout.close()
        self._final_record = self._read_record()
        self._cleanup()

    def _cleanup(self):
        if self.folder:
            shutil.rmtree(self.folder, ignore_errors=True)
            self.folder = None

    def _read_record(self):
        if self._final_record is not None:
            return self._final_record
        if self.record_path is None:
            return []
        try:
            with open(self.record_path, "rb") as f:
                data = f.read()
        except FileNotFoundError:
            return []
        # The fake may be writing a line as this reads: only whole lines count.
        text = data[:data.rfind(b"\n") + 1].decode("utf-8")
        return [json.loads(line) for line in text.splitlines() if line]

    def entries(self):
        """Every record line as a dict."""
        return self._read_record()

    def requests(self):
        """The requests received so far (also the refused ones), in order."""
        return [FakeRequest(e) for e in self._read_record() if "method" in e]

    def wait_for_requests(self, count, bound=START_BOUND_SECONDS):
        """Waits until `count` requests are recorded (the fake records a
        request before it answers); AssertionError after `bound` seconds."""
        deadline = time.monotonic() + bound
        while len(self.requests()) < count:
            if time.monotonic() > deadline:
                raise AssertionError(f"the fake model server did not get {count} request(s) in time")
            time.sleep(0.01)
        return self.requests()

    def violations(self):
        """The violation texts so far; after stop also the unused steps."""
        return [e["violation"] for e in self._read_record() if e.get("violation")]

    def assert_clean(self):
        found = self.violations()
        if found:
            raise AssertionError("fake model server violations:\n  " + "\n  ".join(found))
        if self.exit_code not in (None, 0):
            raise AssertionError(f"fake model server exited with {self.exit_code}")


# -- script builders ----------------------------------------------------------

def step(method, path, reply, headers=None, absent=None, json_body=None, repeat=None, **expect):
    """One script step; `json_body` is the JSON value the body must equal."""
    wanted = {"method": method, "path": path, **expect}
    if headers:
        wanted["headers"] = headers
    if absent:
        wanted["absentHeaders"] = list(absent)
    if json_body is not None:
        wanted["body"] = json_body
    result = {"expect": wanted, "reply": reply}
    if repeat is not None:
        result["repeat"] = repeat
    return result


def json_reply(value, status=200, headers=None):
    return {"status": status, "headers": headers or {}, "json": value}


def _as_bytes(data):
    return data.encode("utf-8") if isinstance(data, str) else bytes(data)


def chunk(data, delay_ms=0):
    """One chunk of a streamed body; bytes that are not whole UTF-8 text go
    as base64."""
    raw = _as_bytes(data)
    try:
        result = {"data": raw.decode("utf-8")}
    except UnicodeDecodeError:
        result = {"base64": base64.b64encode(raw).decode("ascii")}
    if delay_ms:
        result["delayMs"] = delay_ms
    return result


def chunks(data, sizes):
    """`data` cut into pieces of the given sizes, the rest as a last piece."""
    raw = _as_bytes(data)
    pieces, at = [], 0
    for size in sizes:
        pieces.append(raw[at:at + size])
        at += size
    if at < len(raw):
        pieces.append(raw[at:])
    return [chunk(p) for p in pieces if p]


def byte_by_byte(data):
    return [chunk(_as_bytes(data)[i:i + 1]) for i in range(len(_as_bytes(data)))]


def _split(text, split):
    if split is None:
        return [chunk(text)]
    if split == "bytes":
        return byte_by_byte(text)
    if isinstance(split, int):
        raw = _as_bytes(text)
        return chunks(raw, [split] * (len(raw) // split))
    return chunks(text, split)


def sse_text(events, done=True, line_end="\n"):
    """Server-Sent Events: one "data: <json>" event per value (a str is sent
    as it is), then "data: [DONE]" when `done`."""
    out = []
    for event in events:
        data = event if isinstance(event, str) else json.dumps(event, separators=(",", ":"))
        out.append(f"data: {data}{line_end}{line_end}")
    if done:
        out.append(f"data: [DONE]{line_end}{line_end}")
    return "".join(out)


def sse(events, done=True, split="events", line_end="\n", status=200, headers=None, **reply):
    """A streamed event-stream answer. `split`: "events" (one chunk per
    event), None (one chunk), "bytes", a chunk size, or a list of sizes."""
    if split == "events":
        body = [chunk(sse_text([e], done=False, line_end=line_end)) for e in events]
        if done:
            body.append(chunk(f"data: [DONE]{line_end}{line_end}"))
    else:
        body = _split(sse_text(events, done, line_end), split)
    head = {"content-type": "text/event-stream"}
    head.update(headers or {})
    return {"status": status, "headers": head, "chunks": body, **reply}


def ndjson_text(lines):
    return "".join((line if isinstance(line, str) else json.dumps(line, separators=(",", ":"))) + "\n"
                   for line in lines)


def ndjson(lines, split="lines", status=200, headers=None, **reply):
    """A streamed newline-delimited JSON answer (Ollama); `split` as for sse,
    with "lines" for one chunk per line."""
    if split == "lines":
        body = [chunk(ndjson_text([line])) for line in lines]
    else:
        body = _split(ndjson_text(lines), split)
    head = {"content-type": "application/x-ndjson"}
    head.update(headers or {})
    return {"status": status, "headers": head, "chunks": body, **reply}
