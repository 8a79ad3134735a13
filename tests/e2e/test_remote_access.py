"""End-to-end tests of the remote access server through the built engine:
the desktop's "remote-*" actions over the engine's lines start it, issue
tokens and revoke them, and curl and python3 clients speak HTTP to it:
capabilities, the guard's refusals with their headers, Host and Origin
rules, bearer tokens, chat paging, idempotent writes, the app lock, LAN
binds and hostile peers (malformed requests, slow and resetting clients,
floods of wrong tokens, a backend held, hanging or answering too much).

The engine's remote access service here is the fixture of fault-injection
builds, over the fixture data folder of remote_access_peers.py; its
"test:remote-fixture" action holds, hangs or swells the backend and counts
its calls. The module runs in a private network namespace
(private_network.py): the fixed ports and the LAN addresses are its own."""
import hashlib
import json
import os
import re
import socket
import struct
import subprocess
import sys
import threading
import time
import unittest
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import private_network  # noqa: E402

private_network.enter()

from remote_access_peers import (BIG_CHAT, BIG_MESSAGES, C, CAPABILITIES, ENABLE_FIRST, EVERY_SCOPE,  # noqa: E402
                                 NIL_UUID, OTHER_CHAT, OTHER_PROJECT, P, REFUSAL_HEADERS, REMOTE_ACTIONS,
                                 UNKNOWN_ACTION, UNLOCK_FIRST, Api, RemoteCase, curl, in_parallel, read_reply,
                                 request_bytes, rss_kib)

UUID_TEXT = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")
CREATE_ID = "0F8FAD5B-D9CB-469F-A165-70867728950E"
PASSWORD = "correct horse"


def fresh_id():
    return str(uuid.uuid4())


def stop_receipt(chat):
    return ('{"chat_id":%s,"state":"cancelled","sequence":null}' % json.dumps(chat)).encode()


class AcceptanceTests(RemoteCase):
    PORT = 47999

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        engine = cls.engine
        cls.state_stopped = engine.value("remote-state")
        cls.stopped_refusals = {name: engine.refusal(name, {"scopes": ["chats:read"], "projectIds": [P], "id": NIL_UUID})
                                for name in ("remote-token", "remote-pair", "remote-revoke", "remote-frobnicate")}
        cls.configured = engine.configure(cls.PORT)
        cls.state_running = engine.value("remote-state")
        cls.reader = engine.token(["chats:read", "projects:read"])
        cls.writer = engine.token(["chats:create", "messages:send", "chats:steer", "chats:stop"])
        cls.wide = engine.token(EVERY_SCOPE)["token"]

    def test_configure_starts_the_server_that_state_reports(self):
        self.assertEqual(list(self.state_stopped.items()), [
            ("settings", {"enabled": False, "lan": False, "address": "", "port": 0}), ("running", False),
            ("url", None), ("error", None), ("credentials", [])])
        self.assertEqual(self.stopped_refusals, {name: ENABLE_FIRST for name in self.stopped_refusals})
        self.assertEqual(self.configured, {"enabled": True})
        self.assertEqual(list(self.state_running.items()), [
            ("settings", {"enabled": True, "lan": False, "address": "", "port": 47999}), ("running", True),
            ("url", "http://127.0.0.1:47999/"), ("error", None), ("credentials", [])])
        self.assertEqual(list(self.state_running["settings"]), ["enabled", "lan", "address", "port"])
        self.assertEqual(self.engine.refusal("remote-frobnicate", {"scopes": ["chats:read"], "projectIds": [P]}),
                         UNKNOWN_ACTION)

    def test_capabilities_are_public_and_refuse_credentials(self):
        url = "http://127.0.0.1:47999/api/v1/capabilities"
        reply = curl(url)
        self.assertEqual(reply.body, CAPABILITIES.encode())
        self.assert_read(reply)
        for header in ("Cookie: a=b", "Authorization: Bearer " + self.wide, "Authorization: x"):
            with self.subTest(header=header):
                self.assert_refusal(curl("-H", header, url), 400, "unexpected_credentials")

    def test_the_guard_refuses_with_its_code_and_headers(self):
        base = "http://127.0.0.1:47999"
        auth = "Authorization: Bearer " + self.wide
        long_path = "/api/v1/" + "a" * (4097 - len("/api/v1/"))
        cases = [
            (["-H", "Host: localhost:47999", base + "/api/v1/capabilities"], 400, "invalid_host_or_origin"),
            (["-H", "Sec-Fetch-Site: Cross-Site", base + "/api/v1/capabilities"], 400, "invalid_host_or_origin"),
            (["-H", "Origin: http://evil.example", "-H", auth, base + "/api/v1/status"], 400, "invalid_host_or_origin"),
            ([base + long_path], 414, "request_target_too_large"),
            ([base + "/api/v1/status?" + "q" * 4097], 414, "request_target_too_large"),
            (["-H", auth, base + long_path[:-1]], 404, "not_found"),
            (["-H", auth, base + "/api/v1/nothing-here"], 404, "not_found"),
            ([base + "/api/v1/nothing-here"], 401, "authentication_required"),
            (["-H", auth, "-X", "PUT", base + "/api/v1/chats"], 404, "not_found"),
            (["-H", auth, "-X", "OPTIONS", base + "/api/v1/chats"], 404, "not_found"),
            (["-X", "OPTIONS", base + "/api/v1/chats"], 401, "authentication_required"),
            (["-H", "Authorization: Bearer " + self.reader["token"], base + "/api/v1/models"], 403, "scope_required"),
            (["-H", auth, base + "/api/v1/projects/%s/chats" % OTHER_PROJECT], 403, "project_scope_required"),
            (["-H", auth, base + "/api/v1/models?project_id=" + OTHER_PROJECT], 403, "project_scope_required"),
            (["-X", "POST", "-H", "Content-Type: application/json", "-d", '{"code":"12345678"}',
              base + "/api/v1/pair"], 403, "same_origin_required"),
            (["-X", "POST", "-H", "Origin: " + base, "-H", auth, "-H", "Content-Type: application/json", "-d",
              '{"code":"12345678"}', base + "/api/v1/pair"], 400, "unexpected_credentials"),
        ]
        for args, status, code in cases:
            with self.subTest(args=[a[:80] for a in args]):
                self.assert_refusal(curl(*args), status, code)

    def test_host_origin_and_fetch_site_rows(self):
        good = "127.0.0.1:47999"
        rows = [
            # Host, further headers, allowed
            ("127.0.0.1:47999", [], True),
            ("127.1:47999", [], True),
            ("127.0.0.1.:47999", [], True),
            ("127.0.0.1:47999", [("Origin", "http://127.0.0.1:47999")], True),
            ("127.0.0.1:47999", [("Origin", "http://127.1:47999")], True),
            ("127.0.0.1:47999", [("Origin", "https://127.0.0.1:47999")], True),
            ("127.0.0.1:47999", [("Origin", "http://127.0.0.1:47999/x")], False),
            ("127.0.0.1:47999", [("Origin", "http://127.0.0.1:47999/?q")], False),
            ("127.0.0.1:47999", [("Origin", "http://127.0.0.1")], False),
            ("127.0.0.1:47999", [("Origin", "http://127.0.0.1:47998")], False),
            ("127.0.0.1:47999", [("Origin", "null")], False),
            ("127.0.0.1:47999", [("Origin", "ftp://127.0.0.1:47999")], False),
            ("127.0.0.1:47999", [("Origin", "http://user@127.0.0.1:47999")], False),
            ("127.0.0.1", [], False),
            ("127.0.0.1:80", [], False),
            ("[::1]:47999", [], False),
            ("[::ffff:127.0.0.1]:47999", [], False),
            ("localhost:47999", [], False),
            ("LOCALHOST.:47999", [], False),
            ("me@127.0.0.1:47999", [], False),
            ("127.0.0.2:47999", [], False),
            (None, [], False),
            (good, [("Sec-Fetch-Site", "same-site")], True),
            (good, [("Sec-Fetch-Site", "same-origin")], True),
            (good, [("Sec-Fetch-Site", "none")], True),
            (good, [("Sec-Fetch-Site", "cross-site")], False),
            (good, [("Sec-Fetch-Site", "CROSS-SITE")], False),
        ]
        for host, extra, allowed in rows:
            with self.subTest(host=host, extra=extra):
                headers = ([("Host", host)] if host is not None else []) + [("Authorization", "Bearer " + self.wide)]
                reply = self.api.raw("GET", "/api/v1/status", headers + extra)
                if allowed:
                    self.assert_read(reply)
                else:
                    self.assert_refusal(reply, 400, "invalid_host_or_origin")

    def test_tokens_status_scopes_listing_and_revoke(self):
        issued = self.reader
        self.assertEqual(list(issued), ["id", "token", "expiresIn"])
        self.assertRegex(issued["id"], UUID_TEXT)
        self.assertRegex(issued["token"], r"^qmx_[0-9a-f]{64}$")
        self.assertEqual(issued["expiresIn"], 2592000)
        token = issued["token"]

        status = self.assert_read(self.api.get("/api/v1/status", token))
        self.assertEqual(list(status), ["available", "privacy_locked", "scopes", "app_version", "palette"])
        self.assertEqual(status["available"], True)
        self.assertEqual(status["privacy_locked"], False)
        self.assertEqual(status["scopes"], ["projects:read", "chats:read"])
        self.assertEqual(status["app_version"], "0.9.2")
        self.assertEqual(status["palette"], "brackmoor")

        self.assert_refusal(self.api.get("/api/v1/models", token), 403, "scope_required")
        pad = " " * (512 - len("Bearer ") - len(token))
        forms = [
            ("Bearer " + token, True),
            ("Bearer  " + token, True),
            ("Bearer " + pad + token, True),
            ("Bearer " + pad + " " + token, False),
            ("bearer " + token, False),
            ("BEARER " + token, False),
            ("Bearer" + token, False),
            ("Basic " + token, False),
            ("Bearer " + token.upper(), False),
            ("Bearer " + token + "0", False),
            ("Bearer " + token[:-1], False),
            ("Bearer " + token + " " + token, False),
            ("Bearer ", False),
            ("Bearer qmx_" + "0" * 64, False),
        ]
        for value, accepted in forms:
            with self.subTest(authorization=value[:90]):
                reply = self.api.raw("GET", "/api/v1/status", [("Host", self.api.authority), ("Authorization", value)])
                if accepted:
                    self.assert_read(reply)
                else:
                    self.assert_refusal(reply, 401, "authentication_required")
        with_cookie = self.api.get("/api/v1/status", token, [("Cookie", "a=b")])
        self.assert_refusal(with_cookie, 401, "authentication_required")

        listed = {c["id"]: c for c in self.engine.value("remote-state")["credentials"]}
        mine = listed[issued["id"]]
        self.assertEqual(list(mine), ["id", "name", "scopes", "projectIds", "expiresAt"])
        self.assertEqual((mine["name"], mine["scopes"], mine["projectIds"]),
                         ("Phone", ["projects:read", "chats:read"], [P]))
        self.assertAlmostEqual(mine["expiresAt"], time.time() + 2592000, delta=120)
        self.assertIsInstance(mine["expiresAt"], int)

        # The token file keeps digests only: no token's text is in it.
        with open(os.path.join(self.data, "remote-tokens.json"), encoding="utf-8") as handle:
            saved = handle.read()
        self.assertIn(issued["id"], saved)
        self.assertNotIn(token[4:], saved)

        doomed = self.engine.token(["pet:read"], [], name="Tablet")
        self.assert_read(self.api.get("/api/v1/status", doomed["token"]))
        self.assertEqual({c["id"]: c["name"] for c in self.engine.value("remote-state")["credentials"]}[doomed["id"]],
                         "Tablet")
        self.assertEqual(self.engine.value("remote-revoke", {"id": doomed["id"]}), {"revoked": True})
        self.assert_refusal(self.api.get("/api/v1/status", doomed["token"]), 401, "authentication_required")
        self.assertNotIn(doomed["id"], [c["id"] for c in self.engine.value("remote-state")["credentials"]])
        self.assertEqual(self.engine.value("remote-revoke", {"id": doomed["id"]}), {"revoked": False})
        self.assertEqual(self.engine.refusal("remote-revoke", {}), "Choose a credential.")
        self.assert_read(self.api.get("/api/v1/status", token))

    def detail(self, query):
        return self.assert_read(self.api.get("/api/v1/chats/%s%s" % (C, query), self.wide))

    def test_chat_pages_run_from_the_newest_back(self):
        def spoken(first, last):
            return [("m%03d" % n, "user" if n % 2 == 0 else "assistant") for n in range(first, last + 1)]
        pages = [
            ("", spoken(70, 119), "50"),
            ("?limit=50", spoken(70, 119), "50"),
            ("?cursor=50&limit=50", spoken(20, 69), "100"),
            ("?cursor=100&limit=50", spoken(0, 19), None),
            ("?limit=100", spoken(20, 119), "100"),
            ("?cursor=%2B5&limit=1", spoken(114, 114), "6"),
            ("?cursor=005&limit=1", spoken(114, 114), "6"),
            ("?cursor=119&limit=100", spoken(0, 0), None),
            ("?cursor=120", [], None),
            ("?cursor=18446744073709551615&limit=100", [], None),
            ("?cursor=" + "0" * 512, spoken(70, 119), "50"),
        ]
        for query, messages, cursor in pages:
            with self.subTest(query=query[:40]):
                page = self.detail(query)
                self.assertEqual(list(page), ["chat", "messages", "next_cursor"])
                self.assertEqual([(m["id"], m["role"]) for m in page["messages"]], messages)
                self.assertEqual(page["next_cursor"], cursor)
        page = self.detail("?limit=2")
        self.assertEqual(page["chat"], {"id": C, "project_id": P, "title": "Conversation", "status": "idle",
                                        "revision": "t119"})
        self.assertEqual(page["messages"], [{"id": "m118", "role": "user", "content": "user 118"},
                                            {"id": "m119", "role": "assistant", "content": "assistant 119"}])

        refusals = [
            ("/api/v1/chats/%s?cursor=-1" % C, 404, "not_found"),
            ("/api/v1/chats/%s?cursor=" % C, 404, "not_found"),
            ("/api/v1/chats/%s?cursor=1x" % C, 404, "not_found"),
            ("/api/v1/chats/%s?cursor=18446744073709551616" % C, 404, "not_found"),
            ("/api/v1/chats/%s?cursor=%s" % (C, "1" * 513), 400, "invalid_cursor"),
            ("/api/v1/chats/%s?limit=0" % C, 400, "invalid_page_size"),
            ("/api/v1/chats/%s?limit=101" % C, 400, "invalid_page_size"),
            ("/api/v1/chats/nobody?limit=0", 404, "not_found"),
            ("/api/v1/chats/" + OTHER_CHAT, 404, "not_found"),
            ("/api/v1/projects/%s/chats?limit=0" % P, 400, "invalid_page_size"),
        ]
        for target, status, code in refusals:
            with self.subTest(target=target[:60]):
                self.assert_refusal(self.api.get(target, self.wide), status, code)
        for query in ("?page=2", "?limit=1.0", "?limit=-1", "?limit=5&limit=5", "?cursor=1&cursor=1"):
            with self.subTest(query=query):
                reply = self.api.get("/api/v1/chats/%s%s" % (C, query), self.wide)
                self.assertEqual(reply.status, 400, reply)
                self.assertTrue(reply.header("content-type").startswith("text/plain"), reply)
                self.assertTrue(reply.body.startswith(b"Failed to deserialize query string"), reply)

    def test_project_chat_list(self):
        page = self.assert_read(self.api.get("/api/v1/projects/%s/chats" % P, self.reader["token"]))
        self.assertEqual(list(page), ["items", "next_cursor"])
        self.assertIsNone(page["next_cursor"])
        # The chat held last comes first (chats created meanwhile may stand anywhere).
        fixed = [item for item in page["items"] if item["id"] in (C, BIG_CHAT)]
        self.assertEqual(fixed, [
            {"id": C, "project_id": P, "title": "Conversation", "status": "idle", "revision": "t119"},
            {"id": BIG_CHAT, "project_id": P, "title": "Long replies", "status": "idle",
             "revision": "b%03d" % (BIG_MESSAGES - 1)}])
        self.assertEqual({item["project_id"] for item in page["items"]}, {P})
        first = self.assert_read(self.api.get("/api/v1/projects/%s/chats?limit=1" % P, self.reader["token"]))
        self.assertEqual((len(first["items"]), first["next_cursor"]), (1, "1"))

    def test_models_list_and_selection_checks(self):
        models = self.assert_read(self.api.get("/api/v1/models", self.wide))
        self.assertEqual([list(m) for m in models], [["reference", "display_name", "allowed_efforts"]] * 2)
        # The model's name, a middle dot and its provider's name.
        self.assertEqual([(m["display_name"], m["allowed_efforts"]) for m in models],
                         [("Model One \u00b7 Ollama", []), ("Model Two \u00b7 Ollama", ["low", "high"])])
        self.assertEqual(models[0]["reference"], hashlib.sha256(b"ol\0m1").hexdigest())
        self.assertEqual(self.assert_read(self.api.get("/api/v1/models?project_id=" + P, self.wide)), models)
        two = models[1]["reference"]
        target = "/api/v1/chats/%s/messages" % C
        rows = [
            ({"reference": "no such model"}, 400, "model_not_enabled"),
            ({"reference": two, "effort": "medium"}, 400, "effort_not_enabled"),
        ]
        for selection, status, code in rows:
            with self.subTest(selection=selection):
                body = {"request_id": fresh_id(), "content": "hello", "selection": selection}
                self.assert_refusal(self.api.post(target, body, self.writer["token"]), status, code)
        sent = self.api.post(target, {"request_id": fresh_id(), "content": "hello",
                                      "selection": {"reference": two, "effort": "high"}}, self.writer["token"])
        self.assertEqual(sent.status, 200, sent)
        self.assertEqual(list(sent.json()), ["chat_id", "state", "sequence"])
        self.assertEqual(sent.json()["chat_id"], C)

    def test_concurrent_identical_creates_share_one_backend_call(self):
        body = {"request_id": CREATE_ID, "project_id": P, "title": "Remote"}
        before = self.engine.calls("create_chat")
        replies = in_parallel(10, lambda _: self.api.post("/api/v1/chats", body, self.writer["token"]))
        self.assertEqual({(r.status, r.body) for r in replies}, {(200, replies[0].body)}, replies)
        self.assertEqual(self.engine.calls("create_chat"), before + 1)
        created = replies[0].json()
        self.assertEqual(list(created), ["chat"])
        self.assertEqual(list(created["chat"]), ["id", "project_id", "title", "status", "revision"])
        self.assertEqual({k: v for k, v in created["chat"].items() if k != "id"},
                         {"project_id": P, "title": "Remote", "status": "idle", "revision": None})
        for name, value in REFUSAL_HEADERS.items():
            self.assertEqual(replies[0].all(name), [value])

        # The same request in other UUID forms and key orders is a repeat.
        lower = CREATE_ID.lower()
        repeats = [
            {"request_id": lower, "project_id": P, "title": "Remote"},
            {"title": "Remote", "project_id": P, "request_id": "{%s}" % CREATE_ID},
            {"request_id": "urn:uuid:" + lower, "project_id": P, "title": "Remote", "selection": None},
            [lower.replace("-", ""), P, "Remote", None],
        ]
        for repeat in repeats:
            with self.subTest(repeat=repeat):
                again = self.api.post("/api/v1/chats", repeat, self.writer["token"])
                self.assertEqual((again.status, again.body), (200, replies[0].body))
        self.assertEqual(self.engine.calls("create_chat"), before + 1)
        self.assert_refusal(self.api.post("/api/v1/chats", dict(body, title="Other"), self.writer["token"]),
                            409, "request_id_reused")
        listed = self.assert_read(self.api.get("/api/v1/projects/%s/chats" % P, self.wide))
        self.assertIn(created["chat"], listed["items"])

    def test_a_lone_surrogate_escape_in_a_body_is_read_as_u_fffd(self):
        # Python writes a lone surrogate as an escape, as a browser's page does.
        for title, read in (("Lone b", "Lone b"), ("Lone \ud800", "Lone \ufffd")):
            with self.subTest(title=title):
                body = {"request_id": fresh_id(), "project_id": P, "title": title}
                reply = self.api.post("/api/v1/chats", body, self.writer["token"])
                self.assertEqual(reply.status, 200, reply)
                self.assertEqual(reply.json()["chat"]["title"], read)

    def test_stop_and_steer_share_the_request_ids(self):
        stop_id = fresh_id()
        target = "/api/v1/chats/%s/stop" % C
        before = self.engine.calls("stop_chat")
        first = self.api.post(target, {"request_id": stop_id}, self.writer["token"])
        self.assertEqual((first.status, first.body), (200, stop_receipt(C)))
        again = self.api.post(target, {"request_id": stop_id.upper()}, self.writer["token"])
        self.assertEqual((again.status, again.body), (200, stop_receipt(C)))
        self.assertEqual(self.engine.calls("stop_chat"), before + 1)
        self.assert_refusal(self.api.post("/api/v1/chats/%s/steer" % C, {"request_id": stop_id, "content": "x"},
                                          self.writer["token"]), 409, "request_id_reused")
        self.assert_refusal(self.api.post("/api/v1/chats/%s/stop" % BIG_CHAT, {"request_id": stop_id},
                                          self.writer["token"]), 409, "request_id_reused")
        # Another credential's same request_id is a request of its own.
        other = self.engine.token(["chats:stop"])["token"]
        theirs = self.api.post(target, {"request_id": stop_id}, other)
        self.assertEqual((theirs.status, theirs.body), (200, stop_receipt(C)))
        self.assertEqual(self.engine.calls("stop_chat"), before + 2)

    def test_write_body_rows(self):
        target = "/api/v1/chats/%s/stop" % C
        token = self.writer["token"]
        hexes = uuid.uuid4().hex
        rows = [
            # body, content type, status, code (None: the receipt)
            (b"{}", "application/json", 400, "invalid_json"),
            (b"", "application/json", 400, "invalid_json"),
            (b"", None, 415, "content_type_required"),
            ('{"request_id":"%s"}' % fresh_id(), "Application/JSON", 415, "content_type_required"),
            ('{"request_id":"%s"}' % fresh_id(), "application/json-patch", 415, "content_type_required"),
            ('{"request_id":"%s"}' % fresh_id(), "text/plain", 415, "content_type_required"),
            ('{"request_id":"%s"}' % fresh_id(), "application/json; charset=utf-8", 200, None),
            ('{"request_id":"%s"}' % fresh_id(), " application/json ;x", 200, None),
            ('{"request_id":"%s"}' % NIL_UUID, "application/json", 400, "request_id_required"),
            ('{"request_id":"%s"}' % NIL_UUID.replace("-", ""), "application/json", 400, "request_id_required"),
            ('{"request_id":"%s"}' % hexes[:31], "application/json", 400, "invalid_json"),
            ('{"request_id":"%s0"}' % fresh_id(), "application/json", 400, "invalid_json"),
            ('{"request_id":"%s","request_id":"%s"}' % (hexes, hexes), "application/json", 400, "invalid_json"),
            ('{"request_id":"%s","extra":1}' % fresh_id(), "application/json", 400, "invalid_json"),
            ('{"request_id":5}', "application/json", 400, "invalid_json"),
            ('{"request_id":"%s"} {}' % fresh_id(), "application/json", 400, "invalid_json"),
            ('["%s"]' % fresh_id(), "application/json", 200, None),
            ('["%s",1]' % fresh_id(), "application/json", 400, "invalid_json"),
            ('{"request_id":"{%s}"}' % fresh_id(), "application/json", 200, None),
            ('{"request_id":"urn:uuid:%s"}' % fresh_id(), "application/json", 200, None),
            ('{"request_id":"%s"}' % uuid.uuid4().hex.upper(), "application/json", 200, None),
            ("[" * 65536, "application/json", 400, "invalid_json"),
            (" " * 65537, "application/json", 413, "request_too_large"),
        ]
        for body, content_type, status, code in rows:
            with self.subTest(body=body[:60], content_type=content_type):
                data = body.encode() if isinstance(body, str) else body
                reply = self.api.post(target, data, token, content_type=content_type)
                if code is None:
                    self.assertEqual((reply.status, reply.body), (200, stop_receipt(C)), reply)
                else:
                    self.assert_refusal(reply, status, code)
        creates = [
            ({"project_id": P, "title": "t" * 161}, 400, "invalid_title"),
            ({"project_id": P, "title": "two\nlines"}, 400, "invalid_title"),
            ({"project_id": P, "title": "next\u0085line"}, 400, "invalid_title"),
            ({"project_id": OTHER_PROJECT}, 403, "project_scope_required"),
            ({"project_id": P, "name": "x"}, 400, "invalid_json"),
            ({"project_id": P, "selection": {"effort": "low"}}, 400, "invalid_json"),
        ]
        for fields, status, code in creates:
            with self.subTest(create=fields):
                body = dict({"request_id": fresh_id()}, **fields)
                self.assert_refusal(self.api.post("/api/v1/chats", body, token), status, code)
        for chat in (OTHER_CHAT, "nobody"):
            with self.subTest(stop=chat):
                self.assert_refusal(self.api.post("/api/v1/chats/%s/stop" % chat, {"request_id": fresh_id()}, token),
                                    404, "not_found")
        self.assert_refusal(self.api.post(target, {"request_id": fresh_id()}, self.reader["token"]),
                            403, "scope_required")


class LockTests(RemoteCase):
    PORT = 47998

    def test_the_app_lock_closes_the_api_and_every_action(self):
        self.engine.configure(self.PORT)
        token = self.engine.token(["chats:read"])["token"]
        self.engine.value("lock-configure", {"password": PASSWORD})
        self.assertTrue(self.engine.value("lock-now")["locked"])
        origin = [("Origin", "http://" + self.api.authority)]
        self.assert_refusal(self.api.get("/api/v1/status", token), 423, "privacy_locked")
        self.assert_refusal(self.api.get("/api/v1/capabilities"), 423, "privacy_locked")
        self.assert_refusal(self.api.post("/api/v1/pair", {"code": "12345678"}, extra=origin), 423, "privacy_locked")
        # The page's files are served while locked, from the runtime folder.
        page = self.api.get("/")
        self.assertEqual(page.status, 200)
        self.assertEqual(page.header("content-type"), "text/html; charset=utf-8")
        self.assertIn("script-src 'self'", page.header("content-security-policy"))
        self.assertIn(b'<script src="/assets/remote.js" defer></script>', page.body)
        script = self.api.get("/assets/remote.js")
        self.assertEqual((script.status, script.header("content-type")), (200, "text/javascript"))
        missing = self.api.get("/assets/missing.js")
        self.assertEqual((missing.status, missing.body), (404, b""))
        for method in REMOTE_ACTIONS:
            with self.subTest(method=method):
                self.assertEqual(self.engine.refusal(method, {"scopes": ["chats:read"], "projectIds": [P]}),
                                 UNLOCK_FIRST)
        self.engine.value("lock-unlock", {"password": PASSWORD})
        self.assert_read(self.api.get("/api/v1/status", token))


class LifecycleTests(RemoteCase):
    PORT = 47997

    def refused_connection(self, port):
        with self.assertRaises(ConnectionRefusedError):
            socket.create_connection(("127.0.0.1", port), timeout=10).close()

    def test_configure_restarts_and_stops_the_server(self):
        engine = self.engine
        self.assertEqual(engine.configure(self.PORT), {"enabled": True})
        token = engine.token(["chats:read"])
        self.assert_served(token["token"])
        for args in ({"enabled": True, "lan": False, "address": "", "port": self.PORT, "extra": 1},
                     {"enabled": True, "lan": False, "address": ""},
                     {"enabled": True, "lan": False, "address": "", "port": 1.0},
                     {"enabled": True, "lan": False, "address": "", "port": 65536},
                     {"enabled": "yes", "lan": False, "address": "", "port": self.PORT}):
            with self.subTest(args=args):
                engine.refusal("remote-configure", args)
                self.assert_served(token["token"])
        self.assertEqual(engine.value("remote-state")["settings"]["port"], self.PORT)

        # Saved tokens outlive a restart of the server, on another port.
        moved = self.PORT - 10
        engine.configure(moved)
        self.refused_connection(self.PORT)
        self.assertEqual(Api(moved).get("/api/v1/status", token["token"]).status, 200)
        self.assertIn(token["id"], [c["id"] for c in engine.value("remote-state")["credentials"]])

        lan_refusals = [("", "Choose this computer's private LAN IP address."),
                        ("not an address", "Choose this computer's private LAN IP address."),
                        ("203.0.113.5", "LAN service requires a private or loopback bind address")]
        for address, text in lan_refusals:
            with self.subTest(address=address):
                engine.configure(moved)
                self.assertEqual(engine.refusal("remote-configure", {"enabled": True, "lan": True, "address": address,
                                                                     "port": moved}), text)
                state = engine.value("remote-state")
                self.assertEqual((state["running"], state["url"], state["settings"]["port"], state["settings"]["lan"]),
                                 (False, None, moved, False))
                self.refused_connection(moved)

        engine.configure(moved)
        self.assertEqual(engine.configure(moved, enabled=False), {"enabled": False})
        self.refused_connection(moved)
        state = engine.value("remote-state")
        self.assertEqual((state["settings"]["enabled"], state["running"], state["credentials"]), (False, False, []))
        for method in ("remote-token", "remote-pair", "remote-revoke", "remote-frobnicate"):
            with self.subTest(method=method):
                self.assertEqual(engine.refusal(method, {"scopes": ["chats:read"], "projectIds": [P],
                                                         "id": token["id"]}), ENABLE_FIRST)

    def test_desktop_token_requests(self):
        engine = self.engine
        engine.configure(self.PORT)
        bad = "invalid_input (400 Bad Request)"
        rows = [
            ({"scopes": ["chats:read"], "projectIds": [P], "name": ""}, bad),
            ({"scopes": ["chats:read"], "projectIds": [P], "name": "   "}, bad),
            ({"scopes": ["chats:read"], "projectIds": [P], "name": "x" * 81}, bad),
            ({"scopes": ["chats:read"], "projectIds": []}, bad),
            ({"scopes": [], "projectIds": [P]}, bad),
            ({"scopes": ["chats:read"], "projectIds": ["no-such-project"]}, "A selected project no longer exists."),
        ]
        for args, text in rows:
            with self.subTest(args=args):
                self.assertEqual(engine.refusal("remote-token", args), text)
        for args in ({"scopes": ["chats:read"]}, {"scopes": ["chats:write"], "projectIds": [P]},
                     {"projectIds": [P]}):
            with self.subTest(args=args):
                engine.refusal("remote-token", args)
        named = {c["id"]: c["name"] for c in engine.value("remote-state")["credentials"]}
        for name, shown in ((None, "Phone"), (42, "Phone"), ("Kitchen tablet", "Kitchen tablet")):
            with self.subTest(name=name):
                args = {"scopes": ["pet:read"], "projectIds": []}
                if name is not None:
                    args["name"] = name
                issued = engine.value("remote-token", args)
                named = {c["id"]: c["name"] for c in engine.value("remote-state")["credentials"]}
                self.assertEqual(named[issued["id"]], shown)

        # A token whose save fails is withdrawn and never works.
        engine.fixture("fail-save", on=True)
        try:
            before = {c["id"] for c in engine.value("remote-state")["credentials"]}
            engine.refusal("remote-token", {"scopes": ["chats:read"], "projectIds": [P]})
            self.assertEqual({c["id"] for c in engine.value("remote-state")["credentials"]}, before)
            kept = next(iter(before))
            engine.refusal("remote-revoke", {"id": kept})
            self.assertNotIn(kept, {c["id"] for c in engine.value("remote-state")["credentials"]})
        finally:
            engine.fixture("fail-save", on=False)


class LanTests(RemoteCase):
    PORT = 47996

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        # A dummy interface with a private and a public address; where the
        # kernel has no dummy links a veth pair stands in.
        link = subprocess.run(["ip", "link", "add", "wh0", "type", "dummy"], capture_output=True)
        if link.returncode != 0:
            subprocess.run(["ip", "link", "add", "wh0", "type", "veth", "peer", "name", "wh1"], check=True)
            subprocess.run(["ip", "link", "set", "wh1", "up"], check=True)
        for address in ("10.99.0.1/24", "192.0.2.2/24"):
            subprocess.run(["ip", "addr", "add", address, "dev", "wh0"], check=True)
        subprocess.run(["ip", "link", "set", "wh0", "up"], check=True)

    def test_lan_mode_on_a_second_loopback_address(self):
        self.engine.configure(self.PORT, lan=True, address="127.0.0.2")
        state = self.engine.value("remote-state")
        self.assertEqual((state["running"], state["url"]), (True, "http://127.0.0.2:%d/" % self.PORT))
        lan = Api(self.PORT, "127.0.0.2")
        reply = curl("http://127.0.0.2:%d/api/v1/capabilities" % self.PORT)
        self.assertEqual((reply.status, reply.body), (200, CAPABILITIES.encode()))
        self.assert_refusal(lan.raw("GET", "/api/v1/capabilities", [("Host", "127.0.0.1:%d" % self.PORT)]),
                            400, "invalid_host_or_origin")
        self.assert_refusal(lan.raw("GET", "/api/v1/capabilities", [("Host", lan.authority),
                                                                     ("Origin", "http://example.com")]),
                            400, "invalid_host_or_origin")
        token = self.engine.token(["chats:read"])["token"]
        self.assert_read(lan.get("/api/v1/status", token, [("Origin", "http://" + lan.authority)]))
        with self.assertRaises(ConnectionRefusedError):
            socket.create_connection(("127.0.0.1", self.PORT), timeout=10).close()

    def test_a_public_peer_is_refused(self):
        self.engine.configure(self.PORT, lan=True, address="10.99.0.1")
        url = "http://10.99.0.1:%d/api/v1/capabilities" % self.PORT
        self.assert_refusal(curl("--interface", "192.0.2.2", url), 403, "peer_not_allowed")
        reply = curl("--interface", "10.99.0.1", url)
        self.assertEqual((reply.status, reply.body), (200, CAPABILITIES.encode()))

    def test_an_every_address_bind_refuses_every_request(self):
        self.engine.configure(self.PORT, lan=True, address="0.0.0.0")
        self.assertEqual(self.engine.value("remote-state")["url"], "http://0.0.0.0:%d/" % self.PORT)
        for host in ("127.0.0.1:%d" % self.PORT, "10.99.0.1:%d" % self.PORT):
            with self.subTest(host=host):
                reply = Api(self.PORT).raw("GET", "/api/v1/capabilities", [("Host", host)])
                self.assert_refusal(reply, 400, "invalid_host_or_origin")


class HostilePeerTests(RemoteCase):
    PORT = 47995
    SERVING = True

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.token = cls.engine.token(EVERY_SCOPE)["token"]

    def tearDown(self):
        for op in ("hang", "huge"):
            self.engine.fixture(op, on=False)
        self.engine.fixture("hold", ms=0)

    def test_malformed_requests_are_refused_or_closed(self):
        host = "Host: %s\r\n" % self.api.authority
        auth = "Authorization: Bearer %s\r\n" % self.token
        stop = "POST /api/v1/chats/%s/stop HTTP/1.1\r\n%s%sContent-Type: application/json\r\n" % (C, host, auth)
        closed_or_refused = [
            b"GARBAGE\r\n\r\n",
            b"GET /api/v1/status HTTP/1.1\r\n" + host.encode() + b"no colon here\r\n\r\n",
            b"GET /api/v1/status HTTP/1.1\r\n" + host.encode() + b"X-Big: " + b"a" * 100_000 + b"\r\n\r\n",
            b"GET /api/v1/status HTTP/1.1\r\n" + host.encode() + b"".join(b"X-%d: v\r\n" % n for n in range(5000))
            + b"\r\n",
            (stop + "Transfer-Encoding: chunked\r\n\r\nzz\r\n{}\r\n0\r\n\r\n").encode(),
            (stop + "Transfer-Encoding: chunked\r\n\r\nfffffffffffffffffff\r\n{}\r\n0\r\n\r\n").encode(),
            (stop + "Content-Length: 2\r\nContent-Length: 3\r\n\r\n{}").encode(),
            (stop + "Content-Length: abc\r\n\r\n{}").encode(),
        ]
        for raw in closed_or_refused:
            with self.subTest(raw=raw[:70]):
                reply = self.send(raw)
                if reply is not None:
                    self.assertTrue(400 <= reply.status < 500, reply)
                self.assert_served(self.token)
        refused = [
            ((host * 2 + auth).encode(), 400, "invalid_host_or_origin"),
            ((host + auth).encode() + b"Sec-Fetch-Site: cr\xc3\xb6ss-site\r\n", 400, "invalid_host_or_origin"),
            ((host + auth).encode() + b"Origin: http://127.0.0.1:\xc3\xa9\r\n", 400, "invalid_host_or_origin"),
            (b"Host: 127.0.0.1:\xd9\xa4\xd9\xa7\r\n" + auth.encode(), 400, "invalid_host_or_origin"),
        ]
        for headers, status, code in refused:
            with self.subTest(headers=headers[:70]):
                self.assert_refusal(self.send(b"GET /api/v1/status HTTP/1.1\r\n" + headers + b"\r\n"), status, code)
        self.assert_served(self.token)

    def send(self, raw, timeout=30):
        with socket.create_connection(("127.0.0.1", self.PORT), timeout=timeout) as sock:
            try:
                sock.sendall(raw)
            except (BrokenPipeError, ConnectionResetError):
                pass
            try:
                return read_reply(sock)
            except (ConnectionResetError, OSError):
                return None

    def test_a_declared_body_over_the_limit_is_refused_before_it_is_read(self):
        heads = [
            ("POST", "/api/v1/chats/%s/stop" % C, [("Authorization", "Bearer " + self.token)]),
            ("POST", "/api/v1/pair", [("Origin", "http://" + self.api.authority)]),
        ]
        # A length the HTTP parser itself refuses may close the connection instead.
        lengths = [("65537", False), ("1000000", False), ("+65537", True), ("99999999999999999999", True)]
        for method, target, extra in heads:
            for length, may_close in lengths:
                with self.subTest(target=target, length=length):
                    head = [("Host", self.api.authority), ("Content-Type", "application/json"),
                            ("Content-Length", length)] + extra
                    raw = request_bytes(method, target, head).replace(b"Content-Length: 0\r\n", b"")
                    started = time.monotonic()
                    # Nothing of the body is sent: the answer cannot wait for it.
                    reply = self.send(raw, timeout=6)
                    self.assertLess(time.monotonic() - started, 6)
                    if reply is not None or not may_close:
                        self.assert_refusal(reply, 413, "request_too_large")
        self.assert_served(self.token)

    def test_a_body_trickled_past_its_deadline(self):
        body = json.dumps({"request_id": fresh_id()}).encode()
        head = request_bytes("POST", "/api/v1/chats/%s/stop" % C, self.api.headers(self.token, body=body))
        head = head.replace(b"Content-Length: 0", b"Content-Length: %d" % (len(body) + 40))
        with socket.create_connection(("127.0.0.1", self.PORT), timeout=30) as sock:
            sock.sendall(head)
            started = time.monotonic()
            sent = 0
            sock.settimeout(0.9)
            reply = None
            while time.monotonic() - started < 20:
                if sent < len(body):
                    sock.sendall(body[sent:sent + 1])
                    sent += 1
                try:
                    peek = sock.recv(1, socket.MSG_PEEK)
                except socket.timeout:
                    continue
                sock.settimeout(10)
                reply = read_reply(sock, "POST") if peek else None
                break
            elapsed = time.monotonic() - started
        self.assert_refusal(reply, 408, "request_body_timeout")
        self.assertGreater(elapsed, 7)
        self.assert_served(self.token)

    def test_slow_header_senders_lose_their_slots_at_the_head_deadline(self):
        slow = []
        try:
            for _ in range(64):
                sock = socket.create_connection(("127.0.0.1", self.PORT), timeout=30)
                sock.sendall(b"G")
                slow.append(sock)
            started = time.monotonic()
            stop = threading.Event()

            def drip():
                while not stop.wait(5):
                    for sock in slow:
                        try:
                            sock.sendall(b"E")
                        except OSError:
                            pass
            dripper = threading.Thread(target=drip, daemon=True)
            dripper.start()
            try:
                reply = self.api.get("/api/v1/capabilities", timeout=30)
                served = time.monotonic() - started
            finally:
                stop.set()
                dripper.join(10)
            self.assertEqual(reply.status if reply else None, 200, reply)
            # Every slot was taken until the deadline freed them.
            self.assertGreater(served, 8)
            self.assertLess(served, 11)
            for sock in slow:
                sock.settimeout(10)
                try:
                    self.assertEqual(sock.recv(4096), b"")
                except ConnectionResetError:
                    pass
        finally:
            for sock in slow:
                sock.close()
        self.assert_served(self.token)

    def test_wrong_bearer_tokens_are_refused_and_memory_stays_bounded(self):
        def flood(count, offset):
            def client(index):
                connection = self.api.keep_alive()
                try:
                    refused = 0
                    for n in range(count // 8):
                        wrong = "qmx_%064x" % (offset + index * count + n)
                        reply = connection.get("/api/v1/status", wrong)
                        if reply is None:
                            connection.close()
                            connection = self.api.keep_alive()
                            continue
                        refused += (reply.status, reply.body) == (401, b'{"error":"authentication_required"}')
                    return refused
                finally:
                    connection.close()
            return sum(in_parallel(8, client))

        self.assertEqual(flood(1000, 0), 1000)
        settled = rss_kib(self.engine.pid)
        self.assertEqual(flood(10_000, 1 << 40), 10_000)
        grown = rss_kib(self.engine.pid) - settled
        self.assertLess(grown, 16 * 1024, "the engine grew by %d KiB over 10,000 wrong tokens" % grown)
        self.assert_served(self.token)

    def test_a_held_backend_fills_every_slot_and_the_next_connection_waits(self):
        self.engine.fixture("hold", ms=5000)
        before = self.engine.calls("list_projects")
        late = {}

        def late_client():
            time.sleep(1.5)
            started = time.monotonic()
            late["reply"] = self.api.get("/api/v1/projects", self.token)
            late["waited"] = time.monotonic() - started
        waiter = threading.Thread(target=late_client)
        waiter.start()
        replies = in_parallel(64, lambda _: self.api.raw("GET", "/api/v1/projects",
                                                         self.api.headers(self.token) + [("Connection", "close")]))
        waiter.join(60)
        self.assertEqual([r.status for r in replies], [200] * 64, [r for r in replies if r.status != 200][:2])
        self.assertEqual(late["reply"].status, 200, late["reply"])
        # It was taken in only once a slot was given back.
        self.assertGreater(late["waited"], 2.5)
        self.assertEqual(self.engine.calls("list_projects"), before + 65)

    def test_a_backend_answering_too_much_is_refused(self):
        self.engine.fixture("huge", on=True)
        self.assert_refusal(self.api.get("/api/v1/projects", self.token), 502, "backend_response_too_large")
        self.engine.fixture("huge", on=False)
        projects = self.assert_read(self.api.get("/api/v1/projects", self.token))
        self.assertEqual([p["id"] for p in projects], [P])

    def test_big_replies_within_the_limit_and_a_reader_that_resets(self):
        target = "/api/v1/chats/%s?limit=%d" % (BIG_CHAT, BIG_MESSAGES)
        page = self.assert_read(self.api.get(target, self.token))
        self.assertEqual(len(page["messages"]), BIG_MESSAGES)
        for _ in range(3):
            sock = socket.socket()
            sock.settimeout(30)
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            sock.connect(("127.0.0.1", self.PORT))
            sock.sendall(request_bytes("GET", target, self.api.headers(self.token)))
            self.assertTrue(sock.recv(16).startswith(b"HTTP/1.1 200"))
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            sock.close()
        self.assert_served(self.token)

    def test_a_reset_mid_body_leaves_nothing_and_mid_request_runs_at_most_once(self):
        target = "/api/v1/chats/%s/stop" % C
        request_id = fresh_id()
        body = json.dumps({"request_id": request_id}).encode()
        before = self.engine.calls("stop_chat")
        head = request_bytes("POST", target, self.api.headers(self.token, body=body), body)
        sock = socket.create_connection(("127.0.0.1", self.PORT), timeout=30)
        sock.sendall(head[:-10])
        time.sleep(0.3)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        sock.close()
        time.sleep(0.3)
        self.assertEqual(self.engine.calls("stop_chat"), before)
        first = self.api.post(target, {"request_id": request_id}, self.token)
        self.assertEqual((first.status, first.body), (200, stop_receipt(C)))
        self.assertEqual(self.engine.calls("stop_chat"), before + 1)

        # Gone while the backend holds the request: the stop is asked at
        # most once, and a repeat gets its outcome or outcome_unknown.
        self.engine.fixture("hold", ms=2000)
        held_id = fresh_id()
        body = json.dumps({"request_id": held_id}).encode()
        sock = socket.create_connection(("127.0.0.1", self.PORT), timeout=30)
        sock.sendall(request_bytes("POST", target, self.api.headers(self.token, body=body), body))
        time.sleep(0.5)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        sock.close()
        time.sleep(2.5)
        self.engine.fixture("hold", ms=0)
        repeat = self.api.post(target, {"request_id": held_id}, self.token)
        self.assertIn((repeat.status, repeat.body), [(200, stop_receipt(C)), (409, b'{"error":"outcome_unknown"}')])
        self.assertEqual(self.engine.calls("stop_chat"), before + 2)
        self.assert_served(self.token)

    def test_a_hanging_backend_times_the_request_out_and_gives_its_permit_back(self):
        self.engine.fixture("hang", on=True)
        create = {"request_id": fresh_id(), "project_id": P, "title": "Hung"}
        targets = ["/api/v1/projects", "/api/v1/projects/%s/chats" % P, "/api/v1/chats/" + C, "/api/v1/usage",
                   "/api/v1/models"]
        started = time.monotonic()

        def hung(index):
            if index < len(targets):
                return self.api.get(targets[index], self.token, timeout=60)
            # A create reaches its backend call holding its claim.
            return self.api.post("/api/v1/chats", create, self.token, timeout=60)
        replies = in_parallel(len(targets) + 1, hung)
        elapsed = time.monotonic() - started
        for target, reply in zip(targets + ["create"], replies):
            with self.subTest(target=target):
                self.assert_refusal(reply, 504, "request_timeout")
        self.assertGreater(elapsed, 29)
        self.engine.fixture("hang", on=False)
        # The claim of the write that timed out stands abandoned.
        repeat = self.api.post("/api/v1/chats", create, self.token)
        self.assert_refusal(repeat, 409, "outcome_unknown")
        self.assertEqual(len(repeat.body), 27)
        # Every permit came back: 64 requests at once are all served.
        self.engine.fixture("hold", ms=1000)
        replies = in_parallel(64, lambda _: self.api.get("/api/v1/projects", self.token))
        self.assertEqual([r.status for r in replies], [200] * 64)


if __name__ == "__main__":
    unittest.main()
