"""End-to-end tests of the prompt queue commands through the built engine, on
a chat whose queue is paused so that nothing starts a turn: the stored
record of "queue-prompt" as workspace.json holds it, edits, removals and
reorders with their refusals, the "prompt-queue" event and the state view
each command answers."""
import json
import os
import re
import unittest

from test_core_requests import CoreCase

CHOOSE = "Choose a project chat."
LENGTH = "Enter a message of up to 100,000 characters."
INVALID = "Invalid attachments."
COUNT = "Attach up to four images and eight text files per message."
FULL = "This chat already has 20 queued prompts."
GONE = "This prompt is no longer queued."
CHANGED = "The queue changed. Try dragging again."
FINISHED = "The turn has finished. Send this as the next message."
UUID = re.compile(r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\Z")
WRITTEN_TIME = re.compile(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z\Z")
AT = "2026-01-01T00:00:00.000Z"


def queued(prompt_id, prompt, **members):
    entry = {"id": prompt_id, "prompt": prompt, "imageIds": [], "fileIds": [], "attachmentNames": [],
             "steering": False, "at": AT}
    entry.update(members)
    return entry


class PromptQueueCase(CoreCase):
    def setUp(self):
        super().setUp()
        chat = {"projectId": "p1", "messages": [], "createdAt": AT}
        workspace = {
            "setupComplete": True,
            "projects": [{"id": "p1", "name": "Site", "path": self.tmp, "access": "workspace"}],
            "chats": [
                dict(chat, id="c1", title="Paused", queuePaused=True, promptQueue=[
                    queued("A", "first", imageIds=["i1"], attachmentNames=[{"id": "i1", "name": "a.png"}],
                           origin="kept"),
                    queued("B", "second", steering=True),
                    queued("C", "third")]),
                dict(chat, id="full", title="Full", queuePaused=True,
                     promptQueue=[queued("q%d" % i, "p") for i in range(20)]),
                dict(chat, id="agent", title="Agent", internalAgent=True, promptQueue=[]),
            ],
        }
        os.makedirs(self.data, exist_ok=True)
        with open(self.workspace_path(), "w", encoding="utf-8") as handle:
            json.dump(workspace, handle)
        self.taken = 0

    def workspace_path(self):
        return os.path.join(self.data, "workspace.json")

    def saved_bytes(self):
        with open(self.workspace_path(), "rb") as handle:
            return handle.read()

    def saved_chat(self, chat_id):
        chats = json.loads(self.saved_bytes())["chats"]
        return next(chat for chat in chats if chat["id"] == chat_id)

    def next_queue_event(self, host):
        """The next "prompt-queue" event not yet taken, collected already or
        read now (host requests meanwhile are answered)."""
        while True:
            while self.taken < len(self.window_events):
                event = self.window_events[self.taken]["value"]
                self.taken += 1
                if event.get("type") == "prompt-queue":
                    return event
            message = host.read_message(timeout=30)
            if message.get("type") == "host":
                host.answer(message, value=None)
            elif message.get("type") == "event":
                self.window_events.append(message)

    def queue_command(self, host, method, args):
        """A successful queue command: its answer is the state view that a
        "prompt-queue" event carries (the queue drain that a command starts
        sends one of its own when it ends, which may come before or after)."""
        view = self.value(host, method, args)
        while True:
            event = self.next_queue_event(host)
            self.assertEqual(sorted(event), ["state", "type"])
            if event["state"] == view:
                break
        # A drain's own event may still follow; it is taken with the next command's.
        # The view shows what was saved.
        saved = json.loads(self.saved_bytes())
        self.assertEqual([c["id"] for c in view["chats"]], ["c1", "full", "agent"])
        self.assertIn("promptQueue", view["chats"][0])
        for shown in view["chats"]:
            chat = self.saved_chat(shown["id"])
            self.assertEqual(shown.get("promptQueue"), chat.get("promptQueue"))
            self.assertEqual(shown.get("queuePaused", False), chat.get("queuePaused", False))
        self.assertEqual(len(saved["chats"]), 3)
        return view

    def assert_refused(self, host, method, args, text):
        before = self.saved_bytes()
        self.assertEqual(self.refusal(host, method, args), text)
        self.assertEqual(self.saved_bytes(), before)
        # Nothing was announced: a later reply finds no "prompt-queue" event before it.
        self.value(host, "lock-state")
        self.assertEqual([e for e in self.window_events[self.taken:] if e["value"].get("type") == "prompt-queue"], [])
        self.taken = len(self.window_events)


class QueuePromptTests(PromptQueueCase):
    def test_a_queued_prompt_is_saved_as_checked(self):
        host = self.booted()
        before = self.saved_chat("c1")["promptQueue"]
        self.queue_command(host, "queue-prompt", {
            "chatId": "c1", "prompt": "\n  add the tests  ", "imageIds": ["i9", "i9"], "fileIds": ["f1"],
            "steering": True, "unknown": 1,
            "attachmentNames": [{"id": "f1", "name": "n" * 250}, {"id": "i1", "name": "not this prompt's"},
                                {"id": "i9"}]})
        chat = self.saved_chat("c1")
        self.assertTrue(chat["queuePaused"])
        self.assertEqual(chat["promptQueue"][:3], before)
        added = chat["promptQueue"][3]
        self.assertEqual(list(added), ["id", "prompt", "imageIds", "fileIds", "attachmentNames", "steering", "at"])
        self.assertRegex(added["id"], UUID)
        self.assertRegex(added["at"], WRITTEN_TIME)
        self.assertEqual(added["prompt"], "add the tests")
        self.assertEqual(added["imageIds"], ["i9", "i9"])
        self.assertEqual(added["fileIds"], ["f1"])
        self.assertEqual(added["attachmentNames"], [{"id": "f1", "name": "n" * 200}])
        self.assertTrue(added["steering"])

        # Characters are counted, not bytes; "steering" counts only as JSON true.
        self.queue_command(host, "queue-prompt", {"chatId": "c1", "prompt": "\u00e9" * 100000, "steering": "true"})
        added = self.saved_chat("c1")["promptQueue"][4]
        self.assertEqual(added["prompt"], "\u00e9" * 100000)
        self.assertFalse(added["steering"])

    def test_refusals_are_checked_in_order_and_change_nothing(self):
        host = self.booted()
        self.value(host, "state")
        cases = [
            ({"chatId": "nobody", "prompt": "p"}, CHOOSE),
            ({"chatId": "agent", "prompt": ""}, CHOOSE),
            ({"prompt": "p"}, CHOOSE),
            ({"chatId": "c1"}, LENGTH),
            ({"chatId": "c1", "prompt": " \t\n"}, LENGTH),
            ({"chatId": "c1", "prompt": "x" * 100000 + " "}, LENGTH),
            ({"chatId": "c1", "prompt": "", "imageIds": "x"}, LENGTH),
            ({"chatId": "c1", "prompt": "p", "imageIds": "abc"}, INVALID),
            ({"chatId": "c1", "prompt": "p", "fileIds": ["a", 1], "imageIds": ["1", "2", "3", "4", "5"]}, INVALID),
            ({"chatId": "c1", "prompt": "p", "imageIds": ["1", "2", "3", "4", "5"]}, COUNT),
            ({"chatId": "full", "prompt": "p", "fileIds": [str(i) for i in range(9)]}, COUNT),
            ({"chatId": "full", "prompt": "p"}, FULL),
        ]
        for args, text in cases:
            with self.subTest(args={k: v[:20] if isinstance(v, str) else v for k, v in args.items()}):
                self.assert_refused(host, "queue-prompt", args, text)
        self.assert_refused(host, "steer-prompt", {"chatId": "c1", "prompt": "p"}, FINISHED)


class QueueEditTests(PromptQueueCase):
    def test_edits_removals_and_reorders(self):
        host = self.booted()
        self.value(host, "state")
        original = self.saved_chat("c1")["promptQueue"]

        self.queue_command(host, "queue-edit", {"chatId": "c1", "id": "A", "prompt": "  better \n"})
        edited = dict(original[0], prompt="better")
        self.assertEqual(self.saved_chat("c1")["promptQueue"], [edited, original[1], original[2]])
        for args, text in [({"chatId": "c1", "id": "Z", "prompt": "x"}, GONE),
                           ({"chatId": "c1", "id": 1, "prompt": "x"}, GONE),
                           ({"chatId": "c1", "id": "B", "prompt": " "}, LENGTH),
                           ({"chatId": "c1", "id": "B", "prompt": 3}, LENGTH),
                           ({"chatId": "agent", "id": "B", "prompt": "x"}, CHOOSE)]:
            with self.subTest(command="queue-edit", args=args):
                self.assert_refused(host, "queue-edit", args, text)

        self.queue_command(host, "queue-reorder", {"chatId": "c1", "ids": ["C", 7, "A", "B"]})
        self.assertEqual(self.saved_chat("c1")["promptQueue"], [original[2], edited, original[1]])
        for ids in (["C", "A"], ["C", "A", "B", "B"], ["C", "A", "X"], "C,A,B", None):
            with self.subTest(command="queue-reorder", ids=ids):
                self.assert_refused(host, "queue-reorder", {"chatId": "c1", "ids": ids}, CHANGED)
        self.assert_refused(host, "queue-reorder", {"chatId": "nobody", "ids": []}, CHOOSE)

        self.queue_command(host, "queue-remove", {"chatId": "c1", "id": "A"})
        self.assertEqual(self.saved_chat("c1")["promptQueue"], [original[2], original[1]])
        for unknown in ("A", "b", 5):
            with self.subTest(command="queue-remove", id=unknown):
                self.queue_command(host, "queue-remove", {"chatId": "c1", "id": unknown})
                self.assertEqual(self.saved_chat("c1")["promptQueue"], [original[2], original[1]])
        self.assert_refused(host, "queue-remove", {"chatId": "agent", "id": "A"}, CHOOSE)
        self.assertTrue(self.saved_chat("c1")["queuePaused"])

    def test_a_continued_queue_whose_turn_cannot_start_keeps_its_prompt_at_the_head(self):
        host = self.booted()
        before = self.saved_chat("full")["promptQueue"]
        # "full" selects no model, so the first prompt's turn cannot start:
        # the drain puts it back, pauses the queue again and reports why.
        self.value(host, "queue-continue", {"chatId": "full"})
        while not [e for e in self.window_events if e["value"].get("type") == "run-error"]:
            message = host.read_message(timeout=30)
            if message.get("type") == "event":
                self.window_events.append(message)
            elif message.get("type") == "host":
                host.answer(message, value=None)
        errors = [e["value"] for e in self.window_events if e["value"].get("type") == "run-error"]
        self.assertEqual(len(errors), 1)
        self.assertEqual(sorted(errors[0]), ["chatId", "kept", "message", "type"])
        self.assertEqual(errors[0]["chatId"], "full")
        self.assertIs(errors[0]["kept"], True)
        self.assertTrue(errors[0]["message"])
        chat = self.saved_chat("full")
        self.assertTrue(chat["queuePaused"])
        self.assertEqual(chat["promptQueue"], before)
        self.taken = len(self.window_events)
        self.assert_refused(host, "queue-continue", {"chatId": "agent"}, CHOOSE)


class FailedSendTests(PromptQueueCase):
    """A send whose turn cannot start ("c1" selects no model) keeps its
    prompt at the head of the paused queue only as "queue-prompt" would."""

    def failed_send(self, host, chat_id, prompt):
        """Sends `prompt` and answers the "run-error" that refused it."""
        def errors():
            return [e["value"] for e in self.window_events if e["value"].get("type") == "run-error"]
        before = len(errors())
        self.assertEqual(self.value(host, "send", {"chatId": chat_id, "prompt": prompt}), {"started": True})
        while len(errors()) == before:
            message = host.read_message(timeout=60)
            if message.get("type") == "event":
                self.window_events.append(message)
            elif message.get("type") == "host":
                host.answer(message, value=None)
        return errors()[-1]

    def shown_queue(self, host, chat_id):
        chat = next(c for c in self.value(host, "state")["chats"] if c["id"] == chat_id)
        return chat.get("promptQueue")

    def test_a_prompt_the_queue_would_refuse_is_not_kept(self):
        host = self.booted()
        before = self.saved_bytes()
        shown = self.shown_queue(host, "c1")
        for prompt in ("x" * 100001, "y" * 10485760):
            with self.subTest(length=len(prompt)):
                self.assertIs(self.failed_send(host, "c1", prompt)["kept"], False)
                self.assertEqual(self.shown_queue(host, "c1"), shown)
                self.assertEqual(self.saved_bytes(), before)

    def test_failed_sends_fill_the_queue_to_its_limit_and_no_further(self):
        host = self.booted()
        for i in range(25):
            refused = self.failed_send(host, "c1", "again %d" % i)
            shown = self.shown_queue(host, "c1")
            self.assertLessEqual(len(shown), 20)
            # Kept exactly while the queue had room, and then at its head.
            self.assertIs(refused["kept"], i < 17)
            self.assertEqual(shown[0]["prompt"] == "again %d" % i, i < 17)
        queue = self.saved_chat("c1")["promptQueue"]
        self.assertEqual(len(queue), 20)
        self.assertEqual([q["prompt"] for q in queue[:2]], ["again 16", "again 15"])
        self.assertEqual([q["id"] for q in queue[17:]], ["A", "B", "C"])
        self.assertEqual(self.shown_queue(host, "c1"), queue)


if __name__ == "__main__":
    unittest.main()
