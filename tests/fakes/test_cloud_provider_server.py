"""The stand-in for the storage providers judged from outside with
http.client, raw TLS sockets and curl: it must route, answer, misbehave and
refuse exactly as scripted, present one certificate for every provider
name, and record what came, or the cloud tests built on it prove nothing.
Here it listens on a port of the system's choosing and the clients name the
host themselves; inside the private network namespace it is port 443."""
import base64
import hashlib
import http.client
import json
import os
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import make_test_certs  # noqa: E402
import cloud_provider_server as fake  # noqa: E402
from cloud_provider_server import (CloudProviderServer, box_page, bytes_answer, close_mid_body,  # noqa: E402
                                   dropbox_page, flood, google_page, graph_page, json_answer, oversized,
                                   redirect, stall, status_answer, text_answer)

SERVER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "cloud_provider_server.py")
MAKE_CERTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "make_test_certs.py")
BOUND = 30

_folder = None
CERTS = None


def setUpModule():
    global _folder, CERTS
    _folder = tempfile.mkdtemp(prefix="cloud-provider-fake-")
    CERTS = os.path.join(_folder, "certs")
    make_test_certs.make_test_certs(CERTS)
    fake.make_cert(CERTS)


def tearDownModule():
    shutil.rmtree(_folder, ignore_errors=True)


def client_context():
    return ssl.create_default_context(cafile=os.path.join(CERTS, "ca.pem"))


def bounded_wait(condition, what):
    deadline = time.monotonic() + BOUND
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError("%s did not happen within %d s" % (what, BOUND))
        time.sleep(0.01)


class _To(http.client.HTTPSConnection):
    """An HTTPS connection to `host` (its SNI, certificate check and Host
    header) made to the fake's loopback port."""

    def __init__(self, host, port):
        super().__init__(host, port, context=client_context(), timeout=BOUND)

    def connect(self):
        sock = socket.create_connection(("127.0.0.1", self.port), self.timeout)
        self.sock = self._context.wrap_socket(sock, server_hostname=self.host)


def raw_tls(server, host, check=True):
    """A TLS socket to the fake, for requests http.client will not send;
    `host` None sends no server name."""
    context = client_context()
    if host is None or not check:
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
    sock = socket.create_connection(("127.0.0.1", server.port), BOUND)
    return context.wrap_socket(sock, server_hostname=host)


def read_all(sock):
    data = b""
    while True:
        piece = sock.recv(65536)
        if not piece:
            return data
        data += piece


class RoutingTests(unittest.TestCase):
    def test_requests_are_routed_by_host_and_path_and_recorded_whole(self):
        with CloudProviderServer(CERTS, port=0) as server:
            listing = server.expect("POST", fake.DROPBOX_API, "/2/files/list_folder",
                                    json_answer(dropbox_page([{"name": "a"}], "c1", True)),
                                    headers={"Authorization": "Bearer tok"}, json_body={"path": ""})
            content = server.expect("POST", fake.DROPBOX_CONTENT, "/2/files/download", bytes_answer(b"\x00file"),
                                    headers={"Dropbox-API-Arg": '{"path":"/a"}'})
            google = server.expect("GET", fake.GOOGLE_API, "/drive/v3/files",
                                   json_answer(google_page([{"id": "1"}])),
                                   query={"q": "'root' in parents", "pageSize": "100"})
            connection = _To(fake.DROPBOX_API, server.port)
            connection.request("POST", "/2/files/list_folder", body=b'{"path":""}',
                               headers={"Authorization": "Bearer tok", "Content-Type": "application/json"})
            answer = connection.getresponse()
            self.assertEqual((answer.status, answer.getheader("Content-Type")), (200, "application/json"))
            self.assertEqual(json.loads(answer.read()), {"entries": [{"name": "a"}], "cursor": "c1", "has_more": True})
            connection.close()
            connection = _To(fake.DROPBOX_CONTENT, server.port)
            connection.request("POST", "/2/files/download", headers={"Dropbox-API-Arg": '{"path":"/a"}'})
            self.assertEqual(connection.getresponse().read(), b"\x00file")
            connection.close()
            connection = _To(fake.GOOGLE_API, server.port)
            connection.request("GET", "/drive/v3/files?q=%27root%27+in+parents&pageSize=100")
            self.assertEqual(json.loads(connection.getresponse().read()), {"files": [{"id": "1"}]})
            connection.close()
        first, second, third = server.requests()
        self.assertEqual([listing.requests, content.requests, google.requests], [[first], [second], [third]])
        self.assertEqual((first.method, first.host, first.sni, first.path, first.query),
                         ("POST", fake.DROPBOX_API, fake.DROPBOX_API, "/2/files/list_folder", ""))
        self.assertEqual(first.header("Authorization"), "Bearer tok")
        self.assertEqual(first.body, b'{"path":""}')
        self.assertEqual(first.json(), {"path": ""})
        self.assertEqual([name for name, _ in first.headers][:1], ["Host"])
        self.assertEqual(third.query, "q=%27root%27+in+parents&pageSize=100")
        self.assertEqual(third.query_values(), {"q": ["'root' in parents"], "pageSize": ["100"]})
        self.assertEqual(server.requests(host=fake.DROPBOX_CONTENT), [second])
        self.assertEqual(server.requests(path="/drive/v3/files"), [third])
        self.assertEqual(server.handshakes(), ["ok", "ok", "ok"])

    def test_one_route_answers_in_the_order_scripted_on_a_kept_connection(self):
        with CloudProviderServer(CERTS, port=0) as server:
            for page in (graph_page([{"id": "1"}], "https://graph.microsoft.com/v1.0/next?$skiptoken=2"),
                         graph_page([{"id": "2"}])):
                server.expect("GET", fake.GRAPH, "/v1.0/me/drive/root/children", json_answer(page))
            connection = _To(fake.GRAPH, server.port)
            pages = []
            for _ in range(2):
                connection.request("GET", "/v1.0/me/drive/root/children")
                pages.append(json.loads(connection.getresponse().read()))
            connection.close()
        self.assertEqual(pages, [{"value": [{"id": "1"}],
                                  "@odata.nextLink": "https://graph.microsoft.com/v1.0/next?$skiptoken=2"},
                                 {"value": [{"id": "2"}]}])
        self.assertEqual([request.connection for request in server.requests()], [1, 1])

    def test_the_providers_pages_carry_their_own_paging_fields(self):
        cases = [
            (dropbox_page([{"name": "x"}], "cur", False), {"entries": [{"name": "x"}], "cursor": "cur",
                                                           "has_more": False}),
            (google_page([], "tok"), {"files": [], "nextPageToken": "tok"}),
            (google_page([{"id": "9"}]), {"files": [{"id": "9"}]}),
            (box_page([{"id": "3"}], 1000, 1000, 1001), {"entries": [{"id": "3"}], "offset": 1000, "limit": 1000,
                                                         "total_count": 1001}),
            (graph_page([], None), {"value": []}),
        ]
        for page, wanted in cases:
            with self.subTest(page=page):
                self.assertEqual(page, wanted)

    def test_query_headers_and_body_are_held_to_what_was_scripted(self):
        cases = [
            ("raw query", {"query": "a=1&b=2"}, "/p?b=2&a=1", {}, b""),
            ("parsed query", {"query": {"a": "1"}}, "/p?a=1&a=2", {}, b""),
            ("header value", {"headers": {"Authorization": "Bearer t"}}, "/p", {"Authorization": "Bearer u"}, b""),
            ("header absent", {"headers": {"Authorization": None}}, "/p", {"Authorization": "Bearer t"}, b""),
            ("header missing", {"headers": {"If-Match": "e1"}}, "/p", {}, b""),
            ("raw body", {"body": b"abc"}, "/p", {}, b"abd"),
            ("JSON body", {"json_body": {"a": 1}}, "/p", {}, b'{"a": 2}'),
            ("body not JSON", {"json_body": {"a": 1}}, "/p", {}, b'{"a": 1'),
        ]
        for name, conditions, target, headers, body in cases:
            with self.subTest(name), CloudProviderServer(CERTS, port=0) as server:
                route = server.expect("POST", fake.BOX_API, "/p", json_answer({}), **conditions)
                connection = _To(fake.BOX_API, server.port)
                connection.request("POST", target, body=body, headers=headers)
                answer = connection.getresponse()
                self.assertEqual(answer.status, 500)
                answer.read()
                connection.close()
                self.assertEqual(route.requests, [])
                found = server.violations()
                self.assertEqual(len(found), 1, found)
                self.assertIn("is not what was scripted", found[0])
                server.withdraw()
                server._violations.clear()

    def test_anything_unscripted_is_a_violation_the_test_sees(self):
        cases = [
            ("another host", "GET", fake.BOX_STORAGE, "/d/1"),
            ("another method", "POST", fake.BOX_API, "/2.0/folders/0/items"),
            ("another path", "GET", fake.BOX_API, "/2.0/folders/1/items"),
        ]
        for name, method, host, path in cases:
            with self.subTest(name):
                server = CloudProviderServer(CERTS, port=0).start()
                try:
                    server.expect("GET", fake.BOX_API, "/2.0/folders/0/items", json_answer(box_page([], 0, 100, 0)))
                    connection = _To(host, server.port)
                    connection.request(method, path)
                    answer = connection.getresponse()
                    self.assertEqual((answer.status, answer.read()), (500, b"unscripted request"))
                    connection.close()
                finally:
                    server.stop()
                found = server.violations()
                self.assertEqual(len(found), 2, found)
                self.assertIn("was not scripted", found[0])
                self.assertIn("scripted 1 times and came 0", found[1])
                with self.assertRaises(AssertionError):
                    server.assert_clean()

    def test_leaving_the_block_raises_on_a_route_not_taken_as_often_as_scripted(self):
        with self.assertRaises(AssertionError) as raised:
            with CloudProviderServer(CERTS, port=0) as server:
                server.expect("GET", fake.GRAPH, "/v1.0/me", json_answer({}), times=2)
                connection = _To(fake.GRAPH, server.port)
                connection.request("GET", "/v1.0/me")
                connection.getresponse().read()
                connection.close()
        self.assertIn("scripted 2 times and came 1", str(raised.exception))

    def test_scripts_that_cannot_be_served_are_refused(self):
        server = CloudProviderServer(CERTS, port=0)
        for host, path, answer, conditions in (
                ("example.com", "/", json_answer({}), {}),
                ("boxcloud.com", "/", json_answer({}), {}),
                (fake.BOX_API, "relative", json_answer({}), {}),
                (fake.BOX_API, "/p?q=1", json_answer({}), {}),
                (fake.BOX_API, "/p", {"kind": "teapot"}, {}),
                (fake.BOX_API, "/p", json_answer({}, status=700), {}),
                (fake.BOX_API, "/p", json_answer({}), {"times": 0}),
                (fake.BOX_API, "/p", json_answer({}), {"body": b"", "json_body": {}})):
            with self.subTest(host=host, path=path, answer=answer, conditions=conditions):
                with self.assertRaises(ValueError):
                    server.expect("GET", host, path, answer, **conditions)
        with self.assertRaises(ValueError):
            close_mid_body(10, 10)


class AnswerTests(unittest.TestCase):
    def test_statuses_bodies_and_headers_come_as_scripted(self):
        cases = [
            (status_answer(202, headers={"Retry-After": "1"}), 202, b"", {"Retry-After": "1"}),
            (json_answer({"error": "expired_access_token"}, status=401), 401,
             b'{"error":"expired_access_token"}', {"Content-Type": "application/json"}),
            (json_answer({"error": {"code": "nameAlreadyExists"}}, status=409), 409,
             b'{"error":{"code":"nameAlreadyExists"}}', {}),
            (status_answer(412), 412, b"", {"Content-Length": "0"}),
            (text_answer('{"entries": [', status=200), 200, b'{"entries": [', {"Content-Type": "application/json"}),
            (bytes_answer(b"\xff\x00", headers=[("ETag", '"v1"')]), 200, b"\xff\x00",
             {"ETag": '"v1"', "Content-Type": "application/octet-stream"}),
            (redirect("https://dl.boxcloud.com/d/1?sig=x"), 302, b"",
             {"Location": "https://dl.boxcloud.com/d/1?sig=x"}),
            (redirect("https://evil-boxcloud.com/d/1", status=307), 307, b"",
             {"Location": "https://evil-boxcloud.com/d/1"}),
        ]
        for answer, status, body, headers in cases:
            with self.subTest(answer=answer), CloudProviderServer(CERTS, port=0) as server:
                server.expect("GET", fake.BOX_API, "/2.0/files/1/content", answer)
                connection = _To(fake.BOX_API, server.port)
                connection.request("GET", "/2.0/files/1/content")
                got = connection.getresponse()
                self.assertEqual((got.status, got.read()), (status, body))
                for name, value in headers.items():
                    self.assertEqual(got.getheader(name), value)
                connection.close()

    def test_a_redirect_loop_answers_as_often_as_the_client_follows_it(self):
        with CloudProviderServer(CERTS, port=0) as server:
            server.expect("GET", fake.BOX_API, "/2.0/files/1/content", redirect("https://dl.boxcloud.com/loop"))
            loop = server.expect("GET", fake.BOX_STORAGE, "/loop", redirect("https://dl.boxcloud.com/loop"),
                                 times=None, headers={"Authorization": None})
            done = subprocess.run(["curl", "-sS", "-L", "--max-redirs", "5", "--cacert", os.path.join(CERTS, "ca.pem"),
                                   "--connect-to", "::127.0.0.1:%d" % server.port,
                                   "-H", "Authorization: Bearer t",
                                   "https://api.box.com/2.0/files/1/content"],
                                  capture_output=True, text=True, timeout=BOUND)
        self.assertEqual(done.returncode, 47, done.stderr)  # too many redirects
        self.assertEqual(len(loop.requests), 5)
        self.assertEqual([r.host for r in server.requests()], [fake.BOX_API] + [fake.BOX_STORAGE] * 5)

    def test_an_oversized_length_is_announced_and_filled_until_the_client_leaves(self):
        with CloudProviderServer(CERTS, port=0) as server:
            server.expect("GET", fake.GOOGLE_API, "/big", oversized(26_214_401))
            server.expect("GET", fake.GOOGLE_API, "/whole", oversized(100_000, content_type="text/plain"))
            connection = _To(fake.GOOGLE_API, server.port)
            connection.request("GET", "/big")
            answer = connection.getresponse()
            self.assertEqual((answer.status, answer.getheader("Content-Length")), (200, "26214401"))
            self.assertEqual(answer.read(10), b" " * 10)
            connection.close()
            connection = _To(fake.GOOGLE_API, server.port)
            connection.request("GET", "/whole")
            answer = connection.getresponse()
            self.assertEqual(answer.read(), b" " * 100_000)
            connection.close()
            bounded_wait(lambda: server.requests()[1].sent_body_bytes == 100_000, "the whole body")
        self.assertLess(server.requests()[0].sent_body_bytes, 26_214_401)

    def test_a_body_cut_short_closes_the_connection(self):
        with CloudProviderServer(CERTS, port=0) as server:
            server.expect("GET", fake.GRAPH, "/v1.0/me/drive/items/1/content", close_mid_body(100, 7))
            connection = _To(fake.GRAPH, server.port)
            connection.request("GET", "/v1.0/me/drive/items/1/content")
            answer = connection.getresponse()
            with self.assertRaises(http.client.IncompleteRead) as cut:
                answer.read()
            self.assertEqual(cut.exception.partial, b"{" * 7)
            connection.close()

    def test_an_endless_body_goes_on_until_the_client_closes(self):
        for chunked in (False, True):
            with self.subTest(chunked=chunked), CloudProviderServer(CERTS, port=0) as server:
                server.expect("POST", fake.DROPBOX_API, "/2/files/list_folder", flood(chunked=chunked))
                connection = _To(fake.DROPBOX_API, server.port)
                connection.request("POST", "/2/files/list_folder", body=b"{}")
                answer = connection.getresponse()
                self.assertIsNone(answer.getheader("Content-Length"))
                self.assertEqual(answer.getheader("Transfer-Encoding"), "chunked" if chunked else None)
                taken = 0
                while taken < 4 * 1024 * 1024:
                    piece = answer.read(65536)
                    self.assertEqual(set(piece), {ord("[")})
                    taken += len(piece)
                connection.close()
            self.assertGreaterEqual(server.requests()[0].sent_body_bytes, 4 * 1024 * 1024)

    def test_a_stalled_answer_never_comes(self):
        with CloudProviderServer(CERTS, port=0) as server:
            server.expect("GET", fake.GOOGLE_API, "/drive/v3/files", stall())
            sock = raw_tls(server, fake.GOOGLE_API)
            sock.sendall(b"GET /drive/v3/files HTTP/1.1\r\nHost: www.googleapis.com\r\n\r\n")
            bounded_wait(lambda: server.requests(), "the request")
            # Nothing of an answer is there to read (TLS 1.3 session tickets
            # may be, which the TLS layer takes for itself).
            sock.setblocking(False)
            with self.assertRaises(ssl.SSLWantReadError):
                sock.recv(1)
            sock.setblocking(True)
            server.stop()
            try:
                self.assertEqual(read_all(sock), b"")
            except (ConnectionResetError, ssl.SSLError):
                pass
            sock.close()
        self.assertEqual(server.requests()[0].sent_body_bytes, 0)


class StrictnessTests(unittest.TestCase):
    def test_framing_and_names_that_break_the_rules_are_violations(self):
        cases = [
            ("Host not the server name", fake.DROPBOX_API,
             b"GET /p HTTP/1.1\r\nHost: api.box.com\r\n\r\n", "on a connection to", b"HTTP/1.1 421"),
            ("two Host headers", fake.DROPBOX_API,
             b"GET /p HTTP/1.1\r\nHost: api.dropboxapi.com\r\nHost: api.dropboxapi.com\r\n\r\n",
             "on a connection to", b"HTTP/1.1 421"),
            ("chunked request body", fake.DROPBOX_API,
             b"POST /p HTTP/1.1\r\nHost: api.dropboxapi.com\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
             "Transfer-Encoding", b"HTTP/1.1 400"),
            ("two lengths", fake.DROPBOX_API,
             b"POST /p HTTP/1.1\r\nHost: api.dropboxapi.com\r\nContent-Length: 1\r\nContent-Length: 1\r\n\r\nx",
             "Content-Length 2 times", b"HTTP/1.1 400"),
            ("signed length", fake.DROPBOX_API,
             b"POST /p HTTP/1.1\r\nHost: api.dropboxapi.com\r\nContent-Length: +1\r\n\r\nx",
             "Content-Length '+1'", b"HTTP/1.1 400"),
            ("HTTP/1.0", fake.DROPBOX_API, b"GET /p HTTP/1.0\r\nHost: api.dropboxapi.com\r\n\r\n",
             "came as HTTP/1.0", b"HTTP/1.1 200"),
        ]
        for name, sni, data, violation, status in cases:
            with self.subTest(name):
                server = CloudProviderServer(CERTS, port=0).start()
                try:
                    server.expect("GET", fake.DROPBOX_API, "/p", json_answer({}), times=None)
                    sock = raw_tls(server, sni)
                    sock.sendall(data)
                    self.assertTrue(read_all(sock).startswith(status))
                    sock.close()
                finally:
                    server.stop()
                found = server.violations()
                self.assertEqual(len(found), 1, found)
                self.assertIn(violation, found[0])

    def test_a_body_shorter_than_announced_is_a_violation(self):
        server = CloudProviderServer(CERTS, port=0).start()
        try:
            sock = raw_tls(server, fake.BOX_UPLOAD)
            sock.sendall(b"POST /api/2.0/files/content HTTP/1.1\r\nHost: upload.box.com\r\nContent-Length: 10\r\n\r\nabc")
            sock.close()
            bounded_wait(lambda: server.violations(), "the violation")
        finally:
            server.stop()
        self.assertEqual(server.violations(), ["POST /api/2.0/files/content sent 3 of 10 body bytes"])

    def test_a_handshake_without_a_known_server_name_is_a_violation(self):
        for name, sni, check in (("no server name", None, False), ("a name not served", "other.example", False)):
            with self.subTest(name):
                server = CloudProviderServer(CERTS, port=0).start()
                try:
                    sock = raw_tls(server, sni, check=check)
                    sock.sendall(b"GET / HTTP/1.1\r\nHost: api.box.com\r\n\r\n")
                    try:
                        self.assertEqual(read_all(sock), b"")
                    except (ConnectionResetError, ssl.SSLError):
                        pass
                    sock.close()
                finally:
                    server.stop()
                found = server.violations()
                self.assertEqual(len(found), 1, found)
                self.assertIn("server name", found[0])
                self.assertEqual(server.requests(), [])

    def test_the_certificate_names_every_provider_host_and_nothing_else(self):
        server = CloudProviderServer(CERTS, port=0).start()
        try:
            for host in fake.HOSTS:
                with self.subTest(host=host):
                    sock = raw_tls(server, host)
                    self.assertEqual(sock.version() in ("TLSv1.2", "TLSv1.3"), True)
                    sock.close()
            for host in ("boxcloud.com", "api.dropbox.com", "localhost", "sharepoint.com"):
                with self.subTest(host=host):
                    with self.assertRaises(ssl.SSLCertVerificationError):
                        raw_tls(server, host)
        finally:
            server.stop()
        self.assertEqual(server.handshakes().count("ok"), len(fake.HOSTS))
        self.assertEqual(len(server.violations()), 4)  # the names outside the list, each refused
        self.assertTrue(all("asked for server name" in text for text in server.violations()))


class ScriptTests(unittest.TestCase):
    def run_script(self, script, requests):
        folder = tempfile.mkdtemp(dir=_folder)
        with open(os.path.join(folder, "script.json"), "w", encoding="utf-8") as handle:
            json.dump(script, handle)
        record = os.path.join(folder, "record.jsonl")
        process = subprocess.Popen([sys.executable, SERVER, CERTS, "--script", os.path.join(folder, "script.json"),
                                    "--record", record, "--port", "0"],
                                   stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            port = json.loads(process.stdout.readline())["port"]
            answers = []
            for method, host, target, body in requests:
                connection = _To(host, port)
                connection.request(method, target, body=body)
                answer = connection.getresponse()
                answers.append((answer.status, answer.read()))
                connection.close()
            process.stdin.close()
            process.wait(timeout=BOUND)
        finally:
            if process.poll() is None:
                process.kill()
                process.wait()
        errors = process.stderr.read()
        process.stdout.close()
        process.stderr.close()
        with open(record, encoding="utf-8") as handle:
            lines = [json.loads(line) for line in handle]
        return process.returncode, errors, answers, lines

    def test_the_script_mode_serves_a_script_file_and_writes_the_record(self):
        script = [{"method": "POST", "host": fake.DROPBOX_API, "path": "/2/files/list_folder/continue",
                   "json_body": {"cursor": "c1"},
                   "answer": json_answer(dropbox_page([], "c2", False))},
                  {"method": "GET", "host": fake.SHAREPOINT_STORAGE, "path": "/f",
                   "answer": {"kind": "bytes", "status": 200, "bodyBase64": base64.b64encode(b"data").decode()}}]
        code, errors, answers, lines = self.run_script(
            script, [("POST", fake.DROPBOX_API, "/2/files/list_folder/continue", b'{"cursor":"c1"}'),
                     ("GET", fake.SHAREPOINT_STORAGE, "/f?x=1", None)])
        self.assertEqual((code, errors), (0, ""))
        self.assertEqual(answers, [(200, b'{"entries":[],"cursor":"c2","has_more":false}'), (200, b"data")])
        self.assertEqual([(line["method"], line["host"], line["path"], line["query"]) for line in lines],
                         [("POST", fake.DROPBOX_API, "/2/files/list_folder/continue", ""),
                          ("GET", fake.SHAREPOINT_STORAGE, "/f", "x=1")])
        self.assertEqual(base64.b64decode(lines[0]["bodyBase64"]), b'{"cursor":"c1"}')

    def test_the_script_mode_exits_1_on_a_violation(self):
        code, errors, answers, lines = self.run_script([], [("GET", fake.GRAPH, "/v1.0/me", None)])
        self.assertEqual(code, 1)
        self.assertIn("was not scripted", errors)
        self.assertEqual(answers, [(500, b"unscripted request")])
        self.assertEqual(len(lines), 1)


class CertificateTests(unittest.TestCase):
    def digests(self, folder):
        found = {}
        for entry in sorted(os.listdir(folder)):
            with open(os.path.join(folder, entry), "rb") as handle:
                found[entry] = hashlib.sha256(handle.read()).hexdigest()
        return found

    def test_another_named_certificate_leaves_the_set_as_it_was(self):
        folder = tempfile.mkdtemp(dir=_folder)
        make_test_certs.make_test_certs(folder)
        before = self.digests(folder)
        self.assertEqual(sorted(before), ["ca.key", "ca.pem", "other-host.key", "other-host.pem", "server.key",
                                          "server.pem", "untrusted-ca.key", "untrusted-ca.pem", "untrusted.key",
                                          "untrusted.pem"])
        make_test_certs.make_server_cert(folder, "named", ["a.example", "b.example"])
        after = self.digests(folder)
        self.assertEqual(sorted(after), sorted(list(before) + ["named.key", "named.pem"]))
        self.assertEqual({name: after[name] for name in before}, before)
        text = subprocess.run(["openssl", "x509", "-in", os.path.join(folder, "named.pem"), "-noout", "-ext",
                               "subjectAltName"], capture_output=True, text=True, check=True).stdout
        self.assertIn("DNS:a.example, DNS:b.example", text)
        verified = subprocess.run(["openssl", "verify", "-CAfile", os.path.join(folder, "ca.pem"),
                                   os.path.join(folder, "named.pem")], capture_output=True, text=True)
        self.assertEqual(verified.returncode, 0, verified.stdout + verified.stderr)

    def test_names_that_would_overwrite_or_mislead_are_refused(self):
        folder = tempfile.mkdtemp(dir=_folder)
        make_test_certs.make_test_certs(folder)
        before = self.digests(folder)
        for name, hosts in (("server", ["a.example"]), ("ca", ["a.example"]), ("untrusted-ca", ["a.example"]),
                            ("../x", ["a.example"]), ("", ["a.example"]), ("named", []), ("named", "a.example"),
                            ("named", ["a.example,DNS:b.example"]), ("named", ["IP:1.2.3.4"])):
            with self.subTest(name=name, hosts=hosts):
                with self.assertRaises(ValueError):
                    make_test_certs.make_server_cert(folder, name, hosts)
        self.assertEqual(self.digests(folder), before)

    def test_the_command_line_makes_the_set_and_the_named_certificates(self):
        folder = os.path.join(tempfile.mkdtemp(dir=_folder), "certs")
        done = subprocess.run([sys.executable, MAKE_CERTS, folder, "--cert", "one=a.example,b.example",
                               "--cert", "two=c.example"], capture_output=True, text=True)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(sorted(os.listdir(folder)),
                         sorted(["ca.key", "ca.pem", "other-host.key", "other-host.pem", "server.key", "server.pem",
                                 "untrusted-ca.key", "untrusted-ca.pem", "untrusted.key", "untrusted.pem",
                                 "one.key", "one.pem", "two.key", "two.pem"]))
        for args in ([], [folder, "--cert"], [folder, "extra"]):
            with self.subTest(args=args):
                self.assertEqual(subprocess.run([sys.executable, MAKE_CERTS, *args], capture_output=True).returncode, 2)


if __name__ == "__main__":
    unittest.main()
