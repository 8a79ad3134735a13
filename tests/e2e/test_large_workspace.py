"""A workspace of tens of megabytes through the built engine, driven by a
host that reads slowly: the events that carry the state view wait for it
without ever ending the session, each carrying the newest view, and a view
too large for a line reaches the window as its short notice while the turn
completes. A view shows only the open chat's newest messages, so it is as
large as this only while a chat whose newest message is that large is open."""
import json
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fakes"))

from fake_model import FakeModelServer  # noqa: E402
from test_chat_turn import PS, ChatTurnCase, chat_step, done_line, ndjson_reply, text_line  # noqa: E402

AT = "2026-11-01T09:00:00.000Z"
LOG_LINE = "The build log of the release, kept for the record: step passed.\n"


class LargeWorkspaceCase(ChatTurnCase):
    def write_workspace(self, base_url, archive_bytes):
        """A project, the Ollama provider, a chat to work in, a chat whose
        queue is paused and an old chat, open, whose one answer is
        `archive_bytes` long."""
        selection = {"providerId": "ollama", "modelId": "m1", "effort": ""}
        provider = {"id": "ollama", "kind": "ollama", "protocol": "ollama", "mode": "local", "name": "Ollama",
                    "url": base_url, "command": "",
                    "models": [{"id": "m1", "name": "M1", "efforts": [], "contextWindow": 131072, "tools": True}]}
        archive = (LOG_LINE * (archive_bytes // len(LOG_LINE) + 1))[:archive_bytes]

        def chat(chat_id, **members):
            record = {"id": chat_id, "projectId": "p1", "title": chat_id, "selection": selection,
                      "access": "inherit", "messages": [], "createdAt": AT}
            record.update(members)
            return record

        workspace = {
            "setupComplete": True, "providers": [provider], "selection": selection,
            "projects": [{"id": "p1", "name": "Site", "path": self.project_dir, "access": "workspace"}],
            "chats": [chat("work"), chat("paused", queuePaused=True, promptQueue=[]),
                      chat("archive", messages=[
                          {"id": "a0", "role": "user", "content": "Paste the log.", "at": AT},
                          {"id": "a1", "role": "assistant", "content": archive, "status": "completed", "at": AT}])],
            "activeChatId": "archive", "activeProjectId": "p1"}
        os.makedirs(self.data, exist_ok=True)
        with open(os.path.join(self.data, "workspace.json"), "w", encoding="utf-8") as handle:
            json.dump(workspace, handle)

    def booted_large(self):
        """The engine started and booted; loading a workspace this large takes
        a while in a sanitized build on a busy machine."""
        host = self.host().start()
        plain_read = host.read_message
        host.read_message = lambda timeout=120: plain_read(timeout)
        host.send(host.bootstrap_message())
        host.open_main_window(timeout=300)
        self.boot_ready(host)
        return host

    def read_slowly(self, host, until):
        """Reads every line, a little at a time, until `until(message)` is
        true; answers host requests; returns the messages read."""
        read = []
        while True:
            message = host.read_message(timeout=120)
            read.append(message)
            if message.get("type") == "host":
                host.answer_host_request(message)
            elif message.get("type") == "event":
                self.window_events.append(message)
            if until(message):
                return read
            time.sleep(0.05)

    def assert_session_kept(self, host):
        self.assertEqual(self.value(host, "lock-state")["locked"], False)
        self.quit(host)
        logged = [r["event"] for r in host.log_records()]
        self.assertNotIn("event-queue-full", logged)


class SlowReaderTests(LargeWorkspaceCase):
    def test_a_reader_that_falls_behind_keeps_the_session_and_sees_the_newest_view(self):
        # Forty megabytes: every view fits a line, and eight of them are more
        # than the link's whole budget.
        script = [chat_step(ndjson_reply([text_line("Hel"), text_line("lo"), done_line()])), PS]
        with FakeModelServer(script) as fake:
            self.write_workspace(fake.base_url, 40 << 20)
            host = self.booted_large()
            # The host stops reading while the engine sends a turn's events and
            # six "prompt-queue" events, each with the whole view.
            host.invoke(1, "send", {"chatId": "work", "prompt": "tell me"})
            for i in range(6):
                host.invoke(10 + i, "queue-prompt", {"chatId": "paused", "prompt": "later %d" % i})
            time.sleep(3)
            replies = {}

            def done(message):
                if message.get("type") == "result":
                    replies[message["id"]] = message["value"]
                finished = [e for e in self.window_events if e["value"].get("type") == "finished"]
                return len(replies) == 7 and finished
            self.read_slowly(host, done)
            fake.wait_for_requests(2)

            self.assertEqual(replies[1], {"ok": True, "value": {"started": True}})
            for i in range(6):
                self.assertTrue(replies[10 + i]["ok"], replies[10 + i].get("error"))
            queue_events = [e["value"] for e in self.window_events if e["value"].get("type") == "prompt-queue"]
            self.assertGreaterEqual(len(queue_events), 6)
            # The last view sent shows the whole queue: a waiting event carries the newest view.
            paused = next(c for c in queue_events[-1]["state"]["chats"] if c["id"] == "paused")
            self.assertEqual([q["prompt"] for q in paused["promptQueue"]], ["later %d" % i for i in range(6)])
            finished = next(e["value"] for e in self.window_events if e["value"].get("type") == "finished")
            work = next(c for c in finished["state"]["chats"] if c["id"] == "work")
            self.assertEqual(work["messageCount"], 2)
            self.assertEqual(self.saved_chat("work")["messages"][-1]["content"], "Hello")
            self.assert_session_kept(host)


class OversizedViewTests(LargeWorkspaceCase):
    def test_a_view_too_large_for_a_line_comes_as_its_notice_and_the_turn_completes(self):
        script = [chat_step(ndjson_reply([text_line("Hel"), text_line("lo"), done_line()])), PS]
        with FakeModelServer(script) as fake:
            self.write_workspace(fake.base_url, 100 << 20)
            before = os.path.getsize(os.path.join(self.data, "workspace.json"))
            host = self.booted_large()
            host.invoke(1, "send", {"chatId": "work", "prompt": "tell me"})
            time.sleep(1)
            read = self.read_slowly(host, lambda m: m.get("type") == "event"
                                    and m["value"].get("refreshKind") == "finished")
            fake.wait_for_requests(2)

        notices = [m["value"] for m in read if m.get("type") == "event" and "refresh" in m["value"]]
        self.assertEqual(notices[0], {"type": "service-warning", "refresh": "oversized", "refreshKind": "started",
                                      "message": "An app update was too large to display, so the view may be "
                                                 "out of date."})
        self.assertEqual(notices[-1], {
            "type": "run-error", "chatId": "work", "refresh": "oversized", "refreshKind": "finished",
            "message": "This response's final update was too large to display, so this chat's view may be out "
                       "of date."})
        self.assertEqual([m["value"]["delta"] for m in read if m.get("type") == "event"
                          and m["value"].get("type") == "delta"], ["Hel", "lo"])
        self.assertTrue(all(len(json.dumps(m)) < 1 << 20 for m in read), "no line carried the view")
        work = self.saved_chat("work")
        self.assertEqual((work["messages"][-1]["status"], work["messages"][-1]["content"]), ("completed", "Hello"))
        self.assertGreater(os.path.getsize(os.path.join(self.data, "workspace.json")), before)
        self.assert_session_kept(host)


if __name__ == "__main__":
    unittest.main()
