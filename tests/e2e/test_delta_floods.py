"""End-to-end tests of answers that stream faster than the shell reads: the
strict fakes of Claude Code, Codex and Devin, and an Ollama stream from the
fake model server, each send 200,000 one-character deltas while the host
reads the engine's lines slowly (it sleeps 1 ms after each) and asks for
"state" as it goes. The session holds, the round finishes, and the window's
deltas and the saved answer hold every character in order."""
import os
import string
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fakes"))

from fake_model import FakeModelServer, chunk, ndjson_text  # noqa: E402
from test_chat_turn import PS, ChatTurnCase, chat_step, done_line, text_line  # noqa: E402
from test_claude_provider import ClaudeCase, message_start, result  # noqa: E402
from test_codex_provider import COMPLETED, CodexCase  # noqa: E402
from test_devin_provider import DevinCase  # noqa: E402

COUNT = 200_000
# Sixty-four characters in turn: a delta out of its place shows in the answer.
CYCLE = string.ascii_letters + string.digits + "-_"
ANSWER = CYCLE * (COUNT // len(CYCLE))
# Ids of the host's "state" asks, apart from the tests' own requests.
FIRST_ASK = 1_000_000


class FloodCase(ChatTurnCase):
    def read_flood(self, host, chat_id):
        """Reads the round's lines, sleeping 1 ms after each and asking for
        "state" every 100 lines while no ask is open, up to the chat's
        "finished"; checks the deltas, the answer and the session."""
        deltas = []
        asked = None
        answered = 0
        read = 0
        finished = None
        deadline = time.monotonic() + 300
        while finished is None:
            self.assertLess(time.monotonic(), deadline, "the round did not finish in time")
            message = host.read_message(timeout=120)
            read += 1
            kind = message.get("type")
            if kind == "host":
                host.answer_host_request(message)
            elif kind == "event":
                value = message["value"]
                self.assertNotEqual(value.get("type"), "error", value)
                if value.get("chatId") == chat_id and value.get("type") == "delta":
                    deltas.append(value["delta"])
                elif value.get("chatId") == chat_id and value.get("type") == "finished":
                    finished = value
            elif kind == "result" and message.get("id") == asked:
                self.assertTrue(message["value"]["ok"], message)
                answered += 1
                asked = None
            if asked is None and read % 100 == 0:
                asked = FIRST_ASK + answered
                host.invoke(asked, "state")
            time.sleep(0.001)
        self.assertGreater(answered, 0, "the host's asks were answered meanwhile")
        self.assertTrue("".join(deltas) == ANSWER, "the deltas joined are the answer, in order")
        message = next(m for m in self.saved_chat(chat_id)["messages"] if m["id"] == finished["messageId"])
        self.assertEqual(message["status"], "completed")
        self.assertTrue(message["content"] == ANSWER, "the saved answer holds every character in order")
        self.assertEqual(self.value(host, "lock-state")["locked"], False)
        self.quit(host)
        self.assertNotIn("event-queue-full", [r["event"] for r in host.log_records()])

    def start_round(self, host, chat_id):
        self.assertEqual(self.value(host, "send", {"chatId": chat_id, "prompt": "go"}), {"started": True})


class ClaudeFloodTests(FloodCase, ClaudeCase):
    def test_a_claude_code_flood_keeps_the_session(self):
        self.script_claude({"steps": [message_start("m1"), {"flood": {"count": COUNT, "texts": list(CYCLE)}},
                                      result(result=ANSWER)]})
        host = self.booted_with_claude()
        chat_id = self.make_claude_chat(host)
        self.start_round(host, chat_id)
        self.read_flood(host, chat_id)
        self.assertEqual(self.fake_log("violation"), [])


class CodexFloodTests(FloodCase, CodexCase):
    def test_a_codex_flood_keeps_the_session(self):
        self.script_codex({"turn/start": {"steps": [
            {"flood": {"count": COUNT, "texts": list(CYCLE), "itemId": "m1"}}, COMPLETED]}})
        host = self.booted_with_codex()
        chat_id, _ = self.make_codex_chat(host, self.codex)
        self.start_round(host, chat_id)
        self.read_flood(host, chat_id)
        self.assert_no_violations()


class DevinFloodTests(FloodCase, DevinCase):
    def test_a_devin_flood_keeps_the_session(self):
        self.script_devin({"session/prompt": {"steps": [{"flood": {"count": COUNT, "texts": list(CYCLE)}}]}})
        host = self.booted_with_devin()
        chat_id = self.make_devin_chat(host)
        self.start_round(host, chat_id)
        self.read_flood(host, chat_id)


class HttpFloodTests(FloodCase):
    def test_an_ollama_stream_flood_keeps_the_session(self):
        cycle = ndjson_text([text_line(character) for character in CYCLE])
        reply = {"status": 200, "headers": {"content-type": "application/x-ndjson"},
                 "chunks": [{"repeatData": cycle, "count": COUNT // len(CYCLE)}, chunk(ndjson_text([done_line()]))]}
        with FakeModelServer([chat_step(reply), PS]) as fake:
            host = self.booted()
            chat_id = self.make_chat(host, fake.base_url)
            self.start_round(host, chat_id)
            self.read_flood(host, chat_id)


if __name__ == "__main__":
    unittest.main()
