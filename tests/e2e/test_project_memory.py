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

from test_chat_turn import ChatTurnCase  # noqa: E402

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


if __name__ == "__main__":
    unittest.main()
