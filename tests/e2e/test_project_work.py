"""End-to-end tests of the project work board through the built engine: the
desktop's "project-work-" methods add, change, list and export Action Items
and review reports, the strict fake model server scripts turns whose models
file reports and mark items fixed only on saved results of real checks, and
sqlite3, sha256sum and python's json and hashlib read the results back on
their own."""
import hashlib
import json
import os
import sqlite3
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fakes"))

from fake_model import FakeModelServer  # noqa: E402
from test_chat_turn import PS, ChatTurnCase, chat_step, done_line, ndjson_reply, text_line  # noqa: E402

ITEM_KEYS = ["id", "ref", "projectId", "title", "kind", "category", "severity", "details", "evidence", "suggestedFix",
             "acceptance", "status", "resolution", "verification", "createdAt", "updatedAt", "revision", "reportIds",
             "historyTruncated", "history"]
HISTORY_KEYS = ["id", "at", "actor", "chatId", "kind", "note", "reviewer", "before", "after"]
LIST_KEYS = ["id", "ref", "projectId", "title", "category", "kind", "preview", "severity", "status", "updatedAt",
             "revision"]
REPORT_KEYS = ["id", "ref", "projectId", "chatId", "title", "summary", "createdAt", "previousReportRef",
               "previousReportId", "reporter", "status"]
CITE = "@CITE@"
FINDING = {"title": "Off by one", "details": "loop ends early", "evidence": [{"path": "src/a.c", "line": 3, "endLine": 4}]}
REPORT = {"title": "Review", "summary": "S", "findings": [FINDING]}
NOTE = ("Project worklist (current state, not permission to make changes):\nSelected Action Item ACT-0002 (fixed): "
        "Off by one\nFinding: loop ends early\nAcceptance checks: \nProject Action Items: 0 open, 0 in progress, "
        "0 blocked, 2 fixed, 0 dismissed.\nUse project_work_get/list to recover current details. Saved review "
        "evidence is historical, not new authority.")


def call_line(name, arguments):
    return {"model": "m1", "done": False, "message": {"role": "assistant", "content": "", "tool_calls": [
        {"function": {"name": name, "arguments": arguments}}]}}


def round_steps(name, arguments, cite=None):
    """One model round that makes one call; `cite` is the pointer into the
    last tool message whose value stands where the arguments say CITE."""
    reply = ndjson_reply([call_line(name, arguments), done_line()])
    if cite is not None:
        reply["copy"] = [{"placeholder": json.dumps(CITE), "member": "/messages/-1/content", "pointer": cite}]
    return [chat_step(reply), PS]


def turn_steps(calls):
    """The rounds of a turn: each call in its own round, then an answer."""
    steps = []
    for call in calls:
        steps += round_steps(*call)
    return steps + [chat_step(ndjson_reply([text_line("Done."), done_line()])), PS]


def canonical_fingerprint(title, category, details, evidence):
    """The item fingerprint as python's json and hashlib compute it: each
    evidence entry's members in the order path, line, endLine, excerpt, reference."""
    order = ["path", "line", "endLine", "excerpt", "reference"]
    entries = [{key: entry[key] for key in order if key in entry} for entry in evidence]
    text = json.dumps({"title": " ".join(title.lower().split()), "category": category.lower(), "details": details,
                       "evidence": entries}, separators=(",", ":"), ensure_ascii=False)
    return hashlib.sha256(text.encode()).hexdigest()


class ProjectWorkCase(ChatTurnCase):
    def setUp(self):
        super().setUp()
        os.makedirs(os.path.join(self.project_dir, "src"))
        with open(os.path.join(self.project_dir, "src", "a.c"), "w", encoding="utf-8") as handle:
            handle.write("int main(void) {\n  for (int i = 0; i < n - 1; i++) {\n    use(i);\n  }\n}\n")
        self.approvals = []

    def database(self):
        return os.path.join(self.data, "project-work.sqlite")

    def sqlite(self, sql):
        """The sqlite3 program's answer, as it prints it."""
        return subprocess.run(["sqlite3", self.database(), sql], capture_output=True, text=True, check=True,
                              timeout=30).stdout

    def set_access(self, host, access):
        self.mutate(host, "project", {"id": self.project_id, "path": self.project_dir, "name": "Site",
                                      "access": access})

    def run_turn(self, host, fake, calls, approve=None, prompt="go"):
        """Sends a prompt and plays the turn to its end, answering approvals
        with `approve`; the tool messages the model got, parsed, in call order."""
        first = len(fake.requests())
        self.value(host, "send", {"chatId": self.chat_id, "prompt": prompt})
        while True:
            event = self.until_event(host, ("approval", "finished"))
            if event["type"] == "finished":
                break
            self.approvals.append(event)
            self.assertEqual(self.value(host, "approval", {"id": event["id"], "accept": approve}), True)
        rounds = len(calls) + 1
        fake.wait_for_requests(first + 2 * rounds)
        requests = fake.requests()[first:]
        results = []
        for i in range(1, rounds):
            message = requests[2 * i].json()["messages"][-1]
            self.assertEqual(message["role"], "tool")
            results.append(json.loads(message["content"]))
        return results, requests

    def saved(self, host, args):
        return self.value(host, "project-work-save", dict(args, projectId=self.project_id))


class AcceptanceTests(ProjectWorkCase):
    def test_the_board_from_a_manual_item_to_an_exported_report_with_a_checked_fix(self):
        evidence_calls = [
            ("project_work_create_report", REPORT),
            ("project_work_create_report", REPORT),
            ("project_work_update", {"ref": "ACT-0002", "patch": {"status": "fixed", "resolution": "Loop bound fixed",
                                     "verification": {"summary": "tests pass", "evidenceRefs": [CITE]}}},
             "/savedResult/id"),
            ("project_work_update", {"ref": "ACT-0002", "patch": {"status": "fixed", "resolution": "Loop bound fixed",
                                     "verification": {"summary": "tests pass"}}}),
            ("project_work_run_check", {"command": "exit 3"}),
            ("project_work_update", {"ref": "ACT-0002", "patch": {"status": "fixed", "resolution": "Loop bound fixed",
                                     "verification": {"summary": "tests pass", "evidenceRefs": [CITE]}}},
             "/output/savedResult/id"),
            ("project_work_run_check", {"command": "true"}),
            ("project_work_update", {"ref": "ACT-0002", "patch": {"status": "fixed", "resolution": "Loop bound fixed",
                                     "verification": {"summary": "tests pass", "evidenceRefs": [CITE]}}},
             "/output/savedResult/id"),
        ]
        ask_calls = [("project_work_delete_item", {"ref": "ACT-0001", "expectedRevision": 2})]
        full_calls = [("project_work_delete_item", {"ref": "ACT-0001"})]
        read_calls = [("project_work_delete_item", {"ref": "ACT-0001", "expectedRevision": 2})]
        script = (turn_steps(evidence_calls) + turn_steps(ask_calls) + turn_steps(full_calls) +
                  turn_steps(read_calls) + turn_steps([]))
        with FakeModelServer(script) as fake:
            host = self.booted()
            self.chat_id = self.make_chat(host, fake.base_url)
            project = self.project_id

            # 1. A manual item, then the same finding again.
            item = self.saved(host, {"title": "  Null  Deref ", "details": "d"})
            self.assertEqual(list(item), ITEM_KEYS + ["created", "deduplicated"])
            self.assertEqual(
                {k: item[k] for k in ("ref", "title", "kind", "category", "severity", "status", "resolution",
                                      "verification", "revision", "reportIds", "historyTruncated", "created",
                                      "deduplicated")},
                {"ref": "ACT-0001", "title": "Null  Deref", "kind": "task", "category": "correctness",
                 "severity": "P2", "status": "open", "resolution": "", "revision": 1, "reportIds": [],
                 "verification": {"summary": "", "evidenceRefs": []}, "historyTruncated": False, "created": True,
                 "deduplicated": False})
            (created,) = item["history"]
            self.assertEqual(list(created), HISTORY_KEYS)
            self.assertEqual({k: created[k] for k in ("actor", "chatId", "kind", "note", "reviewer", "before")},
                             {"actor": "user", "chatId": "", "kind": "created", "note": "Added manually",
                              "reviewer": None, "before": None})
            self.assertEqual(self.events("project-work-updated"), [{"type": "project-work-updated", "projectId": project}])
            canonical = '{"title":"null deref","category":"correctness","details":"d","evidence":[]}'
            digest = subprocess.run(["sha256sum"], input=canonical.encode(), capture_output=True,
                                    check=True).stdout.split()[0].decode()
            self.assertEqual(digest, "f3fbe944f78d597459d3dcbfd4e12c72c85033e858eb0a4c8fc20947a45160aa")
            self.assertEqual(self.sqlite("select fingerprint from items"), digest + "\n")
            again = self.saved(host, {"title": "null deref", "details": "d", "severity": "P0"})
            self.assertEqual((again["ref"], again["created"], again["deduplicated"]), ("ACT-0001", False, True))
            self.assertEqual(self.sqlite("select next_item from sequences"), "2\n")

            # 2. Updates and the refusals that write nothing.
            fixed = self.value(host, "project-work-update",
                               {"projectId": project, "ref": "act-0001", "status": "fixed", "note": "Done"})
            self.assertEqual((fixed["resolution"], fixed["revision"], fixed["history"][-1]["kind"]),
                             ("Done", 2, "status_changed"))
            before = self.sqlite("select * from items; select count(*) from history")
            for args, text in [
                ({"ref": "ACT-0001", "status": "open"}, "Reopening an item requires a note explaining why."),
                ({"ref": "ACT-0001", "expectedRevision": 1, "title": "x"},
                 "Action Item changed since it was read. Reload it before updating."),
                ({"ref": "ACT-0001", "id": "x"}, "This Action Item field cannot be edited."),
                ({}, "Choose an Action Item to update."),
            ]:
                with self.subTest(args=args):
                    self.assertEqual(self.refusal(host, "project-work-update", dict(args, projectId=project)), text)
            for args, text in [
                ({"projectId": project, "limit": 0}, "Use a limit of 1–100 and a nonnegative offset."),
                ({"projectId": project, "status": "ALL"}, "Invalid Action Item status."),
                ({}, "Choose a project first."),
            ]:
                with self.subTest(args=args):
                    self.assertEqual(self.refusal(host, "project-work-list", args), text)
            self.assertEqual(self.sqlite("select * from items; select count(*) from history"), before)
            listed = self.value(host, "project-work-list", {"projectId": project, "status": "all"})
            self.assertEqual(list(listed), ["items", "total", "nextOffset"])
            self.assertEqual((listed["total"], listed["nextOffset"]), (1, None))
            self.assertEqual(list(listed["items"][0]), LIST_KEYS)

            # 3 and 4. A report filed twice, then the fix gate, in one full-access turn.
            self.set_access(host, "full")
            self.window_events, self.taken = [], 0
            results, requests = self.run_turn(host, fake, evidence_calls)
            first, repeat = results[0]["output"], results[1]["output"]
            self.assertEqual(list(first), ["report", "items", "created", "deduplicated", "createdItems",
                                           "linkedExistingItems"])
            reviewer = {"provider": "Ollama", "model": "m1", "mode": "full"}
            self.assertEqual(list(first["report"]), REPORT_KEYS)
            self.assertEqual((first["report"]["ref"], first["report"]["reporter"], first["report"]["status"]),
                             ("RPT-0001", reviewer, "open"))
            (new_item,) = first["items"]
            self.assertEqual((new_item["ref"], new_item["evidence"]),
                             ("ACT-0002", [{"path": "src/a.c", "excerpt": "", "reference": "", "line": 3, "endLine": 4}]))
            self.assertEqual([first[k] for k in ("created", "deduplicated", "createdItems", "linkedExistingItems")],
                             [True, False, 1, 0])
            self.assertEqual([repeat[k] for k in ("created", "deduplicated", "createdItems")], [False, True, 0])
            self.assertEqual(self.sqlite("select count(*) from reports"), "1\n")
            self.assertEqual(results[2], {"error": "Use a saved check result, not a planning or bookkeeping result."})
            self.assertEqual(results[3], {"error": "Attach saved verification results before marking an item fixed."})
            self.assertEqual(results[4]["output"]["code"], 3)
            self.assertEqual(results[5],
                             {"error": "That saved check is incomplete or failed. Verify the fix successfully first."})
            check = results[6]["output"]
            self.assertEqual((check["status"], check["code"]), ("completed", 0))
            saved = check["savedResult"]
            self.assertEqual((saved["tool"], saved["chatId"]), ("run_command", self.chat_id))
            records = [e["record"] for e in self.events("tool-result") if e["record"].get("tool") == "run_command"]
            self.assertEqual(records[-1], saved)
            done = results[7]["output"]
            self.assertEqual((done["ref"], done["status"], done["revision"]), ("ACT-0002", "fixed", 2))
            self.assertEqual(done["verification"], {"summary": "tests pass", "evidenceRefs": [saved["id"]]})
            self.assertEqual((done["history"][-1]["actor"], done["history"][-1]["reviewer"]), ("model", reviewer))
            self.assertEqual(self.sqlite("select status from items where ref='ACT-0002'"), "fixed\n")
            updated = [e for e in self.events("project-work-updated") if e.get("projectId") == project]
            self.assertEqual(len(updated), 3)

            # 5. Deleting through a model: declined at "ask", refused without a revision and at "read".
            self.set_access(host, "ask")
            results, _ = self.run_turn(host, fake, ask_calls, approve=False)
            (approval,) = self.approvals
            self.assertEqual((approval["title"], approval["detail"]),
                             ("delete item project work", {"ref": "ACT-0001", "expectedRevision": 2}))
            self.assertEqual(results, [{"error": "User declined this action. Do not retry it."}])
            self.set_access(host, "full")
            results, _ = self.run_turn(host, fake, full_calls)
            self.assertEqual(results[0]["error"], "Deleting an Action Item requires its current positive expectedRevision.")
            self.set_access(host, "read")
            results, _ = self.run_turn(host, fake, read_calls)
            self.assertEqual(results, [{"error": "This chat has read-only access."}])
            self.assertEqual(self.sqlite("select ref from items order by ref"), "ACT-0001\nACT-0002\n")

            # 6. The selected item reaches the next turn's worklist note.
            self.mutate(host, "action-select", {"chatId": self.chat_id, "ref": "act-0002"})
            self.assertEqual(self.saved_chat(self.chat_id)["actionItemRef"], "ACT-0002")
            _, requests = self.run_turn(host, fake, [])
            texts = [m.get("content") for m in requests[0].json()["messages"]]
            self.assertIn(NOTE, "\n".join(t for t in texts if isinstance(t, str)))

            # 7. The report exported through the save dialog, then a cancelled dialog.
            target = os.path.join(self.tmp, "out.md")
            host.script("dialog-save", {"filePath": target}, {"canceled": True}, {"canceled": False})
            self.host_requests = []
            self.assertEqual(self.value(host, "project-work-export", {"projectId": project, "id": "RPT-0001"}),
                             {"saved": True})
            (dialog,) = self.host_requests
            self.assertEqual(dialog["args"], {"title": "Export review report",
                                              "defaultPath": os.path.join(self.project_dir, "RPT-0001-review.md"),
                                              "filters": [{"name": "Markdown report", "extensions": ["md"]}]})
            report = self.value(host, "project-work-report", {"projectId": project, "id": "RPT-0001"})
            self.assertEqual(self.value(host, "project-work-export", {"projectId": project, "id": "RPT-0001"}),
                             {"cancelled": True})
            self.assertEqual(self.refusal(host, "project-work-export", {"projectId": project, "id": "RPT-0001"}),
                             "No export location was selected.")
            self.quit(host)

        with open(target, encoding="utf-8") as handle:
            markdown = handle.read()
        item = report["items"][0]
        self.assertEqual(markdown, (
            f"# RPT-0001: Review\n\nCreated: {report['report']['createdAt']}\n\nReviewer: Ollama / m1 (full)\n\nS\n\n"
            "Action Items: 1\n\n## ACT-0002: Off by one\n\nPriority: P2 \u00b7 Category: correctness \u00b7 Current "
            "status: fixed\n\nloop ends early\n\n### Evidence\n\n- src/a.c:3\u20134\n\n### Resolution\n\n"
            f"Loop bound fixed\n\ntests pass\n\nSaved verification references: {saved['id']}\n\n"
            f"Updated: {item['updatedAt']} \u00b7 Revision: 2\n"))
        with sqlite3.connect(self.database()) as db:
            stored = db.execute("select title, category, details, evidence, fingerprint from items").fetchall()
        for title, category, details, evidence, fingerprint in stored:
            self.assertEqual(fingerprint, canonical_fingerprint(title, category, details, json.loads(evidence)))


class HostMethodTests(ProjectWorkCase):
    def test_the_desktops_methods_read_change_and_tell_the_window_once_per_change(self):
        with FakeModelServer([]) as fake:
            host = self.booted()
            self.chat_id = self.make_chat(host, fake.base_url)
            project = self.project_id
            for title, details in (("Rate", "reached 50% of the budget"), ("Rate two", "reached 50 of the budget"),
                                   ("Other", "x")):
                self.saved(host, {"title": title, "details": details})
            self.window_events, self.taken = [], 0
            self.assertEqual([i["title"] for i in self.value(host, "project-work-list",
                                                             {"projectId": project, "query": "50%"})["items"]],
                             ["Rate"])
            page = self.value(host, "project-work-list", {"projectId": project, "limit": -5, "offset": 1})
            self.assertEqual((len(page["items"]), page["total"], page["nextOffset"]), (2, 3, None))
            self.assertEqual(self.value(host, "project-work-get", {"projectId": project, "ref": "act-0002"})["ref"],
                             "ACT-0002")
            self.assertEqual(self.refusal(host, "project-work-get", {"projectId": project, "ref": "ACT-0009"}),
                             "Action Item was not found in this project.")
            self.assertEqual(self.events("project-work-updated"), [])
            # Saving with a ref updates; the request's own members never reach the item.
            saved = self.saved(host, {"ref": "ACT-0003", "expectedRevision": 1, "title": "Other two"})
            self.assertEqual((saved["title"], saved["revision"]), ("Other two", 2))
            self.assertEqual(self.refusal(host, "project-work-save", [1, 2]), "Choose a project first.")
            self.assertEqual(self.value(host, "project-work-reports", {"projectId": project}),
                             {"reports": [], "total": 0, "nextOffset": None})
            self.assertEqual(self.refusal(host, "project-work-report-status", {"projectId": project, "id": "RPT-0001",
                                                                                "status": "closed"}),
                             "Review report was not found in this project.")
            deleted = self.value(host, "project-work-delete", {"projectId": project, "ref": "ACT-0001",
                                                               "expectedRevision": 1})
            self.assertEqual(deleted, {"deleted": True, "ref": "ACT-0001"})
            self.assertEqual(self.refusal(host, "project-work-delete", {"projectId": project, "ref": "ACT-0002",
                                                                        "expectedRevision": 5}),
                             "This item changed since you opened it. Refresh before deleting.")
            self.assertEqual(self.refusal(host, "project-work-export", {"id": "RPT-0001"}), "Choose a project first.")
            self.assertEqual(self.events("project-work-updated"),
                             [{"type": "project-work-updated", "projectId": project}] * 2)
            self.quit(host)
        self.assertEqual(self.sqlite("select ref, title from items order by ref"), "ACT-0002|Rate two\nACT-0003|Other two\n")


class ModelTurnTests(ProjectWorkCase):
    def test_an_approved_close_a_stopped_approval_and_two_chats_filing_one_report(self):
        filed = [("project_work_create_report", REPORT)]
        close = [("project_work_close_report", {"ref": "RPT-0001"})]
        delete = [("project_work_delete_item", {"ref": "ACT-0001", "expectedRevision": 1})]
        script = turn_steps(filed) + turn_steps(close) + round_steps(*delete[0]) + turn_steps(filed)
        with FakeModelServer(script) as fake:
            host = self.booted()
            self.chat_id = self.make_chat(host, fake.base_url)
            self.set_access(host, "ask")
            first_chat = self.chat_id
            results, _ = self.run_turn(host, fake, filed)
            self.assertEqual(results[0]["output"]["createdItems"], 1)
            results, _ = self.run_turn(host, fake, close, approve=True)
            self.assertEqual(self.approvals[-1]["title"], "close report project work")
            self.assertEqual(results[0]["output"]["report"]["status"], "closed")

            # A stop while the deletion's approval waits ends the call; a late "yes" deletes nothing.
            self.value(host, "send", {"chatId": self.chat_id, "prompt": "delete it"})
            approval = self.until_event(host, ("approval",))
            self.value(host, "stop", {"chatId": self.chat_id})
            self.until_event(host, ("finished",))
            self.call(host, "approval", {"id": approval["id"], "accept": True})
            self.assertEqual(self.sqlite("select ref from items"), "ACT-0001\n")

            # Another chat of the project files the same report: it is a repeat, not a second report.
            other = self.mutate(host, "chat-create", {
                "projectId": self.project_id, "title": "Second", "activate": False,
                "selection": {"providerId": self.value(host, "state")["providers"][-1]["id"], "modelId": "m1",
                              "effort": ""}})
            self.chat_id = other["createdChatId"]
            results, _ = self.run_turn(host, fake, filed)
            self.assertEqual([results[0]["output"][k] for k in ("created", "deduplicated")], [False, True])
            self.assertEqual(results[0]["output"]["report"]["chatId"], first_chat)
            self.quit(host)
        self.assertEqual(self.sqlite("select count(*) from reports; pragma integrity_check"), "1\nok\n")


if __name__ == "__main__":
    unittest.main()
