"""End-to-end tests of the desktop's Git methods through the built engine:
hosting accounts linked against a strict loopback TLS stand-in of the REST
API, the token kept only sealed, a repository listed and cloned with the
real git 2.39 from git's own http-backend that insists on the account's
Basic credential, the pre-approved actions, the guide pages and removal."""
import base64
import json
import os
import re
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fakes"))

from cryptography.hazmat.primitives.ciphers.aead import AESGCM  # noqa: E402
from engine_host import HOLD  # noqa: E402
from fake_model import FakeModelServer, make_test_certs  # noqa: E402
from git_https_remote import GitHttpsRemote, run_git  # noqa: E402
from test_core_requests import CoreCase  # noqa: E402

TOKEN = "ghp_HostingT0kenForTheEndToEnd77"
KEY = bytes(range(32))
VERIFY_FAILED = "Unable to verify Git provider credentials."
CHOICES = [
    {"id": "github", "name": "GitHub", "host": "localhost",
     "guide": "https://github.com/settings/personal-access-tokens"},
    {"id": "gitlab", "name": "GitLab", "host": "gitlab.com",
     "guide": "https://gitlab.com/-/user_settings/personal_access_tokens"},
    {"id": "bitbucket", "name": "Bitbucket", "host": "bitbucket.org",
     "guide": "https://id.atlassian.com/manage-profile/security/api-tokens"},
    {"id": "azure", "name": "Azure DevOps", "host": "dev.azure.com",
     "guide": "https://learn.microsoft.com/azure/devops/organizations/accounts/"
              "use-personal-access-tokens-to-authenticate"},
]
VIEW_KEYS = ["id", "kind", "name", "email", "username", "organization", "workspace", "account", "verifiedAt",
             "hasKey"]


def get(path, reply, token=TOKEN, **extra):
    expect = {"method": "GET", "path": path,
              "headers": {"authorization": "Bearer " + token, "accept": "application/json"}}
    return dict({"expect": expect, "reply": reply}, **extra)


def open_envelope(key, text):
    data = base64.b64decode(text)
    assert data[:4] == b"QMX2", data[:4]
    nonce, tag, sealed = data[4:16], data[16:32], data[32:]
    return AESGCM(key).decrypt(nonce, sealed + tag, None).decode()


class GitHostingCase(CoreCase):
    def setUp(self):
        super().setUp()
        self.certs = os.path.join(self.tmp, "certs")
        make_test_certs(self.certs)
        self.log = os.path.join(self.tmp, "git-runs")
        os.makedirs(self.log)
        self.wrapper = os.path.join(self.tmp, "recording-git")
        # While this file exists a clone holds still once it has started.
        self.hold_clone = os.path.join(self.tmp, "hold-clone")
        self.clone_started = os.path.join(self.tmp, "clone-started")
        with open(self.wrapper, "w") as handle:
            handle.write("#!/bin/sh\n"
                         "n=$(ls '%s' | grep -c argv)\n"
                         "printf '%%s\\0' \"$@\" > '%s'/$n.argv\n"
                         "case \" $* \" in *' clone '*) if [ -e '%s' ]; then touch '%s'; sleep 60; fi;; esac\n"
                         "GIT_SSL_CAINFO='%s' exec /usr/bin/git \"$@\"\n"
                         % (self.log, self.log, self.hold_clone, self.clone_started,
                            os.path.join(self.certs, "ca.pem")))
        os.chmod(self.wrapper, 0o755)
        self.header = "Basic " + base64.b64encode(("x-access-token:" + TOKEN).encode()).decode()
        self.clones = os.path.join(self.tmp, "clones")
        os.makedirs(self.clones)

    def started(self, master_key=KEY, api=None, hosting=None, **bootstrap):
        if hosting is None:
            hosting = {"github": {"web": "localhost", "api": api}} if api else {"github": {"web": "localhost"}}
        env = {"BRACKMOOR_GIT_EXECUTABLE": self.wrapper, "SSL_CERT_FILE": os.path.join(self.certs, "ca.pem"),
               "BRACKMOOR_GIT_HOSTING": json.dumps(hosting)}
        host = self.host(env=env).start()
        key = base64.b64encode(master_key).decode() if master_key is not None else None
        host.send(host.bootstrap_message(masterKey=key, **bootstrap))
        host.open_main_window()
        self.boot_ready(host)
        return host

    def settings_bytes(self):
        path = os.path.join(self.data, "settings.json")
        with open(path, "rb") as handle:
            return handle.read()

    def saved_values(self):
        return json.loads(self.settings_bytes())["values"]

    def quit(self, host):
        host.close_stdin()
        self.assertEqual(host.wait(), 0)


class AcceptanceTests(GitHostingCase):
    def test_an_account_is_linked_listed_cloned_used_and_removed(self):
        repos = [
            {"full_name": "ada/demo", "clone_url": "https://localhost/ada/demo.git",
             "html_url": "https://localhost/ada/demo"},
            {"full_name": "ada/elsewhere", "clone_url": "https://example.invalid/ada/elsewhere.git",
             "html_url": "https://example.invalid/ada/elsewhere"},
            {"full_name": "ada/third", "clone_url": "https://localhost/ada/third.git", "html_url": ""},
        ]
        script = [
            get("/user", {"json": {"login": "ada"}}),
            get("/user", {"status": 401, "json": {"message": "Bad credentials"}}),
            get("/user", {"status": 301, "headers": {"location": "https://127.0.0.1:1/user"}, "body": "moved"}),
            get("/user/repos?per_page=100&sort=updated", {"json": repos}),
        ]
        with FakeModelServer(script, tls=self.certs) as fake, \
                GitHttpsRemote(os.path.join(self.tmp, "remote"), self.certs, self.header) as remote:
            bare = remote.bare("ada/demo.git")
            seed = os.path.join(self.tmp, "seed")
            run_git("clone", "-q", bare, seed)
            with open(os.path.join(seed, "README.md"), "w") as handle:
                handle.write("# Demo\n")
            run_git("add", "README.md", cwd=seed)
            run_git("-c", "user.name=Seed", "-c", "user.email=seed@example.invalid", "commit", "-q", "-m", "seed",
                    cwd=seed)
            run_git("push", "-q", "origin", "HEAD:main", cwd=seed)
            host = self.started(api=fake.base_url)
            answers = []

            # 1. The state before anything is linked.
            state = self.value(host, "git-state")
            version = run_git("--version").strip()
            self.assertEqual(state, {"enabled": False, "identity": {"name": "", "email": ""}, "providers": [],
                                     "gitVersion": version, "keyStorage": "OS-protected", "choices": CHOICES})

            # 2. The identity.
            self.assertEqual(self.value(host, "git-identity", {"name": "  Ada  ", "email": "ada@example.invalid"}),
                             {"saved": True})
            self.assertEqual(self.saved_values()["git.identity"], {"name": "Ada", "email": "ada@example.invalid"})
            self.assertEqual(self.refusal(host, "git-identity", {"name": "Ada", "email": "a b@c"}),
                             "Enter a valid Git author email.")
            self.assertEqual(self.refusal(host, "git-identity", {"name": "x" * 101, "email": "a@b"}),
                             "Git author name is required (maximum 100 characters).")

            # 3. Enabling needs a verified account.
            self.assertEqual(self.refusal(host, "git-enabled", {"enabled": "true"}), "Invalid Git setting.")
            self.assertEqual(self.refusal(host, "git-enabled", {"enabled": True}),
                             "Connect and verify a provider before enabling Git.")

            # 4. Connecting.
            self.assertEqual(self.refusal(host, "git-connect", {"kind": "GitHub"}),
                             "Choose GitHub, GitLab, Bitbucket, or Azure DevOps.")
            self.assertEqual(self.refusal(host, "git-connect", {"kind": "github"}), "Enter an access token.")
            self.assertEqual(fake.requests(), [])
            state = self.value(host, "git-connect", {"kind": "github", "token": TOKEN})
            answers.append(state)
            self.assertFalse(state["enabled"])
            [view] = state["providers"]
            self.assertEqual(list(view), VIEW_KEYS)
            self.assertRegex(view["id"], r"^git-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")
            self.assertRegex(view["verifiedAt"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$")
            self.assertEqual({k: view[k] for k in VIEW_KEYS if k not in ("id", "verifiedAt")},
                             {"kind": "github", "name": "GitHub", "email": "", "username": "", "organization": "",
                              "workspace": "", "account": "ada", "hasKey": True})
            provider_id = view["id"]
            [stored] = self.saved_values()["git.providers"]
            self.assertEqual(open_envelope(KEY, stored["encryptedKey"]), TOKEN)
            self.assertNotIn(TOKEN.encode(), self.settings_bytes())
            before = self.settings_bytes()
            for _ in range(2):
                self.assertEqual(self.refusal(host, "git-connect", {"kind": "github", "token": TOKEN}), VERIFY_FAILED)
                self.assertEqual(self.settings_bytes(), before)

            # 5. Enabling.
            state = self.value(host, "git-enabled", {"enabled": True})
            self.assertTrue(state["enabled"])

            # 6. Listing.
            listing = self.value(host, "git-repositories", {"providerId": provider_id})
            self.assertEqual(listing, {"repositories": [
                {"name": "ada/demo", "url": "https://localhost/ada/demo.git", "webUrl": "https://localhost/ada/demo"},
                {"name": "ada/third", "url": "https://localhost/ada/third.git", "webUrl": None}], "limit": 100})

            # 7. Cloning.
            host.script("dialog-open", {"canceled": False, "filePaths": [self.clones]})
            reply = self.call(host, "git-clone", {"providerId": provider_id, "url": "https://localhost/ada/demo.git",
                                                  "name": "demo"})
            self.assertTrue(reply["value"]["ok"], reply)
            picker = [r for r in self.host_requests if r["method"] == "dialog-open"][-1]
            self.assertEqual(picker["args"], {"title": "Choose where to clone the repository",
                                              "properties": ["openDirectory"]})
            cloned = os.path.join(os.path.realpath(self.clones), "demo")
            outcome = reply["value"]["value"]
            self.assertEqual(list(outcome), ["state", "value"])
            self.assertEqual(outcome["value"], {"path": cloned, "name": "demo", "gitProviderId": provider_id})
            [project] = [p for p in outcome["state"]["projects"] if p["path"] == cloned]
            self.assertEqual(project["gitProviderId"], provider_id)
            self.assertEqual(outcome["state"]["activeProjectId"], project["id"])
            self.assertEqual(run_git("rev-parse", "HEAD", cwd=cloned), run_git("--git-dir", bare, "rev-parse", "main"))
            self.assertTrue(remote.recorded())
            self.assertTrue(all(carried for _, _, carried in remote.recorded()), remote.recorded())
            host.script("dialog-open", {"canceled": False, "filePaths": [self.clones]})
            self.assertEqual(self.refusal(host, "git-clone", {"providerId": provider_id,
                                                              "url": "https://localhost/ada/demo.git",
                                                              "name": "demo"}),
                             "That folder already exists. Choose a new folder name.")
            # Names that are no simple new folder, ".git" among them (it would
            # clone into the folder's own repository), write nothing.
            before = sorted(os.listdir(self.clones))
            for name in (".git", "..", "a/b", "demo.", "  ..  "):
                host.script("dialog-open", {"canceled": False, "filePaths": [self.clones]})
                self.assertEqual(self.refusal(host, "git-clone", {"providerId": provider_id,
                                                                  "url": "https://localhost/ada/demo.git",
                                                                  "name": name}),
                                 "Choose a simple new folder name.", name)
                self.assertEqual(sorted(os.listdir(self.clones)), before, name)
            host.script("dialog-open", {"canceled": True})
            self.assertEqual(self.value(host, "git-clone", {"providerId": "", "url": "", "name": ""}),
                             {"cancelled": True})

            # 8. A pre-approved action in the clone's project.
            self.assertEqual(self.value(host, "git-operation", {"projectId": project["id"], "action": "status"}),
                             {"action": "status", "output": "## main...origin/main", "details": ""})
            self.assertEqual(self.refusal(host, "git-operation", {"projectId": project["id"], "action": "merge"}),
                             "Unknown Git action.")

            # 9. Guide pages.
            self.assertEqual(self.value(host, "git-guide", {"kind": "gitlab"}), {"opened": True})
            opened = [r for r in self.host_requests if r["method"] == "open-external"][-1]
            self.assertEqual(opened["args"], {"url": "https://gitlab.com/-/user_settings/personal_access_tokens"})
            self.assertEqual(self.refusal(host, "git-guide", {"kind": "GitLab"}), "Unknown provider.")

            # 10. Removal.
            state = self.value(host, "git-remove", {"id": provider_id})
            answers.append(state)
            self.assertEqual(state["providers"], [])
            self.assertFalse(state["enabled"])
            [project] = [p for p in self.value(host, "state")["projects"] if p["path"] == cloned]
            self.assertNotIn("gitProviderId", project)
            self.assertEqual(self.refusal(host, "git-repositories", {"providerId": provider_id}),
                             "Git integration is off.")
            self.quit(host)

        # 11. The token appears nowhere.
        encoded = base64.b64encode(TOKEN.encode())
        secrets = [TOKEN.encode(), encoded, base64.b64encode(("x-access-token:" + TOKEN).encode())]
        shown = json.dumps(answers + self.host_requests + self.window_events).encode()
        for secret in secrets:
            self.assertNotIn(secret, shown)
        for folder, _, files in os.walk(self.data):
            for name in files:
                with open(os.path.join(folder, name), "rb") as handle:
                    data = handle.read()
                for secret in secrets:
                    self.assertNotIn(secret, data, os.path.join(folder, name))

    def test_session_only_storage_is_named_without_a_master_key(self):
        host = self.started(master_key=None)
        self.assertEqual(self.value(host, "git-state")["keyStorage"],
                         "Session only — unlock your OS keyring to save tokens")
        self.quit(host)


def basic(user, token=TOKEN):
    return "Basic " + base64.b64encode((user + ":" + token).encode()).decode()


def step(path, headers, reply):
    return {"expect": {"method": "GET", "path": path, "headers": dict(headers, accept="application/json")},
            "reply": reply}


class OtherKindTests(GitHostingCase):
    def test_gitlab_bitbucket_and_azure_routes_headers_accounts_and_listings(self):
        gitlab = {"private-token": TOKEN}
        bitbucket = {"authorization": basic("ada@example.invalid")}
        azure = {"authorization": basic("brackmoor")}
        azure_route = "/my%2Dorg/_apis/git/repositories?api-version=7.1"
        script = [
            step("/api/v4/user", gitlab, {"json": {"username": "ada-gl", "name": "Ada"}}),
            step("/2.0/user", bitbucket, {"json": {"display_name": "Ada L", "name": "x"}}),
            step(azure_route, azure, {"json": {"value": []}}),
            step("/api/v4/projects?membership=true&per_page=100&order_by=last_activity_at", gitlab, {"json": [
                {"path_with_namespace": "g/sub/p", "http_url_to_repo": "https://gitlab.com/g/sub/p.git",
                 "web_url": "https://gitlab.com/g/sub/p"},
                {"path_with_namespace": "x/y", "http_url_to_repo": "https://evil.example/x/y.git"}]}),
            step("/2.0/repositories/ada-team?role=member&pagelen=100", bitbucket, {"json": {"values": [
                {"full_name": "ada-team/one", "links": {
                    "clone": [{"name": "ssh", "href": "git@bitbucket.org:ada-team/one.git"},
                              {"name": "https", "href": "https://ada@bitbucket.org/ada-team/one.git"}],
                    "html": {"href": "https://bitbucket.org/ada-team/one"}}},
                {"full_name": "ada-team/two", "links": {
                    "clone": [{"name": "ssh", "href": "git@bitbucket.org:ada-team/two.git"}]}}]}}),
            step(azure_route, azure, {"json": {"value": [
                {"name": "repo", "project": {"name": "proj"},
                 "remoteUrl": "https://my-org@dev.azure.com/my-org/proj/_git/repo", "webUrl": ""}]}}),
        ]
        with FakeModelServer(script, tls=self.certs) as fake:
            api = {"api": fake.base_url}
            host = self.started(hosting={"github": {"web": "localhost"}, "gitlab": api, "bitbucket": api,
                                         "azure": api})
            connects = [{"kind": "gitlab", "token": TOKEN, "name": " Work "},
                        {"kind": "bitbucket", "token": TOKEN, "email": " ada@example.invalid ", "username": "ada",
                         "workspace": "ada-team"},
                        {"kind": "azure", "token": TOKEN, "organization": "my-org"}]
            for arguments in connects:
                state = self.value(host, "git-connect", arguments)
            views = state["providers"]
            self.assertEqual([(v["kind"], v["name"], v["account"], v["email"]) for v in views],
                             [("gitlab", "Work", "ada-gl", ""), ("bitbucket", "Bitbucket", "Ada L",
                                                                 "ada@example.invalid"),
                              ("azure", "Azure DevOps", "my-org", "")])
            self.assertTrue(self.value(host, "git-enabled", {"enabled": True})["enabled"])
            listings = [self.value(host, "git-repositories", {"providerId": view["id"]})["repositories"]
                        for view in views]
            self.quit(host)
        self.assertEqual(listings, [
            [{"name": "g/sub/p", "url": "https://gitlab.com/g/sub/p.git", "webUrl": "https://gitlab.com/g/sub/p"}],
            [{"name": "ada-team/one", "url": "https://bitbucket.org/ada-team/one.git",
              "webUrl": "https://bitbucket.org/ada-team/one"}],
            [{"name": "proj/repo", "url": "https://dev.azure.com/my-org/proj/_git/repo", "webUrl": None}],
        ])


class HostileTests(GitHostingCase):
    def test_a_lock_ends_a_connect_that_waits_on_a_hanging_provider(self):
        script = [get("/user", {"stall": True})]
        with FakeModelServer(script, tls=self.certs) as fake:
            host = self.started(api=fake.base_url)
            self.value(host, "lock-configure", {"password": "correct horse battery"})
            before = self.settings_bytes() if os.path.exists(os.path.join(self.data, "settings.json")) else None
            host.invoke(900, "git-connect", {"kind": "github", "token": TOKEN})
            fake.wait_for_requests(1)
            host.invoke(901, "lock-now", {})
            results = self.collect(host, {900, 901})
            self.assertEqual(results[900]["value"]["error"], "Git operation cancelled.")
            after = self.settings_bytes() if os.path.exists(os.path.join(self.data, "settings.json")) else None
            self.assertEqual(after, before)
            self.quit(host)

    def test_a_lock_ends_a_running_clone_and_adds_no_project(self):
        with FakeModelServer([get("/user", {"json": {"login": "ada"}})], tls=self.certs) as fake:
            host = self.started(api=fake.base_url)
            self.value(host, "lock-configure", {"password": "correct horse battery"})
            provider_id = self.value(host, "git-connect", {"kind": "github", "token": TOKEN})["providers"][0]["id"]
            self.value(host, "git-enabled", {"enabled": True})
            open(self.hold_clone, "w").close()
            host.script("dialog-open", {"canceled": False, "filePaths": [self.clones]})
            host.invoke(920, "git-clone", {"providerId": provider_id, "url": "https://localhost/ada/demo.git",
                                           "name": "demo"})
            message = host.read_message()
            self.assertEqual(message.get("method"), "dialog-open", message)
            host.answer_host_request(message)
            deadline = time.monotonic() + 30
            while not os.path.exists(self.clone_started):
                self.assertLess(time.monotonic(), deadline, "the clone did not start")
                time.sleep(0.05)
            host.invoke(921, "lock-now", {})
            results = self.collect(host, {920, 921})
            self.assertFalse(results[920]["value"]["ok"], results[920])
            self.assertIn(results[920]["value"]["error"],
                          ("Git operation cancelled.", "Stopped because Wrenhollow was locked."))
            self.value(host, "lock-unlock", {"password": "correct horse battery"})
            cloned = os.path.join(os.path.realpath(self.clones), "demo")
            self.assertEqual([p for p in self.value(host, "state")["projects"] if p["path"] == cloned], [])
            self.quit(host)

    def test_a_shell_that_never_answers_the_picker_is_let_go_by_the_lock(self):
        host = self.started()
        self.value(host, "lock-configure", {"password": "correct horse battery"})
        host.script("dialog-open", HOLD)
        host.invoke(910, "git-clone", {"providerId": "x", "url": "u", "name": "n"})
        # The lock comes once the picker is open, not before the clone reached it.
        while not host.held:
            message = host.read_message()
            if message.get("type") == "host":
                host.answer_host_request(message)
        host.invoke(911, "lock-now", {})
        results = self.collect(host, {910, 911})
        self.assertEqual(results[910]["value"], {"ok": False, "error": "Stopped because Wrenhollow was locked."})
        self.quit(host)


if __name__ == "__main__":
    unittest.main()
