"""The loopback HTTPS service of the saved-connection tests judged from
outside with http.client and ssl: it must answer, misbehave and refuse
exactly as scripted, present the pair each answer names, and record what
came, or the tests built on it prove nothing."""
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
from secret_https_server import (SecretHttpsServer, close_mid_body, flood, json_answer, redirect, stall,  # noqa: E402
                                 text_answer)

SERVER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "secret_https_server.py")
BOUND = 30

_folder = None
CERTS = None


def setUpModule():
    global _folder, CERTS
    _folder = tempfile.mkdtemp(prefix="secret-https-fake-")
    CERTS = os.path.join(_folder, "certs")
    make_test_certs.make_test_certs(CERTS)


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


class ServerTests(unittest.TestCase):
    def connect(self, server, host="localhost"):
        return http.client.HTTPSConnection(host, server.port, context=client_context(), timeout=BOUND)

    def test_answers_come_as_scripted_and_every_request_is_recorded(self):
        with SecretHttpsServer(CERTS) as server:
            server.expect(json_answer({"echo": "x", "n": 3}), text_answer('{"n": 3,', status=201),
                          redirect("https://localhost:1/elsewhere"), json_answer({"n": 0}))
            client = self.connect(server)
            client.request("GET", "/v1/items", headers={"Authorization": "Bearer t"})
            answer = client.getresponse()
            self.assertEqual((answer.status, answer.getheader("Content-Type")), (200, "application/json"))
            self.assertEqual(json.loads(answer.read()), {"echo": "x", "n": 3})
            self.assertEqual(answer.getheader("Connection"), "close")
            client.close()

            client = self.connect(server, "127.0.0.1")
            client.request("PUT", "/v1/u.bin", body=b"\x00\x01payload", headers={"Content-Type": "x/y"})
            answer = client.getresponse()
            self.assertEqual((answer.status, answer.read()), (201, b'{"n": 3,'))
            client.close()

            client = self.connect(server)
            client.request("GET", "/v1/moved")
            answer = client.getresponse()
            self.assertEqual((answer.status, answer.getheader("Location"), answer.read()),
                             (301, "https://localhost:1/elsewhere", b""))
            client.close()

            client = self.connect(server)
            client.request("HEAD", "/v1/")
            answer = client.getresponse()
            self.assertEqual((answer.status, answer.getheader("Content-Length"), answer.read()), (200, "7", b""))
            client.close()

            requests = server.requests()
        self.assertEqual([(r.method, r.path, r.version) for r in requests],
                         [("GET", "/v1/items", "HTTP/1.1"), ("PUT", "/v1/u.bin", "HTTP/1.1"),
                          ("GET", "/v1/moved", "HTTP/1.1"), ("HEAD", "/v1/", "HTTP/1.1")])
        self.assertEqual(requests[0].header_values("authorization"), ["Bearer t"])
        self.assertEqual(requests[0].body, b"")
        self.assertEqual((requests[1].body, requests[1].header_values("Content-Type")), (b"\x00\x01payload", ["x/y"]))
        self.assertEqual(requests[1].header_values("Authorization"), [])
        self.assertEqual(requests[0].header_values("Host"), ["localhost:%d" % server.port])

    def test_each_answer_presents_its_own_pair_and_a_refused_handshake_records_no_request(self):
        with SecretHttpsServer(CERTS) as server:
            server.expect(json_answer({}, pair="untrusted"), json_answer({}, pair="other-host"), json_answer({}))
            for refused in range(2):
                with self.subTest(refused=refused):
                    with self.assertRaises(ssl.SSLCertVerificationError):
                        self.connect(server).request("GET", "/v1/")
            client = self.connect(server)
            client.request("GET", "/v1/")
            self.assertEqual(client.getresponse().status, 200)
            client.close()
            bounded_wait(lambda: server.connections()[1].handshake == "failed", "the second refusal's record")
            self.assertEqual([(c.pair, c.handshake, len(c.requests)) for c in server.connections()],
                             [("untrusted", "failed", 0), ("other-host", "failed", 0), ("server", "ok", 1)])

    def test_stalled_flooding_and_truncated_answers(self):
        with SecretHttpsServer(CERTS) as server:
            server.expect(stall(), flood(), close_mid_body(4096, 1000))
            held = socket.create_connection(("127.0.0.1", server.port), timeout=BOUND)
            held = client_context().wrap_socket(held, server_hostname="localhost")
            held.sendall(b"GET /v1/slow HTTP/1.1\r\nHost: localhost\r\n\r\n")
            bounded_wait(lambda: server.requests(), "the stalled request's record")

            client = self.connect(server)
            client.request("GET", "/v1/flood")
            answer = client.getresponse()
            self.assertEqual((answer.status, answer.getheader("Content-Length")), (200, None))
            received = 0
            while received < 5 * 1024 * 1024:
                piece = answer.read(65536)
                self.assertTrue(piece)
                received += len(piece)
            client.close()

            client = self.connect(server)
            client.request("GET", "/v1/cut")
            answer = client.getresponse()
            self.assertEqual(answer.getheader("Content-Length"), "4096")
            with self.assertRaises(http.client.IncompleteRead) as cut:
                answer.read()
            self.assertEqual(len(cut.exception.partial), 1000)
            client.close()
        # The stop ended the held answer without a byte of it.
        self.assertEqual(held.recv(4096), b"")
        held.close()
        self.assertEqual([r.path for r in server.requests()], ["/v1/slow", "/v1/flood", "/v1/cut"])
        self.assertGreaterEqual(server.connections()[1].sent_body_bytes, 5 * 1024 * 1024)

    def test_unscripted_connections_unused_answers_and_other_framings_are_violations(self):
        server = SecretHttpsServer(CERTS).start()
        server.expect(json_answer({}))
        raw = client_context().wrap_socket(socket.create_connection(("127.0.0.1", server.port), timeout=BOUND),
                                           server_hostname="localhost")
        raw.sendall(b"POST /v1/x HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n")
        self.assertTrue(raw.recv(4096).startswith(b"HTTP/1.1 400 "))
        raw.close()
        # Nothing is scripted for this one.
        client = self.connect(server)
        with self.assertRaises((http.client.RemoteDisconnected, ConnectionError)):
            client.request("GET", "/v1/")
            client.getresponse()
        client.close()
        server.expect(json_answer({}), redirect("https://localhost:1/"))
        self.assertEqual([answer["kind"] for answer in server.withdraw()], ["json", "redirect"])
        server.expect(json_answer({}))
        server.stop()
        with self.assertRaises(AssertionError) as raised:
            server.assert_clean()
        self.assertEqual(server.violations(), ["POST /v1/x framed its body with Transfer-Encoding",
                                               "a connection came with no answer scripted",
                                               "an answer was never used: json"])
        self.assertIn("an answer was never used: json", str(raised.exception))


class ScriptTests(unittest.TestCase):
    def test_the_script_reports_its_port_serves_and_writes_its_record(self):
        script = os.path.join(_folder, "script.json")
        record = os.path.join(_folder, "record.jsonl")
        with open(script, "w", encoding="utf-8") as handle:
            json.dump([json_answer({"n": 1})], handle)
        proc = subprocess.Popen([sys.executable, SERVER, CERTS, "--script", script, "--record", record],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            port = json.loads(proc.stdout.readline())["port"]
            client = http.client.HTTPSConnection("localhost", port, context=client_context(), timeout=BOUND)
            client.request("DELETE", "/v1/item", headers={"Authorization": "Basic dTpw"})
            self.assertEqual(json.loads(client.getresponse().read()), {"n": 1})
            client.close()
        finally:
            proc.stdin.close()
            self.assertEqual(proc.wait(BOUND), 0, proc.stderr.read())
            proc.stdout.close()
            proc.stderr.close()
        with open(record, encoding="utf-8") as handle:
            [line] = [json.loads(text) for text in handle]
        self.assertEqual((line["pair"], line["handshake"], line["kind"]), ("server", "ok", "json"))
        [request] = line["requests"]
        self.assertEqual((request["method"], request["path"], request["bodyBase64"]), ("DELETE", "/v1/item", ""))
        self.assertIn(["Authorization", "Basic dTpw"], request["headers"])


if __name__ == "__main__":
    unittest.main()
