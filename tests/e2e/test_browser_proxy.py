"""End-to-end tests of a browser session's local proxy through the built
engine, in a private network namespace (private_network.py): the test
methods "test:browser-proxy-open" and "test:browser-proxy-close" of builds
with fault injection start and end a session, and curl (or a raw socket,
where the exact bytes matter) is the proxy's client. The origins listen on
127.0.0.1: plain HTTP on P1 (with a live-reload WebSocket at /ws) and P2, TLS on
P3 and a WebSocket echo on P4."""
import base64
import hashlib
import http.server
import os
import resource
import selectors
import socket
import ssl
import string
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import private_network  # noqa: E402

private_network.enter()

from test_core_requests import CoreCase  # noqa: E402

P1, P2, P3, P4, P5 = 43121, 43122, 43123, 43124, 43125
BOUND = 30
URL_SAFE = set(string.ascii_letters + string.digits + "-_")
BUSY = b"HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\nContent-Length: 0\r\n\r\n"
PAGE = bytes(range(256)) * 3
WS_ORIGIN = """
import asyncio, sys
from websockets import serve
async def echo(ws, path=None):
    async for message in ws:
        await ws.send(message)
async def main():
    async with serve(echo, "127.0.0.1", int(sys.argv[1])):
        print("ready", flush=True)
        await asyncio.Future()
asyncio.run(main())
"""

# A WebSocket client (python3-websockets) that reaches ws://127.0.0.1:PORT/ws
# through the proxy as Chromium does: CONNECT 127.0.0.1:PORT, then the
# handshake and one message over the tunnel. Prints the CONNECT answer's
# status line, then the echo.
WS_CLIENT = """
import asyncio, socket, sys
import websockets
proxy, port, authorization = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
sock = socket.create_connection(("127.0.0.1", proxy), timeout=30)
sock.sendall(f"CONNECT 127.0.0.1:{port} HTTP/1.1\\r\\nHost: 127.0.0.1:{port}\\r\\n"
             f"Proxy-Authorization: {authorization}\\r\\n\\r\\n".encode())
head = b""
while b"\\r\\n\\r\\n" not in head:
    byte = sock.recv(1)
    if not byte:
        break
    head += byte
print(head.split(b"\\r\\n")[0].decode(), flush=True)
if not head.startswith(b"HTTP/1.1 200"):
    sys.exit(0)
async def main():
    sock.setblocking(False)
    async with websockets.connect(f"ws://127.0.0.1:{port}/ws", sock=sock, open_timeout=30, close_timeout=1) as ws:
        await ws.send("hello through")
        print(await asyncio.wait_for(ws.recv(), 30), flush=True)
asyncio.run(main())
"""


class Origin(http.server.ThreadingHTTPServer):
    """An http.server origin that keeps what it was sent: each request's
    line and headers, and the length of its body."""
    daemon_threads = True

    def __init__(self, port, context=None):
        self.seen = []
        self.lock = threading.Lock()
        super().__init__(("127.0.0.1", port), OriginHandler)
        if context is not None:
            self.socket = context.wrap_socket(self.socket, server_side=True)
        threading.Thread(target=self.serve_forever, daemon=True).start()

    def handle_error(self, request, client_address):
        pass  # a client the proxy cut off mid-request is part of the tests

    def taken(self):
        with self.lock:
            seen, self.seen = self.seen, []
        return seen


class OriginHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def handle_one(self):
        length = int(self.headers.get("Content-Length", "0"))
        left = length
        while left > 0:
            chunk = self.rfile.read(min(left, 1 << 20))
            if not chunk:
                break
            left -= len(chunk)
        with self.server.lock:
            self.server.seen.append((self.requestline, list(self.headers.items()), length - left))
        body = PAGE + self.path.encode()
        self.send_response(203, "Kept")
        self.send_header("Content-Length", str(len(body)))
        self.send_header("X-Origin", "yes")
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        if self.path == "/ws" and self.headers.get("Upgrade", "").lower() == "websocket":
            self.echo_one_websocket_message()
        else:
            self.handle_one()

    do_POST = handle_one

    def echo_one_websocket_message(self):
        """A development server's live-reload socket: the handshake, then one
        short text message sent back (RFC 6455, by hand)."""
        with self.server.lock:
            self.server.seen.append((self.requestline, list(self.headers.items()), 0))
        key = self.headers["Sec-WebSocket-Key"] + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
        self.send_response(101, "Switching Protocols")
        self.send_header("Upgrade", "websocket")
        self.send_header("Connection", "Upgrade")
        self.send_header("Sec-WebSocket-Accept", base64.b64encode(hashlib.sha1(key.encode()).digest()).decode())
        self.end_headers()
        self.wfile.flush()
        first, second = self.rfile.read(2)
        mask = self.rfile.read(4)
        payload = bytes(b ^ mask[i % 4] for i, b in enumerate(self.rfile.read(second & 0x7F)))
        self.wfile.write(bytes([first, len(payload)]) + payload)
        self.wfile.flush()
        self.close_connection = True


def tls_context(folder):
    """A server context over a fresh self-signed certificate for 127.0.0.1."""
    key, cert = os.path.join(folder, "key.pem"), os.path.join(folder, "cert.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1",
                    "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", key, "-out", cert],
                   check=True, capture_output=True, timeout=60)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    return context


def read_all(sock, limit=1 << 20):
    """Everything the peer sends until it closes or resets (bounded)."""
    sock.settimeout(BOUND)
    data = b""
    while len(data) < limit:
        try:
            chunk = sock.recv(65536)
        except ConnectionResetError:
            break
        if not chunk:
            break
        data += chunk
    return data


def read_head(sock):
    """The response head, up to its blank line."""
    sock.settimeout(BOUND)
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(1)
        if not chunk:
            break
        data += chunk
    return data


ORIGINS = {}


def setUpModule():
    folder = tempfile.mkdtemp(prefix="brackmoor-proxy-")
    ORIGINS["p1"], ORIGINS["p2"] = Origin(P1), Origin(P2)
    ORIGINS["p3"] = Origin(P3, tls_context(folder))
    ORIGINS["ws"] = subprocess.Popen(["/usr/bin/python3", "-c", WS_ORIGIN, str(P4)], stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, text=True)
    if ORIGINS["ws"].stdout.readline().strip() != "ready":
        tearDownModule()
        raise RuntimeError("the WebSocket origin did not start")


def tearDownModule():
    if "ws" in ORIGINS:
        ORIGINS["ws"].kill()
        ORIGINS["ws"].wait()
        ORIGINS["ws"].stdout.close()
    for name in ("p1", "p2", "p3"):
        if name in ORIGINS:
            ORIGINS[name].shutdown()
            ORIGINS[name].server_close()
    ORIGINS.clear()


class ProxyCase(CoreCase):
    @property
    def p1(self):
        return ORIGINS["p1"]

    @property
    def p2(self):
        return ORIGINS["p2"]

    @property
    def p3(self):
        return ORIGINS["p3"]

    def setUp(self):
        super().setUp()
        for origin in (self.p1, self.p2, self.p3):
            origin.taken()

    def opened(self, host, origins=(f"http://127.0.0.1:{P2}",)):
        """A session; the engine's close ends it with the test."""
        return self.value(host, "test:browser-proxy-open", {"allowedOrigins": list(origins)})

    def grant(self, host, session, url):
        self.assertIsNone(self.value(host, "test:browser-authorize", {"session": session["session"], "url": url}))

    @staticmethod
    def login(session):
        return f"{session['username']}:{session['password']}"

    @staticmethod
    def authorization(session):
        return "Basic " + base64.b64encode(ProxyCase.login(session).encode()).decode()

    def curl(self, session, url, *extra, login=True):
        """curl through the proxy: (exit code, status, headers, body)."""
        headers = os.path.join(self.tmp, "headers")
        command = ["curl", "-sS", "--max-time", str(BOUND), "-x", f"http://127.0.0.1:{session['port']}",
                   "-D", headers, *extra, url]
        if login:
            command[1:1] = ["-U", self.login(session)]
        done = subprocess.run(command, capture_output=True, timeout=BOUND + 10)
        head = ""
        if os.path.exists(headers):
            with open(headers, "rb") as handle:
                head = handle.read().decode("latin-1")
            os.remove(headers)
        statuses = [line.split()[1] for line in head.splitlines() if line.startswith("HTTP/")]
        return done.returncode, statuses, head, done.stdout

    def raw(self, session, data, login=True):
        """Sends `data` (a head, with the proxy's login added when asked) and
        reads the whole answer."""
        if login:
            data = data.replace(b"\r\n", f"\r\nProxy-Authorization: {self.authorization(session)}\r\n".encode(), 1)
        with socket.create_connection(("127.0.0.1", session["port"]), timeout=BOUND) as sock:
            sock.sendall(data)
            return read_all(sock)

    def tunnel(self, session, port):
        """A socket whose CONNECT to 127.0.0.1:port was answered, and the
        answer's head."""
        sock = socket.create_connection(("127.0.0.1", session["port"]), timeout=BOUND)
        sock.sendall(f"CONNECT 127.0.0.1:{port} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
                     f"Proxy-Authorization: {self.authorization(session)}\r\n\r\n".encode())
        return sock, read_head(sock)


class GrantTests(ProxyCase):
    def make_workspace_chat(self, host):
        def mutate(operation, value):
            answer = self.call(host, "mutate", {"operation": operation, "value": value})["value"]
            self.assertTrue(answer["ok"], answer)
            return answer["value"]
        project = os.path.join(self.tmp, "site")
        os.makedirs(project)
        state = mutate("project", {"path": project, "name": "Site", "access": "workspace"})
        state = mutate("chat-create", {"projectId": state["projects"][-1]["id"], "title": "Preview",
                                       "activate": False})
        return state["createdChatId"]

    def test_a_session_opens_with_its_login_and_grants_by_context(self):
        host = self.booted()
        session = self.opened(host)
        self.assertEqual(sorted(session), ["password", "port", "session", "username"])
        self.assertEqual(session["username"], "brackmoor")
        self.assertEqual(len(session["password"]), 43)
        self.assertLessEqual(set(session["password"]), URL_SAFE)
        chat = self.make_workspace_chat(host)
        # A workspace chat is asked; its no refuses and the origin stays refused.
        self.next_id = getattr(self, "next_id", 100) + 1
        asked = self.next_id
        host.invoke(asked, "test:browser-authorize",
                    {"session": session["session"], "url": f"http://127.0.0.1:{P1}/", "chatId": chat})
        approval = None
        while approval is None:
            message = host.read_message()
            if message.get("type") == "host":
                host.answer_host_request(message)
            elif message.get("type") == "event" and message["value"].get("type") == "approval":
                approval = message["value"]
            self.assertNotEqual(message.get("type"), "result", message)
        self.assertEqual(approval["title"], "Open local project preview")
        self.assertEqual(approval["detail"], f"Allow this chat to view http://127.0.0.1:{P1}? This grants only this "
                                             "exact origin for this browser session.")
        self.next_id += 1
        answered = self.next_id
        host.invoke(answered, "approval", {"id": approval["id"], "accept": False})
        results = self.collect(host, {asked, answered})
        self.assertEqual(results[asked]["value"]["error"], "Local preview origin access was declined.")
        self.assertEqual(self.curl(session, f"http://127.0.0.1:{P1}/")[1], ["403"])
        # The desktop is granted without a question, and the proxy then passes it.
        self.grant(host, session, f"http://127.0.0.1:{P1}/")
        self.assertEqual(self.curl(session, f"http://127.0.0.1:{P1}/")[1], ["203"])
        self.assertEqual([e for e in self.window_events if e["value"].get("type") == "approval"], [])


class ForwardingTests(ProxyCase):
    def test_without_the_login_the_proxy_asks_for_it_and_the_origin_sees_nothing(self):
        host = self.booted()
        session = self.opened(host)
        self.grant(host, session, f"http://127.0.0.1:{P1}/")
        code, statuses, head, body = self.curl(session, f"http://127.0.0.1:{P1}/", login=False)
        self.assertEqual(statuses, ["407"])
        wrong = dict(session, password="x" * 43)
        self.assertEqual(self.curl(wrong, f"http://127.0.0.1:{P1}/")[1], ["407"])
        for login in (None, "brackmoor:" + "x" * 43):
            request = f"GET http://127.0.0.1:{P1}/ HTTP/1.1\r\nHost: 127.0.0.1:{P1}\r\n"
            if login:
                request += f"Proxy-Authorization: Basic {base64.b64encode(login.encode()).decode()}\r\n"
            answer = self.raw(session, (request + "\r\n").encode(), login=False)
            head, _, rest = answer.partition(b"\r\n\r\n")
            lines = head.decode("latin-1").split("\r\n")
            self.assertTrue(lines[0].startswith("HTTP/1.1 407"), lines)
            fields = {line.split(":", 1)[0].lower(): line.split(":", 1)[1].strip() for line in lines[1:]}
            self.assertEqual(fields["proxy-authenticate"], 'Basic realm="Wrenhollow Native Browser"')
            self.assertEqual(fields["connection"], "close")
            self.assertEqual(fields.get("content-length", "0"), "0")
            self.assertEqual(rest, b"")
        self.assertEqual(self.p1.taken(), [])

    def test_a_request_reaches_its_origin_with_the_end_to_end_headers_only(self):
        host = self.booted()
        session = self.opened(host)
        self.grant(host, session, f"http://127.0.0.1:{P1}/")
        code, statuses, head, body = self.curl(
            session, f"http://127.0.0.1:{P1}/a?b", "--proxy-header", "Proxy-Connection: keep-alive",
            "-H", "Connection: x-hop", "-H", "X-Hop: 1", "-H", "X-Kept: 2")
        self.assertEqual((code, statuses), (0, ["203"]))
        self.assertEqual(body, PAGE + b"/a?b")
        self.assertIn("x-origin: yes", head.lower())
        [(line, headers, _)] = self.p1.taken()
        self.assertEqual(line, "GET /a?b HTTP/1.1")
        names = {name.lower(): value for name, value in headers}
        self.assertEqual(names["host"], f"127.0.0.1:{P1}")
        self.assertEqual(names["x-kept"], "2")
        for gone in ("proxy-authorization", "proxy-connection", "x-hop"):
            self.assertNotIn(gone, names)
        # The configured origin passes; one neither granted nor configured is refused unconnected.
        self.assertEqual(self.curl(session, f"http://127.0.0.1:{P2}/")[1], ["203"])
        self.assertEqual(len(self.p2.taken()), 1)
        with socket.create_server(("127.0.0.1", P5)) as p5:
            p5.setblocking(False)
            self.assertEqual(self.curl(session, f"http://127.0.0.1:{P5}/")[1], ["403"])
            with self.assertRaises(BlockingIOError):
                p5.accept()

    def test_admission_refuses_in_its_order_before_the_origin_sees_anything(self):
        host = self.booted()
        session = self.opened(host)
        self.grant(host, session, f"http://127.0.0.1:{P1}/")
        target = f"POST http://127.0.0.1:{P1}/up HTTP/1.1\r\nHost: 127.0.0.1:{P1}\r\n"
        twice = (target + "Content-Length: 1\r\nContent-Length: 2\r\n\r\n").encode()
        self.assertTrue(self.raw(session, twice, login=False).startswith(b"HTTP/1.1 407"))
        answer = self.raw(session, twice)
        head, _, rest = answer.partition(b"\r\n\r\n")
        self.assertTrue(head.startswith(b"HTTP/1.1 400"), head)
        self.assertIn(b"connection: close", head.lower())
        self.assertEqual(rest, b"")
        too_long = (target + "Content-Length: 67108865\r\n\r\n").encode()
        self.assertTrue(self.raw(session, too_long).startswith(b"HTTP/1.1 413"))
        h2c = (f"GET http://127.0.0.1:{P1}/ HTTP/1.1\r\nHost: 127.0.0.1:{P1}\r\nConnection: Upgrade\r\n"
               "Upgrade: h2c\r\n\r\n").encode()
        self.assertTrue(self.raw(session, h2c).startswith(b"HTTP/1.1 400"))
        self.assertEqual(self.p1.taken(), [])
        # The largest body allowed is admitted and reaches the origin whole.
        code, statuses, _, _ = self.curl(session, f"http://127.0.0.1:{P1}/up", "--data-binary",
                                         "@" + self.big_body(), "-H", "Expect:")
        self.assertEqual((code, statuses), (0, ["203"]))
        [(line, _, length)] = self.p1.taken()
        self.assertEqual((line, length), ("POST /up HTTP/1.1", 67108864))

    def big_body(self):
        path = os.path.join(self.tmp, "body")
        with open(path, "wb") as handle:
            handle.truncate(67108864)
        return path


class TunnelTests(ProxyCase):
    def test_a_tls_origin_is_reached_through_a_tunnel_once_granted(self):
        host = self.booted()
        session = self.opened(host)
        url = f"https://127.0.0.1:{P3}/tls"
        code, statuses, _, _ = self.curl(session, url, "--proxytunnel", "-k")
        self.assertNotEqual(code, 0)
        self.assertEqual(statuses, ["403"])
        self.grant(host, session, f"https://127.0.0.1:{P3}/")
        code, statuses, _, body = self.curl(session, url, "--proxytunnel", "-k")
        self.assertEqual((code, statuses[-1], body), (0, "203", PAGE + b"/tls"))

    def test_a_websocket_opened_as_chromium_does_echoes_through_the_tunnel(self):
        """ws://127.0.0.1:P1/ws of a granted http preview: Chromium asks for
        it as CONNECT 127.0.0.1:P1, refused until the preview is granted."""
        host = self.booted()
        session = self.opened(host)

        def websocket_client():
            done = subprocess.run(["/usr/bin/python3", "-c", WS_CLIENT, str(session["port"]), str(P1),
                                   self.authorization(session)], capture_output=True, text=True, timeout=BOUND + 10)
            self.assertEqual(done.returncode, 0, done.stderr)
            return done.stdout.splitlines()

        self.assertEqual(websocket_client(), ["HTTP/1.1 403 Forbidden"])
        self.grant(host, session, f"http://127.0.0.1:{P1}/")
        self.assertEqual(websocket_client(), ["HTTP/1.1 200 OK", "hello through"])
        self.assertEqual([line for line, _, _ in self.p1.taken()], ["GET /ws HTTP/1.1"])

    def test_sixty_four_idle_tunnels_turn_the_next_connection_away(self):
        host = self.booted()
        session = self.opened(host, [f"http://127.0.0.1:{P4}"])
        tunnels = []
        try:
            for _ in range(64):
                sock, head = self.tunnel(session, P4)
                tunnels.append(sock)
                self.assertTrue(head.startswith(b"HTTP/1.1 200"), head)
            with socket.create_connection(("127.0.0.1", session["port"]), timeout=BOUND) as turned:
                self.assertEqual(read_all(turned), BUSY)
            tunnels.pop().close()
            # The permit comes back when the tunnel's task sees the close.
            deadline = time.monotonic() + BOUND
            while True:
                sock, head = self.tunnel(session, P4)
                tunnels.append(sock)
                if head.startswith(b"HTTP/1.1 200") or time.monotonic() > deadline:
                    break
                tunnels.pop().close()
            self.assertTrue(head.startswith(b"HTTP/1.1 200"), head)
        finally:
            for sock in tunnels:
                sock.close()

    def test_a_thousand_connections_at_once_leave_the_engine_answering(self):
        """Each connection is admitted (and waits for its head), reads the
        74-byte 503, or is closed; meanwhile the engine answers, and once
        they are gone the proxy serves again."""
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if soft < 4096:
            resource.setrlimit(resource.RLIMIT_NOFILE, (min(4096, hard), hard))
            self.addCleanup(resource.setrlimit, resource.RLIMIT_NOFILE, (soft, hard))
        host = self.booted()
        session = self.opened(host)
        flood = []
        try:
            for _ in range(1000):
                sock = socket.socket()
                sock.setblocking(False)
                sock.connect_ex(("127.0.0.1", session["port"]))
                flood.append(sock)
            self.assertIn("runningChats", self.value(host, "state"))
            # What each connection reads, until none has read anything for a
            # second: the ones left are admitted and wait for their heads.
            waiting = selectors.DefaultSelector()
            for sock in flood:
                waiting.register(sock, selectors.EVENT_READ)
            answers = []
            while waiting.get_map():
                ready = waiting.select(timeout=1)
                if not ready:
                    break
                for key, _ in ready:
                    try:
                        answers.append(read_all(key.fileobj, len(BUSY) + 1))
                    except OSError:
                        answers.append(b"")  # cut off
                    waiting.unregister(key.fileobj)
            admitted = len(waiting.get_map())
            waiting.close()
            self.assertLessEqual(set(answers), {BUSY, b""})
            self.assertIn(BUSY, answers)
            self.assertLessEqual(admitted, 64)
        finally:
            for sock in flood:
                sock.close()
        # The permits come back as the proxy sees the clients go.
        deadline = time.monotonic() + BOUND
        while True:
            code, statuses, _, _ = self.curl(session, f"http://127.0.0.1:{P2}/again")
            if statuses == ["203"] or time.monotonic() > deadline:
                break
            time.sleep(0.2)
        self.assertEqual((code, statuses), (0, ["203"]))


class CloseTests(ProxyCase):
    def test_a_close_ends_the_tunnels_and_uploads_and_the_port_is_refused(self):
        host = self.booted()
        before = (self.engine_sockets(host), self.engine_threads(host))
        session = self.value(host, "test:browser-proxy-open", {"allowedOrigins": [f"http://127.0.0.1:{P4}",
                                                                                  f"http://127.0.0.1:{P1}"]})
        tunnel, head = self.tunnel(session, P4)
        self.assertTrue(head.startswith(b"HTTP/1.1 200"), head)
        upload = socket.create_connection(("127.0.0.1", session["port"]), timeout=BOUND)
        upload.sendall(f"POST http://127.0.0.1:{P1}/slow HTTP/1.1\r\nHost: 127.0.0.1:{P1}\r\n"
                       f"Proxy-Authorization: {self.authorization(session)}\r\nContent-Length: 1000\r\n\r\nabc"
                       .encode())
        with tunnel, upload:
            started = time.monotonic()
            self.assertIsNone(self.value(host, "test:browser-proxy-close", {"session": session["session"]}))
            self.assertLess(time.monotonic() - started, 5)
            self.assertEqual(read_all(tunnel), b"")
            read_all(upload)
        with self.assertRaises(ConnectionRefusedError):
            socket.create_connection(("127.0.0.1", session["port"]), timeout=BOUND)
        self.assertEqual(self.refusal(host, "test:browser-proxy-close", {"session": session["session"]}),
                         "Unknown browser test session.")
        # No descriptor or thread of the proxy is left: its listener, connections and upstreams are gone.
        self.assertEqual((self.engine_sockets(host), self.engine_threads(host)), before)

    @staticmethod
    def engine_threads(host):
        return len(os.listdir(f"/proc/{host.proc.pid}/task"))

    @staticmethod
    def engine_sockets(host):
        """The engine's open sockets, by inode."""
        folder = f"/proc/{host.proc.pid}/fd"
        links = []
        for name in os.listdir(folder):
            try:
                links.append(os.readlink(os.path.join(folder, name)))
            except FileNotFoundError:
                pass
        return sorted(link for link in links if link.startswith("socket:"))


if __name__ == "__main__":
    unittest.main()
