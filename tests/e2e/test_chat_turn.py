"""End-to-end tests of a whole chat turn through the built engine against the
strict fake model server (an Ollama API on loopback that records every
request): "send" starts the turn, the model reads a project file through a
tool call, the answer streams back, usage lands in the ledger, a prompt
queued meanwhile runs next, and a stop ends the turn as the user asked."""
import json
import os
import sqlite3
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fakes"))

from fake_model import FakeModelServer, chunk, json_reply, ndjson_text, step  # noqa: E402
from test_core_requests import CoreCase  # noqa: E402

README = "# Site\nHello from the readme.\n"
STOPPED = "Stopped by you."


def ndjson_reply(lines, delays=None):
    """An Ollama stream: one chunk per line, each after its delay."""
    delays = delays or [0] * len(lines)
    head = {"content-type": "application/x-ndjson"}
    return {"status": 200, "headers": head,
            "chunks": [chunk(ndjson_text([line]), delay_ms=delay) for line, delay in zip(lines, delays)]}


def done_line(prompt_tokens=50, output_tokens=5):
    return {"model": "m1", "message": {"role": "assistant", "content": ""}, "done": True, "done_reason": "stop",
            "prompt_eval_count": prompt_tokens, "eval_count": output_tokens}


def text_line(text):
    return {"model": "m1", "message": {"role": "assistant", "content": text}, "done": False}


def read_call_line():
    return {"model": "m1", "done": False, "message": {"role": "assistant", "content": "", "tool_calls": [
        {"function": {"name": "read_file", "arguments": {"path": "README.md"}}}]}}


def chat_step(reply, **extra):
    return step("POST", "/api/chat", reply, **extra)


PS = step("GET", "/api/ps", json_reply({"models": []}))


class ChatTurnCase(CoreCase):
    def setUp(self):
        super().setUp()
        self.taken = 0
        self.project_dir = os.path.join(self.tmp, "site")
        os.makedirs(self.project_dir)
        with open(os.path.join(self.project_dir, "README.md"), "w", encoding="utf-8") as handle:
            handle.write(README)

    def mutate(self, host, operation, value):
        answer = self.call(host, "mutate", {"operation": operation, "value": value})["value"]
        self.assertTrue(answer["ok"], answer)
        return answer["value"]

    def make_chat(self, host, base_url):
        """The project, the Ollama provider, the chat and its selection, made
        as the front end makes them; the chat's id. The model's window holds
        the whole tool catalogue beside the turns' tool outputs."""
        state = self.mutate(host, "project", {"path": self.project_dir, "name": "Site", "access": "workspace"})
        project_id = state["projects"][-1]["id"]
        state = self.mutate(host, "provider-save", {
            "kind": "ollama", "protocol": "ollama", "mode": "local", "name": "Ollama", "url": base_url,
            "models": [{"id": "m1", "name": "M1", "tools": True, "contextWindow": 131072}]})
        provider_id = state["providers"][-1]["id"]
        state = self.mutate(host, "chat-create", {
            "projectId": project_id, "title": "Work", "activate": False,
            "selection": {"providerId": provider_id, "modelId": "m1", "effort": ""}})
        self.project_id = project_id
        return state["createdChatId"]

    def until_event(self, host, types, timeout=60):
        """The next window event of one of `types` not yet taken."""
        while True:
            while self.taken < len(self.window_events):
                event = self.window_events[self.taken]["value"]
                self.taken += 1
                if event.get("type") in types:
                    return event
            message = host.read_message(timeout=timeout)
            if message.get("type") == "host":
                host.answer(message, value=None)
            elif message.get("type") == "event":
                self.window_events.append(message)

    def events(self, kind, chat_id=None):
        return [e["value"] for e in self.window_events
                if e["value"].get("type") == kind and (chat_id is None or e["value"].get("chatId") == chat_id)]

    def saved_chat(self, chat_id):
        with open(os.path.join(self.data, "workspace.json"), encoding="utf-8") as handle:
            return next(c for c in json.load(handle)["chats"] if c["id"] == chat_id)

    def ledger_rows(self):
        with sqlite3.connect(os.path.join(self.data, "usage-ledger.sqlite")) as db:
            return db.execute("SELECT outcome, protocol, purpose, chat_id, project_id FROM requests "
                              "ORDER BY at, rowid").fetchall()

    def quit(self, host):
        host.send({"type": "app-quit"})
        host.close_stdin()
        self.assertEqual(host.wait(), 0, host.stderr_text())


class AcceptanceTests(ChatTurnCase):
    def test_a_turn_reads_a_file_streams_its_answer_records_usage_and_runs_the_queued_prompt(self):
        script = [
            chat_step(ndjson_reply([read_call_line(), done_line(50, 5)])), PS,
            chat_step(ndjson_reply([text_line("Hel"), text_line("lo"), done_line(80, 2)], delays=[0, 1500, 0])), PS,
            chat_step(ndjson_reply([text_line("Second."), done_line(90, 1)])), PS,
        ]
        with FakeModelServer(script) as fake:
            host = self.booted()
            chat_id = self.make_chat(host, fake.base_url)
            self.assertEqual(self.value(host, "send", {"chatId": chat_id, "prompt": "read README.md"}),
                             {"started": True})
            self.until_event(host, ("delta",))
            queued = self.value(host, "queue-prompt", {"chatId": chat_id, "prompt": "and now the second"})
            self.assertEqual(queued["chats"][-1]["promptQueue"][0]["prompt"], "and now the second")
            self.until_event(host, ("prompt-queue",))
            first_finished = self.until_event(host, ("finished",))
            self.assertIs(first_finished["queueDrains"], True)
            second_started = self.until_event(host, ("started",))
            self.assertNotEqual(second_started["messageId"], first_finished["messageId"])
            self.until_event(host, ("finished",))
            fake.wait_for_requests(6)
            bodies = [r.json() if r.method == "POST" else None for r in fake.requests()]
            paths = [(r.method, r.path) for r in fake.requests()]
            self.quit(host)

        self.assertEqual(paths, [("POST", "/api/chat"), ("GET", "/api/ps")] * 3)
        first = bodies[0]
        self.assertTrue(first["stream"])
        self.assertEqual(first["messages"][0]["role"], "system")
        self.assertEqual(first["messages"][-1], {"role": "user", "content": "read README.md"})
        self.assertIn("num_ctx", first["options"])
        names = [tool["function"]["name"] for tool in first["tools"]]
        self.assertIn("read_file", names)
        # The built-in tools first, then the registered families (the file tools, Git, the MCP tools, local
        # history, the project work board, the saved-connection actions, the vault), each in its own order, the
        # families by their smallest name as the registry merges them.
        file_tools = ["edit_file", "list_files", "read_file", "search_files", "write_file"]
        first_file_tool = names.index("edit_file")
        self.assertGreater(first_file_tool, 0)
        self.assertEqual(names[first_file_tool:],
                         file_tools + ["git_project", "mcp_search", "mcp_call", "mcp_resource", "project_history"] + [
                             "project_work_" + name for name in (
                                 "create_report", "list", "get", "update", "report", "close_report", "reopen_report",
                                 "delete_report", "delete_item", "run_check", "check_status")] + ["secret_action", "secret_list"])

        second = bodies[2]
        call_message, tool_message = second["messages"][-2], second["messages"][-1]
        self.assertEqual(call_message["role"], "assistant")
        self.assertEqual(call_message["tool_calls"][0]["function"]["name"], "read_file")
        self.assertEqual(tool_message["role"], "tool")
        self.assertEqual(tool_message["tool_name"], "read_file")
        content = json.loads(tool_message["content"])
        self.assertEqual(list(content), ["savedResult", "output"])
        self.assertEqual(sorted(content["savedResult"]), ["characters", "id", "truncated"])
        self.assertEqual(content["output"], README)
        self.assertEqual(tool_message["content"], json.dumps(content, separators=(",", ":"), ensure_ascii=False))
        self.assertEqual(bodies[4]["messages"][-1], {"role": "user", "content": "and now the second"})

        first_id = first_finished["messageId"]
        turn_events = [e["value"] for e in self.window_events if e["value"].get("messageId") == first_id]
        kinds = [e["type"] for e in turn_events]
        self.assertEqual(kinds[0], "started")
        # The ledger's answer comes from a recording of its own, which may land
        # after the turn has finished; everything else ends with "finished".
        self.assertEqual([kind for kind in kinds if kind != "response-usage"][-1], "finished")
        self.assertEqual(kinds.count("context-packet"), 2)
        self.assertEqual(kinds.count("response-usage"), 2)
        self.assertEqual([e["delta"] for e in turn_events if e["type"] == "delta"], ["Hel", "lo"])
        reads = [e for e in turn_events if e["type"] == "activity" and e.get("title") == "read_file"]
        self.assertEqual([e["status"] for e in reads][:1], ["running"])
        self.assertNotEqual(reads[-1]["status"], "running")

        chat = self.saved_chat(chat_id)
        message = next(m for m in chat["messages"] if m["id"] == first_id)
        self.assertEqual((message["status"], message["content"]), ("completed", "Hello"))
        self.assertIn("contextReport", message)
        self.assertEqual(chat.get("promptQueue", []), [])
        folder = os.path.join(self.data, "tool-results")
        stored = []
        for name in sorted(os.listdir(folder)):
            with open(os.path.join(folder, name), encoding="utf-8") as handle:
                stored.append(json.load(handle))
        self.assertEqual([(r["chatId"], r["tool"], r["id"]) for r in stored],
                         [(chat_id, "read_file", content["savedResult"]["id"])])

        rows = self.ledger_rows()
        self.assertEqual(len(rows), 3)
        for row in rows[:2]:
            self.assertEqual(row, ("completed", "ollama", "chat", chat_id, self.project_id))


class StopTests(ChatTurnCase):
    def test_a_stop_while_streaming_fails_the_message_pauses_the_queue_and_starts_nothing(self):
        held = ndjson_reply([text_line("Hel"), done_line()])
        held["stallAfterChunks"] = 1
        with FakeModelServer([chat_step(held)]) as fake:
            host = self.booted()
            chat_id = self.make_chat(host, fake.base_url)
            # Open, so that the views show its messages.
            self.mutate(host, "chat-select", chat_id)
            self.assertEqual(self.value(host, "send", {"chatId": chat_id, "prompt": "tell me"}), {"started": True})
            self.until_event(host, ("delta",))
            self.value(host, "queue-prompt", {"chatId": chat_id, "prompt": "later"})
            self.value(host, "stop", {"chatId": chat_id})
            error = self.until_event(host, ("error",))
            finished = self.until_event(host, ("finished",))
            self.quit(host)
        self.assertEqual(error["message"], STOPPED)
        # "finished" carries the state view as it stands once the turn has ended,
        # and then whether the chat's queue moves on by itself: a stop holds it.
        self.assertEqual(list(finished), ["type", "chatId", "messageId", "state", "queueDrains"])
        self.assertIs(finished["queueDrains"], False)
        shown = next(c for c in finished["state"]["chats"] if c["id"] == chat_id)
        shown_message = next(m for m in shown["messages"] if m["id"] == finished["messageId"])
        self.assertEqual((shown_message["status"], shown_message["content"]), ("failed", "Hel"))
        self.assertTrue(shown["queuePaused"])
        chat = self.saved_chat(chat_id)
        message = next(m for m in chat["messages"] if m["id"] == finished["messageId"])
        self.assertEqual((message["status"], message["error"]), ("failed", STOPPED))
        self.assertEqual(message["content"], "Hel")
        self.assertTrue(chat["queuePaused"])
        self.assertEqual([q["prompt"] for q in chat["promptQueue"]], ["later"])
        self.assertEqual([row[0] for row in self.ledger_rows()], ["cancelled"])


def call_line(name, arguments):
    return {"model": "m1", "done": False, "message": {"role": "assistant", "content": "", "tool_calls": [
        {"function": {"name": name, "arguments": arguments}}]}}


class VariantTests(ChatTurnCase):
    def finished_message(self, host, chat_id):
        finished = self.until_event(host, ("finished",))
        chat = self.saved_chat(chat_id)
        return chat, next(m for m in chat["messages"] if m["id"] == finished["messageId"])

    def test_a_model_error_mid_stream_fails_the_message_and_keeps_what_streamed(self):
        broken = ndjson_reply([text_line("Hel"), done_line()])
        broken["resetAfterChunks"] = 1
        with FakeModelServer([chat_step(broken)]) as fake:
            host = self.booted()
            chat_id = self.make_chat(host, fake.base_url)
            self.value(host, "send", {"chatId": chat_id, "prompt": "tell me"})
            error = self.until_event(host, ("error",))
            chat, message = self.finished_message(host, chat_id)
            self.quit(host)
        self.assertEqual(message["status"], "failed")
        self.assertEqual(message["error"], error["message"])
        self.assertTrue(message["error"].startswith("Ollama"), message["error"])
        self.assertEqual(message["content"], "Hel")
        self.assertTrue(chat["queuePaused"])
        self.assertEqual([row[0] for row in self.ledger_rows()], ["failed"])

    def test_a_write_in_an_ask_chat_waits_for_its_approval_answer(self):
        for accept in (True, False):
            with self.subTest(accept=accept):
                self.window_events, self.taken = [], 0
                self.data = os.path.join(self.tmp, f"data-{accept}")
                target = os.path.join(self.project_dir, "NOTES.md")
                script = [chat_step(ndjson_reply([call_line("write_file", {"path": "NOTES.md", "content": "new\n"}),
                                                  done_line()])), PS,
                          chat_step(ndjson_reply([text_line("Written."), done_line()])), PS]
                with FakeModelServer(script) as fake:
                    host = self.booted()
                    chat_id = self.make_chat(host, fake.base_url)
                    self.mutate(host, "chat-settings", {"id": chat_id, "access": "ask"})
                    self.value(host, "send", {"chatId": chat_id, "prompt": "write the notes"})
                    approval = self.until_event(host, ("approval",))
                    self.assertFalse(os.path.exists(target), "nothing is written before the answer")
                    # It names its chat and the call whose card shows it
                    # running, and a page opened now learns of it.
                    started = [e for e in self.events("activity", chat_id) if e.get("title") == "write_file"]
                    self.assertEqual([e["status"] for e in started], ["running"])
                    self.assertTrue(started[0]["callId"])
                    self.assertEqual((approval["chatId"], approval["callId"]), (chat_id, started[0]["callId"]))
                    self.assertEqual(self.value(host, "pending-approvals"), [approval])
                    self.assertEqual(self.value(host, "approval", {"id": approval["id"], "accept": accept}), True)
                    self.assertEqual(self.value(host, "pending-approvals"), [])
                    chat, message = self.finished_message(host, chat_id)
                    fake.wait_for_requests(4)
                    tool_message = fake.requests()[2].json()["messages"][-1]
                    self.quit(host)
                self.assertEqual(message["status"], "completed")
                result = json.loads(tool_message["content"])
                if accept:
                    with open(target, encoding="utf-8") as handle:
                        self.assertEqual(handle.read(), "new\n")
                    os.remove(target)
                else:
                    self.assertFalse(os.path.exists(target))
                    self.assertEqual(result, {"error": "User declined this action. Do not retry it."})

    def test_a_stop_while_a_tool_waits_for_approval_ends_the_turn(self):
        script = [chat_step(ndjson_reply([call_line("write_file", {"path": "NOTES.md", "content": "x"}),
                                          done_line()])), PS]
        with FakeModelServer(script) as fake:
            host = self.booted()
            chat_id = self.make_chat(host, fake.base_url)
            self.mutate(host, "chat-settings", {"id": chat_id, "access": "ask"})
            self.value(host, "send", {"chatId": chat_id, "prompt": "write"})
            approval = self.until_event(host, ("approval",))
            self.assertEqual([a["id"] for a in self.value(host, "pending-approvals")], [approval["id"]])
            self.value(host, "stop", {"chatId": chat_id})
            chat, message = self.finished_message(host, chat_id)
            self.assertEqual(self.value(host, "pending-approvals"), [])
            self.assertEqual(self.refusal(host, "approval", {"id": approval["id"], "accept": True}),
                             "This approval has expired.")
            self.quit(host)
        self.assertEqual((message["status"], message["error"]), ("failed", STOPPED))
        self.assertFalse(os.path.exists(os.path.join(self.project_dir, "NOTES.md")))

    def test_four_identical_tool_calls_are_put_to_the_user(self):
        read = call_line("read_file", {"path": "README.md"})
        for answer, status in (("No, continue working", "completed"), ("Yes, stop this task", "failed")):
            with self.subTest(answer=answer):
                self.window_events, self.taken = [], 0
                self.data = os.path.join(self.tmp, f"data-{status}")
                script = []
                for _ in range(4):
                    script += [chat_step(ndjson_reply([read, done_line()])), PS]
                if status == "completed":
                    script += [chat_step(ndjson_reply([text_line("Enough reading."), done_line()])), PS]
                with FakeModelServer(script) as fake:
                    host = self.booted()
                    chat_id = self.make_chat(host, fake.base_url)
                    self.value(host, "send", {"chatId": chat_id, "prompt": "read it again and again"})
                    question = self.until_event(host, ("native-question",))["request"]
                    asked = question["questions"][0]
                    self.assertEqual(asked["question"], "The same tool call returned the same result four times. "
                                                        "Is this a loop that should be stopped?")
                    self.assertEqual(self.value(host, "native-question-answer", {
                        "id": question["id"], "answers": [{"selected": [answer]}]}), True)
                    chat, message = self.finished_message(host, chat_id)
                    self.quit(host)
                self.assertEqual(message["status"], status)
                if status == "failed":
                    self.assertEqual(message["error"], "Stopped after you confirmed a possible tool loop.")
                else:
                    self.assertEqual(message["content"], "Enough reading.")


class FileToolTests(ChatTurnCase):
    def test_list_search_and_edit_calls_reach_the_project_and_come_back_to_the_model(self):
        calls = {"model": "m1", "done": False, "message": {"role": "assistant", "content": "", "tool_calls": [
            {"function": {"name": "list_files", "arguments": {}}},
            {"function": {"name": "search_files", "arguments": {"query": "Hello from"}}},
            {"function": {"name": "edit_file", "arguments": {"path": "README.md", "old_text": "Hello from",
                                                             "new_text": "Greetings from"}}}]}}
        script = [chat_step(ndjson_reply([calls, done_line()])), PS,
                  chat_step(ndjson_reply([text_line("Edited."), done_line()])), PS]
        with FakeModelServer(script) as fake:
            host = self.booted()
            chat_id = self.make_chat(host, fake.base_url)
            self.value(host, "send", {"chatId": chat_id, "prompt": "tidy the readme"})
            self.until_event(host, ("finished",))
            fake.wait_for_requests(4)
            answered = fake.requests()[2].json()["messages"][-3:]
            self.quit(host)
        self.assertEqual([m["tool_name"] for m in answered], ["list_files", "search_files", "edit_file"])
        listing, search, edit = (json.loads(m["content"])["output"] for m in answered)
        self.assertIn("README.md", json.dumps(listing))
        self.assertIn("README.md", json.dumps(search))
        self.assertNotIn("error", edit)
        with open(os.path.join(self.project_dir, "README.md"), encoding="utf-8") as handle:
            self.assertEqual(handle.read(), README.replace("Hello from", "Greetings from"))
        changes = [c for m in self.saved_chat(chat_id)["messages"] for c in m.get("changes", [])]
        self.assertEqual([c["path"] for c in changes], ["README.md"])


class CompactionTests(ChatTurnCase):
    def test_a_small_window_compacts_the_history_before_the_first_round(self):
        history = [{"id": "u0", "role": "user", "content": "question 0", "at": "2026-01-01T00:00:00.000Z"},
                   {"id": "a0", "role": "assistant", "content": "answer 0", "status": "completed",
                    "at": "2026-01-01T00:00:00.000Z"}]
        summary = chat_step(ndjson_reply([text_line("the summary"), done_line()]))
        script = [summary, PS, chat_step(ndjson_reply([text_line("Short answer."), done_line()])), PS]
        with FakeModelServer(script) as fake:
            workspace = {
                "setupComplete": True,
                "projects": [{"id": "p1", "name": "Site", "path": self.project_dir, "access": "workspace"}],
                "providers": [{"id": "ol", "kind": "ollama", "protocol": "ollama", "mode": "local",
                               "name": "Ollama", "url": fake.base_url, "command": "",
                               "models": [{"id": "m1", "name": "M1", "efforts": [], "contextWindow": 24000,
                                           "tools": True}]}],
                # The last answer of this model reported a window almost full.
                "chats": [{"id": "c1", "projectId": "p1", "title": "Long", "createdAt": "2026-01-01T00:00:00.000Z",
                           "selection": {"providerId": "ol", "modelId": "m1", "effort": ""},
                           "usageProvider": "ol", "usageModel": "m1", "usage": {"input_tokens": 23000},
                           "messages": history}],
            }
            os.makedirs(self.data, exist_ok=True)
            with open(os.path.join(self.data, "workspace.json"), "w", encoding="utf-8") as handle:
                json.dump(workspace, handle)
            host = self.booted()
            self.value(host, "send", {"chatId": "c1", "prompt": "and now?"})
            self.until_event(host, ("finished",))
            fake.wait_for_requests(4)
            bodies = [r.json() for r in fake.requests() if r.method == "POST"]
            self.quit(host)
        self.assertNotIn("tools", bodies[0])
        self.assertIn("question 0", bodies[0]["messages"][-1]["content"])
        chat_round = bodies[-1]["messages"]
        self.assertEqual(chat_round[-1], {"role": "user", "content": "and now?"})
        self.assertEqual([m["role"] for m in chat_round], ["system", "user"])
        self.assertIn("the summary", chat_round[0]["content"])
        record = self.saved_chat("c1")["compaction"]
        self.assertEqual((record["summary"], record["reason"], record["throughId"]), ("the summary", "automatic", "a0"))
        self.assertEqual(record["triggerSource"], "provider-reported usage")


if __name__ == "__main__":
    unittest.main()
