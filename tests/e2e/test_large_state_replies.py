"""The state view of a large workspace through the built engine, beside
small requests: a small request sent together with a "state" or a settings
change is answered before the large reply, which arrives whole, the same
view each way it is asked for; one sent together with a turn's start, or
with a queued prompt's start, is answered before the "started" event, whose
view then arrives whole, and the chat's events keep their order."""
import json
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fakes"))

from fake_model import FakeModelServer, chunk, json_reply, ndjson_text, step  # noqa: E402
from test_core_requests import CoreCase  # noqa: E402

AT = "2026-11-01T09:00:00.000Z"
CHATS = 400
MESSAGES = 30
CONTENT = ("The build log of the release, kept for the record: step passed. " * 16)[:1000]
REFUSED = "Unknown setting."
NOT_A_CHAT = "Choose a project chat."
PROMPTS = ["Note the build.", "And the next one."]


def turn_steps(text, delay_ms=0):
    """One turn's model request, its answer streamed after `delay_ms`, and
    the status poll after it."""
    said = {"model": "m1", "message": {"role": "assistant", "content": text}, "done": False}
    done = {"model": "m1", "message": {"role": "assistant", "content": ""}, "done": True, "done_reason": "stop",
            "prompt_eval_count": 50, "eval_count": 2}
    reply = {"status": 200, "headers": {"content-type": "application/x-ndjson"},
             "chunks": [chunk(ndjson_text([said]), delay_ms=delay_ms), chunk(ndjson_text([done]))]}
    return [step("POST", "/api/chat", reply), step("GET", "/api/ps", json_reply({"models": []}))]


class LargeStateReplyTests(CoreCase):
    def write_workspace(self, model_url="http://127.0.0.1:9"):
        """About 12 MB: CHATS chats of MESSAGES messages of CONTENT each, their
        selection a local Ollama provider at `model_url`."""
        selection = {"providerId": "ol", "modelId": "m1", "effort": ""}
        provider = {"id": "ol", "kind": "ollama", "protocol": "ollama", "mode": "local", "name": "Ollama",
                    "url": model_url,
                    "models": [{"id": "m1", "name": "M1", "tools": True, "contextWindow": 131072}]}
        chats = [{"id": "c%d" % n, "projectId": "p1", "title": "Chat %d" % n, "selection": selection,
                  "access": "inherit", "createdAt": AT,
                  "messages": [{"id": "m%d" % i, "role": "user" if i % 2 == 0 else "assistant",
                                "content": CONTENT, "at": AT} for i in range(MESSAGES)]}
                 for n in range(CHATS)]
        workspace = {"setupComplete": True, "selection": selection, "providers": [provider],
                     "projects": [{"id": "p1", "name": "Site", "path": self.tmp, "access": "workspace"}],
                     "chats": chats, "activeChatId": "c0", "activeProjectId": "p1"}
        os.makedirs(self.data, exist_ok=True)
        with open(os.path.join(self.data, "workspace.json"), "w", encoding="utf-8") as handle:
            json.dump(workspace, handle)

    @staticmethod
    def send_together(host, requests):
        """Sends the (id, method, args) requests in one write."""
        lines = b"".join(json.dumps({"type": "invoke", "id": request_id, "window": "main",
                                     "channel": "brackmoor:invoke", "method": method, "args": args},
                                    separators=(",", ":")).encode("utf-8") + b"\n"
                         for request_id, method, args in requests)
        host.send_raw(lines)

    def together(self, host, requests):
        """Sends the (id, method, args) requests in one write; their results
        in the order they arrived, as (id, value)."""
        self.send_together(host, requests)
        order = []
        wanted = {request_id for request_id, _, _ in requests}
        while len(order) < len(wanted):
            message = host.read_message(timeout=60)
            if message.get("type") == "host":
                host.answer_host_request(message)
            elif message.get("type") == "result" and message.get("id") in wanted:
                order.append((message["id"], message["value"]))
        return order

    def assert_whole(self, view, palette):
        """Every chat with its count, the open chat's messages whole, the others' left to their own requests."""
        self.assertEqual(len(view["chats"]), CHATS)
        for chat in view["chats"]:
            self.assertEqual(chat["messageCount"], MESSAGES, chat["id"])
            shown = [CONTENT] * MESSAGES if chat["id"] == view["activeChatId"] else []
            self.assertEqual([m["content"] for m in chat["messages"]], shown, chat["id"])
        self.assertEqual(view["settings"].get("appearance", {}).get("palette"), palette)

    def test_small_requests_sent_with_a_large_view_are_answered_before_it(self):
        self.write_workspace()
        host = self.booted()
        small = [(2, "mutate", {"operation": "no-such-setting", "value": {}}), (3, "lock-state", {})]
        asked = [("state", (1, "state", {}), "brackmoor"),
                 ("a settings change", (1, "mutate", {"operation": "appearance-settings",
                                                      "value": {"palette": "zune"}}), "zune")]
        views = {}
        for name, large, palette in asked:
            with self.subTest(name):
                order = self.together(host, [large] + small)
                self.assertEqual([request_id for request_id, _ in order], [2, 3, 1])
                replies = dict(order)
                self.assertEqual(replies[2], {"ok": False, "error": REFUSED})
                self.assertEqual(replies[3]["value"]["locked"], False)
                self.assertTrue(replies[1]["ok"], replies[1].get("error"))
                views[name] = replies[1]["value"]
                self.assert_whole(views[name], palette)
        # The change's answer is the view "state" now gives, less its running chats.
        state = self.value(host, "state")
        self.assertEqual(state.pop("runningChats"), [])
        self.assertEqual(views["a settings change"], state)

    def until_events(self, host, seen, wanted):
        """Reads the lines, noting results by id and events by type in
        `seen`, until the events `wanted` (type, count) have all arrived."""
        while any(sum(1 for kind, _ in seen if kind == ("event", event)) < count for event, count in wanted):
            message = host.read_message(timeout=120)
            if message.get("type") == "host":
                host.answer_host_request(message)
            elif message.get("type") == "result":
                seen.append((("result", message["id"]), message["value"]))
            elif message.get("type") == "event":
                seen.append((("event", message["value"].get("type")), message["value"]))

    def test_small_requests_sent_with_a_turns_start_are_answered_before_its_started_event(self):
        # The first turn's answer waits, so that a prompt queued meanwhile
        # starts from the queue when it ends.
        script = turn_steps("Noted.", delay_ms=1500) + turn_steps("Done.")
        with FakeModelServer(script) as fake:
            self.write_workspace(fake.base_url)
            host = self.booted()
            small = [(2, "queue-prompt", {"chatId": "no-such-chat", "prompt": "x"}), (3, "lock-state", {})]
            seen = []
            self.send_together(host, [(1, "send", {"chatId": "c0", "prompt": PROMPTS[0]})] + small)
            self.until_events(host, seen, [("started", 1)])
            self.send_together(host, [(4, "queue-prompt", {"chatId": "c0", "prompt": PROMPTS[1]})])
            self.until_events(host, seen, [("prompt-queue", 1), ("finished", 1)])
            self.send_together(host, [(5, "mutate", {"operation": "no-such-setting", "value": {}}),
                                      (6, "lock-state", {})])
            self.until_events(host, seen, [("started", 2), ("finished", 2)])
            host.send({"type": "app-quit"})
            host.close_stdin()
            self.assertEqual(host.wait(timeout=120), 0, host.stderr_text())

        kinds = [kind for kind, _ in seen]
        values = {kind[1]: value for kind, value in seen if kind[0] == "result"}
        self.assertEqual(values[1], {"ok": True, "value": {"started": True}})
        self.assertEqual(values[2], {"ok": False, "error": NOT_A_CHAT})
        self.assertEqual(values[3]["value"]["locked"], False)
        self.assertTrue(values[4]["ok"], values[4])
        self.assertEqual(values[5], {"ok": False, "error": REFUSED})
        # The small replies come before the "started" event whose view was
        # written meanwhile; the chat's events keep the turn's order.
        started = [i for i, kind in enumerate(kinds) if kind == ("event", "started")]
        finished = [i for i, kind in enumerate(kinds) if kind == ("event", "finished")]
        self.assertLess(kinds.index(("result", 2)), started[0])
        self.assertLess(kinds.index(("result", 3)), started[0])
        self.assertLess(started[0], finished[0])
        self.assertLess(finished[0], started[1])
        self.assertLess(started[1], finished[1])
        queue_events = [i for i, kind in enumerate(kinds) if kind == ("event", "prompt-queue")]
        self.assertTrue(any(started[0] < i < finished[0] for i in queue_events), kinds)
        # Each event's view is the workspace as the event found it, whole.
        for index, (prompt, answer) in enumerate(zip(PROMPTS, ["Noted.", "Done."])):
            for at, status in ((started[index], None), (finished[index], "completed")):
                event = seen[at][1]
                self.assertEqual(len(event["state"]["chats"]), CHATS)
                chat = next(c for c in event["state"]["chats"] if c["id"] == "c0")
                self.assertEqual(chat["messages"][MESSAGES + 2 * index]["content"], prompt)
                reply = chat["messages"][MESSAGES + 2 * index + 1]
                if status:
                    self.assertEqual((reply["content"], reply.get("status")), (answer, status))
                self.assertEqual(event["messageId"], reply["id"])


if __name__ == "__main__":
    unittest.main()
