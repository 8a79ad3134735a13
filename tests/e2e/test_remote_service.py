"""End-to-end tests of the engine's remote access service: the stored
"remoteAccess" setting starting the server at the end of the engine's
start, and what it says when it cannot; the saved token file read before
the server listens; the models, usage and chat pages over the workspace;
every remote mutation journalled in remote-requests.json, answered again
after a restart and never run twice; and the server stopped by a configure
or by the engine's quit. Each test boots the built engine over a data
folder of its own, written by the test."""
import hashlib
import json
import os
import re
import shutil
import socket
import stat
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from remote_access_peers import C, P, Api, RemoteEngine, fault_injection, free_port, write_workspace  # noqa: E402

DAY = 24 * 60 * 60
U = "7c9e6679-7425-40de-944b-e07fc1f90ae7"
V = "9b2f3c4d-1e2f-4a3b-8c4d-5e6f7a8b9c0d"


def settings(port, enabled=True, lan=False, address=""):
    return {"enabled": enabled, "lan": lan, "address": address, "port": port}


def saved_token(name="Phone", scopes=("chats:read",), digest=None, lifetime=3600):
    return {"digest": digest if digest is not None else list(os.urandom(32)),
            "principal": {"credential_id": str(uuid.uuid4()), "name": name, "scopes": list(scopes),
                          "project_ids": [P]},
            "expires_at": int(time.time()) + lifetime}


class ServiceCase(unittest.TestCase):
    """A data folder of the fixture workspace; engines booted over it."""

    def setUp(self):
        engine = os.environ["BRACKMOOR_ENGINE"]
        build = os.path.dirname(os.path.dirname(os.path.abspath(engine)))
        if os.path.exists(os.path.join(build, "CMakeCache.txt")) and not fault_injection(build):
            self.skipTest("the remote access tests turn the switches of fault-injection builds")
        self.tmp = tempfile.mkdtemp(prefix="brackmoor-remote-service-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.data = os.path.join(self.tmp, "data")
        write_workspace(self.data, os.path.join(self.tmp, "projects"))
        self.engine = None

    def edit_workspace(self, change):
        path = os.path.join(self.data, "workspace.json")
        with open(path, encoding="utf-8") as handle:
            workspace = json.load(handle)
        change(workspace)
        with open(path, "w", encoding="utf-8") as handle:
            json.dump(workspace, handle)

    def store_settings(self, value):
        self.edit_workspace(lambda workspace: workspace.setdefault("settings", {}).__setitem__("remoteAccess", value))

    def boot(self):
        self.engine = RemoteEngine(os.environ["BRACKMOOR_ENGINE"], os.environ["BRACKMOOR_RUNTIME"], self.data).start()
        engine = self.engine
        self.addCleanup(engine.host.kill)
        return engine

    def quit(self):
        code = self.engine.quit()
        self.assertEqual(code, 0, self.engine.host.stderr_text()[-4000:])
        self.engine = None

    def state(self, settle=True):
        """The desktop's "remote-state", once the start's last step has run."""
        deadline = time.monotonic() + 30
        while True:
            state = self.engine.value("remote-state")
            if not settle or state["running"] or state["error"] is not None or time.monotonic() > deadline:
                return state
            time.sleep(0.05)

    def file_bytes(self, name):
        with open(os.path.join(self.data, name), "rb") as handle:
            return handle.read()

    def write_file(self, name, data):
        with open(os.path.join(self.data, name), "wb") as handle:
            handle.write(data)

    def assert_reply(self, reply, status, body=None):
        self.assertEqual(reply.status, status, reply.body)
        if body is not None:
            self.assertEqual(reply.json(), body)
        return reply.json() if reply.body else None


class StartTests(ServiceCase):
    def test_the_stored_setting_starts_the_server_at_start(self):
        port = free_port()
        self.store_settings(settings(port))
        self.boot()
        state = self.state()
        self.assertEqual((state["running"], state["error"]), (True, None))
        self.assertEqual(state["url"], "http://127.0.0.1:%d/" % port)
        token = self.engine.token(["chats:read"])["token"]
        self.assert_reply(Api(port).get("/api/v1/status", token), 200)

    def test_a_start_that_cannot_serve_leaves_its_text_and_the_engine_going(self):
        held = socket.socket()
        held.bind(("127.0.0.1", 0))
        held.listen(1)
        self.addCleanup(held.close)
        cases = [
            (settings(0, lan=True, address="8.8.8.8"), "LAN service requires a private or loopback bind address"),
            (settings(0, lan=True, address=""), "Choose this computer's private LAN IP address."),
            (settings(held.getsockname()[1]), "Address already in use"),
        ]
        for stored, text in cases:
            with self.subTest(error=text):
                self.store_settings(stored)
                self.boot()
                state = self.state()
                self.assertEqual(state["running"], False)
                self.assertIn(text, state["error"])
                self.assertTrue(self.engine.value("state"))
                self.quit()

    def test_an_unreadable_setting_leaves_remote_access_off(self):
        for stored in ({"enabled": "yes"}, {"enabled": True, "port": 70000}, {"enabled": True, "extra": 1}, "on"):
            with self.subTest(stored=stored):
                self.store_settings(stored)
                self.boot()
                state = self.state(settle=False)
                time.sleep(0.2)
                state = self.engine.value("remote-state")
                self.assertEqual((state["running"], state["error"]), (False, None))
                self.assertEqual(state["settings"], settings(0, enabled=False))
                self.quit()

    def test_a_bad_token_file_stops_the_start_and_is_kept(self):
        digest_31 = saved_token()
        digest_31["digest"] = digest_31["digest"][:31]
        cases = [
            ("257 tokens", json.dumps([saved_token() for _ in range(257)]).encode(),
             "capacity (503 Service Unavailable)"),
            ("a blank name", json.dumps([saved_token(name="   ")]).encode(), "invalid_input (400 Bad Request)"),
            ("a 31-number digest", json.dumps([digest_31]).encode(), None),
            ("512,001 bytes", b"[" + b" " * 512_000, None),
        ]
        port = free_port()
        for label, data, text in cases:
            with self.subTest(file=label):
                self.write_file("remote-tokens.json", data)
                self.store_settings(settings(port))
                connected = []
                polling = threading.Event()

                def poll():
                    # The tokens load before the server listens: nothing ever connects.
                    while not polling.is_set():
                        try:
                            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
                            connected.append(True)
                        except OSError:
                            pass
                        time.sleep(0.005)
                poller = threading.Thread(target=poll, daemon=True)
                poller.start()
                self.boot()
                state = self.state()
                polling.set()
                poller.join(10)
                self.assertEqual(state["running"], False)
                self.assertIsNotNone(state["error"])
                if text is not None:
                    self.assertEqual(state["error"], text)
                self.assertEqual(connected, [])
                self.assertEqual(self.file_bytes("remote-tokens.json"), data)
                self.quit()


class ReadTests(ServiceCase):
    def setUp(self):
        super().setUp()
        accented = {"id": "accented", "role": "assistant", "content": "\u00e9" * 30_000,
                    "at": "2026-01-03T01:00:00.000Z"}

        def change(workspace):
            for chat in workspace["chats"]:
                if chat["id"] == C:
                    chat["messages"].append(accented)
            workspace["chats"].append({"id": "c-titled", "projectId": P, "title": "\u6f22" * 60,
                                       "createdAt": "2026-01-04T00:00:00.000Z", "messages": []})
            workspace["providers"][0]["models"].append(
                {"id": "m-off", "name": "Off", "efforts": [], "tools": True, "enabled": False})
        self.edit_workspace(change)
        self.port = free_port()
        self.store_settings(settings(self.port))
        self.boot()
        self.assertTrue(self.state()["running"])
        self.api = Api(self.port)
        self.token = self.engine.token(["models:read", "usage:read", "chats:read"])["token"]

    def test_models_usage_and_pages_come_from_the_workspace_clipped(self):
        models = self.assert_reply(self.api.get("/api/v1/models", self.token), 200)
        self.assertEqual([m["reference"] for m in models],
                         [hashlib.sha256(b"ol\0" + model.encode()).hexdigest() for model in ("m1", "m2")])
        self.assertEqual([m["display_name"] for m in models], ["Model One \u00b7 Ollama", "Model Two \u00b7 Ollama"])

        usage = self.assert_reply(self.api.get("/api/v1/usage", self.token), 200)
        self.assertRegex(usage["refreshed_at"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.(\d{3}|\d{6}|\d{9}))?\+00:00$")
        for project in usage["projects"]:
            self.assertEqual((project["reported_cost_micros"], project["estimated_cost_micros"]), (None, None))

        page = self.assert_reply(self.api.get("/api/v1/chats/%s?limit=50" % C, self.token), 200)
        newest = page["messages"][-1]
        self.assertEqual(newest["id"], "accented")
        self.assertLessEqual(len(newest["content"].encode()), 49_152)
        self.assertEqual(newest["content"], "\u00e9" * (49_152 // 2))

        chats = self.assert_reply(self.api.get("/api/v1/projects/%s/chats" % P, self.token), 200)
        titled = [chat for chat in chats["items"] if chat["id"] == "c-titled"]
        self.assertEqual(titled[0]["title"], "\u6f22" * 53)


class PetViewTests(ServiceCase):
    """The pet and sprite routes show the Pet Assistant's pet while it is on."""

    BUILTIN = "ba82ded0-1ad4-45f7-a9e9-c153aced0400"

    def start(self, pet_on):
        if pet_on:
            self.edit_workspace(lambda workspace: workspace.setdefault("settings", {}).__setitem__(
                "petAssistant", {"enabled": True, "selectedId": self.BUILTIN, "size": 1, "position": None}))
        self.port = free_port()
        self.store_settings(settings(self.port))
        self.boot()
        self.assertTrue(self.state()["running"])
        self.api = Api(self.port)
        self.token = self.engine.token(["pet:read"])["token"]

    def test_the_shown_pet_and_its_sheet(self):
        self.start(pet_on=True)
        view = self.assert_reply(self.api.get("/api/v1/pet", self.token), 200)
        self.assertEqual({key: view[key] for key in ("enabled", "id", "display_name", "sprite_version_number",
                                                     "sprite_revision", "sprite", "mood", "bubbles")},
                         {"enabled": True, "id": "violet-rabbit", "display_name": "Violet Rabbit",
                          "sprite_version_number": 2, "sprite_revision": "violet-rabbit", "sprite": "png",
                          "mood": "calm", "bubbles": []})
        sprite = self.api.get("/api/v1/pet/sprite", self.token)
        self.assertEqual(sprite.status, 200)
        sheet = os.path.join(os.environ["BRACKMOOR_RUNTIME"], "payload", "data", "pets", "violet-rabbit",
                             "spritesheet.png")
        with open(sheet, "rb") as handle:
            self.assertEqual(sprite.body, handle.read())
        self.quit()

    def test_without_the_pet_there_is_no_pet_and_no_sheet(self):
        self.start(pet_on=False)
        view = self.assert_reply(self.api.get("/api/v1/pet", self.token), 200)
        self.assertEqual((view["enabled"], view["id"], view["sprite"]), (False, "", None))
        self.assertEqual(self.api.get("/api/v1/pet/sprite", self.token).status, 404)
        self.quit()


class JournalTests(ServiceCase):
    def setUp(self):
        super().setUp()

        def change(workspace):
            for chat in workspace["chats"]:
                if chat["id"] == C:
                    # Queued prompts wait: no turn takes them.
                    chat["queuePaused"] = True
                    chat["promptQueue"] = []
        self.edit_workspace(change)
        self.port = free_port()
        self.store_settings(settings(self.port))

    def start(self):
        self.boot()
        self.assertTrue(self.state()["running"])
        return Api(self.port)

    def queued(self):
        with open(os.path.join(self.data, "workspace.json"), encoding="utf-8") as handle:
            workspace = json.load(handle)
        chat = [chat for chat in workspace["chats"] if chat["id"] == C][0]
        return [entry["prompt"] for entry in chat.get("promptQueue", [])]

    def test_a_send_runs_once_across_a_restart(self):
        api = self.start()
        issued = self.engine.token(["messages:send", "chats:read"])
        token = issued["token"]
        send = {"request_id": U, "content": "  hi  "}
        first = api.post("/api/v1/chats/%s/messages" % C, send, token)
        self.assert_reply(first, 200, {"chat_id": C, "state": "queued", "sequence": None})
        self.quit()

        api = self.start()
        again = api.post("/api/v1/chats/%s/messages" % C, send, token)
        self.assertEqual((again.status, again.body), (first.status, first.body))
        # The content reaches the core as received; the core's queue stores a
        # prompt trimmed, as it does for every prompt it queues.
        self.assertEqual(self.queued(), ["hi"])
        # This run's own table now answers the id for the body it saw; after a
        # restart the journal answers another body, also one that differs only
        # by the blanks the core trims: the digest is over the text received.
        for content in ("other", "hi"):
            self.quit()
            api = self.start()
            other = api.post("/api/v1/chats/%s/messages" % C, {"request_id": U, "content": content}, token)
            self.assert_reply(other, 409, {"error": "conflict"})
        self.assertEqual(self.queued(), ["hi"])

        text = self.file_bytes("remote-requests.json")
        journal = json.loads(text)
        key = "%s:%s" % (issued["id"], U)
        self.assertEqual(len(key), 73)
        self.assertEqual(list(journal), [key])
        self.assertRegex(journal[key]["digest"], r"^[0-9a-f]{64}$")
        self.assertEqual(journal[key]["receipt"], {"chat_id": C, "state": "queued", "sequence": None})
        # Compact, its keys in byte order.
        self.assertEqual(list(journal), sorted(journal))
        self.assertEqual(text, json.dumps(journal, separators=(",", ":"), ensure_ascii=False).encode())
        mode = os.stat(os.path.join(self.data, "remote-requests.json")).st_mode
        self.assertEqual(stat.S_IMODE(mode), 0o600)

    def test_a_create_makes_one_chat_and_replays_its_summary(self):
        api = self.start()
        token = self.engine.token(["chats:create", "chats:read"])["token"]
        before = self.engine.value("state").get("activeChatId")
        create = {"request_id": V, "project_id": P, "title": "Remote"}
        first = self.assert_reply(api.post("/api/v1/chats", create, token), 200)
        chat_id = first["chat"]["id"]
        self.assertEqual(first["chat"]["title"], "Remote")
        self.assertEqual(self.engine.value("state").get("activeChatId"), before)
        self.quit()
        api = self.start()
        self.assert_reply(api.post("/api/v1/chats", create, token), 200, first)
        with open(os.path.join(self.data, "workspace.json"), encoding="utf-8") as handle:
            chats = [chat for chat in json.load(handle)["chats"] if chat["id"] == chat_id]
        self.assertEqual(len(chats), 1)

    def test_a_locked_app_serves_the_page_and_refuses_even_a_journalled_repeat(self):
        api = self.start()
        token = self.engine.token(["messages:send"])["token"]
        send = {"request_id": U, "content": "hi"}
        self.assert_reply(api.post("/api/v1/chats/%s/messages" % C, send, token), 200)
        self.engine.value("lock-configure", {"password": "correct horse"})
        self.assertTrue(self.engine.value("lock-now")["locked"])
        script = api.get("/assets/remote.js")
        self.assertEqual((script.status, script.header("content-type")), (200, "text/javascript"))
        self.assert_reply(api.get("/api/v1/status", token), 423, {"error": "privacy_locked"})
        # The guard refuses a locked app before any route (the journal is not read).
        self.assert_reply(api.post("/api/v1/chats/%s/messages" % C, send, token), 423, {"error": "privacy_locked"})

    def test_a_journal_write_killed_mid_way_leaves_a_whole_journal(self):
        api = self.start()
        token = self.engine.token(["messages:send"])["token"]
        chats = ["%s-kill-%d" % (C, n) for n in range(15)]
        self.quit()

        def add_chats(workspace):
            for chat in chats:
                workspace["chats"].append({"id": chat, "projectId": P, "title": chat, "createdAt": "x",
                                           "messages": [], "queuePaused": True, "promptQueue": []})
        self.edit_workspace(add_chats)
        api = self.start()
        # Sends, one after another, until the engine is killed under them.
        stop = threading.Event()

        answered = []

        def send_until_killed():
            n = 0
            while not stop.is_set():
                try:
                    api.post("/api/v1/chats/%s/messages" % chats[n % len(chats)],
                             {"request_id": str(uuid.uuid4()), "content": "m%d" % n}, token, timeout=5)
                except OSError:
                    return
                answered.append(n)
                n += 1
        sender = threading.Thread(target=send_until_killed)
        sender.start()
        # Killed once a few sends have been journalled, however slow the machine.
        deadline = time.monotonic() + 30
        while len(answered) < 5 and time.monotonic() < deadline:
            time.sleep(0.02)
        self.engine.host.proc.kill()
        self.engine.host.proc.wait(30)
        stop.set()
        sender.join(30)
        self.engine = None
        with open(os.path.join(self.data, "remote-requests.json"), encoding="utf-8") as handle:
            journal = json.load(handle)
        self.assertGreater(len(journal), 0)
        for key, entry in journal.items():
            self.assertRegex(key, r"^[0-9a-f-]{36}:[0-9a-f-]{36}$")
            self.assertRegex(entry["digest"], r"^[0-9a-f]{64}$")
        # The next start reads it and takes new writes.
        api = self.start()
        sent = api.post("/api/v1/chats/%s/messages" % chats[0], {"request_id": U, "content": "after"}, token)
        self.assert_reply(sent, 200)

    def prewrite(self, records):
        self.write_file("remote-requests.json", json.dumps(records, separators=(",", ":"), sort_keys=True).encode())

    def test_a_full_journal_makes_room_from_old_records_and_keeps_pending_ones(self):
        now = int(time.time())
        receipt = {"chat_id": C, "state": "queued", "sequence": None}
        records = {}
        for n in range(4096):
            key = "%s:%s" % (uuid.UUID(int=n + 1), uuid.UUID(int=n + 1))
            records[key] = {"digest": "0" * 64, "receipt": receipt,
                            "completed_at": now - DAY - 60 if n < 100 else now - 60}
        self.prewrite(records)
        api = self.start()
        token = self.engine.token(["messages:send"])["token"]
        sent = api.post("/api/v1/chats/%s/messages" % C, {"request_id": U, "content": "new"}, token)
        self.assert_reply(sent, 200)
        self.assertEqual(len(json.loads(self.file_bytes("remote-requests.json"))), 3997)

    def test_a_journal_of_pending_records_or_a_damaged_one_refuses_new_writes(self):
        api = self.start()
        issued = self.engine.token(["messages:send", "chats:read"])
        token = issued["token"]
        journalled = "%s:%s" % (issued["id"], V)
        records = {"%s:%s" % (uuid.UUID(int=n + 1), uuid.UUID(int=n + 1)): {"digest": "0" * 64, "receipt": None}
                   for n in range(4095)}
        arguments = {"chatId": C, "prompt": "new", "selection": None}
        digest = hashlib.sha256(json.dumps(["send", arguments], separators=(",", ":")).encode()).hexdigest()
        records[journalled] = {"digest": digest, "receipt": None}
        self.prewrite(records)
        target = "/api/v1/chats/%s/messages" % C
        self.assert_reply(api.post(target, {"request_id": U, "content": "new"}, token), 503,
                          {"error": "backend_unavailable"})
        # A repeat of a journalled request is answered from the journal.
        self.assert_reply(api.post(target, {"request_id": V, "content": "new"}, token), 409,
                          {"error": "outcome_unknown"})

        damaged = b'{"k":{"digest":"d"},"k":{"digest":"e"}}'
        self.write_file("remote-requests.json", damaged)
        self.assert_reply(api.post(target, {"request_id": U, "content": "new"}, token), 503,
                          {"error": "backend_unavailable"})
        self.assert_reply(api.get("/api/v1/chats/%s?limit=5" % C, token), 200)
        self.assertEqual(self.file_bytes("remote-requests.json"), damaged)


class LifecycleTests(ServiceCase):
    def refused(self, port):
        with self.assertRaises(ConnectionRefusedError):
            socket.create_connection(("127.0.0.1", port), timeout=10).close()

    def test_a_restart_with_a_request_in_flight_waits_for_it_and_serves_again(self):
        port = free_port()
        self.store_settings(settings(port))
        self.boot()
        self.assertTrue(self.state()["running"])
        token = self.engine.token(["chats:read"])["token"]
        self.engine.fixture("hold", ms=1500)
        replies = []
        reader = threading.Thread(
            target=lambda: replies.append(Api(port).get("/api/v1/chats/%s?limit=5" % C, token)))
        before = self.engine.calls("lookup_chat_project")
        reader.start()
        deadline = time.monotonic() + 30
        while self.engine.calls("lookup_chat_project") == before and time.monotonic() < deadline:
            time.sleep(0.01)
        # The configure stops the server, which ends the held request, and starts it again.
        self.assertEqual(self.engine.configure(port), {"enabled": True})
        reader.join(30)
        self.engine.fixture("hold", ms=0)
        self.assertEqual(len(replies), 1)
        # Ended by the stop, not served when its hold ran out.
        self.assertEqual((replies[0].status, replies[0].json()), (503, {"error": "shutting_down"}))
        self.assertTrue(self.engine.value("remote-state")["running"])
        self.assertEqual(Api(port).get("/api/v1/status", token).status, 200)

    def test_a_configure_that_disables_and_the_quit_stop_the_server(self):
        port = free_port()
        self.store_settings(settings(port))
        self.boot()
        self.assertTrue(self.state()["running"])
        self.assertEqual(self.engine.configure(port, enabled=False), {"enabled": False})
        self.refused(port)
        self.assertEqual(self.engine.configure(port), {"enabled": True})
        token = self.engine.token(["chats:read"])["token"]
        # A client killed in the middle of a request leaves the service running.
        client = subprocess.Popen([sys.executable, "-c", (
            "import socket,sys,time\n"
            "s=socket.create_connection(('127.0.0.1',%d))\n"
            "s.sendall(b'GET /api/v1/chats/%s?limit=50 HTTP/1.1\\r\\nHost: 127.0.0.1:%d\\r\\n"
            "Authorization: Bearer %s\\r\\n')\n"
            "time.sleep(30)\n") % (port, C, port, token)])
        time.sleep(0.3)
        client.kill()
        client.wait(10)
        self.assertEqual(Api(port).get("/api/v1/status", token).status, 200)
        self.quit()
        self.refused(port)


if __name__ == "__main__":
    unittest.main()
