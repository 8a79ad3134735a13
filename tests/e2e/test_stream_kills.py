"""End-to-end tests of what a kill -9 leaves of a turn: the strict fake model
streams an answer at a local model's pace (50 characters every 0.2 s), then
the turn waits (an approval of write_file in a project that asks, a
run_command of `sleep 30`, a model that stalls); the engine is killed with
SIGKILL during the wait, started again on the same data folder, and the
workspace is read back. Nothing streamed before the wait is lost, the
answer reads "interrupted" with the engine's text, and the prompt queued
behind it waits, paused. A kill at a random moment of a stream loses at
most the two seconds before it. Deleting a chat takes with it what it kept
beside the workspace (its stored tool results, images, text attachments,
command jobs' records and logs, its subagents' jobs and their chats, its
rows of the search index), and a start removes what a deletion cut short
left behind."""
import base64
import contextlib
import json
import os
import random
import shutil
import sqlite3
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fakes"))

from engine_host import EngineExited, bounded_wait  # noqa: E402
from fake_model import FakeModelServer  # noqa: E402
from kill_loops import KillLoopCase  # noqa: E402
from test_chat_turn import PS, ChatTurnCase, call_line, chat_step, done_line, ndjson_reply, text_line  # noqa: E402
from test_native_helpers import png  # noqa: E402

SHELL = os.environ.get("BRACKMOOR_SHELL")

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
            shown = self.chat_in_view(host, chat_id)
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


# The chats' stores beside the workspace, each file named by its record's id,
# and those that list their chats inside one file.
CHAT_STORES = ("tool-results", "images", "files", "command-jobs")
INDEXES = ("subagents.json", "chat-search.sqlite")


def spawned_job(title):
    """The tool message that hands the model the job it spawned for `title`."""
    return {"role": "tool", "contains": '"name":"Scout %s"' % title, "capture": r'"output":\{"id":"([0-9a-f-]{36})"'}


def working_turn(title):
    """A turn of the chat `title` that reads its file, runs a command and
    waits for a subagent it spawns: each of the chat's stores gets a record."""
    return [
        match_step(ndjson_reply([call_line("read_file", {"path": title + ".txt"}), done_line()]),
                   role="user", content="work in " + title),
        match_step(ndjson_reply([call_line("run_command", {"command": "echo %s-output" % title}), done_line()]),
                   role="tool", contains="contents of " + title),
        match_step(ndjson_reply([call_line("agent_spawn", {"name": "Scout " + title, "prompt": "scout for " + title}),
                                 done_line()]), role="tool", contains=title + "-output"),
        match_step(ndjson_reply([text_line("scouted " + title), done_line()]), role="user",
                   contains="scout for " + title),
        match_step(ndjson_reply([call_line("agent_wait", {"id": "{{capture}}"}), done_line()]), **spawned_job(title)),
        match_step(ndjson_reply([text_line("Done %s." % title), done_line()]), role="tool",
                   contains='"result":"scouted %s"' % title),
    ]


def match_step(reply, **last):
    return chat_step(reply, lastMessage=last)


@unittest.skipUnless(SHELL, "the desktop program is not built")
class DeletedChatTests(EndedCase):
    def booted(self):
        """An engine whose image helper is the desktop program's own."""
        host = self.started(executable=SHELL)
        self.window_events.extend(host.early_events)
        self.assertTrue(self.value(host, "boot-ready")["ready"])
        return host

    def owners(self):
        """The chats whose records each store keeps: a file goes by the
        record its name begins with (an image's pictures, a job's log), and
        one whose record is gone by None; the subagent registry's finished
        jobs by their parent chat."""
        found = {}
        for store in CHAT_STORES:
            folder = os.path.join(self.data, store)
            names = sorted(os.listdir(folder)) if os.path.isdir(folder) else []
            records = {}
            for name in names:
                if name.endswith(".json"):
                    with open(os.path.join(folder, name), encoding="utf-8") as handle:
                        records[name[:-len(".json")]] = json.load(handle)["chatId"]
            found[store] = {records.get(name.split(".")[0]) for name in names}
        with open(os.path.join(self.data, "subagents.json"), encoding="utf-8") as handle:
            found["subagents.json"] = {job["parentChatId"] for job in json.load(handle)["jobs"]}
        with contextlib.closing(sqlite3.connect(os.path.join(self.data, "chat-search.sqlite"))) as index:
            found["chat-search.sqlite"] = {row[0] for row in index.execute(
                "SELECT chat_id FROM messages UNION SELECT chat_id FROM chat_index_status")}
        return found

    def expect_owners(self, chats, why):
        self.assertEqual(self.owners(), {store: set(chats) for store in CHAT_STORES + INDEXES}, why)

    def saved_chats(self):
        with open(os.path.join(self.data, "workspace.json"), encoding="utf-8") as handle:
            return json.load(handle)["chats"]

    def work_in(self, host, chat_id, title):
        """A text and an image attached to the chat, and its working turn."""
        self.value(host, "attach-file", {"chatId": chat_id, "content": "notes of " + title, "name": "notes.txt"})
        url = "data:image/png;base64," + base64.b64encode(png(40, 30)).decode("ascii")
        self.value(host, "attach-image", {"chatId": chat_id, "dataUrl": url, "name": "dot.png"})
        self.assertEqual(self.value(host, "send", {"chatId": chat_id, "prompt": "work in " + title}), {"started": True})
        while self.until_event(host, ("finished",)).get("chatId") != chat_id:
            pass

    def test_a_deleted_chat_leaves_nothing_and_a_start_removes_what_a_deletion_cut_short_left(self):
        titles = ("Gone", "Kept", "Cut")
        for title in titles:
            with open(os.path.join(self.project_dir, title + ".txt"), "w", encoding="utf-8") as handle:
                handle.write("contents of %s\n" % title)
        script = {"order": "match", "steps": [step for title in titles for step in working_turn(title)] +
                  [dict(PS, repeat="any")]}
        with FakeModelServer(script) as fake:
            host = self.booted()
            gone = self.make_chat(host, fake.base_url)
            # Commands run without an approval, and a chat's model may delegate.
            self.mutate(host, "project", {"id": self.project_id, "path": self.project_dir, "name": "Site",
                                          "access": "full"})
            self.mutate(host, "subagent-settings", {"enabled": True, "maxConcurrent": 2})
            selection = {"providerId": self.value(host, "state")["providers"][-1]["id"], "modelId": "m1", "effort": ""}
            kept, cut = (self.mutate(host, "chat-create", {"projectId": self.project_id, "title": title,
                                                           "activate": False, "selection": selection})["createdChatId"]
                         for title in ("Kept", "Cut"))
            for chat_id, title in zip((gone, kept, cut), titles):
                self.work_in(host, chat_id, title)
            bounded_wait(lambda: all(self.owners()[index] == {gone, kept, cut} for index in INDEXES),
                         "the registry's save and the chats' indexing")
            self.expect_owners({gone, kept, cut}, "each chat has a record in every store")
            children = {c["parentChatId"]: c["id"] for c in self.saved_chats() if c.get("internalAgent")}
            self.assertEqual(set(children), {gone, kept, cut})

            self.mutate(host, "chat-delete", gone)
            bounded_wait(lambda: all(self.owners()[index] == {kept, cut} for index in INDEXES),
                         "the registry's save and the index's removal")
            self.expect_owners({kept, cut}, "the deleted chat's records went with it")
            self.assertEqual({c["id"] for c in self.saved_chats()}, {kept, cut, children[kept], children[cut]},
                             "its subagent's chat went with it")
            self.end(host)

        # A deletion the engine's end cut short after its save: the workspace no
        # longer holds the chat and its subagent's chat, its records are still there.
        with open(os.path.join(self.data, "workspace.json"), encoding="utf-8") as handle:
            workspace = json.load(handle)
        workspace["chats"] = [c for c in workspace["chats"] if cut not in (c["id"], c.get("parentChatId"))]
        with open(os.path.join(self.data, "workspace.json"), "w", encoding="utf-8") as handle:
            json.dump(workspace, handle)
        host = self.booted()
        bounded_wait(lambda: all(cut not in chats for chats in self.owners().values()),
                     "the start's removal of the cut-short chat's records")
        self.expect_owners({kept}, "the kept chat keeps every record")
        results = [name[:-len(".json")] for name in os.listdir(os.path.join(self.data, "tool-results"))]
        pages = [self.value(host, "tool-result", {"chatId": kept, "id": result})["content"] for result in results]
        self.assertTrue(any("contents of Kept" in page for page in pages), pages)
        (image,) = [n[:-len(".json")] for n in os.listdir(os.path.join(self.data, "images")) if n.endswith(".json")]
        self.assertEqual(self.value(host, "image-record", {"chatId": kept, "imageId": image})["chatId"], kept)
        (text,) = [n[:-len(".json")] for n in os.listdir(os.path.join(self.data, "files"))]
        self.assertEqual(self.value(host, "file-record", {"chatId": kept, "attachmentId": text})["content"],
                         "notes of Kept")
        self.assertEqual([j["parentChatId"] for j in self.value(host, "subagent-list", {"chatId": kept})], [kept])
        self.end(host)


if __name__ == "__main__":
    unittest.main()
