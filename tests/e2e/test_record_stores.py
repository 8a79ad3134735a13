"""End-to-end tests of the record stores through the built engine: the
databases a start creates and a quit checkpoints, an old usage ledger
upgraded in place, store paths that stop the start, stored tool results
paged and refused through the "tool-result" command, and the usage summary
after a recorded model request and through the "usage-summary" command."""
import hashlib
import json
import os
import subprocess
import unittest

from test_compaction import CompactionCase, answer, summary_step
from test_core_requests import CoreCase
from test_engine_bridge import FAILED
from fake_model import FakeModelServer

DATABASES = ("project-work.sqlite", "usage-ledger.sqlite", "chat-search.sqlite")
EVIDENCE_WRITER = os.environ["BRACKMOOR_EVIDENCE_WRITER"]

# The ledger as it was before the partial flag and the costs table.
OLD_LEDGER = """
CREATE TABLE metadata (key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE projects (id TEXT PRIMARY KEY, name TEXT NOT NULL, first_seen TEXT NOT NULL, last_seen TEXT NOT NULL);
CREATE TABLE requests (request_id TEXT PRIMARY KEY, at TEXT NOT NULL, project_id TEXT NOT NULL, chat_id TEXT NOT NULL,
  provider_id TEXT NOT NULL, provider_name TEXT NOT NULL, model_id TEXT NOT NULL, protocol TEXT NOT NULL,
  purpose TEXT NOT NULL, outcome TEXT NOT NULL, estimated INTEGER NOT NULL, scope_key TEXT,
  input_tokens INTEGER NOT NULL, output_tokens INTEGER NOT NULL, total_tokens INTEGER NOT NULL,
  cache_read_tokens INTEGER NOT NULL, cache_write_tokens INTEGER NOT NULL, reasoning_tokens INTEGER NOT NULL,
  input_known INTEGER NOT NULL, output_known INTEGER NOT NULL, cache_read_known INTEGER NOT NULL,
  cache_write_known INTEGER NOT NULL);
CREATE TABLE scopes (scope_key TEXT PRIMARY KEY, input_tokens INTEGER NOT NULL, output_tokens INTEGER NOT NULL,
  total_tokens INTEGER NOT NULL, cache_read_tokens INTEGER NOT NULL, cache_write_tokens INTEGER NOT NULL,
  reasoning_tokens INTEGER NOT NULL);
INSERT INTO metadata VALUES ('firstTrackedAt', '2024-01-02T03:04:05.678Z');
INSERT INTO requests VALUES ('r-old', '2024-01-02T03:04:05.678Z', 'p', 'c', 'prov', 'Prov', 'mod', 'chat', 'chat',
  'completed', 0, NULL, 3, 2, 5, 0, 0, 0, 1, 1, 0, 0);
"""


def sqlite(database, sql):
    result = subprocess.run(["sqlite3", "-batch", database, sql], capture_output=True, text=True, timeout=60)
    if result.returncode != 0:
        raise AssertionError(f"sqlite3 {database}: {result.stderr}")
    return result.stdout


def wal_size(database):
    try:
        return os.path.getsize(database + "-wal")
    except FileNotFoundError:
        return 0


class RecordStoreCase(CoreCase):
    def quit(self, host):
        host.send({"type": "app-quit"})
        host.close_stdin()
        self.assertEqual(host.wait(), 0, host.stderr_text())

    def database(self, name):
        return os.path.join(self.data, name)


class DatabaseTests(RecordStoreCase):
    def test_a_start_and_a_quit_leave_checked_databases_with_empty_logs(self):
        host = self.booted()
        self.quit(host)
        for name in DATABASES:
            with self.subTest(database=name):
                database = self.database(name)
                self.assertEqual(sqlite(database, "PRAGMA integrity_check;"), "ok\n")
                self.assertEqual(sqlite(database, "PRAGMA journal_mode;"), "wal\n")
                self.assertEqual(wal_size(database), 0)
        tables = sqlite(self.database("project-work.sqlite"), "SELECT name FROM sqlite_master WHERE type='table';")
        for table in ("sequences", "reports", "items", "report_items", "item_kinds"):
            self.assertIn(table, tables.split())
        self.assertEqual(sqlite(self.database("chat-search.sqlite"), "PRAGMA user_version;"), "2\n")
        first = sqlite(self.database("usage-ledger.sqlite"), "SELECT value FROM metadata WHERE key='firstTrackedAt';")
        self.assertRegex(first, r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z\n$")
        columns = sqlite(self.database("usage-ledger.sqlite"), "SELECT name FROM pragma_table_info('requests');")
        self.assertIn("partial", columns.split())

    def test_an_old_ledger_is_upgraded_and_keeps_its_rows(self):
        os.makedirs(self.data)
        ledger = self.database("usage-ledger.sqlite")
        sqlite(ledger, OLD_LEDGER)
        self.quit(self.booted())
        self.assertEqual(sqlite(ledger, "SELECT value FROM metadata WHERE key='firstTrackedAt';"),
                         "2024-01-02T03:04:05.678Z\n")
        self.assertEqual(sqlite(ledger, "SELECT request_id, total_tokens, partial FROM requests;"), "r-old|5|0\n")
        self.assertIn("usage_costs", sqlite(ledger, ".tables").split())
        self.assertEqual(sqlite(ledger, "PRAGMA integrity_check;"), "ok\n")

    def test_an_old_chat_search_file_gets_its_metadata_column_and_keeps_its_rows(self):
        self.quit(self.booted())
        chat_search = self.database("chat-search.sqlite")
        sqlite(chat_search, "ALTER TABLE project_memory_records DROP COLUMN metadata; PRAGMA user_version=1; "
                            "INSERT INTO chat_index_status(chat_id, updated_at) VALUES('c-old', 'then');")
        self.assertNotIn("metadata", sqlite(chat_search, "SELECT name FROM pragma_table_info('project_memory_records');"))
        # The row's chat is the workspace's: a start removes the rows of chats it does not hold.
        with open(self.database("workspace.json"), encoding="utf-8") as handle:
            workspace = json.load(handle)
        workspace["projects"] = [{"id": "p1", "name": "Site", "path": self.tmp, "access": "workspace"}]
        workspace["chats"] = [{"id": "c-old", "projectId": "p1", "title": "Old", "createdAt": "2026-01-01T00:00:00.000Z",
                               "messages": []}]
        with open(self.database("workspace.json"), "w", encoding="utf-8") as handle:
            json.dump(workspace, handle)
        self.quit(self.booted())
        self.assertIn("metadata", sqlite(chat_search, "SELECT name FROM pragma_table_info('project_memory_records');")
                      .split())
        self.assertEqual(sqlite(chat_search, "PRAGMA user_version;"), "2\n")
        self.assertEqual(sqlite(chat_search, "SELECT chat_id FROM chat_index_status;"), "c-old\n")
        self.assertEqual(sqlite(chat_search, "PRAGMA integrity_check;"), "ok\n")

    def test_a_store_path_that_is_no_regular_file_stops_the_start(self):
        cases = [("project-work.sqlite", "folder"), ("usage-ledger.sqlite", "link"),
                 ("chat-search.sqlite", "dangling link")]
        for name, kind in cases:
            with self.subTest(name=name, kind=kind):
                self.data = os.path.join(self.tmp, f"data-{kind.replace(' ', '-')}")
                os.makedirs(self.data)
                path = self.database(name)
                if kind == "folder":
                    os.mkdir(path)
                elif kind == "link":
                    target = os.path.join(self.data, "target")
                    open(target, "wb").close()
                    os.symlink(target, path)
                else:
                    os.symlink(os.path.join(self.data, "missing"), path)
                host = self.host().start()
                host.send(host.bootstrap_message())
                self.assert_failed_start(host, "Database path must be a regular file")


class ToolResultTests(RecordStoreCase):
    def setUp(self):
        super().setUp()
        # The results belong to chats of the workspace: a start removes the
        # results of chats it does not hold.
        os.makedirs(self.data)
        chats = [{"id": chat_id, "projectId": "p1", "title": chat_id, "createdAt": "2026-01-01T00:00:00.000Z",
                  "messages": []} for chat_id in ("c1", "c2")]
        with open(os.path.join(self.data, "workspace.json"), "w", encoding="utf-8") as handle:
            json.dump({"projects": [{"id": "p1", "name": "Site", "path": self.tmp, "access": "workspace"}],
                       "chats": chats}, handle)

    def stored(self, chat_id, text):
        result = subprocess.run([EVIDENCE_WRITER, self.data, chat_id, "read_file", text], capture_output=True,
                                text=True, timeout=60)
        self.assertEqual(result.returncode, 0, result.stderr)
        return json.loads(result.stdout)

    def evidence_path(self, result_id):
        return os.path.join(self.data, "tool-results", result_id + ".json")

    def test_pages_of_a_stored_result(self):
        letters = "".join(chr(ord("a") + i % 26) for i in range(49_998))
        summary = self.stored("c1", letters)
        # The stored text is the result's compact JSON text: 50,000 characters.
        text = json.dumps(letters)
        with open(self.evidence_path(summary["id"]), encoding="utf-8") as handle:
            record = json.load(handle)
        self.assertEqual(record["text"], text)
        self.assertEqual(record["characters"], 50_000)
        self.assertEqual(record["sha256"], hashlib.sha256(text.encode()).hexdigest())
        host = self.booted()
        cases = [
            ({}, 0, 20_000, 20_000),
            ({"offset": 40_000}, 40_000, 50_000, None),
            ({"limit": 0}, 0, 1, 1),
            ({"limit": 100_000}, 0, 50_000, None),
            ({"offset": -10, "limit": 5}, 0, 5, 5),
            ({"limit": 2.5}, 0, 20_000, 20_000),
            ({"offset": 60_000}, 60_000, 60_000, None),
        ]
        for extra, start, end, next_offset in cases:
            with self.subTest(args=extra):
                page = self.value(host, "tool-result", {"id": summary["id"], "chatId": "c1", **extra})
                self.assertEqual(page["content"], text[start:end])
                self.assertEqual(page["nextOffset"], next_offset)
        self.quit(host)

    def test_tampered_foreign_and_malformed_results_are_refused(self):
        ids = {name: self.stored("c1", "abcdef")["id"] for name in ("same-length", "longer", "chat", "folder")}

        def rewrite(result_id, change):
            path = self.evidence_path(result_id)
            with open(path, encoding="utf-8") as handle:
                record = json.load(handle)
            change(record)
            with open(path, "w", encoding="utf-8") as handle:
                json.dump(record, handle, separators=(",", ":"))

        rewrite(ids["same-length"], lambda r: r.update(text=r["text"].replace("f", "X")))
        rewrite(ids["longer"], lambda r: r.update(text=r["text"] + "g"))
        rewrite(ids["chat"], lambda r: r.update(chatId="c2"))
        os.remove(self.evidence_path(ids["folder"]))
        os.mkdir(self.evidence_path(ids["folder"]))
        host = self.booted()
        cases = [
            ({"id": ids["same-length"], "chatId": "c1"}, "Tool evidence integrity check failed."),
            ({"id": ids["longer"], "chatId": "c1"}, "Tool evidence character count mismatch."),
            ({"id": ids["chat"], "chatId": "c1"}, "Tool result belongs to another chat."),
            ({"id": ids["folder"], "chatId": "c1"}, "Invalid tool evidence file."),
            ({"id": "not-an-id", "chatId": "c1"}, "Invalid tool result reference."),
        ]
        for args, expected in cases:
            with self.subTest(expected=expected):
                self.assertEqual(self.refusal(host, "tool-result", args), expected)
        self.quit(host)

    def test_a_results_folder_replaced_by_a_link_is_refused(self):
        result_id = self.stored("c1", "abc")["id"]
        folder = os.path.join(self.data, "tool-results")
        moved = os.path.join(self.tmp, "moved-results")
        os.rename(folder, moved)
        os.symlink(moved, folder)
        host = self.booted()
        self.assertEqual(self.refusal(host, "tool-result", {"id": result_id, "chatId": "c1"}),
                         "Tool evidence directory must be a real directory")
        self.quit(host)


class UsageSummaryTests(CompactionCase):
    def quit(self, host):
        host.send({"type": "app-quit"})
        host.close_stdin()
        self.assertEqual(host.wait(), 0, host.stderr_text())

    def ledger(self):
        return os.path.join(self.data, "usage-ledger.sqlite")

    def test_a_recorded_request_updates_the_summary_and_raises_no_storage_error(self):
        with FakeModelServer([summary_step(answer("the summary", usage=(120, 9)))]) as fake:
            self.write_workspace(fake.base_url, 16000, [{"id": "u1", "role": "user", "content": "hello"}])
            host = self.booted()
            self.assertEqual(self.compact(host)["type"], "compacted")
            # Recorded while the summary ran, so it may come before "compacted".
            kinds = ("usage-updated", "storage-error")
            seen = [e["value"] for e in self.window_events if e["value"].get("type") in kinds]
            updated = seen[0] if seen else self.until_event(host, kinds)
            self.assertEqual(updated["type"], "usage-updated", updated)
            # The request answers what the event carried.
            self.assertEqual(self.value(host, "usage-summary"), updated["summary"])
            self.quit(host)
        summary = updated["summary"]
        self.assertEqual(self.events_of("storage-error"), [])
        self.assertEqual(list(summary), ["startedAt", "firstTrackedAt", "earliestRecordedAt", "latestRecordedAt",
                                         "totals", "projects", "historicalBackfill", "notes"])
        self.assertEqual(summary["startedAt"],
                         sqlite(self.ledger(), "SELECT value FROM metadata WHERE key='firstTrackedAt';").strip())
        at = sqlite(self.ledger(), "SELECT at FROM requests;").strip()
        self.assertEqual((summary["earliestRecordedAt"], summary["latestRecordedAt"]), (at, at))
        [entry] = summary["projects"]
        self.assertEqual((entry["projectId"], entry["projectName"], entry["deleted"]), ("p1", "Site", False))
        reported = entry["reported"]
        self.assertEqual((reported["requests"], reported["inputTokens"], reported["outputTokens"],
                          reported["totalTokens"]), (1, 120, 9, 129))
        self.assertEqual(entry["estimated"]["requests"], 0)
        self.assertEqual(entry["all"], reported)
        self.assertEqual(summary["totals"], {"reported": reported, "estimated": entry["estimated"], "all": reported})
        self.assertFalse(summary["historicalBackfill"])
        self.assertEqual(len(summary["notes"]), 5)

    def test_the_summary_names_the_workspace_projects_and_keeps_deleted_ones(self):
        self.write_workspace("http://127.0.0.1:9", 16000, [])
        self.quit(self.booted())
        row = "INSERT INTO requests VALUES('{0}','2025-03-0{1}T00:00:00.000Z','{2}','c','prov','Prov','m','chat'," \
              "'chat','completed',{3},NULL,1,1,{4},0,0,0,1,1,0,0,0);"
        sqlite(self.ledger(),
               "INSERT INTO projects VALUES('p1','Old Site','t','t'),('gone','Gone','t','t');" +
               row.format("r1", 1, "p1", 0, 5) + row.format("r2", 2, "gone", 1, 30) +
               row.format("r3", 3, "__unassigned__", 0, 5) + row.format("r4", 4, "p1", 1, 2))
        host = self.booted()
        summary = self.value(host, "usage-summary")
        self.quit(host)
        self.assertEqual([(e["projectId"], e["projectName"], e["deleted"], e["all"]["totalTokens"])
                          for e in summary["projects"]],
                         [("gone", "Gone", True, 30), ("p1", "Site", False, 7),
                          ("__unassigned__", "Unassigned", False, 5)])
        self.assertEqual((summary["earliestRecordedAt"], summary["latestRecordedAt"]),
                         ("2025-03-01T00:00:00.000Z", "2025-03-04T00:00:00.000Z"))
        self.assertEqual(summary["totals"]["estimated"]["totalTokens"], 32)
        self.assertEqual(summary["totals"]["all"]["requests"], 4)


if __name__ == "__main__":
    unittest.main()
