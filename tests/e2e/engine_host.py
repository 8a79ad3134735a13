"""A host that plays the desktop shell for the engine: it starts
brackmoor_engine with piped standard streams, writes the bootstrap line,
reads the engine's lines with a time bound and answers its host requests.
Used by the end-to-end tests and by the engine console (engine_console.py)."""
import base64
import json
import os
import select
import subprocess
import threading
import time

ENGINE_VERSION_LINE = b"Wrenhollow native engine 0.9.2\n"


def bounded_wait(condition, what, timeout=15.0):
    """Returns once `condition()` holds; fails naming `what` after `timeout` s."""
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError("%s did not happen within %.0f s" % (what, timeout))
        time.sleep(0.02)


class EngineExited(Exception):
    pass


class EngineHost:
    def __init__(self, engine, runtime, data, env=None):
        self.engine = os.path.abspath(engine)
        self.runtime = os.path.abspath(runtime)
        self.data = os.path.abspath(data)
        self.extra_env = env or {}
        self.proc = None
        self._buffer = bytearray()
        self._scanned = 0  # how far the buffer holds no line feed
        self._stderr_chunks = []
        self._stderr_thread = None
        self._scripted = {}
        self.held = []
        self.early_events = []
        self.version = "0.9.2"

    # -- process ---------------------------------------------------------
    def start(self, args=()):
        env = dict(os.environ)
        env["BRACKMOOR_DATA_DIR"] = self.data
        env["BRACKMOOR_DESKTOP_HOST"] = "test-host"
        # The start-up catalogue refresh stays on loopback unless a test
        # names its own model directory service.
        env["BRACKMOOR_OPENROUTER_API_BASE"] = "https://127.0.0.1:9/api/v1"
        env.update(self.extra_env)
        self.proc = subprocess.Popen(
            [self.engine, *args],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            cwd=self.runtime,
            env=env,
        )
        os.set_blocking(self.proc.stdout.fileno(), False)
        self._stderr_thread = threading.Thread(target=self._drain_stderr, daemon=True)
        self._stderr_thread.start()
        return self

    def _drain_stderr(self):
        for chunk in iter(lambda: self.proc.stderr.read1(65536), b""):
            self._stderr_chunks.append(chunk)

    def stderr_text(self):
        if self._stderr_thread:
            self._stderr_thread.join(timeout=10)
        return b"".join(self._stderr_chunks).decode("utf-8", "replace")

    def wait(self, timeout=30):
        rc = self.proc.wait(timeout=timeout)
        return rc

    def kill(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=10)

    def close_stdin(self):
        try:
            self.proc.stdin.close()
        except BrokenPipeError:
            pass

    # -- lines -----------------------------------------------------------
    def bootstrap_message(self, **overrides):
        message = {
            "type": "bootstrap",
            "root": os.path.join(self.runtime, "payload"),
            "profile": self.data,
            "executable": os.path.join(self.runtime, "brackmoor_live_native"),
            "baselineRoot": self.runtime,
            "version": "0.9.2",
            "packaged": False,
            "hostPid": os.getpid(),
            "masterKey": base64.b64encode(os.urandom(32)).decode("ascii"),
            "monitors": [],
            "environment": {"os": "Linux", "architecture": "x64"},
        }
        for key, value in overrides.items():
            if value is _REMOVE:
                message.pop(key, None)
            else:
                message[key] = value
        self.version = message.get("version")
        return message

    def send(self, message):
        self.send_raw(json.dumps(message, separators=(",", ":")).encode("utf-8") + b"\n")

    def send_raw(self, data):
        self.proc.stdin.write(data)
        self.proc.stdin.flush()

    def read_raw_line(self, timeout=10):
        deadline = time.monotonic() + timeout
        # Each byte is searched once, so a line of many megabytes costs no more than its reading.
        while (feed := self._buffer.find(b"\n", self._scanned)) < 0:
            self._scanned = len(self._buffer)
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                raise TimeoutError("no line from the engine within %.1f s" % timeout)
            fd = self.proc.stdout.fileno()
            ready, _, _ = select.select([fd], [], [], remaining)
            if not ready:
                continue
            try:
                chunk = os.read(fd, 1 << 20)
            except BlockingIOError:
                continue
            if chunk == b"":
                raise EngineExited("engine closed its output")
            self._buffer += chunk
        line = bytes(self._buffer[:feed + 1])
        del self._buffer[:feed + 1]
        self._scanned = 0
        return line

    def read_message(self, timeout=10):
        return json.loads(self.read_raw_line(timeout))

    def expect_host_request(self, method, timeout=10):
        message = self.read_message(timeout)
        if message.get("type") != "host" or message.get("method") != method:
            raise AssertionError("expected host request %r, got %r" % (method, message))
        return message

    def answer(self, request, value=None, error=None):
        reply = {"type": "host-result", "id": request["id"]}
        if error is not None:
            reply["error"] = error
        else:
            reply["value"] = value
        self.send(reply)

    def script(self, method, *answers):
        """Queues answers for the engine's next host requests named `method`,
        one each, in order: a JSON value, HostError(text) for the shell's
        error, or HOLD to leave the request unanswered (kept in `held`)."""
        self._scripted.setdefault(method, []).extend(answers)

    def answer_host_request(self, request):
        """Answers one host request from the script for its method, or as
        the shell does for "update-ready", or with null when none is queued."""
        queued = self._scripted.get(request.get("method"))
        if queued:
            answer = queued.pop(0)
        elif request.get("method") == "update-ready":
            answer = self.update_ready_answer(request)
        else:
            answer = None
        if answer is HOLD:
            self.held.append(request)
        elif isinstance(answer, HostError):
            self.answer(request, error=answer.text)
        else:
            self.answer(request, value=answer)

    def update_ready_answer(self, request):
        """The shell's answer: the started version confirmed, or its refusal."""
        args = request.get("args") if isinstance(request.get("args"), dict) else {}
        version = args.get("version") if isinstance(args.get("version"), str) else ""
        if version != self.version:
            return HostError("Native startup version does not match the verified release.")
        return {"ready": True, "version": version}

    def open_main_window(self, timeout=10):
        """Answers the three window requests of start-up; returns them.
        Events to the window once it is created (a start that reports a
        storage problem) may come between them: they are kept in
        `early_events`, in order."""
        requests = []
        for method in ("window-create", "window-op", "window-op"):
            message = self.read_message(timeout)
            while requests and message.get("type") == "event":
                self.early_events.append(message)
                message = self.read_message(timeout)
            if message.get("type") != "host" or message.get("method") != method:
                raise AssertionError("expected host request %r, got %r" % (method, message))
            requests.append(message)
            self.answer(message, value=None)
        return requests

    def invoke(self, request_id, method, args=None, window="main", channel="brackmoor:invoke"):
        message = {"type": "invoke", "id": request_id, "window": window, "channel": channel,
                   "method": method}
        if args is not None:
            message["args"] = args
        self.send(message)

    def log_records(self):
        path = os.path.join(self.data, "logs", "agent-service.log")
        if not os.path.exists(path):
            return []
        with open(path, encoding="utf-8") as handle:
            return [json.loads(line) for line in handle if line.endswith("\n") and line.strip()]


_REMOVE = object()
REMOVE = _REMOVE
# A scripted host request left unanswered until the test answers it.
HOLD = object()


class HostError:
    """A scripted host request that the shell answers with an error text."""
    def __init__(self, text):
        self.text = text
