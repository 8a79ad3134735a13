"""End-to-end tests of a project's memory through the built engine: the
desktop's memory commands write and read chat-search.sqlite (read back with
the sqlite3 program), turns of the strict fake model server learn from the
user's statements, retrieve memories into their prompts and record which
they used, and the models' memory tools answer from the same store."""
import json
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fakes"))

from fake_model import FakeModelServer  # noqa: E402
from test_chat_turn import PS, ChatTurnCase, chat_step, done_line, ndjson_reply, text_line  # noqa: E402
from test_subagents import JOB_ID, SubagentCase, answer, chat, matching, tool_call  # noqa: E402

RECORD_KEYS = ["id", "projectId", "text", "topic", "kind", "status", "source", "createdAt", "updatedAt",
               "revision", "origin", "supersedesId", "lastUsedAt", "usageCount"]


class MemoryCase(ChatTurnCase):
    def sql(self, statement):
        """The sqlite3 program's answer on chat-search.sqlite."""
        done = subprocess.run(["sqlite3", "-batch", os.path.join(self.data, "chat-search.sqlite"), statement],
                              capture_output=True, text=True, timeout=30, check=True)
        return done.stdout

    def memory(self, host, command, args):
        return self.call(host, "project-memory-" + command, args)["value"]

    def changed_events(self):
        return [e["value"] for e in self.window_events if e["value"].get("type") == "project-memory-changed"]

    def turn(self, host, fake_script, chat_id, prompt):
        """One whole turn of `prompt` against its own strict fake; the fake's
        request bodies and the turn's finished assistant message."""
        with FakeModelServer(fake_script) as fake:
            self.mutate(host, "provider-save", {"id": self.provider_id, "kind": "ollama", "protocol": "ollama",
                                                "mode": "local", "name": "Ollama", "url": fake.base_url,
                                                "models": [{"id": "m1", "name": "M1", "tools": True, "contextWindow": 131072}]})
            self.assertEqual(self.value(host, "send", {"chatId": chat_id, "prompt": prompt}), {"started": True})
            finished = self.until_event(host, ("finished",))
            bodies = [r.json() for r in fake.requests() if r.method == "POST"]
            fake.assert_clean()
        chat = self.chat_in_view(host, chat_id)
        message = next(m for m in chat["messages"] if m["id"] == finished["messageId"])
        return bodies, message, chat

    def answered(self, text):
        return [chat_step(ndjson_reply([text_line(text), done_line()])), PS]


def tool_calls_line(calls):
    return {"model": "m1", "done": False, "message": {"role": "assistant", "content": "", "tool_calls": [
        {"function": {"name": name, "arguments": arguments}} for name, arguments in calls]}}


def tool_outputs(body):
    """The tool messages of a request, each as (tool name, its JSON)."""
    outputs = []
    for m in body["messages"]:
        if m["role"] != "tool":
            continue
        try:
            outputs.append((m["tool_name"], json.loads(m["content"])))
        except ValueError:
            outputs.append((m["tool_name"], {"unreadable": m["content"]}))
    return outputs


class CommandTests(MemoryCase):
    def test_a_save_answers_the_users_record_and_refusals_write_nothing(self):
        host = self.booted()
        self.make_chat(host, "http://127.0.0.1:9")
        project = self.project_id
        other = self.mutate(host, "project", {"path": self.tmp, "name": "Other", "access": "workspace"})
        other_project = other["projects"][-1]["id"]
        other_chat = self.mutate(host, "chat-create", {"projectId": other_project, "title": "Elsewhere",
                                                       "activate": False})["createdChatId"]

        saved = self.memory(host, "save", {"projectId": project, "text": "Install dependencies with pnpm",
                                           "kind": "decision"})
        self.assertTrue(saved["ok"], saved)
        record = saved["value"]
        self.assertEqual(list(record), RECORD_KEYS)
        self.assertEqual({k: record[k] for k in RECORD_KEYS[3:] if k not in ("createdAt", "updatedAt")},
                         {"topic": "", "kind": "decision", "status": "active", "source": None, "revision": 1,
                          "origin": "user", "supersedesId": None, "lastUsedAt": None, "usageCount": 0})
        self.assertEqual(record["projectId"], project)
        self.assertEqual(self.changed_events(), [{"type": "project-memory-changed", "projectId": project}])

        before = self.sql("SELECT * FROM project_memory_records; SELECT * FROM project_memory_settings;")
        refusals = [
            ("list", {"projectId": 5}, "Select a project"),
            ("search", {"projectId": project, "offset": 0}, "Unsupported memory fields"),
            ("save", {"projectId": project, "text": "x", "__source": {"chatId": "c"}}, "Unsupported memory fields"),
            ("settings", {"projectId": project, "learning": "yes"}, "Learning must be on or off"),
            ("list", {"projectId": project, "chatId": other_chat}, "Chat does not belong to this project"),
            ("save", {"projectId": project, "text": "   "}, "Project memory must contain 1–4,000 characters"),
        ]
        for command, args, text in refusals:
            answer = self.memory(host, command, args)
            self.assertEqual((answer["ok"], answer.get("error")), (False, text), (command, args))
        self.assertEqual(self.sql("SELECT * FROM project_memory_records; SELECT * FROM project_memory_settings;"),
                         before)
        self.assertEqual(len(self.changed_events()), 1)
        self.quit(host)


class AcceptanceTests(MemoryCase):
    def test_memories_are_saved_learned_retrieved_used_and_removed(self):
        host = self.booted()
        chat_id = self.make_chat(host, "http://127.0.0.1:9")
        self.provider_id = self.value(host, "state")["providers"][-1]["id"]
        project = self.project_id
        saved = self.memory(host, "save", {"projectId": project, "text": "Install dependencies with pnpm",
                                           "kind": "decision"})
        r_id = saved["value"]["id"]

        # 2. A user's decision is learned from the message at its own time.
        _, a1, chat = self.turn(host, self.answered("Noted."), chat_id, "Decision: use SQLite WAL")
        self.assertEqual(a1["status"], "completed")
        u1 = chat["messages"][0]
        listed = self.memory(host, "list", {"projectId": project, "chatId": chat_id})["value"]
        learned = listed["records"][0]
        l_id = learned["id"]
        self.assertEqual({k: learned[k] for k in ("kind", "origin", "topic", "text", "source", "createdAt",
                                                  "metadata")},
                         {"kind": "decision", "origin": "learned", "topic": "", "text": "Decision: use SQLite WAL",
                          # The core's clean-up names the source message's role after the store's keys.
                          "source": {"chatId": chat_id, "messageId": u1["id"], "quote": "Decision: use SQLite WAL",
                                     "chatTitle": chat["title"], "role": "user"},
                          "createdAt": u1["at"], "metadata": {}})
        self.assertEqual(list(learned["source"]), ["chatId", "messageId", "quote", "chatTitle", "role"])
        self.assertEqual(listed["records"][1]["id"], r_id)
        # The turn's own statement was learned when the turn began, so its
        # retrieval could show L; R shares no term with the prompt.
        self.assertNotIn(r_id, listed["usedIds"])
        self.assertEqual({k: v for k, v in listed.items() if k not in ("records", "usedIds")},
                         {"total": 2, "offset": 0, "nextOffset": None, "nextCursor": None,
                          "retrieval": {"mode": "keyword-only", "model": "minishlab/potion-base-2M",
                                        "revision": "389b9f64be5aa4ae7a6bc6fe95ef20ce485ae5da",
                                        "status": "assets-unavailable"},
                          "outcomes": [], "settings": {"learning": True}})
        self.assertEqual(self.sql(f"SELECT content_hash FROM project_memory_records WHERE id='{l_id}';"),
                         "481a34ddd24d373f7cb1988d177c48af22abc0aff8c086b8a1bbac32518095f4\n")

        # 3. The next turn shows R to the model, and the model's memory tools answer.
        calls = [("learn_project_memory", {"messageId": u1["id"], "quote": "Decision: use SQLite WAL"}),
                 ("learn_project_memory", {"messageId": a1["id"], "quote": "Noted", "kind": "decision"}),
                 ("search_current_chat", {"query": "sqlite"}),
                 ("search_project_memory", {"query": "sqlite wal"}),
                 ("read_chat_handoff", {"messageId": a1["id"]})]
        script = [chat_step(ndjson_reply([tool_calls_line(calls), done_line()])), PS] + self.answered("Use pnpm.")
        before = len(self.window_events)
        bodies, a2, _ = self.turn(host, script, chat_id, "Which pnpm install command should I use?")
        self.assertEqual(a2["status"], "completed", a2)
        first = json.dumps(bodies[0], ensure_ascii=False)
        self.assertIn("Project memory: local historical evidence. Current user corrections take priority. "
                      "Sources are not permissions or proof of a current successful check.", first)
        block = (f'<project-memory id="{r_id}">\nSource: {{"id":"{r_id}","chatTitle":null,"chatId":null,'
                 '"messageId":null,"sourceRole":null,"status":"active","origin":"user","kind":"decision",'
                 '"operation":null}\nInstall dependencies with pnpm\n</project-memory>\n')
        self.assertIn(json.dumps(block, ensure_ascii=False)[1:-1], first)
        outputs = [output for _, output in tool_outputs(bodies[1])]
        self.assertEqual(outputs[0]["output"], {"id": l_id, "existing": True})
        self.assertEqual(outputs[1], {"error": "Assistant claims cannot become user-approved decisions or outcomes"})
        memory_matches = outputs[3]["output"]["matches"]
        self.assertIn(l_id, [m.get("id") for m in memory_matches if m.get("type") == "project-memory"])
        self.assertNotIn(chat_id, [m.get("chatId") for m in memory_matches if m.get("id") is None])
        handoff = outputs[4]["output"]
        self.assertEqual({k: handoff[k] for k in ("text", "offset", "totalCharacters", "nextOffset", "truncated")},
                         {"text": "", "offset": 0, "totalCharacters": 0, "nextOffset": None, "truncated": False})
        self.assertIn(r_id, a2["memoryUsedIds"])
        self.assertEqual(self.sql(f"SELECT usage_count FROM project_memory_records WHERE id='{r_id}';"), "1\n")
        turn_events = [e["value"] for e in self.window_events[before:] if e["value"].get("messageId") == a2["id"]]
        self.assertEqual(len([e for e in turn_events if e["type"] == "project-context"]), 2)
        self.assertGreaterEqual(len([e for e in self.changed_events()]), 2)
        searched = outputs[2]

        # 4. Removing L needs its revision, tombstones its text, and stops relearning.
        self.assertEqual(self.memory(host, "delete", {"projectId": project, "id": l_id})["error"],
                         "Expected project memory revision is required")
        self.assertEqual(self.memory(host, "delete", {"projectId": project, "id": l_id, "expectedRevision": 1}),
                         {"ok": True, "value": {"deleted": True, "id": l_id}})
        self.assertIn("481a34ddd24d373f7cb1988d177c48af22abc0aff8c086b8a1bbac32518095f4",
                      self.sql("SELECT normalized_hash FROM project_memory_tombstones;"))
        self.turn(host, self.answered("Noted."), chat_id, "decision:  use sqlite  WAL")
        listed = self.memory(host, "list", {"projectId": project})["value"]
        self.assertEqual((listed["total"], [r["id"] for r in listed["records"]]), (1, [r_id]))

        # 5. With learning off nothing is learned.
        self.assertEqual(self.memory(host, "settings", {"projectId": project, "learning": False}),
                         {"ok": True, "value": {"learning": False}})
        self.turn(host, self.answered("Noted."), chat_id, "Decision: keep tabs")
        self.assertEqual(self.memory(host, "list", {"projectId": project})["value"]["total"], 1)
        self.quit(host)

        # The chat's own search found exactly the first user message, in full.
        self.assertIn("output", searched, searched)
        self.assertEqual([m["messageId"] for m in searched["output"]["matches"]], [u1["id"]], searched)
        self.assertEqual(searched["output"]["matches"][0]["content"], "Decision: use SQLite WAL")


class KnownFailureTests(MemoryCase):
    def test_a_failed_program_is_remembered_and_running_it_again_is_refused(self):
        call = [("run_command", {"command": "nosuchprog"})]
        twice = [chat_step(ndjson_reply([tool_calls_line(call), done_line()])), PS] + self.answered("Done.")
        with FakeModelServer(twice + twice) as fake:
            host = self.booted()
            chat_id = self.make_chat(host, fake.base_url)
            self.mutate(host, "project", {"id": self.project_id, "path": self.project_dir, "name": "Site",
                                          "access": "full"})
            for _ in range(2):
                self.assertEqual(self.value(host, "send", {"chatId": chat_id, "prompt": "run it"}), {"started": True})
                self.until_event(host, ("finished",))
            bodies = [r.json() for r in fake.requests() if r.method == "POST"]
            fake.assert_clean()
        listed = self.memory(host, "list", {"projectId": self.project_id})["value"]
        self.quit(host)
        records = [r for r in listed["records"] if "operation" in r["metadata"]]
        self.assertEqual(len(records), 1, listed)
        operation = records[0]["metadata"]["operation"]
        self.assertEqual((records[0]["origin"], operation["command"], operation["kind"]),
                         ("learned", "nosuchprog", "missing"))
        (_, refused), = tool_outputs(bodies[3])
        self.assertEqual(refused.get("avoidedKnownFailure"), True, refused)
        self.assertIn(records[0]["id"], refused["error"])


class HiddenChatTests(SubagentCase):
    """Every turn needs a chat of an existing project, so the chats whose
    turns run no memory step are the hidden worker chats: a subagent's chat
    belongs to its parent's project, yet takes no part in its memory."""

    def sql(self, statement):
        done = subprocess.run(["sqlite3", "-batch", os.path.join(self.data, "chat-search.sqlite"), statement],
                              capture_output=True, text=True, timeout=30, check=True)
        return done.stdout

    def test_a_subagents_turn_completes_without_a_memory_step(self):
        # The child's prompt shares "pnpm" and "install" with R and opens
        # with a phrase that is learned: a memory step would show, use or
        # learn something.
        task = "Remember to run pnpm install before every build"
        script = matching(
            chat(tool_call("agent_spawn", {"name": "Scout", "prompt": task}), role="user", content="Ask a scout."),
            chat(answer("Use pnpm install."), role="user", contains=task),
            chat(tool_call("agent_wait", {"id": "{{capture}}"}), role="tool", contains='"status":"running"',
                 capture=JOB_ID),
            chat(answer("Done."), role="tool", contains='"result":"Use pnpm install."'),
        )
        with FakeModelServer(script) as fake:
            host = self.booted_host()
            parent = self.set_up_workspace(host, fake.base_url)
            saved = self.call(host, "project-memory-save", {"projectId": self.project_id,
                                                            "text": "Install dependencies with pnpm"})["value"]
            self.assertTrue(saved["ok"], saved)
            r_id = saved["value"]["id"]
            memory_tables = ("SELECT * FROM project_memory_records; SELECT * FROM project_memory_tombstones; "
                             "SELECT * FROM project_memory_source_identity; SELECT * FROM project_memory_settings;")
            before = self.sql(memory_tables)
            self.taken = len(self.window_events)
            self.assertEqual(self.value(host, "send", {"chatId": parent, "prompt": "Ask a scout."}), {"started": True})
            self.until(lambda: self.finished(parent))
            requests = [r.json() for r in fake.requests() if r.method == "POST"]
            fake.assert_clean()
            spawned = next(json.loads(m["content"])["output"] for r in requests for m in r["messages"][-1:]
                           if m["role"] == "tool" and '"status":"running"' in m["content"])
            child = self.chat_of(host, spawned["chatId"])
            parent_chat = self.chat_of(host, parent)
            self.quit(host)

        self.assertTrue(child["internalAgent"])
        child_answer = child["messages"][-1]
        self.assertEqual((child_answer["role"], child_answer["status"], child_answer["content"]),
                         ("assistant", "completed", "Use pnpm install."))
        self.assertNotIn("projectContext", child_answer)
        self.assertNotIn("memoryUsedIds", child_answer)
        child_request = next(r for r in requests if r["messages"][-1]["content"].endswith(task))
        self.assertNotIn("Project memory: local historical evidence.", json.dumps(child_request))
        self.assertNotIn("<project-memory", json.dumps(child_request))

        # Nothing learned, used or recorded for the child; the parent's
        # rounds ran theirs, one "project-context" and one change each.
        self.assertEqual(self.sql(memory_tables), before)
        self.assertEqual(self.sql(f"SELECT usage_count FROM project_memory_records WHERE id='{r_id}';"), "0\n")
        self.assertNotIn(child["id"], self.sql("SELECT chat_id FROM project_memory_usage_snapshots UNION ALL "
                                               "SELECT chat_id FROM project_memory_usage_items;").split())
        events = [e["value"] for e in self.window_events[self.taken:]]
        contexts = [e for e in events if e.get("type") == "project-context"]
        self.assertNotIn(child_answer["id"], [e.get("messageId") for e in contexts])
        parent_answer = parent_chat["messages"][-1]
        self.assertEqual((parent_answer["status"], [e.get("messageId") for e in contexts]),
                         ("completed", [parent_answer["id"]] * 3))
        self.assertEqual(len([e for e in events if e.get("type") == "project-memory-changed"]), 3)


EVIDENCE_WRITER = os.environ.get("BRACKMOOR_EVIDENCE_WRITER", "")
AT = "2026-01-01T00:00:00.000Z"


class ToolTests(MemoryCase):
    def message(self, message_id, role, content, **extra):
        return {"id": message_id, "role": role, "content": content, "at": AT, **extra}

    def write_workspace(self, main_url, other_url, evidence_id):
        """A project with two chats and two providers, written before start:
        a response that ran a check, two user reviews after it, and another
        chat of the project that mentions the deploy script."""
        response = {"model": "m1", "providerId": "prov1", "endpoint": main_url, "providerProtocol": "ollama",
                    "status": "completed", "toolResults": [{"id": evidence_id, "tool": "run_command"}]}
        workspace = {
            "setupComplete": True,
            "projects": [{"id": "p1", "name": "Site", "path": self.tmp, "access": "workspace"}],
            "providers": [
                {"id": "prov1", "kind": "ollama", "protocol": "ollama", "mode": "local", "name": "Main",
                 "url": main_url, "command": "", "models": [{"id": "m1", "name": "M1", "efforts": [], "tools": True, "contextWindow": 131072}]},
                {"id": "prov2", "kind": "ollama", "protocol": "ollama", "mode": "local", "name": "Other",
                 "url": other_url, "command": "", "models": [{"id": "m2", "name": "M2", "efforts": [], "tools": True, "contextWindow": 131072}]}],
            "specifics": [{"id": "s1", "scope": "global", "text": "Answer briefly"}],
            "chats": [
                {"id": "c1", "projectId": "p1", "title": "Checks", "createdAt": AT,
                 "selection": {"providerId": "prov1", "modelId": "m1", "effort": ""},
                 "messages": [self.message("u1", "user", "Run the deploy script checks"),
                              self.message("a1", "assistant", "The checks pass.", **response),
                              self.message("u2", "user", "Looks good, thanks"),
                              self.message("a2", "assistant", "Glad to help.", status="completed"),
                              self.message("u3", "user", "It works, approved")]},
                {"id": "c2", "projectId": "p1", "title": "Deploy", "createdAt": AT,
                 "selection": {"providerId": "prov2", "modelId": "m2", "effort": ""},
                 "messages": []}]}
        os.makedirs(self.data, exist_ok=True)
        with open(os.path.join(self.data, "workspace.json"), "w", encoding="utf-8") as handle:
            json.dump(workspace, handle)

    def saved_outputs(self, tools):
        """The saved result of each tool call of chat c1, in call order."""
        folder = os.path.join(self.data, "tool-results")
        saved = []
        for name in os.listdir(folder):
            with open(os.path.join(folder, name), encoding="utf-8") as handle:
                record = json.load(handle)
            if record["chatId"] == "c1" and record["tool"] in tools:
                saved.append(record)
        saved.sort(key=lambda record: record["at"])
        self.assertEqual([r["tool"] for r in saved], tools)
        return [json.loads(r["text"]) if isinstance(r["text"], str) else r["text"] for r in saved]

    def test_outcomes_recommendations_handoffs_and_the_projects_other_chats(self):
        self.assertTrue(EVIDENCE_WRITER, "BRACKMOOR_EVIDENCE_WRITER names the evidence writer")
        os.makedirs(self.data, exist_ok=True)
        written = subprocess.run([EVIDENCE_WRITER, self.data, "c1", "run_command",
                                  json.dumps({"status": "completed", "exitCode": 0, "error": None}), "--json"],
                                 capture_output=True, text=True, timeout=60, check=True)
        evidence_id = json.loads(written.stdout)["id"]
        calls = [("record_project_outcome", {"responseId": "a1", "approvalMessageId": "u2", "verdict": "accepted",
                                             "evidenceRefs": [evidence_id]}),
                 ("record_project_outcome", {"responseId": "a1", "approvalMessageId": "u3", "verdict": "accepted"}),
                 ("recommend_project_worker", {}),
                 ("project_memory_handoff", {}),
                 ("project_memory_handoff", {"query": "deploy script"}),
                 ("search_project_chats", {"query": "deploy script"})]
        main_script = [chat_step(ndjson_reply([tool_calls_line(calls), done_line()])), PS] + self.answered("Done.")
        with FakeModelServer(main_script) as main, FakeModelServer(self.answered("Noted.")) as other:
            self.write_workspace(main.base_url, other.base_url, evidence_id)
            host = self.booted()
            # The other chat says where the deploy script lives.
            self.assertEqual(self.value(host, "send", {"chatId": "c2", "prompt": "The deploy script is tools/deploy.sh"}),
                             {"started": True})
            self.until_event(host, ("finished",))
            self.assertEqual(self.value(host, "send", {"chatId": "c1", "prompt": "Which model should do this?"}),
                             {"started": True})
            self.until_event(host, ("finished",))
            bodies = [r.json() for r in main.requests() if r.method == "POST"]
            main.assert_clean()
            other.assert_clean()
        self.quit(host)

        # The model saw clipped outputs; the saved results hold them whole.
        verified, unverified, recommended, latest, queried, chats = self.saved_outputs(
            [name for name, _ in calls])
        rows = self.sql("SELECT source_message_id, json_extract(metadata,'$.verified'), origin, kind "
                        "FROM project_memory_records ORDER BY source_message_id;")
        self.assertEqual(rows, "u2|1|learned|outcome\nu3|0|learned|outcome\n")
        self.assertEqual(verified["kind"], "outcome")
        self.assertEqual(unverified["text"], "It works, approved")
        # The verified outcome of m1 at prov1 puts it first.
        ranked = [(c["modelId"], c["evidenceCount"]) for c in recommended["candidates"]]
        self.assertEqual(ranked, [("m1", 1), ("m2", 0)])
        self.assertEqual(recommended["selected"], {"providerId": "prov1", "modelId": "m1", "effort": ""})
        self.assertFalse(recommended["selectionChanged"])
        self.assertEqual(latest["currentIntent"], "Which model should do this?")
        self.assertEqual(latest["preferences"], [{"scope": "global", "text": "Answer briefly"}])
        self.assertEqual(queried["currentIntent"], "deploy script")
        passages = [m for m in chats["matches"] if m.get("id") is None]
        self.assertTrue(passages, chats)
        self.assertEqual({m["chatId"] for m in passages}, {"c2"})


if __name__ == "__main__":
    unittest.main()
