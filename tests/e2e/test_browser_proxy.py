"""End-to-end tests of a chat's local proxy through the built engine, in a
private network namespace (private_network.py): a project chat's model (the
strict fake model server) opens pages in the chat's shared browser, Debian's
Chromium, which reaches every origin through the proxy the engine started
for the session (the port of its --proxy-server argument). The origins are
python3 http.server, which notes who connected and what it was sent, and a
python3-websockets echo."""
import contextlib
import os
import socket
import subprocess
import sys
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import private_network  # noqa: E402

# A name of the namespace's own hosts file, so an origin can be reached by
# name (through the engine's resolver) as well as by address.
ORIGIN_NAME = "silent-origin.example"
private_network.enter(hosts=[ORIGIN_NAME])

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fakes"))

from fake_model import FakeModelServer  # noqa: E402
from shared_browser_chat import (BUTTON_PAGE, Origin, SharedBrowserCase, answer_round, chromium_pids,  # noqa: E402
                                 tool_round)

BOUND = 30
CHALLENGE = 'Basic realm="Wrenhollow Native Browser"'
WEBSOCKET_ECHO = """
import asyncio, sys
from websockets import serve
async def echo(ws, path=None):
    async for message in ws:
        await ws.send(message)
async def main():
    async with serve(echo, "127.0.0.1", 0) as server:
        print(server.sockets[0].getsockname()[1], flush=True)
        await asyncio.Future()
asyncio.run(main())
"""

# Opens a WebSocket to an allowed origin and one to a port nobody allowed;
# the title names what each gave. The page's load waits for the image
# "/hold", which the origin answers once the page asked for "/settled", so
# the navigation ends with both sockets settled.
WEBSOCKET_PAGE = """<title>waiting</title>
<script>
const outcome = {{}};
function settle(name, value) {{
  if (name in outcome) return;
  outcome[name] = value;
  if ("allowed" in outcome && "other" in outcome) {{
    document.title = outcome.allowed + "|" + outcome.other;
    fetch("/settled");
  }}
}}
const allowed = new WebSocket("ws://127.0.0.1:{allowed}/");
allowed.onopen = () => allowed.send("hello through");
allowed.onmessage = (event) => settle("allowed", event.data);
allowed.onerror = () => settle("allowed", "failed");
const other = new WebSocket("ws://127.0.0.1:{other}/");
other.onopen = () => settle("other", "opened");
other.onerror = () => settle("other", "refused");
</script>
<img src="/hold">
"""


def client_socket_inode(client_port, server_port):
    """The inode of the loopback TCP socket from `client_port` to
    `server_port` (this namespace's /proc/net/tcp), or None."""
    with open("/proc/net/tcp", encoding="ascii") as handle:
        next(handle)
        for line in handle:
            fields = line.split()
            local, remote = fields[1].split(":"), fields[2].split(":")
            if int(local[1], 16) == client_port and int(remote[1], 16) == server_port:
                return fields[9]
    return None


def holds_socket(pid, inode):
    folder = "/proc/%d/fd" % pid
    for name in os.listdir(folder):
        try:
            if os.readlink(os.path.join(folder, name)) == "socket:[%s]" % inode:
                return True
        except OSError:
            pass
    return False


class WatchedOrigin(Origin):
    """The shared browser tests' origin, serving `pages`, that also notes for
    each request its path, its header fields and whether the connection it
    came on is the engine's (set `engine_pid` once the engine runs);
    "/hold" is answered once "/settled" was asked (or after the bound)."""

    def __init__(self, pages):
        super().__init__(pages)
        self.seen = []
        self.engine_pid = None
        self.settled = threading.Event()
        origin = self

        class Watching(self.server.RequestHandlerClass):
            def do_GET(self):
                inode = client_socket_inode(self.client_address[1], origin.port)
                by_engine = bool(inode and origin.engine_pid and holds_socket(origin.engine_pid, inode))
                origin.seen.append((self.path, [(k.lower(), v) for k, v in self.headers.items()], by_engine))
                if self.path == "/settled":
                    origin.settled.set()
                if self.path == "/hold":
                    origin.settled.wait(BOUND)
                super().do_GET()

        # Nothing has asked yet: the engine starts after the origin.
        self.server.RequestHandlerClass = Watching

    def close(self):
        self.settled.set()
        super().close()


def proxy_port(profile_root):
    """The port of the --proxy-server argument of the browser whose profile
    folder lies under the root."""
    ports = set()
    for pid in chromium_pids(profile_root):
        try:
            with open("/proc/%d/cmdline" % pid, "rb") as handle:
                arguments = handle.read().decode().split("\0")
        except OSError:
            continue
        if not any(a.startswith("--user-data-dir=" + profile_root + "/") for a in arguments):
            continue
        for argument in arguments:
            if argument.startswith("--proxy-server=http://127.0.0.1:"):
                ports.add(int(argument.rsplit(":", 1)[1]))
    assert len(ports) == 1, ports
    return ports.pop()


def read_all(sock):
    sock.settimeout(BOUND)
    data = b""
    while True:
        try:
            chunk = sock.recv(65536)
        except ConnectionResetError:
            return data
        if not chunk:
            return data
        data += chunk


class ProxyCase(SharedBrowserCase):
    def watched(self, pages):
        origin = WatchedOrigin(pages)
        self.addCleanup(origin.close)
        self.watched_origins = getattr(self, "watched_origins", []) + [origin]
        return origin

    @contextlib.contextmanager
    def opened(self, url, origins=None):
        """The engine booted with `origins` allowed (by default the site's)
        and a "full" chat whose model opened `url`; yields the host, then
        quits the engine and keeps the navigation's answer in `navigated`."""
        script = tool_round("browser_navigate", {"url": url}) + answer_round()
        with FakeModelServer(script) as fake:
            host = self.booted_with_browser(origins=origins)
            for origin in getattr(self, "watched_origins", []):
                origin.engine_pid = host.proc.pid
            chat = self.browser_chat(host, fake.base_url, "full")
            self.turn(host, chat)
            fake.wait_for_requests(len(script))
            yield host
            self.quit(host)
        self.navigated = self.tool_results(fake)[0]


class PageLoadTests(ProxyCase):
    def test_a_page_loads_through_the_proxy_which_passes_only_end_to_end_fields(self):
        """The engine's own connection brings the page: the origin is asked
        for "/" with its exact host and no field meant for the proxy, and no
        question reaches the host. A client without the login is challenged
        and the origin sees nothing of it."""
        site = self.watched({"/": BUTTON_PAGE})
        with self.opened(site.origin + "/", origins=[site.origin]):
            port = proxy_port(self.profile_root())
            loaded = list(site.seen)
            with socket.create_connection(("127.0.0.1", port), timeout=BOUND) as sock:
                sock.sendall(("GET %s/ HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % (site.origin, site.port)).encode())
                challenged = read_all(sock)

        navigated = self.navigated
        self.assertEqual((navigated["url"], navigated["title"], navigated["error"]), (site.origin + "/", "T", ""))
        self.assertEqual(self.events_of("approval"), [])
        self.assertEqual([path for path, _, _ in loaded if path != "/favicon.ico"], ["/"])
        for path, fields, by_engine in loaded:
            with self.subTest(path=path):
                self.assertTrue(by_engine, "the browser reached the origin past the proxy")
                names = [name for name, _ in fields]
                self.assertEqual([value for name, value in fields if name == "host"], ["127.0.0.1:%d" % site.port])
                self.assertEqual([name for name in names if name.startswith("proxy-")], [], fields)
                self.assertIn("user-agent", names)
        head, _, body = challenged.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        self.assertTrue(lines[0].startswith("HTTP/1.1 407 "), lines)
        fields = {line.split(":", 1)[0].lower(): line.split(":", 1)[1].strip() for line in lines[1:]}
        self.assertEqual(fields["proxy-authenticate"], CHALLENGE)
        self.assertEqual(body, b"")
        # The browser may ask for the icon at any time after the page; the
        # challenged request for "/" is the one that must not have come.
        self.assertEqual([path for path, _, _ in site.seen if path != "/favicon.ico"], ["/"])


class WebSocketTests(ProxyCase):
    def test_a_pages_websocket_to_an_allowed_origin_echoes_and_one_to_another_port_never_connects(self):
        echo = subprocess.Popen(["/usr/bin/python3", "-c", WEBSOCKET_ECHO], stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL, text=True)
        self.addCleanup(echo.wait)
        self.addCleanup(echo.kill)
        self.addCleanup(echo.stdout.close)
        echo_port = int(echo.stdout.readline())
        unallowed = socket.create_server(("127.0.0.1", 0))
        self.addCleanup(unallowed.close)
        unallowed.setblocking(False)
        page = WEBSOCKET_PAGE.format(allowed=echo_port, other=unallowed.getsockname()[1]).encode()
        site = self.watched({"/ws": page})
        with self.opened(site.origin + "/ws", origins=[site.origin, "http://127.0.0.1:%d" % echo_port]):
            pass
        self.assertEqual(self.navigated["title"], "hello through|refused", self.navigated)
        self.assertEqual(sorted(path for _, path in site.requests if path != "/favicon.ico"),
                         ["/hold", "/settled", "/ws"])
        with self.assertRaises(BlockingIOError):
            unallowed.accept()


# Asks the silent origin and, beside it, an ordinary page; once the silent
# request has its answer, names that answer's status in a later request,
# then opens one more silent request that is still waiting when the app
# quits.
SILENT_PAGE = b"""<title>waiting</title>
<script>
fetch("/beside").then((r) => r.text()).then((t) => fetch("/beside-done?" + t));
fetch("/silent?first").then((r) => String(r.status), () => "failed")
  .then((status) => fetch("/after?" + status))
  .then(() => fetch("/silent?late"));
</script>
"""


class SilentOrigin(Origin):
    """The shared browser tests' origin, whose "/silent" requests are read,
    then get nothing for 40 s (or until the origin closes), then a close,
    noted as ("CLOSE", path) among the requests."""

    def __init__(self, pages):
        super().__init__(pages)
        self.released = threading.Event()
        self.asked = threading.Condition()
        origin = self

        class Silent(self.server.RequestHandlerClass):
            def do_GET(self):
                silent = self.path.startswith("/silent")
                if silent:
                    origin.requests.append((self.command, self.path))
                else:
                    super().do_GET()
                with origin.asked:
                    origin.asked.notify_all()
                if silent:
                    origin.released.wait(40)
                    origin.requests.append(("CLOSE", self.path))
                    self.close_connection = True

        self.server.RequestHandlerClass = Silent

    def wait_for(self, path, bound):
        """Whether `path` was asked within `bound` seconds."""
        with self.asked:
            return self.asked.wait_for(lambda: ("GET", path) in self.requests, bound)

    def close(self):
        self.released.set()
        super().close()


class SilentOriginTests(ProxyCase):
    def test_a_silent_origin_gets_its_502_at_thirty_seconds_and_wedges_nothing(self):
        """An origin that reads the request and says nothing for 40 s: the
        page's request gets the proxy's 502 at 30 s, before the origin
        closes; a request beside it and those after it are answered, and
        the app quits while another such request still waits. The origin is
        named by its address, then by a name the proxy resolves."""
        for host in ("127.0.0.1", ORIGIN_NAME):
            with self.subTest(host=host):
                site = SilentOrigin({"/": SILENT_PAGE, "/beside": b"fine"})
                self.addCleanup(site.close)
                origin = "http://%s:%d" % (host, site.port)
                with self.opened(origin + "/", origins=[origin]):
                    self.assertTrue(site.wait_for("/beside-done?fine", BOUND), site.requests)
                    # The limit is 30 s and the origin closes at 40 s.
                    self.assertTrue(site.wait_for("/silent?late", 2 * BOUND), site.requests)
                requests = list(site.requests)
                self.assertIn(("GET", "/after?502"), requests)
                if ("CLOSE", "/silent?first") in requests:
                    self.assertLess(requests.index(("GET", "/after?502")),
                                    requests.index(("CLOSE", "/silent?first")), requests)
                self.assertEqual(requests.count(("GET", "/silent?first")), 1, requests)

    def test_the_app_quits_while_a_navigation_waits_on_a_silent_origin(self):
        """The model navigates to a page whose origin reads the request and
        says nothing: while the navigation waits on it (the tool call and
        the turn running), "app-quit" ends the engine within its bound, by
        address and by name."""
        for host in ("127.0.0.1", ORIGIN_NAME):
            with self.subTest(host=host):
                site = SilentOrigin({})
                self.addCleanup(site.close)
                origin = "http://%s:%d" % (host, site.port)
                # The turn never gets past the navigation: no answer round.
                script = tool_round("browser_navigate", {"url": origin + "/silent?page"})
                with FakeModelServer(script) as fake:
                    engine = self.booted_with_browser(origins=[origin])
                    chat = self.browser_chat(engine, fake.base_url, "full")
                    self.assertEqual(self.value(engine, "send", {"chatId": chat, "prompt": "open it"}),
                                     {"started": True})
                    self.assertTrue(site.wait_for("/silent?page", BOUND), site.requests)
                    self.quit(engine)
                self.assertNotIn(("CLOSE", "/silent?page"), site.requests)


class CloseTests(ProxyCase):
    def test_the_proxy_port_is_refused_once_the_app_quits(self):
        with self.opened(self.site.origin + "/"):
            port = proxy_port(self.profile_root())
            socket.create_connection(("127.0.0.1", port), timeout=BOUND).close()
        self.assertEqual(self.navigated["title"], "T")
        with self.assertRaises(ConnectionRefusedError):
            socket.create_connection(("127.0.0.1", port), timeout=BOUND)


if __name__ == "__main__":
    unittest.main()
