"""The state view of a large workspace through the built engine, beside
small requests: a small request sent together with a "state" or a settings
change is answered before the large reply, which arrives whole, the same
view each way it is asked for."""
import json
import os
import unittest

from test_core_requests import CoreCase

AT = "2026-11-01T09:00:00.000Z"
CHATS = 400
MESSAGES = 30
CONTENT = ("The build log of the release, kept for the record: step passed. " * 16)[:1000]
REFUSED = "Unknown setting."


class LargeStateReplyTests(CoreCase):
    def write_workspace(self):
        """About 12 MB: CHATS chats of MESSAGES messages of CONTENT each."""
        selection = {"providerId": "ollama", "modelId": "m1", "effort": ""}
        chats = [{"id": "c%d" % n, "projectId": "p1", "title": "Chat %d" % n, "selection": selection,
                  "access": "inherit", "createdAt": AT,
                  "messages": [{"id": "m%d" % i, "role": "user" if i % 2 == 0 else "assistant",
                                "content": CONTENT, "at": AT} for i in range(MESSAGES)]}
                 for n in range(CHATS)]
        workspace = {"setupComplete": True, "selection": selection,
                     "projects": [{"id": "p1", "name": "Site", "path": self.tmp, "access": "workspace"}],
                     "chats": chats, "activeChatId": "c0", "activeProjectId": "p1"}
        os.makedirs(self.data, exist_ok=True)
        with open(os.path.join(self.data, "workspace.json"), "w", encoding="utf-8") as handle:
            json.dump(workspace, handle)

    def together(self, host, requests):
        """Sends the (id, method, args) requests in one write; their results
        in the order they arrived, as (id, value)."""
        lines = b"".join(json.dumps({"type": "invoke", "id": request_id, "window": "main",
                                     "channel": "brackmoor:invoke", "method": method, "args": args},
                                    separators=(",", ":")).encode("utf-8") + b"\n"
                         for request_id, method, args in requests)
        host.send_raw(lines)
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
        self.assertEqual(len(view["chats"]), CHATS)
        for chat in view["chats"]:
            self.assertEqual([m["content"] for m in chat["messages"]], [CONTENT] * MESSAGES, chat["id"])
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


if __name__ == "__main__":
    unittest.main()
