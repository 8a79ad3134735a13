"""Tests of the fake model server: it must refuse what its script did not
announce, send every kind of answer byte for byte as scripted, and speak TLS
with the test certificates."""
import base64
import http.client
import json
import os
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import unittest
import urllib.error
import urllib.request

from fake_model import (SERVER, FakeModelServer, byte_by_byte, chunks, json_reply, make_test_certs,
                        ndjson, sse, step)

# A guard against a hang only; nothing here should take long.
BOUND = 30
BIG = 16 * 1024 * 1024 + 1


def connect(server, context=None):
    sock = socket.create_connection(("127.0.0.1", server.port), timeout=BOUND)
    if context is not None:
        sock = context.wrap_socket(sock, server_hostname="127.0.0.1", suppress_ragged_eofs=False)
    return sock


class Wire:
    """Raw reading of one answer, so framing and splits are seen as sent."""

    def __init__(self, sock):
        self.sock = sock
        self.buffer = b""

    def _more(self):
        data = self.sock.recv(65536)
        if not data:
            raise EOFError("connection closed")
        self.buffer += data

    def until(self, marker):
        while marker not in self.buffer:
            self._more()
        end = self.buffer.index(marker) + len(marker)
        data, self.buffer = self.buffer[:end], self.buffer[end:]
        return data

    def exactly(self, n):
        while len(self.buffer) < n:
            self._more()
        data, self.buffer = self.buffer[:n], self.buffer[n:]
        return data

    def head(self):
        lines = self.until(b"\r\n\r\n").decode("latin-1").split("\r\n")
        status = int(lines[0].split(" ")[1])
        headers = [tuple(p.strip() for p in line.split(":", 1)) for line in lines[1:] if line]
        return status, {k.lower(): v for k, v in headers}

    def chunk(self):
        """The payload of the next HTTP chunk (b"" for the closing chunk)."""
        size = int(self.until(b"\r\n")[:-2], 16)
        data = self.exactly(size)
        assert self.exactly(2) == b"\r\n"
        return data

    def rest(self):
        """Everything up to the end of the connection."""
        while True:
            try:
                self._more()
            except EOFError:
                data, self.buffer = self.buffer, b""
                return data


def send(server, method, path, body=None, headers=None, context=None):
    """One request on a fresh connection with http.client; `headers` a dict
    or a list of pairs. Returns (status, headers, body)."""
    if context is None:
        conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=BOUND)
    else:
        conn = http.client.HTTPSConnection("127.0.0.1", server.port, timeout=BOUND, context=context)
    pairs = list(headers.items()) if isinstance(headers, dict) else list(headers or [])
    body = body.encode() if isinstance(body, str) else body
    try:
        conn.putrequest(method, path, skip_accept_encoding=True)
        for name, value in pairs:
            conn.putheader(name, value)
        if body is not None:
            conn.putheader("Content-Length", str(len(body)))
        conn.endheaders(body)
        response = conn.getresponse()
        return response.status, response.getheaders(), response.read()
    finally:
        conn.close()


def post_json(server, path="/v1/chat/completions", value=None, headers=None):
    hs = {"content-type": "application/json"}
    hs.update(headers or {})
    return send(server, "POST", path, json.dumps(value if value is not None else {"model": "m"}), hs)


OK = {"status": 200, "body": "ok"}


class StrictnessTest(unittest.TestCase):
    def test_requests_the_script_did_not_announce_are_refused(self):
        chat = {"method": "POST", "path": "/v1/chat/completions"}
        cases = [
            # (what the step expects, the request sent, the violation)
            ("path", chat, ("POST", "/v1/chat/completion", b"{}", {}), "expected path /v1/chat/completions"),
            ("query", {"method": "GET", "path": "/models"}, ("GET", "/models?x=1", None, {}),
             "got /models?x=1"),
            ("method", chat, ("PUT", "/v1/chat/completions", b"{}", {}), "expected method POST, got PUT"),
            ("missing header", {**chat, "headers": {"Authorization": "Bearer k"}},
             ("POST", "/v1/chat/completions", b"{}", {}), "missing header authorization"),
            ("header value", {**chat, "headers": {"authorization": "Bearer k"}},
             ("POST", "/v1/chat/completions", b"{}", {"Authorization": "Bearer K"}),
             "header authorization is 'Bearer K'"),
            ("header twice", {**chat, "headers": {"authorization": "Bearer k"}},
             ("POST", "/v1/chat/completions", b"{}", [("Authorization", "Bearer k"), ("authorization", "Bearer k")]),
             "header authorization sent 2 times"),
            ("absent header", {**chat, "absentHeaders": ["x-api-key"]},
             ("POST", "/v1/chat/completions", b"{}", {"X-Api-Key": "k"}), "unexpected header x-api-key"),
            ("not JSON", chat, ("POST", "/v1/chat/completions", b"{'a': 1}", {}), "body is not JSON"),
            ("empty body", chat, ("POST", "/v1/chat/completions", b"", {}), "body is not JSON"),
            ("other JSON", {**chat, "body": {"model": "m", "stream": True}},
             ("POST", "/v1/chat/completions", b'{"model":"m","stream":false}', {}), "body differs"),
            ("GET with a body", {"method": "GET", "path": "/api/ps"}, ("GET", "/api/ps", b"{}", {}),
             "unexpected body on GET"),
        ]
        for name, expect, (method, path, body, headers), problem in cases:
            with self.subTest(name), FakeModelServer([{"expect": expect, "reply": OK}], check=False) as fake:
                status, _, answer = send(fake, method, path, body, headers)
                self.assertEqual(status, 599)
                self.assertTrue(json.loads(answer)["error"]["message"].startswith("fake model server: "))
                fake.stop()
                violations = fake.violations()
                self.assertEqual(len(violations), 2, violations)
                self.assertIn(problem, violations[0])
                self.assertEqual(violations[1], "unused step 0")
                self.assertEqual(fake.requests()[0].violation, violations[0])

    def test_matching_requests_pass_and_header_names_ignore_case(self):
        expect = step("POST", "/v1/messages", OK, headers={"X-API-KEY": "k é", "anthropic-version": "2023-06-01"},
                      absent=["authorization"], json_body={"model": "m", "n": [1, 2]})
        with FakeModelServer([expect]) as fake:
            status, _, body = send(fake, "POST", "/v1/messages", b'{"n": [1, 2], "model": "m"}',
                                   {"x-api-key": "k é".encode(), "Anthropic-Version": "2023-06-01"})
            self.assertEqual((status, body), (200, b"ok"))

    def test_match_order_answers_each_request_by_its_model_and_last_message(self):
        def chat(model, content):
            return json.dumps({"model": model, "messages": [{"role": "system", "content": "s"},
                                                            {"role": "user", "content": content}]}).encode()
        script = {"order": "match", "steps": [
            step("POST", "/api/chat", {"status": 200, "body": "parent"}, model="m1", lastMessage={"content": "hi"}),
            step("POST", "/api/chat", {"status": 200, "body": "child"}, model="m2",
                 lastMessage={"role": "user", "contains": "task"}),
            step("GET", "/api/ps", OK, repeat="any"),
        ]}
        with FakeModelServer(script) as fake:
            # Out of script order: the child's request comes first.
            self.assertEqual(send(fake, "POST", "/api/chat", chat("m2", "the task here"))[2], b"child")
            self.assertEqual(send(fake, "GET", "/api/ps")[2], b"ok")
            self.assertEqual(send(fake, "POST", "/api/chat", chat("m1", "hi"))[2], b"parent")
        with FakeModelServer(script, check=False) as fake:
            for body, problem in [(chat("m3", "hi"), "expected model 'm1'"),
                                  (chat("m2", "other"), "does not contain 'task'"),
                                  (json.dumps({"model": "m1"}).encode(), "no last message")]:
                with self.subTest(problem):
                    self.assertEqual(send(fake, "POST", "/api/chat", body)[0], 599)
                    self.assertIn(problem, fake.violations()[-1])
        self.assertIn("unused step 0", fake.violations())

    def test_a_reply_carries_what_its_step_captured_from_the_last_message(self):
        body = json.dumps({"model": "m", "messages": [{"role": "tool", "content": '{"id":"job-7","x":1}'}]})
        script = [step("POST", "/api/chat", {"status": 200, "chunks": [{"data": 'wait {{capture}}'},
                                                                       {"data": " and {{capture}}"}]},
                       lastMessage={"capture": '"id":"([^"]+)"'})]
        with FakeModelServer(script) as fake:
            self.assertEqual(send(fake, "POST", "/api/chat", body.encode())[2], b"wait job-7 and job-7")

    def test_unused_steps_fail_the_test(self):
        script = [step("GET", "/api/ps", OK), step("POST", "/api/chat", OK), step("GET", "/models", OK, repeat=3)]
        fake = FakeModelServer(script)
        with self.assertRaises(AssertionError) as raised:
            with fake:
                send(fake, "GET", "/api/ps")
        self.assertIn("unused step 1", str(raised.exception))
        self.assertEqual(fake.violations(), ["unused step 1", "unused step 2"])

        with FakeModelServer(script[2:], check=False) as fake:
            send(fake, "GET", "/models")
        self.assertEqual(fake.violations(), ["step 0 answered 1 of 3 times"])

    def test_requests_after_the_last_step_are_refused(self):
        with FakeModelServer([step("GET", "/models", OK, repeat=2)], check=False) as fake:
            for _ in range(2):
                self.assertEqual(send(fake, "GET", "/models")[0], 200)
            self.assertEqual(send(fake, "GET", "/models")[0], 599)
        self.assertEqual(fake.violations(), ["no step left for GET /models"])

    def test_any_step_answers_zero_or_more_times_in_its_place(self):
        script = [step("GET", "/api/ps", json_reply({"models": []}), repeat="any"),
                  step("POST", "/api/chat", OK)]
        with FakeModelServer(script) as fake:
            post_json(fake, "/api/chat")
        with FakeModelServer(script, check=False) as fake:
            for _ in range(3):
                self.assertEqual(send(fake, "GET", "/api/ps")[0], 200)
            self.assertEqual(post_json(fake, "/api/chat")[0], 200)
            # Passed over: the order of the script still holds.
            self.assertEqual(send(fake, "GET", "/api/ps")[0], 599)
        self.assertEqual(len(fake.violations()), 1)
        self.assertIn("no step left", fake.violations()[0])

        with FakeModelServer(script, check=False) as fake:
            self.assertEqual(post_json(fake, "/api/chats")[0], 599)
        self.assertIn("step 0: expected method GET", fake.violations()[0])
        self.assertIn("step 1: expected path /api/chat", fake.violations()[0])

    def test_malformed_requests_are_violations(self):
        cases = [
            (b"GARBAGE\r\n\r\n", "bad request line"),
            (b"GET /models HTTP/1.1\nHost: x\n\n", "not ended by CR LF"),
            (b"GET /models HTTP/2.0\r\n\r\n", "bad protocol version"),
            (b"GET /models HTTP/1.1\r\nHost : x\r\n\r\n", "bad header line"),
            (b"GET /models HTTP/1.1\r\nA: b\r\n  folded\r\n\r\n", "folding"),
            (b"POST /x HTTP/1.1\r\nContent-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n{}", "both"),
            (b"POST /x HTTP/1.1\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\n{}", "content-length"),
            (b"POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0x2\r\n{}\r\n0\r\n\r\n", "chunk size"),
        ]
        for raw, problem in cases:
            with self.subTest(problem), FakeModelServer([], check=False) as fake:
                with connect(fake) as sock:
                    sock.sendall(raw)
                    status, _ = Wire(sock).head()
                self.assertEqual(status, 599)
                fake.stop()
                self.assertEqual(len(fake.violations()), 1)
                self.assertIn(problem, fake.violations()[0])
                # What was read before the fault is kept.
                [request] = fake.requests()
                self.assertTrue(raw.startswith(request.head), request.head)

    def test_a_request_cut_off_is_a_violation(self):
        with FakeModelServer([], check=False) as fake:
            with connect(fake) as sock:
                sock.sendall(b"POST /x HTTP/1.1\r\nContent-Length: 10\r\n\r\n{}")
            fake.wait_for_requests(1)
        self.assertEqual(fake.violations(), ["connection closed in the middle of a request"])

    def test_bad_scripts_stop_the_server_before_it_listens(self):
        cases = [
            ({"steps": [{"expect": {"method": "GET"}, "reply": OK}]}, "path is required"),
            ({"steps": [{"expect": {"method": "GET", "path": "/"}, "reply": {"bodyy": "x"}}]}, "bodyy"),
            ({"steps": [{"expect": {"method": "GET", "path": "/"}, "reply": {"body": "x", "json": 1}}]},
             "more than one body"),
            ({"steps": [{"expect": {"method": "GET", "path": "/"},
                         "reply": {"chunks": [{"data": "x"}], "stallAfterChunks": 2}}]}, "stallAfterChunks"),
            ({"steps": [{"expect": {"method": "GET", "path": "/"},
                         "reply": {"headers": {"Content-Length": "3"}, "body": "x"}}]}, "set by the fake"),
            ({"steps": [], "extra": 1}, "extra"),
            ({"steps": [{"expect": {"method": "POST", "path": "/"},
                         "reply": {"body": "x", "copy": [{"placeholder": "@ID@", "member": "/m", "pointer": ""}]}}]},
             "placeholder must stand in the body"),
            ({"steps": [{"expect": {"method": "POST", "path": "/"},
                         "reply": {"body": "@ID@", "copy": [{"placeholder": "@ID@", "member": "m", "pointer": ""}]}}]},
             "member must be a JSON pointer"),
        ]
        for script, problem in cases:
            with self.subTest(problem), tempfile.TemporaryDirectory() as folder:
                path = os.path.join(folder, "script.json")
                with open(path, "w", encoding="utf-8") as f:
                    json.dump(script, f)
                ready = os.path.join(folder, "ready")
                done = subprocess.run([sys.executable, SERVER, "--script", path, "--record",
                                       os.path.join(folder, "record"), "--ready-file", ready],
                                      capture_output=True, timeout=BOUND)
                self.assertEqual(done.returncode, 2)
                self.assertIn(problem, done.stderr.decode())
                self.assertFalse(os.path.exists(ready))


class RecordTest(unittest.TestCase):
    def test_requests_are_recorded_as_received(self):
        head = (b"POST /v1/responses?beta=1 HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Title: Wrenhollow\r\n"
                b"content-type: application/json\r\nAuthorization: Bearer k\xc3\xa9y\r\n"
                b"Transfer-Encoding: chunked\r\n\r\n")
        with FakeModelServer([step("POST", "/v1/responses?beta=1", OK)]) as fake:
            with connect(fake) as sock:
                sock.sendall(head + b"5\r\n{\"a\":\r\n3\r\n 1}\r\n0\r\n\r\n")
                status, _ = Wire(sock).head()
            self.assertEqual(status, 200)
            [request] = fake.requests()
        self.assertEqual((request.method, request.path, request.version, request.step),
                         ("POST", "/v1/responses?beta=1", "HTTP/1.1", 0))
        self.assertEqual(request.headers, [("Host", "127.0.0.1"), ("X-Title", "Wrenhollow"),
                                           ("content-type", "application/json"), ("Authorization", "Bearer kéy"),
                                           ("Transfer-Encoding", "chunked")])
        self.assertEqual(request.head, head)
        self.assertEqual(request.body, b'{"a": 1}')
        self.assertIsNone(request.violation)

    def test_expect_continue_is_answered_before_the_body(self):
        with FakeModelServer([step("POST", "/api/chat", OK)]) as fake:
            with connect(fake) as sock:
                sock.sendall(b"POST /api/chat HTTP/1.1\r\nContent-Length: 2\r\nExpect: 100-continue\r\n\r\n")
                wire = Wire(sock)
                self.assertEqual(wire.head()[0], 100)
                sock.sendall(b"{}")
                self.assertEqual(wire.head()[0], 200)


class RepliesTest(unittest.TestCase):
    def test_whole_answers(self):
        binary = bytes(range(256))
        cases = [
            ("text", {"status": 401, "headers": [["x-a", "1"], ["x-a", "2"]], "body": "{\"error\": \"no\"}"},
             401, b'{"error": "no"}', [("x-a", "1"), ("x-a", "2"), ("content-length", "15")]),
            ("base64", {"bodyBase64": base64.b64encode(binary).decode()}, 200, binary, [("content-length", "256")]),
            ("json", {"json": {"models": [{"name": "é"}]}}, 200, '{"models":[{"name":"é"}]}'.encode(),
             [("content-type", "application/json")]),
            ("reason", {"status": 503, "reason": "Busy Now", "body": ""}, 503, b"", [("content-length", "0")]),
            ("redirect", {"status": 301, "headers": {"location": "https://other.example/v1"}}, 301, b"",
             [("location", "https://other.example/v1")]),
            ("no content", {"status": 204}, 204, b"", []),
        ]
        for name, reply, status, body, headers in cases:
            with self.subTest(name), FakeModelServer([step("GET", "/models", reply)]) as fake:
                got_status, got_headers, got_body = send(fake, "GET", "/models")
                self.assertEqual((got_status, got_body), (status, body))
                for header in headers:
                    self.assertIn(header, got_headers)
                # http.client never follows a redirect: the target is not asked for.
                self.assertEqual(len(fake.requests()), 1)

    def test_reason_phrase_and_status_line(self):
        with FakeModelServer([step("GET", "/", {"status": 503, "reason": "Busy Now"})]) as fake:
            with connect(fake) as sock:
                sock.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
                self.assertTrue(Wire(sock).until(b"\r\n").startswith(b"HTTP/1.1 503 Busy Now\r\n"))

    def test_chunks_arrive_split_as_scripted(self):
        text = 'data: {"a": "é"}\r\n\r\ndata: [DONE]\r\n\r\n'
        cases = [
            ("cr lf across chunks", chunks(text, [17, 1, 1, 1])),
            ("byte by byte", byte_by_byte(text)),
            ("with delays", [dict(c, delayMs=5) for c in chunks(text, [3, 10])]),
            ("sse events", sse([{"a": 1}, {"b": 2}])["chunks"]),
        ]
        for name, pieces in cases:
            with self.subTest(name), FakeModelServer([step("GET", "/s", {"chunks": pieces})]) as fake:
                with connect(fake) as sock:
                    sock.sendall(b"GET /s HTTP/1.1\r\nHost: x\r\n\r\n")
                    wire = Wire(sock)
                    status, headers = wire.head()
                    self.assertEqual((status, headers["transfer-encoding"]), (200, "chunked"))
                    received = []
                    while piece := wire.chunk():
                        received.append(piece)
                expected = [base64.b64decode(p["base64"]) if "base64" in p else p["data"].encode()
                            for p in pieces]
                self.assertEqual(received, expected)

    def test_transfer_forms(self):
        pieces = chunks("abcdef", [2, 2])
        with FakeModelServer([step("GET", "/a", {"chunks": pieces, "transfer": "length"}),
                              step("GET", "/b", {"chunks": pieces, "transfer": "close"}),
                              step("GET", "/c", ndjson([{"done": False}, {"done": True}]))]) as fake:
            with connect(fake) as sock:
                wire = Wire(sock)
                sock.sendall(b"GET /a HTTP/1.1\r\nHost: x\r\n\r\n")
                status, headers = wire.head()
                self.assertEqual((headers["content-length"], wire.exactly(6)), ("6", b"abcdef"))
                # The same connection serves the next request.
                sock.sendall(b"GET /b HTTP/1.1\r\nHost: x\r\n\r\n")
                status, headers = wire.head()
                self.assertNotIn("content-length", headers)
                self.assertEqual(headers["connection"], "close")
                self.assertEqual(wire.rest(), b"abcdef")
            status, headers, body = send(fake, "GET", "/c")
            self.assertEqual(body, b'{"done":false}\n{"done":true}\n')
            self.assertIn(("content-type", "application/x-ndjson"), headers)

    def test_big_bodies(self):
        script = [step("GET", "/whole", {"repeatData": "x", "count": BIG}),
                  step("GET", "/stream", {"chunks": [{"data": "a"}, {"repeatBase64": "/w==", "count": BIG}]})]
        with FakeModelServer(script) as fake:
            status, headers, body = send(fake, "GET", "/whole")
            self.assertEqual((len(body), body.count(b"x")), (BIG, BIG))
            self.assertIn(("content-length", str(BIG)), headers)
            status, headers, body = send(fake, "GET", "/stream")
            self.assertEqual((len(body), body[:1], body.count(b"\xff")), (BIG + 1, b"a", BIG))

    def test_stall_sends_nothing_until_the_server_stops(self):
        with FakeModelServer([step("POST", "/api/chat", {"stall": True})]) as fake:
            with connect(fake) as sock:
                sock.sendall(b"POST /api/chat HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}")
                fake.wait_for_requests(1)
                fake.stop()
                self.assertEqual(Wire(sock).rest(), b"")

    def test_stall_after_chunks_holds_the_rest(self):
        reply = sse([{"a": 1}, {"b": 2}], stallAfterChunks=1)
        with FakeModelServer([step("GET", "/s", reply)]) as fake:
            with connect(fake) as sock:
                sock.sendall(b"GET /s HTTP/1.1\r\n\r\n")
                wire = Wire(sock)
                self.assertEqual(wire.head()[0], 200)
                self.assertEqual(wire.chunk(), b'data: {"a":1}\n\n')
                fake.stop()
                self.assertEqual(wire.rest(), b"")

    def test_a_stalled_connection_ends_when_the_client_closes_it(self):
        with FakeModelServer([step("GET", "/s", {"stall": True}), step("GET", "/t", OK)]) as fake:
            with connect(fake) as sock:
                sock.sendall(b"GET /s HTTP/1.1\r\n\r\n")
                fake.wait_for_requests(1)
            self.assertEqual(send(fake, "GET", "/t")[0], 200)

    def test_reset_aborts_the_connection(self):
        for name, reply, before in [
            ("at once", {"reset": True}, 0),
            ("after chunks", {"chunks": chunks("abcdef", [3]), "resetAfterChunks": 1}, 1),
        ]:
            with self.subTest(name), FakeModelServer([step("GET", "/r", reply)]) as fake:
                with connect(fake) as sock:
                    sock.sendall(b"GET /r HTTP/1.1\r\n\r\n")
                    wire = Wire(sock)
                    if before:
                        self.assertEqual(wire.head()[0], 200)
                        self.assertEqual(wire.chunk(), b"abc")
                    with self.assertRaises(ConnectionResetError):
                        wire.rest()

    def test_truncated_bodies_end_early(self):
        with FakeModelServer([step("GET", "/a", {"body": "12345", "truncate": True}),
                              step("GET", "/b", {"body": "12345", "truncate": 10}),
                              step("GET", "/c", {"chunks": chunks("abcdef", [3]), "truncate": True}),
                              step("GET", "/d", {"body": "12345", "truncate": True})]) as fake:
            for path, announced in (("/a", "6"), ("/b", "15")):
                with connect(fake) as sock:
                    sock.sendall(f"GET {path} HTTP/1.1\r\n\r\n".encode())
                    wire = Wire(sock)
                    status, headers = wire.head()
                    self.assertEqual(headers["content-length"], announced)
                    self.assertEqual(wire.rest(), b"12345")
            with connect(fake) as sock:
                sock.sendall(b"GET /c HTTP/1.1\r\n\r\n")
                wire = Wire(sock)
                wire.head()
                self.assertEqual([wire.chunk(), wire.chunk()], [b"abc", b"def"])
                self.assertEqual(wire.rest(), b"")
            # What an HTTP client makes of it.
            with self.assertRaises(http.client.IncompleteRead):
                send(fake, "GET", "/d")

    def test_raw_answers_are_sent_as_they_are(self):
        raw = b"HTTP/1.1 200 OK\r\nContent-Length: 4\r\nContent-Length: 5\r\n\r\nbody"
        with FakeModelServer([step("GET", "/raw", {"rawBase64": base64.b64encode(raw).decode()})]) as fake:
            with connect(fake) as sock:
                sock.sendall(b"GET /raw HTTP/1.1\r\n\r\n")
                self.assertEqual(Wire(sock).rest(), raw)


class CopyTest(unittest.TestCase):
    REPLY = {"json": {"cite": "@ID@", "again": ["@ID@"]},
             "copy": [{"placeholder": "\"@ID@\"", "member": "/messages/-1/content", "pointer": "/saved/id"}]}

    def test_a_reply_cites_a_value_out_of_a_json_text_in_the_request(self):
        content = json.dumps({"saved": {"id": "r-1\u00e9", "n": 2}})
        body = json.dumps({"messages": [{"content": "{}"}, {"content": content}]})
        with FakeModelServer([step("POST", "/api/chat", self.REPLY)]) as fake:
            status, _, answer = send(fake, "POST", "/api/chat", body, {"content-type": "application/json"})
        self.assertEqual(status, 200)
        self.assertEqual(answer, '{"cite":"r-1\u00e9","again":["r-1\u00e9"]}'.encode())

    def test_a_value_the_request_does_not_hold_is_a_violation(self):
        cases = [
            ("no such element", {"messages": []}, "index -1 is outside 0 elements"),
            ("not a JSON text", {"messages": [{"content": "plain words"}]}, "is not a JSON text"),
            ("pointer names nothing", {"messages": [{"content": "{\"saved\":{}}"}]}, "no member 'id'"),
        ]
        for name, body, problem in cases:
            with self.subTest(name):
                fake = FakeModelServer([step("POST", "/api/chat", self.REPLY)], check=False)
                with fake:
                    status, _, _ = send(fake, "POST", "/api/chat", json.dumps(body))
                self.assertEqual(status, 599)
                self.assertTrue(any(problem in v for v in fake.violations()), fake.violations())


class TlsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="fake-certs-")
        cls.ca_file = make_test_certs(cls.folder)
        cls.context = ssl.create_default_context(cafile=cls.ca_file)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.folder, ignore_errors=True)

    def test_trusted_certificate_serves_https(self):
        with FakeModelServer([step("POST", "/v1/chat/completions", sse([{"a": 1}])),
                              step("GET", "/models", {"body": "closed", "transfer": "close"})],
                             tls=self.folder) as fake:
            self.assertTrue(fake.base_url.startswith("https://127.0.0.1:"))
            self.assertEqual(fake.ca_file, self.ca_file)
            status, _, body = send(fake, "POST", "/v1/chat/completions", b"{}", context=self.context)
            self.assertEqual((status, body), (200, b'data: {"a":1}\n\ndata: [DONE]\n\n'))
            # A body that ends with the connection ends with close_notify, not a
            # bare end of the stream that a client takes for a truncation.
            with connect(fake, self.context) as sock:
                sock.sendall(b"GET /models HTTP/1.1\r\n\r\n")
                wire = Wire(sock)
                wire.head()
                self.assertEqual(wire.rest(), b"closed")

    def test_clients_trust_the_test_ca_through_ssl_cert_file(self):
        with FakeModelServer([step("GET", "/models", OK)], tls=self.folder) as fake:
            env = dict(os.environ, SSL_CERT_FILE=self.ca_file)
            env.pop("SSL_CERT_DIR", None)
            done = subprocess.run([sys.executable, "-c", "import sys, urllib.request; "
                                   "sys.stdout.write(urllib.request.urlopen(sys.argv[1]).read().decode())",
                                   fake.base_url + "/models"], env=env, capture_output=True, timeout=BOUND)
            self.assertEqual((done.returncode, done.stdout), (0, b"ok"), done.stderr)

    def test_other_host_and_untrusted_certificates_fail(self):
        for cert, problem in (("other-host", "IP address mismatch"),
                              ("untrusted", "unable to get local issuer certificate")):
            with self.subTest(cert), FakeModelServer([step("GET", "/models", OK)], tls=self.folder, cert=cert,
                                                     check=False) as fake:
                with self.assertRaises(urllib.error.URLError) as raised:
                    urllib.request.urlopen(fake.base_url + "/models", context=self.context, timeout=BOUND)
                self.assertIsInstance(raised.exception.reason, ssl.SSLCertVerificationError)
                self.assertIn(problem, str(raised.exception.reason))
                fake.stop()
                self.assertEqual(fake.requests(), [])
                self.assertEqual(fake.violations(), ["unused step 0"])


class LifecycleTest(unittest.TestCase):
    def test_ready_file_and_stop_signals(self):
        for stop in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(stop.name), tempfile.TemporaryDirectory() as folder:
                script = os.path.join(folder, "script.json")
                with open(script, "w", encoding="utf-8") as f:
                    json.dump({"steps": [step("GET", "/models", OK)]}, f)
                ready = os.path.join(folder, "ready.json")
                record = os.path.join(folder, "record.jsonl")
                process = subprocess.Popen([sys.executable, SERVER, "--script", script, "--record", record,
                                            "--ready-file", ready], stdout=subprocess.PIPE)
                try:
                    line = process.stdout.readline()
                    with open(ready, encoding="utf-8") as f:
                        info = json.load(f)
                    self.assertEqual(json.loads(line), info)
                    self.assertEqual(info["baseUrl"], f"http://127.0.0.1:{info['port']}")
                    with urllib.request.urlopen(info["baseUrl"] + "/models", timeout=BOUND) as response:
                        self.assertEqual(response.read(), b"ok")
                finally:
                    process.send_signal(stop)
                    self.assertEqual(process.wait(BOUND), 0)
                    process.stdout.close()
                with open(record, encoding="utf-8") as f:
                    entries = [json.loads(line) for line in f]
                self.assertEqual([(e["path"], e["step"], e["violation"]) for e in entries], [("/models", 0, None)])

    def test_only_loopback_hosts(self):
        done = subprocess.run([sys.executable, SERVER, "--script", "-", "--record", "-", "--ready-file", "-",
                               "--host", "0.0.0.0"], capture_output=True, timeout=BOUND)
        self.assertEqual(done.returncode, 2)
        self.assertIn("loopback", done.stderr.decode())


if __name__ == "__main__":
    unittest.main()
