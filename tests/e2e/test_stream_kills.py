"""End-to-end tests of what a kill -9 leaves of a turn: the strict fake model
streams an answer at a local model's pace (50 characters every 0.2 s), then
the turn waits (an approval of write_file in a project that asks, a
run_command of `sleep 30`, a model that stalls); the engine is killed with
SIGKILL during the wait, started again on the same data folder, and the
workspace is read back. Nothing streamed before the wait is lost, the
answer reads "interrupted" with the engine's text, and the prompt queued
behind it waits, paused. A kill at a random moment of a stream loses at
most the two seconds before it. Deleting a chat takes its stored tool
results with it, and a start removes those a deletion left behind."""
import json
import os
import random
import shutil
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fakes"))

from engine_host import EngineExited, bounded_wait  # noqa: E402
from fake_model import FakeModelServer  # noqa: E402
from kill_loops import KillLoopCase  # noqa: E402
from test_chat_turn import PS, ChatTurnCase, call_line, chat_step, done_line, ndjson_reply, read_call_line, text_line  # noqa: E402

ENDED = "The engine ended before this answer finished."
PIECE = 50
PACE_MS = 200
# Past the two seconds a turn's events may wait for their save.
INTO_THE_WAIT = 3.0
# The save's own time on a busy machine, beside the two seconds.
SAVE_SLACK = 0.75
QUEUED = "and after that"


def pieces(count, seed):
    """`count` pieces of 50 characters, each telling its place."""
    return ["%s piece %02d " % (seed, n) + "." * (PIECE - len(seed) - 10) for n in range(count)]


def paced(lines):
    """The lines streamed at a local model's pace."""
    return ndjson_reply(lines, delays=[PACE_MS] * len(lines))


class EndedCase(KillLoopCase, ChatTurnCase):
    def end(self, host):
        """Quits the engine as the shell does and lets go of its pipes."""
        self.quit(host)
        host.proc.stdout.close()
        host.proc.stderr.close()
        self.hosts.remove(host)


class StreamKillTests(EndedCase):
    def boot_in(self, folder):
        self.data = folder
        self.window_events, self.taken = [], 0
        return self.booted()

    def stream_into_wait(self, folder, reply, access, waits_at, kill_after=None):
        """Starts a turn whose model answers `reply` in a new chat of a
        project with `access`, queues a prompt behind it, reads its events
        until `waits_at(event)` says the wait began, and kills the engine
        INTO_THE_WAIT seconds later (or `kill_after` seconds after the first
        streamed text). Answers the chat id, the deltas with the moments they
        came, and the moment of the kill."""
        script = [chat_step(reply), dict(PS, repeat="any")]
        with FakeModelServer(script) as fake:
            host = self.boot_in(folder)
            chat_id = self.make_chat(host, fake.base_url)
            self.mutate(host, "project", {"id": self.project_id, "path": self.project_dir, "name": "Site",
                                          "access": access})
            self.assertEqual(self.value(host, "send", {"chatId": chat_id, "prompt": "tell me"}), {"started": True})
            self.until_event(host, ("started",))
            self.assertTrue(self.value(host, "queue-prompt", {"chatId": chat_id, "prompt": QUEUED})["chats"])
            deltas, killer = [], None
            try:
                while True:
                    event = self.until_event(host, ("delta", "approval", "activity"), timeout=30)
                    if event["type"] == "delta" and event.get("chatId") == chat_id:
                        deltas.append((time.monotonic(), event["delta"]))
                        if kill_after is not None and killer is None:
                            killer = threading.Timer(kill_after, host.proc.kill)
                            killer.start()
                    if killer is None and waits_at(event):
                        killer = threading.Timer(INTO_THE_WAIT, host.proc.kill)
                        killer.start()
            except (EngineExited, BrokenPipeError):
                pass
            killed_at = time.monotonic()
            killer.join()
            self.finish(host)
        return chat_id, deltas, killed_at

    def read_back(self, folder, chat_id):
        """The chat as a new engine on the folder shows it, and as that start saved it."""
        host = self.boot_in(folder)
        try:
            shown = next(c for c in self.value(host, "state")["chats"] if c["id"] == chat_id)
        finally:
            self.end(host)
        return shown, self.saved_chat(chat_id)

    def assert_cut_off(self, shown, saved, streamed):
        for chat in (shown, saved):
            answer = [m for m in chat["messages"] if m["role"] == "assistant"][-1]
            self.assertEqual(answer["content"], streamed, "nothing streamed before the wait is lost")
            self.assertEqual((answer["status"], answer["error"]), ("interrupted", ENDED))
            self.assertTrue(chat["queuePaused"])
            self.assertEqual([q["prompt"] for q in chat["promptQueue"]], [QUEUED])
        return answer

    def test_nothing_streamed_before_a_wait_is_lost_to_a_kill_during_it(self):
        def tool_started(name):
            return lambda event: (event["type"] == "activity" and event.get("title") == name
                                  and event.get("status") == "running")

        approval_text = pieces(6, "approval")
        command_text = pieces(6, "command")
        stall_text = pieces(30, "stall")
        stall = paced([text_line(text) for text in stall_text] + [done_line()])
        stall["stallAfterChunks"] = len(stall_text)
        rows = [
            ("an approval", "ask",
             paced([text_line(text) for text in approval_text]
                   + [call_line("write_file", {"path": "NOTES.md", "content": "new\n"}), done_line()]),
             lambda event: event["type"] == "approval", approval_text, "write_file"),
            ("a command", "full",
             paced([text_line(text) for text in command_text]
                   + [call_line("run_command", {"command": "sleep 30", "yield_ms": 20000}), done_line()]),
             tool_started("run_command"), command_text, "run_command"),
            ("a stalled model", "workspace", stall,
             lambda event: event["type"] == "delta" and event["delta"] == stall_text[-1], stall_text, None),
        ]
        for wait, access, reply, waits_at, text, tool in rows:
            with self.subTest(wait=wait):
                folder = os.path.join(self.tmp, wait.replace(" ", "-"))
                chat_id, deltas, _ = self.stream_into_wait(folder, reply, access, waits_at)
                streamed = "".join(delta for _, delta in deltas)
                # Before a tool call the answer may end with the break the engine puts before what follows.
                self.assertEqual(streamed.rstrip("\n"), "".join(text))
                shown, saved = self.read_back(folder, chat_id)
                answer = self.assert_cut_off(shown, saved, streamed)
                if tool:
                    cards = [a for a in answer.get("activities", []) if a.get("title") == tool]
                    self.assertEqual([a["status"] for a in cards], ["running"], "its tool card is kept")
                shutil.rmtree(folder)

    def test_a_kill_in_the_middle_of_a_stream_loses_at_most_the_two_seconds_before_it(self):
        rng = random.Random(116)
        for trial in range(2):
            with self.subTest(trial=trial):
                text = pieces(30, "trial%d" % trial)
                reply = paced([text_line(piece) for piece in text] + [done_line()])
                reply["stallAfterChunks"] = len(text)
                folder = os.path.join(self.tmp, "trial-%d" % trial)
                chat_id, deltas, killed_at = self.stream_into_wait(
                    folder, reply, "workspace", lambda event: False, kill_after=rng.uniform(2.5, 5.5))
                shown, _ = self.read_back(folder, chat_id)
                kept = [m for m in shown["messages"] if m["role"] == "assistant"][-1]["content"]
                self.assertTrue("".join(text).startswith(kept))
                older = "".join(delta for at, delta in deltas if at < killed_at - 2.0 - SAVE_SLACK)
                self.assertTrue(kept.startswith(older), (len(kept), len(older)))
                shutil.rmtree(folder)


class DeletedChatTests(EndedCase):
    def results(self):
        folder = os.path.join(self.data, "tool-results")
        owners = {}
        for name in sorted(os.listdir(folder)):
            with open(os.path.join(folder, name), encoding="utf-8") as handle:
                owners[name[:-len(".json")]] = json.load(handle)["chatId"]
        return owners

    def reading_turn(self, host, chat_id):
        """A turn of the chat that reads README.md; its stored result's id."""
        before = set(self.results()) if os.path.isdir(os.path.join(self.data, "tool-results")) else set()
        self.value(host, "send", {"chatId": chat_id, "prompt": "read it"})
        self.until_event(host, ("finished",))
        (made,) = set(self.results()) - before
        return made

    def test_a_deleted_chat_takes_its_results_and_a_start_removes_those_left_behind(self):
        script = [chat_step(ndjson_reply([read_call_line(), done_line()])), dict(PS, repeat="any"),
                  chat_step(ndjson_reply([text_line("Read."), done_line()])), dict(PS, repeat="any")] * 3
        with FakeModelServer(script) as fake:
            host = self.booted()
            gone = self.make_chat(host, fake.base_url)
            selection = {"providerId": self.value(host, "state")["providers"][-1]["id"], "modelId": "m1", "effort": ""}
            kept, cut = (self.mutate(host, "chat-create", {"projectId": self.project_id, "title": title,
                                                           "activate": False, "selection": selection})["createdChatId"]
                         for title in ("Kept", "Cut"))
            gone_result = self.reading_turn(host, gone)
            kept_result = self.reading_turn(host, kept)
            cut_result = self.reading_turn(host, cut)
            self.mutate(host, "chat-delete", gone)
            self.assertEqual(self.results(), {kept_result: kept, cut_result: cut},
                             "the deleted chat's result went with it")
            self.end(host)

        # A deletion the engine's end cut short after its save: the workspace no
        # longer holds the chat, its result is still there.
        with open(os.path.join(self.data, "workspace.json"), encoding="utf-8") as handle:
            workspace = json.load(handle)
        workspace["chats"] = [c for c in workspace["chats"] if c["id"] != cut]
        with open(os.path.join(self.data, "workspace.json"), "w", encoding="utf-8") as handle:
            json.dump(workspace, handle)
        host = self.booted()
        bounded_wait(lambda: cut_result not in self.results(), "the start's removal of the cut-short chat's result")
        self.assertEqual(self.results(), {kept_result: kept})
        page = self.value(host, "tool-result", {"chatId": kept, "id": kept_result})
        self.assertIn("Hello from the readme.", page["content"])
        self.end(host)


if __name__ == "__main__":
    unittest.main()
