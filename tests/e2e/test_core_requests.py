"""End-to-end tests of the core's request path through the built engine:
the start-up and app-lock gates, the trusted routes, the dispatcher's
refusals, saved-image assets and internal failures."""
import base64
import hashlib
import os
import re
import time
import unittest

from test_engine_bridge import EngineCase, UNHEALTHY

NOT_STARTED = "Wait for Wrenhollow to finish starting before using this action."
INTERNAL = "An internal error stopped this action. Other chats were not affected."
BUSY = "The app is busy. Try this action again shortly."
ASSET_PREFIX = "http://brackmoor-image.saved/"
UUID4 = re.compile(r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\Z")
PNG = bytes.fromhex("89504e470d0a1a0a0000000d4948445200000001000000010806000000"
                    "1f15c4890000000d4944415478da63f8ffff3f0005fe02fea7d6a4cf0000000049454e44ae426082")


class CoreCase(EngineCase):
    def call(self, host, method, args=None, request_id=None, **route):
        """One request; answers the host requests the engine makes meanwhile
        and returns the reply (events to the windows are collected)."""
        self.next_id = getattr(self, "next_id", 100) + 1
        request_id = request_id or self.next_id
        host.invoke(request_id, method, args, **route)
        return self.collect(host, {request_id})[request_id]

    def collect(self, host, wanted):
        """Reads until every id in `wanted` has its result, answering the
        host requests meanwhile from the host's script; returns the results
        read, by id (each id must answer once)."""
        results = {}
        while not wanted <= results.keys():
            message = host.read_message(timeout=getattr(self, "read_timeout", 10))
            if message.get("type") == "host":
                self.host_requests.append(message)
                host.answer_host_request(message)
            elif message.get("type") == "event":
                self.window_events.append(message)
            elif message.get("type") == "result":
                self.assertNotIn(message.get("id"), results, message)
                results[message.get("id")] = message
        return results

    def chat_in_view(self, host, chat_id, state=None):
        """A chat of "state" (or of `state`) with every message it holds,
        read as a page reads those the view leaves out: "chat-messages", a
        page at a time back to its first."""
        state = state or self.value(host, "state")
        chat = next(c for c in state["chats"] if c["id"] == chat_id)
        page = self.value(host, "chat-messages", {"chatId": chat_id})
        messages = page["messages"]
        while messages and len(messages) < page["messageCount"]:
            page = self.value(host, "chat-messages", {"chatId": chat_id, "before": messages[0]["id"]})
            messages = page["messages"] + messages
        return dict(chat, messages=messages)

    def value(self, host, method, args=None):
        reply = self.call(host, method, args)
        self.assertTrue(reply["value"]["ok"], reply)
        return reply["value"]["value"]

    def refusal(self, host, method, args=None):
        reply = self.call(host, method, args)
        self.assertFalse(reply["value"]["ok"], reply)
        return reply["value"]["error"]

    def setUp(self):
        super().setUp()
        self.host_requests = []
        self.window_events = []

    def boot_ready(self, host):
        """Says "boot-ready" as the page does: the engine is ready, of this
        version, and names this start of itself; the start's id."""
        answer = self.value(host, "boot-ready")
        self.assertEqual(sorted(answer), ["bootId", "ready", "version"], answer)
        self.assertEqual((answer["ready"], answer["version"]), (True, "0.9.2"))
        self.assertRegex(answer["bootId"], UUID4)
        return answer["bootId"]

    def booted(self):
        host = self.started()
        self.window_events.extend(host.early_events)
        self.boot_ready(host)
        return host


class StartupGateTests(CoreCase):
    def test_before_boot_ready_only_the_start_up_methods_are_served(self):
        host = self.started()
        lock = self.value(host, "lock-state")
        self.assertEqual(lock, {"configured": False, "locked": False, "requireOnStartup": False,
                                "remainingDelayMs": 0})
        state = self.value(host, "state")
        self.assertEqual(state["runningChats"], [])
        self.assertEqual(state["appVersion"], "0.9.2")
        # Allowed names reach the host methods: a layout that hides is served before the start ends.
        self.assertEqual(self.value(host, "shared-browser:layout", {"visible": False}), {"visible": False})
        self.assertEqual(self.refusal(host, "command-list"), "Choose a chat first.")
        for method, args in [("send", {"chatId": "c1", "prompt": "hi"}), ("command-stop", None),
                             ("shared-browser:layout", {"visible": True}), ("shared-browser:layout", None),
                             ("lock-now", None), ("lock-unlock", {"password": "x"}), ("no-such-method", None)]:
            with self.subTest(method=method, args=args):
                self.assertEqual(self.refusal(host, method, args), NOT_STARTED)

    def test_boot_ready_opens_the_gate(self):
        host = self.booted()
        self.assertEqual(self.refusal(host, "no-such-method"), "Unknown Wrenhollow method: no-such-method")
        for name in ("State", "state ", "shared-browser"):
            with self.subTest(name=name):
                self.assertEqual(self.refusal(host, name), "Unknown Wrenhollow method: " + name)
        # The browser unit's operations, by their prefix: the bare prefix
        # names no operation, and the call names no chat.
        self.assertEqual(self.refusal(host, "shared-browser:"), "Choose a valid project chat first.")
        self.assertEqual(self.refusal(host, "remote-frobnicate"), "Enable local access first.")
        self.assertEqual(self.refusal(host, "approval", {"id": "nope", "accept": True}),
                         "This approval has expired.")
        self.assertEqual(self.refusal(host, "chat-search", {"chatId": "missing", "query": "x"}),
                         "Chat not found.")
        self.assertEqual(self.value(host, "host-info"), {"os": "Linux", "architecture": "x64"})


    def test_boot_ready_names_this_start_of_the_engine(self):
        host = self.booted()
        first = self.boot_ready(host)
        # A page that starts again on the same engine hears the same start.
        self.assertEqual(self.boot_ready(host), first)
        host.send({"type": "app-quit"})
        host.close_stdin()
        self.assertEqual(host.wait(), 0, host.stderr_text())
        # The engine started again on the same data folder is another start.
        self.assertNotEqual(self.boot_ready(self.started()), first)


class QuestionCommandTests(CoreCase):
    def test_no_question_waits_and_answers_to_unknown_ids_are_refused(self):
        host = self.booted()
        self.assertEqual(self.value(host, "native-questions"), [])
        for args in [{"id": "nope", "cancel": True}, {"id": "nope", "answers": []}, {"id": 5}, None]:
            with self.subTest(args=args):
                self.assertEqual(self.refusal(host, "native-question-answer", args),
                                 "This question is no longer waiting for an answer.")
        self.assertEqual(self.window_events, [])


class RouteTests(CoreCase):
    def test_refusals_before_the_core(self):
        host = self.started()
        cases = [
            ({"type": "other", "id": 1}, "Unknown private app request."),
            ({"type": "invoke", "id": 2, "window": "main", "channel": "brackmoor:invoke"}, "Missing app method."),
            ({"type": "invoke", "id": 3, "window": "x", "channel": "y"}, "Missing app method."),
            ({"type": "invoke", "id": 4, "window": "main", "channel": "brackmoor:pet", "method": "state"},
             "Untrusted app window or channel."),
            ({"type": "invoke", "id": 5, "window": "pet-a", "channel": "brackmoor:invoke", "method": "state"},
             "Untrusted app window or channel."),
            ({"type": "invoke", "id": 6, "window": "Main", "channel": "brackmoor:invoke", "method": "state"},
             "Untrusted app window or channel."),
            ({"type": "invoke", "id": 7, "window": "pet-", "channel": "brackmoor:pet", "method": "x"},
             "Unknown pet window."),
        ]
        for message, text in cases:
            with self.subTest(message=message):
                host.send(message)
                self.assertEqual(host.read_message(), {"type": "result", "id": message["id"], "error": text})


class AppLockTests(CoreCase):
    def test_lock_now_closes_the_core_until_unlocked(self):
        host = self.booted()
        self.assertEqual(self.refusal(host, "lock-now"), "Set a lock password in Personalization first.")
        configured = self.value(host, "lock-configure", {"password": "correct horse"})
        self.assertEqual(configured["configured"], True)

        locked = self.value(host, "lock-now")
        self.assertTrue(locked["locked"])
        lock_events = [e["value"] for e in self.window_events if e["value"].get("type") == "app-lock"]
        self.assertEqual(lock_events, [dict(locked, type="app-lock")])
        self.assertIn(("window-op", {"window": "pet-assistant", "op": "hide"}),
                      [(r["method"], r["args"]) for r in self.host_requests])

        for method in ("state", "lock-configure", "no-such-method", "host-info"):
            with self.subTest(method=method):
                self.assertEqual(self.refusal(host, method), "Wrenhollow is locked.")
        self.assertTrue(self.value(host, "lock-state")["locked"])
        self.assertEqual(self.refusal(host, "lock-unlock", {"password": "wrong password"}), "Incorrect password.")
        self.assertEqual(self.refusal(host, "state"), "Wrenhollow is locked.")
        # The back-off of the failed attempt must pass before the next one.
        delay = self.value(host, "lock-state")["remainingDelayMs"]
        self.assertGreater(delay, 0)
        time.sleep(delay / 1000 + 0.05)
        unlocked = self.value(host, "lock-unlock", {"password": "correct horse"})
        self.assertFalse(unlocked["locked"])
        self.assertEqual(self.value(host, "state")["appVersion"], "0.9.2")

    def test_a_locked_app_refuses_pet_windows_before_looking_at_them(self):
        host = self.booted()
        self.value(host, "lock-configure", {"password": "correct horse"})
        self.value(host, "lock-now")
        reply = self.call(host, "anything", window="pet-x", channel="brackmoor:pet")
        self.assertEqual(reply["error"], "Wrenhollow is locked. Unlock it to continue.")


class BusyTests(CoreCase):
    def test_urgent_requests_pass_while_ordinary_ones_are_turned_away(self):
        """Slow ordinary requests (each derives password hashes) hold every
        ordinary permit; further ordinary requests get the busy answer at
        once, while the urgent ones are still served: the core's own rows,
        a unit's command and a unit's host method."""
        host = self.booted()
        args = {"password": "correct horse", "currentPassword": "correct horse"}
        slow = list(range(1000, 1030))
        for request_id in slow:
            host.invoke(request_id, "lock-configure", args)
        urgent = {
            2000: ("stop", {"chatId": "nobody"}),
            2001: ("approval", {"id": "none", "accept": False}),
            2002: ("native-question-answer", {"id": "none", "answers": []}),
            2003: ("subagent-stop", {"id": "none", "chatId": "nobody"}),
            2004: ("update-cancel", {}),
        }
        for request_id, (method, method_args) in urgent.items():
            host.invoke(request_id, method, method_args)
        replies = {}
        while not all(request_id in replies for request_id in urgent):
            reply = host.read_message(timeout=60)
            replies[reply["id"]] = reply
        for request_id, (method, _) in urgent.items():
            with self.subTest(method=method):
                self.assertNotEqual(replies[request_id]["value"].get("error"), BUSY)
        self.assertEqual(replies[2000]["value"], {"ok": True, "value": True})
        while len(replies) < len(slow) + len(urgent):
            reply = host.read_message(timeout=60)
            replies[reply["id"]] = reply
        busy = [i for i in slow if replies[i]["value"].get("error") == BUSY]
        # Every ordinary permit served one request (a change racing the
        # first password may be refused by its own rules, not as busy).
        self.assertEqual(len(busy), len(slow) - 24)


class AssetTests(CoreCase):
    def write_image(self, data):
        name = hashlib.sha256(data).hexdigest() + ".png"
        images = os.path.join(self.data, "saved-changes", "images")
        os.makedirs(images, exist_ok=True)
        with open(os.path.join(images, name), "wb") as handle:
            handle.write(data)
        return name

    def asset(self, host, url):
        self.next_id = getattr(self, "next_id", 100) + 1
        host.send({"type": "asset", "id": self.next_id, "url": url})
        return host.read_message()["value"]

    def test_saved_images_are_served_by_name_and_digest(self):
        os.makedirs(self.data, exist_ok=True)
        good = self.write_image(PNG)
        changed = self.write_image(PNG + b"x")
        with open(os.path.join(self.data, "saved-changes", "images", changed), "ab") as handle:
            handle.write(b"y")
        host = self.started()
        self.assertEqual(self.asset(host, ASSET_PREFIX + good),
                         {"status": 200, "mime": "image/png", "data": base64.b64encode(PNG).decode()})
        not_found = {"status": 404, "mime": "text/plain", "data": ""}
        for url in (ASSET_PREFIX + changed, ASSET_PREFIX + good.upper(), ASSET_PREFIX + "../" + good,
                    ASSET_PREFIX + good[1:], "brackmoor-image://other/" + good, ASSET_PREFIX + good + "?x=1"):
            with self.subTest(url=url):
                self.assertEqual(self.asset(host, url), not_found)


class FailureTests(CoreCase):
    def injected(self, host, method):
        reply = self.call(host, method)
        if reply.get("value", {}).get("error", "").startswith("Unknown Wrenhollow method"):
            self.skipTest("engine built without fault injection")
        return reply

    def test_internal_failure_answers_and_the_engine_keeps_serving(self):
        host = self.booted()
        reply = self.injected(host, "test:internal-failure")
        self.assertEqual(reply["value"], {"ok": False, "error": INTERNAL})
        self.assertEqual(self.value(host, "state")["appVersion"], "0.9.2")
        self.assertIn(("request-panic", "main-invoke"), self.events(host))
        host.send({"type": "app-quit"})
        self.assertEqual(host.wait(), 0)

    def test_a_broken_core_lock_ends_the_session(self):
        host = self.booted()
        reply = self.injected(host, "test:break-core-lock")
        self.assertEqual(reply["value"], {"ok": False, "error": UNHEALTHY})
        self.assertEqual(host.wait(), 1)


if __name__ == "__main__":
    unittest.main()
