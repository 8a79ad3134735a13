"""End-to-end tests of a chat compacted by hand through the built engine: the
"compact" command against the strict fake model server, which records every
summary request the engine makes, with the segments and limits the chat's
model window gives, a stop during a summary, a tool call inside a summary,
and the summaries' token usage in the ledger."""
import json
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fakes"))

from fake_model import FakeModelServer, sse, step  # noqa: E402
from test_core_requests import CoreCase  # noqa: E402

STOPPED = "Compaction stopped. Original context preserved."
COMPACTED = "Context compacted. Original messages remain searchable."


def answer(text, tool_call=False, usage=(40, 7)):
    """A streamed chat-completions answer with `text`, an optional tool call
    and the usage of the request."""
    events = [{"id": "r", "choices": [{"index": 0, "delta": {"content": text}}]}]
    if tool_call:
        events.append({"id": "r", "choices": [{"index": 0, "delta": {"tool_calls": [
            {"index": 0, "id": "call_1", "type": "function",
             "function": {"name": "read_file", "arguments": "{\"path\":\"a.txt\"}"}}]}}]})
    events.append({"id": "r", "choices": [{"index": 0, "delta": {},
                                           "finish_reason": "tool_calls" if tool_call else "stop"}]})
    events.append({"id": "r", "choices": [], "usage": {"prompt_tokens": usage[0], "completion_tokens": usage[1],
                                                       "total_tokens": usage[0] + usage[1]}})
    return sse(events)


def summary_step(reply):
    return step("POST", "/v1/chat/completions", reply)


def rendered(message):
    return f"[{message['id']}] {message['role']}:\n{message['content']}"


class CompactionCase(CoreCase):
    def write_workspace(self, base_url, window, messages, compaction=None):
        chat = {"id": "c1", "projectId": "p1", "title": "Work", "createdAt": "2026-01-01T00:00:00.000Z",
                "selection": {"providerId": "prov", "modelId": "m1", "effort": ""},
                "messages": [dict(m, at="2026-01-01T00:00:00.000Z") for m in messages]}
        if compaction:
            chat["compaction"] = compaction
        workspace = {
            "setupComplete": True,
            "projects": [{"id": "p1", "name": "Site", "path": self.tmp, "access": "workspace"}],
            "providers": [{"id": "prov", "kind": "openai", "protocol": "chat", "mode": "local", "name": "Local",
                           "url": base_url + "/v1", "command": "",
                           "models": [{"id": "m1", "name": "Model One", "efforts": [], "contextWindow": window,
                                       "tools": True}]}],
            "chats": [chat],
        }
        os.makedirs(self.data, exist_ok=True)
        with open(os.path.join(self.data, "workspace.json"), "w", encoding="utf-8") as f:
            json.dump(workspace, f)

    def until_event(self, host, types, timeout=30):
        """The next event of one of `types` not yet taken, collected already
        or read now (host requests meanwhile are answered)."""
        taken = getattr(self, "taken", 0)
        while True:
            while taken < len(self.window_events):
                event = self.window_events[taken]["value"]
                taken += 1
                if event.get("type") in types:
                    self.taken = taken
                    return event
            message = host.read_message(timeout=timeout)
            if message.get("type") == "host":
                host.answer(message, value=None)
            elif message.get("type") == "event":
                self.window_events.append(message)

    def compact(self, host):
        self.assertEqual(self.value(host, "compact", {"chatId": "c1"}), {"started": True})
        return self.until_event(host, ("compacted", "compact-error", "error"))

    def saved_chat(self):
        with open(os.path.join(self.data, "workspace.json"), encoding="utf-8") as f:
            return json.load(f)["chats"][0]

    def events_of(self, kind):
        return [e["value"] for e in self.window_events if e["value"].get("type") == kind]


class SegmentTests(CompactionCase):
    def test_the_window_decides_segments_limits_and_output(self):
        # (window, segment size S, summary limit L, output limit)
        cases = [(1000, 1500, 1200, 512), (16000, 18240, 5760, 3200), (200000, 60000, 10000, 4096)]
        for window, size, limit, output in cases:
            with self.subTest(window=window):
                self.window_events = []
                self.taken = 0
                self.data = os.path.join(self.tmp, f"data-{window}")
                first = {"id": "u1", "role": "user", "content": "x" * (size - len("[u1] user:\n") - 2 - 1)}
                second = {"id": "a1", "role": "assistant", "content": "y" * 10}
                transcript = rendered(first) + "\n\n" + rendered(second)
                self.assertEqual(len(transcript), size + len(rendered(second)) - 1)
                pieces = [transcript[:size], transcript[size:]]
                steps = [summary_step(answer("first summary")), summary_step(answer("  final summary \n"))]
                with FakeModelServer(steps) as fake:
                    self.write_workspace(fake.base_url, window, [first, second])
                    host = self.booted()
                    done = self.compact(host)
                    self.assertEqual(done["type"], "compacted", done)
                    self.assertEqual(done["message"], COMPACTED)
                    bodies = [r.json() for r in fake.requests()]
                self.assertEqual(len(bodies), 2)
                previous = ["(none)", "first summary"]
                for body, piece, before in zip(bodies, pieces, previous):
                    self.assertEqual(body["max_tokens"], output)
                    self.assertIn(f"Keep the updated summary under {limit} characters.", body["messages"][0]["content"])
                    self.assertEqual(body["messages"][1]["content"],
                                     f"Previous summary:\n{before}\n\nNext historical segment:\n{piece}")
                    self.assertNotIn("tools", body)
                details = [e["detail"] for e in self.events_of("compacting")]
                self.assertEqual(details, ["Compacting this chat\u2026", "Summarizing context 1 of 2",
                                           "Summarizing context 2 of 2"])
                record = self.saved_chat()["compaction"]
                self.assertEqual(list(record), ["summary", "throughId", "at", "reason"])
                self.assertEqual((record["summary"], record["throughId"], record["reason"]),
                                 ("final summary", "a1", "manual"))
                self.assertIsNone(self.saved_chat().get("usage", None))
                self.assertEqual(done["state"]["chats"][0]["id"], "c1")
                host.send({"type": "app-quit"})
                host.close_stdin()
                self.assertEqual(host.wait(), 0, host.stderr_text())

    def test_nothing_new_calls_no_model(self):
        with FakeModelServer([]) as fake:
            self.write_workspace(fake.base_url, 16000, [{"id": "u1", "role": "user", "content": "hi"}],
                                 compaction={"summary": "S", "throughId": "u1", "at": "t", "reason": "manual"})
            host = self.booted()
            done = self.compact(host)
        self.assertEqual((done["type"], done["message"]), ("compacted", "No new messages to compact."))


class StopAndToolTests(CompactionCase):
    def test_a_stop_during_a_summary_keeps_the_old_record_and_pauses_the_queue(self):
        held = answer("part")
        held["stallAfterChunks"] = 1
        old = {"summary": "old", "throughId": "u0", "at": "t", "reason": "manual"}
        with FakeModelServer([summary_step(held)]) as fake:
            self.write_workspace(fake.base_url, 16000, [{"id": "u0", "role": "user", "content": "before"},
                                                        {"id": "u1", "role": "user", "content": "hello"}],
                                 compaction=old)
            host = self.booted()
            self.assertEqual(self.value(host, "compact", {"chatId": "c1"}), {"started": True})
            self.until_event(host, ("compacting",))
            fake.wait_for_requests(1)
            self.assertEqual(self.refusal(host, "compact", {"chatId": "c1"}), "Stop the chat before compacting.")
            self.value(host, "stop", {"chatId": "c1"})
            done = self.until_event(host, ("compacted", "compact-error", "error"))
            self.assertEqual(done, {"type": "compact-error", "chatId": "c1", "message": STOPPED})
            host.send({"type": "app-quit"})
            host.close_stdin()
            self.assertEqual(host.wait(), 0, host.stderr_text())
        chat = self.saved_chat()
        self.assertEqual(chat["compaction"], old)
        self.assertTrue(chat["queuePaused"])

    def test_a_tool_call_in_a_summary_runs_nothing_and_its_usage_is_recorded_for_the_chat(self):
        with FakeModelServer([summary_step(answer("the summary", tool_call=True, usage=(120, 9)))]) as fake:
            self.write_workspace(fake.base_url, 16000, [{"id": "u1", "role": "user", "content": "hello"}])
            host = self.booted()
            done = self.compact(host)
            self.assertEqual(done["type"], "compacted", done)
            # Recorded while the summary ran, so it may come before "compacted".
            # A summary answers no message, so only the ledger's summary follows.
            usage = (self.events_of("usage-updated") or [self.until_event(host, ("usage-updated",))])[0]
            host.send({"type": "app-quit"})
            host.close_stdin()
            self.assertEqual(host.wait(), 0, host.stderr_text())
        self.assertEqual(self.saved_chat()["compaction"]["summary"], "the summary")
        self.assertEqual([(p["projectId"], p["projectName"]) for p in usage["summary"]["projects"]], [("p1", "Site")])
        self.assertEqual(self.events_of("response-usage"), [])
        self.assertEqual(self.events_of("storage-error"), [])
        rows = subprocess.run(["sqlite3", "-batch", os.path.join(self.data, "usage-ledger.sqlite"),
                               "SELECT chat_id, project_id, purpose, input_tokens, output_tokens FROM requests;"],
                              capture_output=True, text=True, timeout=60)
        self.assertEqual(rows.stdout, "c1|p1|compaction|120|9\n", rows.stderr)


if __name__ == "__main__":
    unittest.main()
