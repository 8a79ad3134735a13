"""End-to-end tests of command jobs through the built engine: the strict
fake model server scripts a turn's run_command, command_status and
command_stop calls in a chat on a real project folder, the test host plays
the shell (approvals, "command-list", "command-stop"), and the records and
logs are read back from command-jobs/ in the data folder."""
import datetime
import json
import os
import signal
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fakes"))

from fake_model import FakeModelServer  # noqa: E402
from test_chat_turn import PS, ChatTurnCase, call_line, chat_step, done_line, ndjson_reply, text_line  # noqa: E402

RECORD_ORDER = ["id", "chatId", "projectId", "command", "status", "code", "signal", "output", "startedAt",
                "finishedAt", "timedOut", "cancelled", "error", "diffScanLimited", "changedFiles", "outputTruncated",
                "outputLimit", "outputBytes", "logBytes", "logTruncated", "timeoutMs"]
RESTARTED = "The app restarted. This command was not restarted automatically."
NOT_PRIVATE = "App storage is not a private directory."


def stamp(text):
    """Seconds since the epoch of a record's "2026-12-01T10:00:00.000Z" time."""
    return datetime.datetime.strptime(text, "%Y-%m-%dT%H:%M:%S.%fZ").replace(tzinfo=datetime.timezone.utc).timestamp()


def record(n, status="completed", chat="c0"):
    """A stored record whose "startedAt" orders it by n."""
    started = "2026-12-01T10:%02d:%02d.000Z" % (n // 60, n % 60)
    entry = {"id": "00000000-0000-4000-8000-%012d" % n, "chatId": chat, "projectId": "p0", "command": "true",
             "status": status, "code": 0, "output": "", "startedAt": started}
    if status != "running":
        entry["finishedAt"] = started
    return entry


def turn_script(calls):
    """The model's two rounds of a turn: the calls, then an answer."""
    return [chat_step(ndjson_reply([calls_line(*calls), done_line()])), PS,
            chat_step(ndjson_reply([text_line("Done."), done_line()])), PS]


def calls_line(*calls):
    return {"model": "m1", "done": False, "message": {"role": "assistant", "content": "", "tool_calls": [
        {"function": {"name": name, "arguments": arguments}} for name, arguments in calls]}}


class CommandJobCase(ChatTurnCase):
    def jobs_folder(self):
        return os.path.join(self.data, "command-jobs")

    def stored(self, job_id):
        with open(os.path.join(self.jobs_folder(), job_id + ".json"), encoding="utf-8") as handle:
            return json.load(handle)

    def make_access_chat(self, host, base_url, access):
        chat_id = self.make_chat(host, base_url)
        self.mutate(host, "project", {"id": self.project_id, "path": self.project_dir, "name": "Site",
                                      "access": access})
        return chat_id

    def turn(self, calls, access="full", answer_approvals=None):
        """One turn in a new chat whose model makes `calls` (one response)
        and then answers; the tool results the model got, parsed, in call
        order, and the host."""
        with FakeModelServer(turn_script(calls)) as fake:
            host = self.booted()
            self.chat_id = self.make_access_chat(host, fake.base_url, access)
            return self.run_turn(host, fake, calls, answer_approvals), host

    def run_turn(self, host, fake, calls, answer_approvals=None, first_request=0):
        """Sends a prompt to the chat and plays the turn to its end; the tool results."""
        self.value(host, "send", {"chatId": self.chat_id, "prompt": "run it"})
        while True:
            event = self.until_event(host, ("approval", "finished"))
            if event["type"] == "finished":
                break
            self.approvals.append(event)
            self.assertEqual(self.value(host, "approval", {"id": event["id"], "accept": answer_approvals}), True)
        fake.wait_for_requests(first_request + 4)
        messages = fake.requests()[first_request + 2].json()["messages"][-len(calls):]
        results = []
        for message in messages:
            try:
                content = json.loads(message["content"])
            except ValueError:
                results.append(None)  # an older result of a long turn, clipped as the model sees it
                continue
            results.append(content.get("output", content))
        return results

    def setUp(self):
        super().setUp()
        self.approvals = []


class StartUpTests(CommandJobCase):
    def test_the_store_marks_interrupted_jobs_removes_temporary_files_and_prunes(self):
        folder = self.jobs_folder()
        os.makedirs(folder, mode=0o700)
        # The records belong to a chat of the workspace: a start removes the
        # records of chats it does not hold.
        with open(os.path.join(self.data, "workspace.json"), "w", encoding="utf-8") as handle:
            json.dump({"projects": [{"id": "p0", "name": "Site", "path": self.project_dir, "access": "full"}],
                       "chats": [{"id": "c0", "projectId": "p0", "title": "c0", "createdAt": "2026-01-01T00:00:00.000Z",
                                  "messages": []}]}, handle)
        for n in range(1, 201):
            with open(os.path.join(folder, record(n)["id"] + ".json"), "w") as handle:
                json.dump(record(n), handle)
            with open(os.path.join(folder, record(n)["id"] + ".log"), "w") as handle:
                handle.write("log")
        running = record(500, "running")
        with open(os.path.join(folder, running["id"] + ".json"), "w") as handle:
            json.dump(running, handle)
        for name in ("x.tmp", ".tmp", "a.TMP"):
            open(os.path.join(folder, name), "w").close()

        host = self.booted()
        marked = self.stored(running["id"])
        self.quit(host)
        self.assertEqual(marked["status"], "interrupted")
        self.assertEqual(marked["error"], RESTARTED)
        self.assertEqual(marked["startedAt"], running["startedAt"])
        self.assertNotIn("finishedAt", marked)
        names = set(os.listdir(folder))
        self.assertNotIn("x.tmp", names)
        self.assertNotIn(".tmp", names)
        self.assertIn("a.TMP", names)
        self.assertNotIn(record(1)["id"] + ".json", names)
        self.assertNotIn(record(1)["id"] + ".log", names)
        self.assertIn(record(2)["id"] + ".json", names)
        self.assertEqual(os.stat(folder).st_mode & 0o777, 0o700)

    def test_a_jobs_folder_that_is_a_link_or_a_file_ends_the_start(self):
        for kind in ("link", "file"):
            with self.subTest(kind=kind):
                self.data = os.path.join(self.tmp, "data-" + kind)
                os.makedirs(self.data)
                if kind == "link":
                    os.makedirs(os.path.join(self.tmp, "elsewhere"), exist_ok=True)
                    os.symlink(os.path.join(self.tmp, "elsewhere"), self.jobs_folder())
                else:
                    open(self.jobs_folder(), "w").close()
                host = self.host().start()
                host.send(host.bootstrap_message())
                self.assert_failed_start(host, NOT_PRIVATE)


class RunCommandTests(CommandJobCase):
    def test_a_failed_command_feeds_the_model_its_record_and_leaves_it_stored(self):
        results, host = self.turn([("run_command", {"command": "printf 'a\\nb'; exit 3"})])
        self.quit(host)
        job = results[0]
        self.assertEqual(list(job), [key for key in RECORD_ORDER if key not in ("signal", "error")])
        self.assertEqual((job["status"], job["code"], job["output"]), ("failed", 3, "a\nb"))
        self.assertEqual((job["outputLimit"], job["timeoutMs"]), (64000, 1800000))
        self.assertEqual((job["changedFiles"], job["diffScanLimited"]), ([], False))
        self.assertEqual((job["chatId"], job["projectId"]), (self.chat_id, self.project_id))
        self.assertEqual(self.stored(job["id"]), job)
        with open(os.path.join(self.jobs_folder(), job["id"] + ".log"), "rb") as handle:
            self.assertEqual(handle.read(), b"a\nb")

    def test_a_command_past_its_time_limit_answers_timed_out_after_about_a_second(self):
        results, host = self.turn([("run_command", {"command": "sleep 5", "timeout_ms": 1000, "yield_ms": 3000})])
        self.quit(host)
        job = results[0]
        self.assertEqual((job["status"], job["timedOut"], job["timeoutMs"]), ("timed-out", True, 1000))
        self.assertEqual((job["code"], job["signal"]), (None, "SIGKILL"))
        # The job's own times, not the whole turn's: a loaded machine may take
        # seconds to start the engine, but the command must end at its limit,
        # well before the sleep would have.
        ran = stamp(job["finishedAt"]) - stamp(job["startedAt"])
        self.assertGreaterEqual(ran, 0.9)
        self.assertLess(ran, 4)

    def test_a_workspace_chat_asks_first_and_a_decline_runs_nothing(self):
        results, host = self.turn([("run_command", {"command": "touch made"})], access="workspace",
                                  answer_approvals=False)
        self.quit(host)
        self.assertEqual(len(self.approvals), 1)
        self.assertEqual((self.approvals[0]["title"], self.approvals[0]["detail"]), ("Run shell command", "touch made"))
        self.assertEqual(results[0], {"error": "User declined this action. Do not retry it."})
        self.assertEqual(os.listdir(self.jobs_folder()), [])
        self.assertFalse(os.path.exists(os.path.join(self.project_dir, "made")))

    def test_a_changed_file_is_listed_reported_and_previewed(self):
        command = "echo x > a.txt; mkdir -p node_modules; echo y > node_modules/b.txt"
        results, host = self.turn([("run_command", {"command": command})])
        job = results[0]
        self.assertEqual(job["changedFiles"], ["a.txt"])
        kinds = [e["value"]["type"] for e in self.window_events
                 if e["value"].get("type") in ("file-change", "command-job")]
        self.assertEqual(kinds.count("file-change"), 1)
        last_job = len(kinds) - 1 - kinds[::-1].index("command-job")
        self.assertLess(kinds.index("file-change"), last_job)
        change = next(e["value"]["change"] for e in self.window_events if e["value"].get("type") == "file-change")
        preview = self.value(host, "change-preview", {"chatId": self.chat_id, "changeId": change["id"]})
        self.quit(host)
        self.assertIn("+x", preview["patch"])

    def test_a_missing_program_fails_with_dashs_text_and_leaves_a_receipt(self):
        results, host = self.turn([("run_command", {"command": "nosuchprog"})])
        self.quit(host)
        job = results[0]
        self.assertEqual((job["status"], job["code"]), ("failed", 127))
        self.assertEqual(job["output"], "/bin/sh: 1: nosuchprog: not found\n")
        folder = os.path.join(self.data, "tool-results")
        (stored_name,) = os.listdir(folder)
        with open(os.path.join(folder, stored_name), encoding="utf-8") as handle:
            stored_id = json.load(handle)["id"]
        message = next(m for m in self.saved_chat(self.chat_id)["messages"] if m.get("role") == "assistant")
        self.assertEqual(message["operationalReceipts"], [{
            "chatId": self.chat_id, "messageId": message["id"], "quote": "/bin/sh: 1: nosuchprog: not found",
            "receiptId": stored_id, "kind": "operation"}])
        # The failure became an observed operation of the project's memory.
        self.assertIn({"type": "project-memory-changed", "projectId": self.project_id},
                      self.events("project-memory-changed"))


class LimitTests(CommandJobCase):
    def test_eight_running_jobs_fill_the_limit_and_the_desktop_lists_and_stops_them(self):
        # The model sees the older results of a long turn clipped; the last one whole.
        calls = [("run_command", {"command": "sleep 30", "yield_ms": 0})] * 9
        results, host = self.turn(calls)
        self.assertEqual(results[8], {"error": "Eight commands are already running. Stop one before starting another."})
        listed = self.value(host, "command-list", {"chatId": self.chat_id})
        self.assertEqual(len(listed), 8)
        self.assertEqual({j["status"] for j in listed}, {"running"})
        self.assertEqual([j["startedAt"] for j in listed], sorted((j["startedAt"] for j in listed), reverse=True))
        self.assertEqual(len(os.listdir(self.jobs_folder())), 16)
        # Bounds well under the sleeps' 30 s: they show the jobs were ended, not
        # waited for, without timing a loaded machine.
        began = time.monotonic()
        stopped = self.value(host, "command-stop", {"chatId": self.chat_id, "id": listed[0]["id"]})
        self.assertLess(time.monotonic() - began, 15)
        self.assertEqual((stopped["id"], stopped["status"]), (listed[0]["id"], "stopped"))
        other = self.mutate(host, "chat-create", {"projectId": self.project_id, "title": "Other", "activate": False})
        self.assertEqual(self.refusal(host, "command-stop", {"chatId": other["createdChatId"], "id": listed[1]["id"]}),
                         "Command belongs to another chat.")
        self.assertEqual(self.refusal(host, "command-stop", {"chatId": self.chat_id}), "Invalid command ID.")
        # Quitting with seven jobs running stops them all rather than waiting.
        began = time.monotonic()
        self.quit(host)
        self.assertLess(time.monotonic() - began, 15)
        self.assertEqual({self.stored(j["id"])["status"] for j in listed}, {"stopped"})


class RestartTests(CommandJobCase):
    def test_a_job_cut_off_by_a_killed_engine_reads_back_interrupted(self):
        first = [("run_command", {"command": "sleep 30", "yield_ms": 0})]
        with FakeModelServer(turn_script(first)) as fake:
            host = self.booted()
            self.chat_id = self.make_access_chat(host, fake.base_url, "full")
            job_id = self.run_turn(host, fake, first)[0]["id"]
            provider = self.value(host, "state")["providers"][-1]
        host.proc.send_signal(signal.SIGKILL)
        host.proc.wait(timeout=10)
        self.assertEqual(self.stored(job_id)["status"], "running")

        self.window_events, self.taken = [], 0
        second = [("command_status", {"jobId": job_id})]
        with FakeModelServer(turn_script(second)) as fake:
            host = self.booted()
            self.mutate(host, "provider-save", dict(provider, url=fake.base_url))
            answer = self.run_turn(host, fake, second)[0]
            self.quit(host)
        self.assertEqual((answer["status"], answer["error"]), ("interrupted", RESTARTED))
        stored = self.stored(job_id)
        self.assertEqual((stored["status"], stored["error"]), ("interrupted", RESTARTED))


if __name__ == "__main__":
    unittest.main()
