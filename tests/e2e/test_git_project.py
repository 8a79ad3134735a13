"""End-to-end tests of the models' one Git tool, git_project, through the
built engine: the strict fake model server calls it, the engine runs the
real git 2.39 through a wrapper that records every run (argv, its whole
environment, fd 0), and the remote is git's own http-backend behind a
loopback TLS server that insists on the linked account's Basic credential.
Private history and managed worktrees answer for projects without a link."""
import base64
import json
import os
import stat
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fakes"))

from cryptography.hazmat.primitives.ciphers.aead import AESGCM  # noqa: E402
from fake_model import FakeModelServer, make_test_certs  # noqa: E402
from git_https_remote import GitHttpsRemote, run_git  # noqa: E402
from test_chat_turn import PS, ChatTurnCase, chat_step, done_line, ndjson_reply, text_line  # noqa: E402

TOKEN = "ghp_T0kenForTheEndToEndRemote42"
KEY = bytes(range(32))
REMOTE_URL = "https://localhost/ada/demo.git"
DESCRIPTION_END = ("Provider commits require explicit paths and configured identity; push asks approval. Never "
                   "force/reset or substitute shell Git. Routing never silently falls back after a provider error.")
PRIVATE_ONLY = ("Private local Git supports status, log, diff, show and commit/checkpoint. It is initialized "
                "automatically and has no staging, branches or remotes. Link and enable a provider for remote Git "
                "work.")
SHOW_REFUSED = ("The configured provider route supports log/diff and commit with explicit paths; show/checkpoint "
                "are private local-history actions.")
LIMIT_REFUSED = ("Commit IDs, before/path and page limits are private-history options; the provider route uses "
                 "paths/staged and its standard log/diff operations.")
UNSAFE = "Repository Git configuration contains an unsafe setting."
FIXED = ["GIT_TERMINAL_PROMPT=0", "GIT_OPTIONAL_LOCKS=0", "GIT_LFS_SKIP_SMUDGE=1", "GIT_NO_LAZY_FETCH=1",
         "GIT_PAGER=cat", "GIT_ATTR_NOSYSTEM=1", "GIT_CONFIG_NOSYSTEM=1", "GIT_CONFIG_GLOBAL=/dev/null"]
PINNED = [("http.sslVerify", "true"), ("http.followRedirects", "false"), ("http.proxy", ""),
          ("core.hooksPath", ""), ("core.fsmonitor", "false"), ("core.pager", "cat"), ("init.templateDir", ""),
          ("credential.helper", ""), ("core.sshCommand", ""), ("commit.gpgSign", "false"), ("tag.gpgSign", "false"),
          ("gpg.program", ""), ("protocol.allow", "never"), ("protocol.https.allow", "always"),
          ("protocol.file.allow", "never"), ("protocol.ext.allow", "never"), ("gc.auto", "0"),
          ("maintenance.auto", "false")]


def git_call(arguments):
    return {"model": "m1", "done": False, "message": {"role": "assistant", "content": "", "tool_calls": [
        {"function": {"name": "git_project", "arguments": arguments}}]}}


def rounds(*calls):
    """One model round per call, then the answer."""
    script = []
    for arguments in calls:
        script += [chat_step(ndjson_reply([git_call(arguments), done_line()])), PS]
    return script + [chat_step(ndjson_reply([text_line("Done."), done_line()])), PS]


def envelope(key, secret):
    nonce = os.urandom(12)
    sealed = AESGCM(key).encrypt(nonce, secret.encode(), None)
    return base64.b64encode(b"QMX2" + nonce + sealed[-16:] + sealed[:-16]).decode()


def split_nul(data):
    return [part.decode() for part in data.split(b"\0") if part]


class GitProjectCase(ChatTurnCase):
    def setUp(self):
        super().setUp()
        self.certs = os.path.join(self.tmp, "certs")
        make_test_certs(self.certs)
        self.log = os.path.join(self.tmp, "git-runs")
        os.makedirs(self.log)
        self.wrapper = os.path.join(self.tmp, "recording-git")
        with open(self.wrapper, "w") as handle:
            handle.write("#!/bin/sh\n"
                         "n=$(ls '%s' | grep -c argv)\n"
                         "printf '%%s\\0' \"$@\" > '%s'/$n.argv\n"
                         "cat /proc/$$/environ > '%s'/$n.env\n"
                         "readlink /proc/$$/fd/0 > '%s'/$n.stdin\n"
                         "GIT_SSL_CAINFO='%s' exec /usr/bin/git \"$@\"\n"
                         % (self.log, self.log, self.log, self.log, os.path.join(self.certs, "ca.pem")))
        os.chmod(self.wrapper, 0o755)
        self.env = {"BRACKMOOR_GIT_EXECUTABLE": self.wrapper,
                    "BRACKMOOR_GIT_HOSTING": json.dumps({"github": {"web": "localhost"}})}
        self.remote_root = os.path.join(self.tmp, "remote")
        self.header = "Basic " + base64.b64encode(("x-access-token:" + TOKEN).encode()).decode()
        self.approvals = []
        self.make_projects()

    def started(self, **bootstrap):
        host = self.host(env=self.env).start()
        host.send(host.bootstrap_message(masterKey=base64.b64encode(KEY).decode(), **bootstrap))
        host.open_main_window()
        return host

    def runs(self):
        out = []
        for n in range(len([name for name in os.listdir(self.log) if name.endswith(".argv")])):
            stem = os.path.join(self.log, str(n))
            with open(stem + ".argv", "rb") as argv, open(stem + ".env", "rb") as env, open(stem + ".stdin") as fd0:
                out.append((split_nul(argv.read()), split_nul(env.read()), fd0.read().strip()))
        return out

    def project_with_chat(self, host, folder, base_url, access="full"):
        state = self.mutate(host, "project", {"path": folder, "name": os.path.basename(folder), "access": access})
        project_id = state["projects"][-1]["id"]
        if not getattr(self, "provider_id", None):
            state = self.mutate(host, "provider-save", {
                "kind": "ollama", "protocol": "ollama", "mode": "local", "name": "Ollama", "url": base_url,
                "models": [{"id": "m1", "name": "M1", "tools": True, "contextWindow": 131072}]})
            self.provider_id = state["providers"][-1]["id"]
        state = self.mutate(host, "chat-create", {
            "projectId": project_id, "title": "Work", "activate": False,
            "selection": {"providerId": self.provider_id, "modelId": "m1", "effort": ""}})
        return project_id, state["createdChatId"]

    def link(self, project_id, provider_key):
        """With the engine stopped: Git on, Ada's identity, one verified GitHub
        connection holding the protected token, and the project linked to it."""
        path = os.path.join(self.data, "settings.json")
        with open(path, encoding="utf-8") as handle:
            settings = json.load(handle)
        settings["values"]["git.enabled"] = True
        settings["values"]["git.identity"] = {"name": "Ada", "email": "ada@example.invalid"}
        settings["values"]["git.providers"] = [{
            "id": "git-1", "kind": "github", "name": "GitHub", "email": "", "username": "", "organization": "",
            "workspace": "", "account": "ada", "verifiedAt": "2026-01-01T00:00:00.000Z",
            "encryptedKey": provider_key}]
        with open(path, "w", encoding="utf-8") as handle:
            json.dump(settings, handle)
        path = os.path.join(self.data, "workspace.json")
        with open(path, encoding="utf-8") as handle:
            workspace = json.load(handle)
        for project in workspace["projects"]:
            if project["id"] == project_id:
                project["gitProviderId"] = "git-1"
        with open(path, "w", encoding="utf-8") as handle:
            json.dump(workspace, handle)

    def turn(self, host, fake, chat_id, count, answer=True):
        """One prompt played to its end; the tool results of its `count` calls, in order."""
        before = len(fake.requests())
        self.value(host, "send", {"chatId": chat_id, "prompt": "use git"})
        while True:
            event = self.until_event(host, ("approval", "finished"))
            if event["type"] == "finished":
                break
            self.approvals.append(event)
            self.assertEqual(self.value(host, "approval", {"id": event["id"], "accept": answer}), True)
        fake.wait_for_requests(before + 2 * (count + 1))
        results = []
        for n in range(count):
            message = fake.requests()[before + 2 * (n + 1)].json()["messages"][-1]
            self.assertEqual(message["role"], "tool", message)
            try:
                content = json.loads(message["content"])
                results.append(content.get("output", content) if isinstance(content, dict) else content)
            except ValueError:
                results.append(message["content"])
        return results

    def make_projects(self):
        """P, a repository with an origin and an untracked file; Q, a plain folder."""
        self.p = os.path.join(self.tmp, "full")
        os.makedirs(self.p)
        run_git("init", "-q", "-b", "main", cwd=self.p)
        with open(os.path.join(self.p, "README.md"), "w") as handle:
            handle.write("# Demo\n")
        run_git("add", "README.md", cwd=self.p)
        run_git("-c", "user.name=Setup", "-c", "user.email=setup@example.invalid", "commit", "-q", "-m", "readme",
                cwd=self.p)
        run_git("remote", "add", "origin", REMOTE_URL, cwd=self.p)
        with open(os.path.join(self.p, "a.txt"), "w") as handle:
            handle.write("a\n")
        self.q = os.path.join(self.tmp, "plain")
        os.makedirs(self.q)
        with open(os.path.join(self.q, "notes.txt"), "w") as handle:
            handle.write("notes\n")



class AcceptanceTests(GitProjectCase):
    def test_git_project_routes_to_the_linked_provider_and_to_private_history(self):
        p_calls = [{"action": "status"}, {"action": "stage", "paths": ["a.txt"]},
                   {"action": "commit", "paths": ["a.txt"], "message": "add a"}, {"action": "push"},
                   {"action": "show"}, {"action": "log", "limit": 10}]
        q_calls = [{"action": "push"}, {"action": "status"}]
        script = rounds(*p_calls) + rounds(*q_calls) + rounds({"action": "fetch"}) + rounds({"action": "fetch"})
        with GitHttpsRemote(self.remote_root, self.certs, self.header) as remote, FakeModelServer(script) as fake:
            bare = remote.bare("ada/demo.git")
            host = self.booted()
            p_id, p_chat = self.project_with_chat(host, self.p, fake.base_url)
            _, q_chat = self.project_with_chat(host, self.q, fake.base_url)
            self.quit(host)
            self.link(p_id, envelope(KEY, TOKEN))

            host = self.booted()
            p_results = self.turn(host, fake, p_chat, len(p_calls))
            pushes = [event for event in self.approvals]
            q_results = self.turn(host, fake, q_chat, len(q_calls))

            marker = os.path.join(self.tmp, "askpass-ran")
            askpass = os.path.join(self.tmp, "askpass")
            with open(askpass, "w") as handle:
                handle.write("#!/bin/sh\ntouch '%s'\necho x\n" % marker)
            os.chmod(askpass, 0o755)
            run_git("config", "core.askPass", askpass, cwd=self.p)
            askpass_result = self.turn(host, fake, p_chat, 1)
            run_git("config", "--unset", "core.askPass", cwd=self.p)
            run_git("config", "include.path", "/x/a=b/c.cfg", cwd=self.p)
            include_result = self.turn(host, fake, p_chat, 1)
            bodies = [request.body for request in fake.requests()]
            first_tools = fake.requests()[0].json()["tools"]
            self.quit(host)

        # The offered definition.
        offered = [tool["function"] for tool in first_tools if tool["function"]["name"] == "git_project"]
        self.assertEqual(len(offered), 1)
        definition = offered[0]
        self.assertTrue(definition["description"].endswith(DESCRIPTION_END))
        parameters = definition["parameters"]
        self.assertEqual(list(parameters), ["type", "additionalProperties", "properties", "required"])
        self.assertEqual(list(parameters["properties"]), ["action", "name", "worktreeId", "branch", "url", "paths",
                                                          "message", "staged", "before", "commit", "path", "limit"])
        self.assertEqual(len(parameters["properties"]["action"]["enum"]), 22)
        self.assertEqual(parameters["required"], ["action"])

        # The provider route in P.
        status, stage, commit, push, show, log = p_results
        self.assertEqual(status, {"action": "status", "output": "## main ?? a.txt", "details": "", "route": "provider"})
        self.assertEqual(stage["route"], "provider")
        self.assertEqual(commit["route"], "provider")
        self.assertEqual(run_git("log", "-1", "--format=%an|%ae|%s", cwd=self.p), "Ada|ada@example.invalid|add a\n")
        self.assertEqual(push["route"], "provider", push)
        self.assertEqual(len(pushes), 1)
        self.assertEqual({k: pushes[0][k] for k in ("chatId", "title", "detail", "path")},
                         {"chatId": p_chat, "title": "Git: push",
                          "detail": "Send the current branch to the configured Git provider.", "path": self.p})
        self.assertEqual(run_git("--git-dir", bare, "rev-parse", "main"), run_git("rev-parse", "HEAD", cwd=self.p))
        self.assertTrue(remote.recorded())
        self.assertTrue(all(carried for _, _, carried in remote.recorded()), remote.recorded())
        self.assertEqual(show, {"error": SHOW_REFUSED})
        self.assertEqual(log, {"error": LIMIT_REFUSED})

        # Q has no link: private history.
        self.assertEqual(q_results[0], {"error": PRIVATE_ONLY})
        self.assertEqual(q_results[1]["route"], "local", q_results[1])
        self.assertEqual(q_results[1]["supportedActions"], ["status", "log", "diff", "show", "commit", "checkpoint"])

        # The repository's own configuration is refused before git runs it.
        self.assertEqual(askpass_result, [{"error": UNSAFE}])
        self.assertEqual(include_result, [{"error": UNSAFE}])
        self.assertFalse(os.path.exists(marker))

        # Every run: the prefix, null input and exactly the hardened environment.
        hooks = os.path.join(os.path.realpath(self.data), "git", "empty-hooks")
        prefix = ["--no-pager", "--literal-pathspecs"]
        for key, value in PINNED:
            prefix += ["-c", key + "=" + value]
        prefix += ["-c", "core.hooksPath=" + hooks, "-c", "init.templateDir=" + hooks]
        kept = ["%s=%s" % (name, os.environ[name]) for name in ("PATH", "TEMP", "TMP", "TMPDIR") if name in os.environ]
        runs = self.runs()
        self.assertGreater(len(runs), 10)
        pushed = 0
        for argv, environment, fd0 in runs:
            self.assertEqual(argv[:42], prefix)
            self.assertEqual(fd0, "/dev/null")
            is_push = argv[42:43] == ["push"]
            pushed += is_push
            configured = []
            for n, (key, value) in enumerate(PINNED):
                if is_push and n == 5:
                    key, value = "http." + REMOTE_URL + ".extraHeader", "Authorization: " + self.header
                configured += ["GIT_CONFIG_KEY_%d=%s" % (n, key), "GIT_CONFIG_VALUE_%d=%s" % (n, value)]
            self.assertEqual(environment, kept + FIXED + ["GIT_CONFIG_COUNT=" + ("6" if is_push else "5")] + configured)
        self.assertEqual(pushed, 1)

        # The token never shows.
        secrets = [TOKEN.encode(), base64.b64encode(TOKEN.encode()), self.header.encode(),
                   base64.b64encode(("x-access-token:" + TOKEN).encode())]
        replies = json.dumps([p_results, q_results, askpass_result, include_result]).encode()
        for secret in secrets:
            self.assertNotIn(secret, replies)
            for body in bodies:
                self.assertNotIn(secret, body)
        for folder, _, names in os.walk(self.data):
            for name in names:
                with open(os.path.join(folder, name), "rb") as handle:
                    data = handle.read()
                for secret in secrets:
                    self.assertNotIn(secret, data, os.path.join(folder, name))
        self.assertEqual(stat.S_IMODE(os.stat(hooks).st_mode), 0o700)


class AskTests(GitProjectCase):
    def test_ask_chats_are_asked_first_and_read_chats_refused(self):
        script = (rounds({"action": "stage", "paths": ["a.txt"]}) +
                  rounds({"action": "commit", "message": "keep"}, {"action": "commit", "paths": ["notes.txt"]}) +
                  rounds({"action": "worktree-create", "name": "w"}) +
                  rounds({"action": "commit"}, {"action": "worktree-create", "name": "w"}, {"action": "worktrees"}) +
                  rounds({"action": "worktree-create", "name": "side"}) +
                  rounds({"action": "status"}))
        with FakeModelServer(script) as fake:
            host = self.booted()
            p_id, p_chat = self.project_with_chat(host, self.p, fake.base_url, access="ask")
            q_id, q_chat = self.project_with_chat(host, self.q, fake.base_url, access="ask")
            self.quit(host)
            self.link(p_id, envelope(KEY, TOKEN))

            host = self.booted()
            before = len(self.runs())
            declined = self.turn(host, fake, p_chat, 1, answer=False)
            self.assertEqual(len(self.runs()), before, "a declined stage runs no git")
            asked_stage = self.approvals[:]
            self.approvals.clear()
            private = self.turn(host, fake, q_chat, 2, answer=True)
            asked_commit = self.approvals[:]
            self.approvals.clear()
            worktree_declined = self.turn(host, fake, q_chat, 1, answer=False)
            asked_worktree = self.approvals[:]
            self.approvals.clear()
            self.mutate(host, "project", {"id": q_id, "path": self.q, "name": "plain", "access": "read"})
            read = self.turn(host, fake, q_chat, 3)
            self.assertEqual(self.approvals, [])
            created = self.turn(host, fake, p_chat, 1, answer=True)[0]
            checkout_chat = created["worktree"]["chatId"]
            checkout_status = self.turn(host, fake, checkout_chat, 1)[0]
            self.quit(host)

        self.assertEqual(declined, [{"error": "User declined this Git action."}])
        self.assertEqual([(a["title"], a["detail"], a["path"]) for a in asked_stage],
                         [("Git: stage", "Modify the Git repository in this project.", self.p)])
        self.assertEqual(private[0]["route"], "local")
        self.assertIn("commit", private[0])  # the turn's own checkpoint may already hold the same files
        self.assertEqual(private[1], {"error": "Private local commits capture bounded project source rather than a "
                                               "staging index. Omit paths for a source checkpoint; explicit-path "
                                               "staging requires a configured provider."})
        self.assertEqual([(a["title"], a["detail"], a["path"]) for a in asked_commit],
                         [("Git: commit", "Save a private bounded source checkpoint.", self.q)])
        self.assertEqual(worktree_declined, [{"error": "User declined this worktree action."}])
        self.assertEqual([(a["title"], a["detail"]) for a in asked_worktree], [("Managed Git worktree", "worktree-create")])
        self.assertEqual(read[0], {"error": "Read-only chats cannot create checkpoints."})
        self.assertEqual(read[1], {"error": "Read-only chats cannot change managed worktrees."})
        self.assertEqual(len(read[2]["worktrees"]), 0)
        # A managed checkout of the linked project works in private history.
        self.assertEqual(checkout_status["route"], "local", checkout_status)


class HostileRemoteTests(GitProjectCase):
    def fetch_with(self, key, redirects=None):
        """P linked with the protected `key`; one fetch against the remote; its result and what the remote saw."""
        with GitHttpsRemote(self.remote_root, self.certs, self.header) as remote, \
                FakeModelServer(rounds({"action": "fetch"})) as fake:
            remote.bare("ada/demo.git")
            remote.redirects = redirects or {}
            host = self.booted()
            p_id, p_chat = self.project_with_chat(host, self.p, fake.base_url)
            self.quit(host)
            self.link(p_id, key)
            host = self.booted()
            result = self.turn(host, fake, p_chat, 1)[0]
            self.quit(host)
            return result, remote.recorded()

    def test_a_refused_credential_gets_gits_own_text_and_nothing_asks(self):
        result, seen = self.fetch_with(envelope(KEY, "ghp_NotTheRightToken"))
        self.assertEqual(list(result), ["error"])
        self.assertIn("terminal prompts disabled", result["error"])
        self.assertNotIn("ghp_NotTheRightToken", result["error"])
        self.assertTrue(seen)
        self.assertFalse(any(carried for _, _, carried in seen))

    def test_a_redirect_is_not_followed(self):
        result, seen = self.fetch_with(envelope(KEY, TOKEN), {"/ada/demo.git": "https://localhost/elsewhere/demo.git"})
        self.assertEqual(list(result), ["error"])
        self.assertIn("301", result["error"])
        self.assertEqual([path for _, path, _ in seen if path.startswith("/elsewhere")], [])


class StartTests(GitProjectCase):
    def test_a_relative_program_ends_the_start_and_a_missing_one_fails_its_run(self):
        self.env["BRACKMOOR_GIT_EXECUTABLE"] = "git"
        host = self.host(env=self.env).start()
        host.send(host.bootstrap_message(masterKey=base64.b64encode(KEY).decode()))
        self.assertEqual(host.wait(), 1)
        self.assertEqual(host.stderr_text(), "Native engine failed: The Git executable must be an absolute path.\n")

        self.env["BRACKMOOR_GIT_EXECUTABLE"] = os.path.join(self.tmp, "no-such-git")
        with FakeModelServer(rounds({"action": "status"})) as fake:
            host = self.booted()
            p_id, p_chat = self.project_with_chat(host, self.p, fake.base_url)
            self.quit(host)
            self.link(p_id, envelope(KEY, TOKEN))
            host = self.booted()
            result = self.turn(host, fake, p_chat, 1)[0]
            self.quit(host)
        self.assertEqual(result, {"error": "Unable to start Git. Check that Git is installed."})


if __name__ == "__main__":
    unittest.main()
