"""A workspace larger than the link's line (64 MiB) through the built
engine: "state", a settings change and a chat's choice answer with their
real views, each bounded by what a page shows (every chat's members, the
open chat's newest messages) while workspace.json keeps every message; the
chosen chat's messages come with its choice, a long chat's older ones come
a page at a time back to its first, an event's view is as bounded, and the
search across chats and find in a chat read the messages no view holds."""
import json
import os
import time
import unittest

from test_core_requests import CoreCase

AT = "2026-11-01T09:00:00.000Z"
# 1,500 chats of 24 messages of 2,000 bytes, and one long chat of 5 MB:
# about 77 MB of workspace.json, past the link's line of 64 MiB.
CHATS = 1500
MESSAGES = 24
CONTENT = ("The build log of the release, kept for the record: step passed. " * 32)[:2000]
LONG_MESSAGES = 2500
LONG_CHAT = "long"
# What a chat's one message holds that no other does, for the searches.
NEEDLE_CHAT, NEEDLE_MESSAGE = "c1234", "c1234-m7"
NEEDLE = "The quillwort grows by the **north** gate."
LINE = 64 << 20
# A view of 1,501 chats' members and one open chat's newest messages.
BOUNDED = 4 << 20
SHOWN_BYTES = 2 << 20


def messages_of(chat_id, count):
    return [{"id": "%s-m%d" % (chat_id, i), "role": "user" if i % 2 == 0 else "assistant",
             "content": NEEDLE if "%s-m%d" % (chat_id, i) == NEEDLE_MESSAGE else CONTENT, "at": AT}
            for i in range(count)]


class ViewsOfAnySizeTests(CoreCase):
    read_timeout = 300

    def write_workspace(self):
        selection = {"providerId": "ol", "modelId": "m1", "effort": ""}
        provider = {"id": "ol", "kind": "ollama", "protocol": "ollama", "mode": "local", "name": "Ollama",
                    "url": "http://127.0.0.1:9", "models": [{"id": "m1", "name": "M1"}]}

        def chat(chat_id, messages, **members):
            record = {"id": chat_id, "projectId": "p1", "title": "Chat " + chat_id, "selection": selection,
                      "access": "inherit", "messages": messages, "createdAt": AT}
            record.update(members)
            return record
        chats = [chat("c%d" % n, messages_of("c%d" % n, MESSAGES)) for n in range(CHATS)]
        chats.append(chat(LONG_CHAT, messages_of(LONG_CHAT, LONG_MESSAGES), queuePaused=True, promptQueue=[]))
        workspace = {"setupComplete": True, "selection": selection, "providers": [provider],
                     "projects": [{"id": "p1", "name": "Site", "path": self.tmp, "access": "workspace"}],
                     "chats": chats, "activeChatId": "c0", "activeProjectId": "p1"}
        os.makedirs(self.data, exist_ok=True)
        path = os.path.join(self.data, "workspace.json")
        with open(path, "w", encoding="utf-8") as handle:
            json.dump(workspace, handle, separators=(",", ":"))
        self.assertGreater(os.path.getsize(path), LINE + (8 << 20))

    def booted_large(self):
        """The engine started and booted; loading a workspace this large takes
        a while in a sanitized build on a busy machine."""
        host = self.host().start()
        host.send(host.bootstrap_message())
        host.open_main_window(timeout=300)
        self.boot_ready(host)
        return host

    def line_of(self, host, method, args=None):
        """One request's reply: the length of its line and its value (which must be ok)."""
        self.next_id = getattr(self, "next_id", 100) + 1
        wanted = self.next_id
        head = b'{"type":"result","id":%d,' % wanted
        host.invoke(wanted, method, args)
        deadline = time.monotonic() + self.read_timeout
        while True:
            line = host.read_raw_line(timeout=max(1, deadline - time.monotonic()))
            if line.startswith(head):
                reply = json.loads(line)["value"]
                self.assertTrue(reply["ok"], (method, line[:300]))
                return len(line), reply["value"]
            message = json.loads(line)
            if message.get("type") == "host":
                host.answer_host_request(message)
            elif message.get("type") == "event":
                self.window_events.append(message)

    def assert_bounded(self, view, size, open_chat, shown):
        """Every chat with its members and count; only `open_chat` shows
        messages, the ids `shown`."""
        self.assertLess(size, BOUNDED)
        self.assertEqual(view["activeChatId"], open_chat)
        self.assertEqual(len(view["chats"]), CHATS + 1)
        for chat in view["chats"]:
            held = LONG_MESSAGES if chat["id"] == LONG_CHAT else MESSAGES
            self.assertEqual((chat["messageCount"], chat["title"], chat["projectId"]),
                             (held, "Chat " + chat["id"], "p1"))
            ids = [m["id"] for m in chat["messages"]]
            self.assertEqual(ids, shown if chat["id"] == open_chat else [], chat["id"])

    def test_a_workspace_past_the_line_answers_its_views_bounded_and_reads_the_rest_by_request(self):
        self.write_workspace()
        host = self.booted_large()
        first = [m["id"] for m in messages_of("c0", MESSAGES)]

        size, state = self.line_of(host, "state")
        self.assertEqual(state["runningChats"], [])
        self.assert_bounded(state, size, "c0", first)
        size, changed = self.line_of(host, "mutate", {"operation": "sidebar-settings",
                                                        "value": {"projectsExpanded": False}})
        self.assert_bounded(changed, size, "c0", first)
        self.assertEqual(changed["sidebar"]["projectsExpanded"], False)
        # Choosing a chat answers with its messages.
        size, chosen = self.line_of(host, "mutate", {"operation": "chat-select", "value": "c700"})
        self.assert_bounded(chosen, size, "c700", [m["id"] for m in messages_of("c700", MESSAGES)])
        self.assertEqual(chosen["chats"][700]["messages"][3]["content"], CONTENT)

        # A long chat shows its newest within 2 MiB; its older ones come a page
        # at a time, back to its first, and join into every message it holds.
        size, opened = self.line_of(host, "mutate", {"operation": "chat-select", "value": LONG_CHAT})
        newest = next(c for c in opened["chats"] if c["id"] == LONG_CHAT)["messages"]
        self.assertLess(len(json.dumps(newest, separators=(",", ":"))), SHOWN_BYTES)
        self.assertGreater(len(newest), 500)
        self.assert_bounded(opened, size, LONG_CHAT, [m["id"] for m in newest])
        held = newest
        pages = 0
        while held[0]["id"] != LONG_CHAT + "-m0":
            size, page = self.line_of(host, "chat-messages", {"chatId": LONG_CHAT, "before": held[0]["id"]})
            self.assertLess(size, SHOWN_BYTES + 4096)
            self.assertEqual(page["messageCount"], LONG_MESSAGES)
            held = page["messages"] + held
            pages += 1
        self.assertEqual(pages, 2)
        self.assertEqual(held, messages_of(LONG_CHAT, LONG_MESSAGES))

        # An event's view is as bounded: a prompt queued in the paused long chat.
        self.window_events.clear()
        size, queued = self.line_of(host, "queue-prompt", {"chatId": LONG_CHAT, "prompt": "later"})
        self.assert_bounded(queued, size, LONG_CHAT, [m["id"] for m in newest])
        event = next(e["value"] for e in self.window_events if e["value"].get("type") == "prompt-queue")
        self.assertEqual(event["state"], queued)

        # The searches read messages no view holds: one of a chat never opened.
        size, found = self.line_of(host, "search-chats", {"query": "QUILLWORT grows by the north"})
        self.assertEqual(found, {"capped": False, "groups": [{"chatId": NEEDLE_CHAT, "more": False, "hits": [
            {"messageId": NEEDLE_MESSAGE, "role": "assistant", "excerpt": {
                "before": "The ", "match": "quillwort grows by the north", "after": " gate.",
                "cutStart": False, "cutEnd": False}}]}]})
        _, find = self.line_of(host, "chat-find", {"chatId": NEEDLE_CHAT, "query": "quillwort"})
        self.assertEqual(find, {"hits": [{"messageId": NEEDLE_MESSAGE, "occurrences": 1}], "more": False})

        # What the store holds is whole, as it was written.
        with open(os.path.join(self.data, "workspace.json"), encoding="utf-8") as handle:
            saved = json.load(handle)
        self.assertEqual([len(c["messages"]) for c in saved["chats"]], [MESSAGES] * CHATS + [LONG_MESSAGES])
        self.assertNotIn("messageCount", saved["chats"][0])
        host.send({"type": "app-quit"})
        host.close_stdin()
        self.assertEqual(host.wait(timeout=300), 0, host.stderr_text())


if __name__ == "__main__":
    unittest.main()
