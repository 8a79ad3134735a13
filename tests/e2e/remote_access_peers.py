"""What the remote access tests and their benchmark share: the fixture
data folder (project P with chat C of 120 user and assistant messages and
5 tool messages, a second project, an enabled provider with models), the
built engine driven as the desktop drives it (its "remote-*" actions and
the "test:remote-fixture" switches on its backend, the engine's lines read
by a thread of their own so that HTTP clients can run meanwhile), and the
HTTP peers: raw sockets parsed by python3's http.client, and curl.

The switches exist only in engines built with fault injection;
`RemoteEngine.start` stops with a clear message when the engine has none."""
import http.client
import json
import os
import shutil
import socket
import subprocess
import tempfile
import threading
import time
import unittest

from engine_host import EngineExited, EngineHost

P = "p-remote"
OTHER_PROJECT = "p-other"
C = "c-remote"
OTHER_CHAT = "c-other"
BIG_CHAT = "c-big"
NIL_UUID = "00000000-0000-0000-0000-000000000000"
SPOKEN_MESSAGES = 120
TOOL_MESSAGES = 5
BIG_MESSAGES = 60
BIG_MESSAGE_CHARS = 40_000
REFUSAL_HEADERS = {"content-type": "application/json", "cache-control": "no-store", "pragma": "no-cache",
                   "x-content-type-options": "nosniff"}
# What the HTTP library may add to any reply beside a handler's own headers.
FRAMING_HEADERS = {"content-length", "connection", "keep-alive"}
CAPABILITIES = (
    '{"api_version":"v1","operations":["GET /api/v1/capabilities","GET /api/v1/status","GET /api/v1/projects",'
    '"GET /api/v1/models","GET /api/v1/projects/{project}/chats","POST /api/v1/chats","GET /api/v1/chats/{chat}",'
    '"POST /api/v1/chats/{chat}/messages","POST /api/v1/chats/{chat}/steer","POST /api/v1/chats/{chat}/stop",'
    '"GET /api/v1/usage","POST /api/v1/pair","GET /api/v1/pet","GET /api/v1/pet/sprite"],"events":false,'
    '"max_page_size":100,"max_request_body_bytes":65536,"max_response_body_bytes":3145728,"max_connections":64,'
    '"assignment_limits":{"supported":[],"unsupported":["max_spend_usd"]}}')
UNLOCK_FIRST = "Unlock Wrenhollow first."
ENABLE_FIRST = "Enable local access first."
UNKNOWN_ACTION = "Unknown local access action."
REMOTE_ACTIONS = ("remote-state", "remote-configure", "remote-token", "remote-pair", "remote-revoke",
                  "remote-frobnicate")
EVERY_SCOPE = ["projects:read", "models:read", "chats:read", "chats:create", "messages:send", "chats:steer",
               "chats:stop", "usage:read", "pet:read"]


class FixtureMissing(Exception):
    pass


def fault_injection(build):
    """Whether the build folder is configured with fault injection."""
    try:
        with open(os.path.join(build, "CMakeCache.txt"), encoding="utf-8") as handle:
            return any(line.strip() == "BRACKMOOR_FAULT_INJECTION:BOOL=ON" for line in handle)
    except OSError:
        return False


def spoken_messages():
    """Chat C's conversation: user and assistant messages in turn, numbered
    from 0 (oldest), with a tool message after every 24th."""
    messages = []
    for number in range(SPOKEN_MESSAGES):
        role = "user" if number % 2 == 0 else "assistant"
        message = {"id": "m%03d" % number, "role": role, "content": "%s %d" % (role, number),
                   "at": "2026-01-01T00:%02d:%02d.000Z" % (number // 60, number % 60)}
        if role == "assistant":
            message["status"] = "completed"
        messages.append(message)
        if number % 24 == 23:
            messages.append({"id": "t%03d" % number, "role": "tool", "content": "tool output %d" % number,
                             "at": message["at"]})
    return messages


def write_workspace(data, folder):
    """workspace.json of the fixture in the data folder `data`; the
    projects' folders are made under `folder`."""
    projects = []
    for project_id, name in ((P, "Remote"), (OTHER_PROJECT, "Other")):
        path = os.path.join(folder, project_id)
        os.makedirs(path, exist_ok=True)
        projects.append({"id": project_id, "name": name, "path": path, "access": "workspace"})
    selection = {"providerId": "ol", "modelId": "m1", "effort": ""}
    big = [{"id": "b%03d" % n, "role": "user" if n % 2 == 0 else "assistant",
            "content": ("%d" % (n % 10)) * BIG_MESSAGE_CHARS, "at": "2026-01-02T00:00:00.000Z"}
           for n in range(BIG_MESSAGES)]
    workspace = {
        "setupComplete": True,
        "projects": projects,
        "providers": [{"id": "ol", "kind": "ollama", "protocol": "ollama", "mode": "local", "name": "Ollama",
                       "url": "http://127.0.0.1:9", "command": "",
                       "models": [{"id": "m1", "name": "Model One", "efforts": [], "tools": True},
                                  {"id": "m2", "name": "Model Two", "efforts": ["low", "high"], "tools": True}]}],
        "chats": [
            {"id": OTHER_CHAT, "projectId": OTHER_PROJECT, "title": "Elsewhere", "createdAt": "2026-01-01T00:00:00.000Z",
             "selection": selection, "messages": []},
            {"id": BIG_CHAT, "projectId": P, "title": "Long replies", "createdAt": "2026-01-02T00:00:00.000Z",
             "selection": selection, "messages": big},
            # Its queue waits: a message sent to it is queued, and no turn
            # changes the conversation the tests read.
            {"id": C, "projectId": P, "title": "Conversation", "createdAt": "2026-01-03T00:00:00.000Z",
             "selection": selection, "messages": spoken_messages(), "queuePaused": True},
        ],
    }
    os.makedirs(data, exist_ok=True)
    with open(os.path.join(data, "workspace.json"), "w", encoding="utf-8") as handle:
        json.dump(workspace, handle)


def rss_kib(pid):
    with open("/proc/%d/status" % pid, encoding="ascii") as handle:
        for line in handle:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS for %d" % pid)


def free_port(host="127.0.0.1"):
    with socket.socket() as probe:
        probe.bind((host, 0))
        return probe.getsockname()[1]


class RemoteEngine:
    """The built engine over a data folder, booted as the desktop boots it.
    One thread reads every line it writes: results are handed to the caller
    that waits for them, host requests are answered (null), events kept."""

    def __init__(self, engine, runtime, data, env=None):
        self.host = EngineHost(engine, runtime, data, env=env)
        self._write = threading.Lock()
        self._done = threading.Condition()
        self._results = {}
        self._ended = None
        self.events = []
        self._next_id = 1000

    def start(self, fixture=True):
        """Starts the engine; with `fixture`, one built with fault injection,
        whose backend switches the tests drive (the benchmarks time the
        product's own engine)."""
        self.host.start()
        self.host.send(self.host.bootstrap_message())
        self.host.open_main_window()
        threading.Thread(target=self._read, daemon=True).start()
        reply = self.call("boot-ready")
        if not reply.get("ok"):
            raise AssertionError("boot-ready failed: %r" % reply)
        if not fixture:
            return self
        probe = self.call("test:remote-fixture", {"op": "calls"})
        if not probe.get("ok"):
            raise FixtureMissing("this engine has no remote access fixture (build it with "
                                 "BRACKMOOR_FAULT_INJECTION=ON): %r" % probe)
        return self

    @property
    def pid(self):
        return self.host.proc.pid

    def _read(self):
        try:
            while True:
                message = self.host.read_message(timeout=3600)
                kind = message.get("type")
                if kind == "result":
                    with self._done:
                        self.answered(message)
                        self._results[message.get("id")] = message
                        self._done.notify_all()
                elif kind == "host":
                    with self._write:
                        self.host.answer_host_request(message)
                elif kind == "event":
                    self.take_event(message)
        except (EngineExited, TimeoutError, OSError, ValueError) as error:
            with self._done:
                self._ended = error
                self._done.notify_all()

    def sent(self, wanted, method):
        """Told, under the results' lock, of each request as it goes out."""

    def answered(self, message):
        """Told, under the results' lock, of each result as it comes in."""

    def take_event(self, message):
        self.events.append(message)

    def call(self, method, args=None, timeout=60):
        """One desktop request; its reply value ({"ok": …, "value" or "error"})."""
        with self._done:
            self._next_id += 1
            wanted = self._next_id
            self.sent(wanted, method)
        with self._write:
            self.host.invoke(wanted, method, args)
        deadline = time.monotonic() + timeout
        with self._done:
            while wanted not in self._results:
                if self._ended is not None:
                    raise AssertionError("the engine ended (%r): %s" % (self._ended, self.host.stderr_text()))
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TimeoutError("no answer to %s within %d s" % (method, timeout))
                self._done.wait(left)
            message = self._results.pop(wanted)
        if "value" not in message:
            return {"ok": False, "error": message.get("error")}
        return message["value"]

    def value(self, method, args=None):
        reply = self.call(method, args)
        if not reply.get("ok"):
            raise AssertionError("%s %r failed: %r" % (method, args, reply))
        return reply["value"]

    def refusal(self, method, args=None):
        reply = self.call(method, args)
        if reply.get("ok"):
            raise AssertionError("%s %r succeeded: %r" % (method, args, reply))
        return reply["error"]

    def configure(self, port, lan=False, address="", enabled=True):
        return self.value("remote-configure", {"enabled": enabled, "lan": lan, "address": address, "port": port})

    def token(self, scopes, projects=(P,), name=None):
        args = {"scopes": list(scopes), "projectIds": list(projects)}
        if name is not None:
            args["name"] = name
        return self.value("remote-token", args)

    def fixture(self, op, **knobs):
        return self.value("test:remote-fixture", dict(op=op, **knobs))

    def calls(self, operation):
        counts = self.fixture("calls")
        if operation not in counts:
            raise AssertionError("the fixture counts no %r: %r" % (operation, counts))
        return counts[operation]

    def quit(self):
        with self._write:
            self.host.send({"type": "app-quit"})
            self.host.close_stdin()
        try:
            return self.host.wait(timeout=60)
        finally:
            self.host.kill()


class Reply:
    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers  # [(lower-case name, value)] in the order received
        self.body = body

    def header(self, name):
        values = self.all(name)
        return values[0] if values else None

    def all(self, name):
        return [value for key, value in self.headers if key == name]

    def names(self):
        return {key for key, _ in self.headers}

    def json(self):
        return json.loads(self.body)

    def __repr__(self):
        return "Reply(%d, %r, %r)" % (self.status, self.headers, self.body[:300])


def read_reply(sock, method="GET"):
    """One reply read from the socket, or None when it closed without one."""
    response = http.client.HTTPResponse(sock, method=method)
    try:
        response.begin()
    except (http.client.RemoteDisconnected, ConnectionResetError, http.client.BadStatusLine):
        return None
    body = response.read()
    return Reply(response.status, [(k.lower(), v) for k, v in response.getheaders()], body)


def exchange(raw, port, host="127.0.0.1", timeout=30, source=None, method="GET"):
    """Sends the bytes on a new connection and reads one reply (None when
    the server closed the connection instead)."""
    with socket.create_connection((host, port), timeout=timeout,
                                  source_address=(source, 0) if source else None) as sock:
        sock.sendall(raw)
        return read_reply(sock, method)


def request_bytes(method, target, headers, body=b""):
    lines = ["%s %s HTTP/1.1" % (method, target)]
    lines += ["%s: %s" % (name, value) for name, value in headers]
    if body or method == "POST":
        lines.append("Content-Length: %d" % len(body))
    head = ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1")
    return head + body


class Api:
    """Requests to one server: Host is its own address, a bearer token
    when given, JSON bodies declared as such."""

    def __init__(self, port, host="127.0.0.1"):
        self.port = port
        self.address = host
        self.authority = "%s:%d" % (host, port)

    def headers(self, token=None, extra=(), content_type="application/json", body=None):
        headers = [("Host", self.authority)]
        if token is not None:
            headers.append(("Authorization", "Bearer " + token))
        if body is not None and content_type is not None:
            headers.append(("Content-Type", content_type))
        return headers + list(extra)

    def raw(self, method, target, headers, body=b"", timeout=30, source=None):
        return exchange(request_bytes(method, target, headers, body), self.port, self.address, timeout, source,
                        method)

    def get(self, target, token=None, extra=(), timeout=60):
        return self.raw("GET", target, self.headers(token, extra), timeout=timeout)

    def post(self, target, body, token=None, extra=(), content_type="application/json", timeout=60):
        data = body if isinstance(body, bytes) else json.dumps(body, separators=(",", ":")).encode()
        return self.raw("POST", target, self.headers(token, extra, content_type, data), data, timeout=timeout)

    def keep_alive(self, timeout=60):
        return KeepAlive(self, timeout)


class KeepAlive:
    """One persistent connection for many requests, one after the other."""

    def __init__(self, api, timeout):
        self.api = api
        self.sock = socket.create_connection((api.address, api.port), timeout=timeout)

    def get(self, target, token=None, extra=()):
        self.sock.sendall(request_bytes("GET", target, self.api.headers(token, extra)))
        return read_reply(self.sock)

    def close(self):
        self.sock.close()


def curl(*args, timeout=60):
    """curl -i over HTTP/1.1: the reply of the last exchange it shows."""
    done = subprocess.run(["curl", "-sS", "-i", "--http1.1", "--max-time", str(timeout), *args],
                          capture_output=True, timeout=timeout + 10)
    if done.returncode != 0:
        raise AssertionError("curl %r failed (%d): %s" % (args, done.returncode, done.stderr.decode()))
    out = done.stdout
    while True:
        head, _, rest = out.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        status = int(lines[0].split()[1])
        if status == 100:
            out = rest
            continue
        headers = []
        for line in lines[1:]:
            name, _, value = line.partition(":")
            headers.append((name.strip().lower(), value.strip()))
        return Reply(status, headers, rest)


def in_parallel(count, work):
    """Runs work(i) for i < count on threads released together; the results in order."""
    results = [None] * count
    errors = []
    start = threading.Barrier(count)

    def run(index):
        try:
            start.wait()
            results[index] = work(index)
        except Exception as error:  # noqa: BLE001 - handed to the test
            errors.append(error)
    threads = [threading.Thread(target=run, args=(i,)) for i in range(count)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(120)
    if errors:
        raise errors[0]
    return results


class RemoteCase(unittest.TestCase):
    """One engine for the class, over a fresh fixture data folder; with
    SERVING, the server runs on the class's port from the start."""
    PORT = None
    SERVING = False

    @classmethod
    def setUpClass(cls):
        engine = os.environ["BRACKMOOR_ENGINE"]
        build = os.path.dirname(os.path.dirname(os.path.abspath(engine)))
        if os.path.exists(os.path.join(build, "CMakeCache.txt")) and not fault_injection(build):
            raise unittest.SkipTest("the remote access tests turn the switches of "
                                    "fault-injection builds")
        cls.tmp = tempfile.mkdtemp(prefix="brackmoor-remote-")
        cls.addClassCleanup(shutil.rmtree, cls.tmp, True)
        cls.data = os.path.join(cls.tmp, "data")
        write_workspace(cls.data, os.path.join(cls.tmp, "projects"))
        # The sanitizer's quarantine of freed blocks would hide what the
        # memory checks look for; it does not change what is served.
        env = {"ASAN_OPTIONS": ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "quarantine_size_mb=0"]))}
        cls.engine = RemoteEngine(engine, os.environ["BRACKMOOR_RUNTIME"], cls.data, env=env)
        cls.addClassCleanup(cls.engine.host.kill)
        cls.engine.start()
        cls.addClassCleanup(cls.quit_engine)
        cls.api = Api(cls.PORT)
        if cls.SERVING:
            cls.engine.configure(cls.PORT)

    @classmethod
    def quit_engine(cls):
        """Quits as the desktop does: the server's close comes first of all."""
        code = cls.engine.quit()
        if code != 0:
            raise AssertionError("the engine ended with %r: %s" % (code, cls.engine.host.stderr_text()[-4000:]))

    def assert_refusal(self, reply, status, code):
        self.assertIsNotNone(reply, "the server closed the connection instead of answering %s" % code)
        self.assertEqual((reply.status, reply.body), (status, ('{"error":"%s"}' % code).encode()), reply)
        for name, value in REFUSAL_HEADERS.items():
            self.assertEqual(reply.all(name), [value], reply)
        self.assertLessEqual(reply.names(), set(REFUSAL_HEADERS) | FRAMING_HEADERS, reply)

    def assert_read(self, reply):
        """A read route's success: 200 and content-type application/json alone."""
        self.assertIsNotNone(reply)
        self.assertEqual(reply.status, 200, reply)
        self.assertEqual(reply.all("content-type"), ["application/json"], reply)
        self.assertEqual(reply.names() - FRAMING_HEADERS, {"content-type"}, reply)
        return reply.json()

    def assert_served(self, token):
        """The server still answers an ordinary request."""
        reply = self.api.get("/api/v1/status", token)
        self.assertEqual(reply.status if reply else None, 200, reply)
