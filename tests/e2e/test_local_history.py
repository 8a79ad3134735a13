"""End-to-end tests of local history through the built engine, with git 2.39
as the judge of everything the engine writes into its private store: the
desktop's "history-operation" and "history-configure", the checkpoints
every turn takes before and after it runs, and the model tool
"project_history" against the strict fake model server."""
import hashlib
import json
import os
import stat
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fakes"))

from test_chat_turn import PS, ChatTurnCase, call_line, chat_step, done_line, ndjson_reply, text_line  # noqa: E402
from fake_model import FakeModelServer  # noqa: E402

GIT_ENV = dict(os.environ, GIT_CONFIG_GLOBAL="/dev/null", GIT_CONFIG_NOSYSTEM="1")
EMPTY_BLOB = "e69de29bb2d1d6434b8b29ae775ad8c2e48c5391"


def git(*args, check=True):
    run = subprocess.run(["git", *args], env=GIT_ENV, capture_output=True, text=True)
    if check and run.returncode != 0:
        raise AssertionError("git %s failed: %s" % (" ".join(args), run.stderr))
    return run


def write(folder, path, text, mode=None):
    target = os.path.join(folder, path)
    os.makedirs(os.path.dirname(target), exist_ok=True)
    with open(target, "w", encoding="utf-8", newline="") as handle:
        handle.write(text)
    if mode is not None:
        os.chmod(target, mode)


class LocalHistoryCase(ChatTurnCase):
    def make_project(self, host, folder, access="workspace"):
        state = self.mutate(host, "project", {"path": folder, "name": "Site", "access": access})
        project = state["projects"][-1]
        return project["id"], project["path"]

    def store(self, project_id, folder):
        key = hashlib.sha256(project_id.encode() + b"\0" + folder.encode()).hexdigest()
        return os.path.join(os.path.realpath(self.data), "local-history", key)

    def history(self, host, args):
        return self.call(host, "history-operation", args)["value"]

    def history_value(self, host, args):
        reply = self.history(host, args)
        self.assertTrue(reply["ok"], reply)
        return reply["value"]

    def history_error(self, host, args):
        reply = self.history(host, args)
        self.assertFalse(reply["ok"], reply)
        return reply["error"]


class DesktopHistoryTests(LocalHistoryCase):
    def test_status_log_checkpoints_show_and_configure(self):
        folder = self.project_dir
        write(folder, "README.md", "hello\n")
        write(folder, "e", "")
        write(folder, "src/a.c", "int a;\n")
        write(folder, "run.sh", "#!/bin/sh\necho hi\n", mode=0o755)
        write(folder, ".gitignore", "*.log")
        write(folder, "app.log", "log\n")
        write(folder, "sub/.gitignore", "!keep.log")
        write(folder, "sub/keep.log", "keep\n")
        write(folder, "sub/other.log", "other\n")
        write(folder, ".env", "SECRET=1\n")
        write(folder, "node_modules/x.js", "x\n")
        write(folder, "key.pem", "pem\n")
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", os.path.join(folder, "deploy_note")],
                       check=True)
        os.remove(os.path.join(folder, "deploy_note.pub"))

        self.addCleanup(os.umask, os.umask(0))  # the store is private all the same
        host = self.booted()
        project_id, path = self.make_project(host, folder)
        repo = self.store(project_id, path)
        ask = lambda **args: self.history_value(host, dict(args, projectId=project_id))  # noqa: E731

        self.assertEqual(ask(action="status"), {"enabled": True, "source": "local", "limits": {
            "files": 3000, "fileBytes": 1000000, "totalBytes": 20000000}})
        self.assertEqual(ask(action="log"), {"commits": [], "nextBefore": None})
        self.assertEqual(sorted(os.listdir(repo)), ["HEAD", "config", "objects", "refs", "writer.lock"])
        git("--git-dir=" + repo, "fsck")

        first = ask(action="checkpoint")
        commit = first["commit"]
        self.assertEqual(len(commit["id"]), 40)
        self.assertEqual((commit["parent"], commit["title"]), (None, "Project checkpoint"))
        self.assertEqual((first["complete"], first["notice"]), (True, ""))
        fsck = git("--git-dir=" + repo, "fsck", "--full", "--strict", "--no-dangling")
        self.assertEqual(fsck.stdout + fsck.stderr, "")
        tree = git("--git-dir=" + repo, "ls-tree", "-r", "main").stdout.splitlines()
        modes = {line.split("\t")[1]: line.split()[0] for line in tree}
        self.assertEqual(modes, {".gitignore": "100644", "README.md": "100644", "e": "100644", "run.sh": "100755",
                                 "src/a.c": "100644", "sub/.gitignore": "100644", "sub/keep.log": "100644"})
        self.assertEqual(git("--git-dir=" + repo, "rev-parse", "main").stdout.strip(), commit["id"])
        self.assertEqual(git("--git-dir=" + repo, "rev-parse", "main:e").stdout.strip(), EMPTY_BLOB)
        stamp = str(commit["timestamp"])
        self.assertEqual(git("--git-dir=" + repo, "log", "-1", "--format=%an|%ae|%at|%ct").stdout.strip(),
                         "Wrenhollow|local-history@wrenhollow.invalid|%s|%s" % (stamp, stamp))

        # Private whatever the umask: every folder 0700, every file 0600.
        for walked, _, names in os.walk(os.path.dirname(repo)):
            self.assertEqual(stat.S_IMODE(os.stat(walked).st_mode), 0o700, walked)
            for name in names:
                self.assertEqual(stat.S_IMODE(os.stat(os.path.join(walked, name)).st_mode), 0o600, name)

        again = ask(action="checkpoint")
        self.assertEqual((again["commit"], again["changedFiles"]), (None, 0))
        write(folder, "README.md", "hello again\n")
        os.remove(os.path.join(folder, "e"))
        second = ask(action="checkpoint", message="m2")
        self.assertEqual(second["changedFiles"], 2)
        self.assertEqual(git("--git-dir=" + repo, "diff", "--no-renames", "--name-status", "main~1", "main").stdout,
                         "M\tREADME.md\nD\te\n")
        shown = ask(action="show", commit=second["commit"]["id"], path="README.md")
        self.assertEqual(shown["content"],
                         git("--git-dir=" + repo, "show", second["commit"]["id"] + ":README.md").stdout)
        self.assertEqual(self.history_error(host, {"projectId": project_id, "action": "show", "commit": "xyz",
                                                   "path": "a"}),
                         "invalid local Git input: object ID must be exactly 40 hexadecimal characters")
        self.assertEqual(self.history_error(host, {"action": "status"}), "Choose a project.")

        configured = self.call(host, "history-configure", {"enabled": False})["value"]
        self.assertTrue(configured["ok"], configured)
        self.assertEqual(configured["value"], {"enabled": False})
        self.assertFalse(ask(action="status")["enabled"])
        self.assertEqual(self.history_error(host, {"projectId": project_id, "action": "checkpoint"}),
                         "Automatic local history is disabled for this project.")
        refused = self.call(host, "history-configure", {"enabled": "false"})["value"]
        self.assertEqual(refused["error"], "Choose whether local history is enabled.")
        self.quit(host)


class WorktreeTests(LocalHistoryCase):
    def test_a_worktree_is_created_checkpointed_reviewed_archived_and_opened(self):
        folder = self.project_dir
        write(folder, "README.md", "hello\n")
        write(folder, "run.sh", "#!/bin/sh\n", mode=0o755)
        host = self.booted()
        project_id, path = self.make_project(host, folder)
        repo = self.store(project_id, path)
        self.history_value(host, {"projectId": project_id, "action": "checkpoint"})
        main_head = git("--git-dir=" + repo, "rev-parse", "main").stdout.strip()

        made = self.history_value(host, {"projectId": project_id, "action": "worktree-create", "name": "Try"})
        self.assertEqual(made["notice"], "Open the worktree chat to work in its isolated folder and branch. Project "
                         "memory, reports and accounting stay together. Original working files are unchanged; prior "
                         "history objects are shared.")
        record = made["worktree"]
        worktree_id = record["id"]
        records = os.path.join(os.path.realpath(self.data), "local-history", "worktree-records")
        with open(os.path.join(records, worktree_id + ".json"), encoding="utf-8") as handle:
            stored = handle.read()
        self.assertEqual(list(json.loads(stored)), ["id", "name", "parentProjectId", "parentPath", "repoKey", "branch",
                                                    "baseCommit", "path", "createdAt", "archived", "chatId"])
        self.assertEqual(stored, json.dumps(json.loads(stored), separators=(",", ":"), ensure_ascii=False))
        self.assertEqual(stat.S_IMODE(os.stat(os.path.join(records, worktree_id + ".json")).st_mode), 0o600)
        self.assertEqual(record["branch"], "wh-" + worktree_id)
        checkout = record["path"]
        self.assertEqual(git("-C", checkout, "rev-parse", "HEAD").stdout.strip(), record["baseCommit"])
        status = subprocess.run(["git", "-C", checkout, "status", "--porcelain"], capture_output=True, text=True,
                                env=dict(GIT_ENV, GIT_OPTIONAL_LOCKS="0"))
        self.assertEqual((status.returncode, status.stdout), (0, ""))
        git("-C", checkout, "fsck")
        self.assertEqual(stat.S_IMODE(os.stat(os.path.join(checkout, "run.sh")).st_mode), 0o755)
        chat = next(c for c in self.value(host, "state")["chats"] if c["title"] == "Worktree \u00b7 Try")
        self.assertEqual(chat["id"], record["chatId"])
        self.assertEqual(chat["managedWorktree"], {"id": worktree_id, "parentProjectId": project_id,
                                                   "branch": record["branch"], "baseCommit": record["baseCommit"],
                                                   "path": checkout})

        write(checkout, "README.md", "changed in the worktree\n")
        moved = self.history_value(host, {"chatId": chat["id"], "action": "checkpoint"})
        branch_head = git("--git-dir=" + repo, "rev-parse", record["branch"]).stdout.strip()
        self.assertEqual(moved["commit"]["id"], branch_head)
        self.assertEqual(git("--git-dir=" + repo, "rev-parse", "main").stdout.strip(), main_head)
        review = self.history_value(host, {"projectId": project_id, "action": "worktree-review",
                                           "worktreeId": worktree_id})["review"]
        self.assertEqual(review["changes"], [{"path": "README.md", "kind": "modified", "binary": False}])
        self.assertEqual(review["head"]["id"], branch_head)

        write(checkout, "notes.txt", "last words\n")
        archived = self.history_value(host, {"projectId": project_id, "action": "worktree-archive",
                                             "worktreeId": worktree_id})
        self.assertEqual((archived["worktree"]["archived"], archived["retained"]), (True, True))
        self.assertEqual(git("--git-dir=" + repo, "log", "-1", "--format=%s", record["branch"]).stdout,
                         "Archive worktree\n")
        state_chat = next(c for c in self.value(host, "state")["chats"] if c["id"] == chat["id"])
        self.assertTrue(state_chat["worktreeArchived"])
        self.assertEqual(self.history_error(host, {"chatId": chat["id"], "action": "checkpoint"}),
                         "Restore this archived worktree before continuing work.")
        opened = self.history_value(host, {"projectId": project_id, "action": "worktree-open",
                                           "worktreeId": worktree_id})
        self.assertEqual((opened["chatId"], opened["worktree"]["archived"]), (chat["id"], False))
        state_chat = next(c for c in self.value(host, "state")["chats"] if c["id"] == chat["id"])
        self.assertFalse(state_chat["worktreeArchived"])
        listed = self.history_value(host, {"projectId": project_id, "action": "worktrees"})
        self.assertEqual([(w["id"], w["chatId"]) for w in listed["worktrees"]], [(worktree_id, chat["id"])])
        self.assertEqual((listed["source"], listed["isolated"]), ("native", True))
        with open(os.path.join(folder, "README.md"), encoding="utf-8") as handle:
            self.assertEqual(handle.read(), "hello\n", "the project's own files are unchanged")
        self.quit(host)


class TurnHistoryTests(LocalHistoryCase):
    def test_a_turn_checkpoints_before_and_after_and_the_model_reads_the_log(self):
        log_call = call_line("project_history", {"action": "log"})
        script = [chat_step(ndjson_reply([call_line("write_file", {"path": "NOTES.md", "content": "new\n"}),
                                          done_line()])), PS,
                  chat_step(ndjson_reply([log_call, done_line()])), PS,
                  chat_step(ndjson_reply([text_line("Done."), done_line()])), PS]
        with FakeModelServer(script) as fake:
            host = self.booted()
            chat_id = self.make_chat(host, fake.base_url)
            path = next(p["path"] for p in self.value(host, "state")["projects"] if p["id"] == self.project_id)
            self.value(host, "send", {"chatId": chat_id, "prompt": "write the notes"})
            self.until_event(host, ("finished",))
            fake.wait_for_requests(6)
            log_result = json.loads(fake.requests()[4].json()["messages"][-1]["content"])["output"]
            self.quit(host)
        repo = self.store(self.project_id, path)
        self.assertEqual(git("--git-dir=" + repo, "log", "--format=%s", "main").stdout,
                         "Finished chat %s\nBefore chat %s\n" % (chat_id, chat_id))
        self.assertEqual([c["title"] for c in log_result["commits"]], ["Before chat " + chat_id])
        self.assertIsNone(log_result["nextBefore"])

    def test_a_read_chat_cannot_record_a_checkpoint_or_ask_for_a_worktree(self):
        script = [chat_step(ndjson_reply([call_line("project_history", {"action": "checkpoint"}), done_line()])), PS,
                  chat_step(ndjson_reply([call_line("project_history", {"action": "worktree-create"}),
                                          done_line()])), PS,
                  chat_step(ndjson_reply([text_line("Done."), done_line()])), PS]
        with FakeModelServer(script) as fake:
            host = self.booted()
            chat_id = self.make_chat(host, fake.base_url)
            self.mutate(host, "chat-settings", {"id": chat_id, "access": "read"})
            path = next(p["path"] for p in self.value(host, "state")["projects"] if p["id"] == self.project_id)
            self.value(host, "send", {"chatId": chat_id, "prompt": "checkpoint"})
            self.until_event(host, ("finished",))
            fake.wait_for_requests(6)
            checkpoint = json.loads(fake.requests()[2].json()["messages"][-1]["content"])
            worktree = json.loads(fake.requests()[4].json()["messages"][-1]["content"])
            self.quit(host)
        self.assertEqual(checkpoint, {"error": "Read-only chats cannot create checkpoints."})
        self.assertTrue(worktree["error"].startswith("Invalid arguments for project_history: "), worktree)
        repo = self.store(self.project_id, path)
        # Only the turn's own checkpoints were recorded, and no worktree.
        self.assertEqual(git("--git-dir=" + repo, "log", "--format=%s", "main").stdout, "Before chat %s\n" % chat_id)
        self.assertFalse(os.path.exists(os.path.join(self.data, "local-history", "worktree-records")))
        self.assertFalse(os.path.exists(os.path.join(self.data, "local-history", "checkouts")))


if __name__ == "__main__":
    unittest.main()
