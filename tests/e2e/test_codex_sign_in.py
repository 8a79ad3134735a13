"""End-to-end tests of the Codex sign-in and the sign-in pages through the
built engine, with the real Codex program from tests/peers (offline and not
signed in it still starts its browser login and returns the link, and waits
for the login until it is stopped): "codex-login" and its attempt id, the
link copied and opened through the shell's host requests, a second start
that replaces the first, the lock that stops a pending attempt without a
"login" event, and the OpenRouter account pages."""
import os
import re
import time
import unittest

from test_chat_turn import ChatTurnCase
from test_mcp_servers import process_groups

PEERS = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "peers"))
CODEX = os.path.join(PEERS, "node_modules", ".bin", "codex")
UUID_V4 = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")
AUTH_URL = "https://auth.openai.com/oauth/authorize?"
EXPIRED = "This sign-in link expired. Start sign-in again."
PASSWORD = "correct horse"
BOUND = 30


def process_tree(root):
    """The ids of every living process below `root`."""
    children = {}
    for pid, (parent, _) in process_groups().items():
        children.setdefault(parent, []).append(pid)
    found, todo = [], [root]
    while todo:
        for child in children.get(todo.pop(), []):
            found.append(child)
            todo.append(child)
    return found


def is_app_server(pid):
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as handle:
            return b"app-server" in handle.read().split(b"\0")
    except OSError:
        return False


class CodexSignInCase(ChatTurnCase):
    def setUp(self):
        super().setUp()
        self.assertTrue(os.path.exists(CODEX), "the npm peers are missing: run scripts/setup")
        self.home = os.path.join(self.tmp, "home")
        os.makedirs(self.home)

    def booted_with_home(self):
        host = self.host(env={"HOME": self.home})
        host.start()
        host.send(host.bootstrap_message())
        host.open_main_window()
        self.boot_ready(host)
        return host

    def codex_draft(self, host, command=CODEX):
        """The Codex connection as saved, the draft the settings hand to "codex-login"."""
        state = self.mutate(host, "provider-save", {
            "kind": "codex", "command": command, "models": [{"id": "gpt-6.1-sol", "name": "Sol", "tools": True}]})
        provider = state["providers"][-1]
        self.assertEqual(provider["codexHome"], os.path.join(self.data, "codex"))
        return provider

    def app_servers(self, host):
        return [pid for pid in process_tree(host.proc.pid) if is_app_server(pid)]

    def until(self, condition, what):
        deadline = time.monotonic() + BOUND
        while not condition():
            if time.monotonic() > deadline:
                self.fail("%s did not happen within %d s" % (what, BOUND))
            time.sleep(0.05)

    def host_request(self, method):
        return [r for r in self.host_requests if r.get("method") == method]

    def login_events(self):
        return [e["value"] for e in self.window_events if e["value"].get("type") == "login"]


class CodexSignInTests(CodexSignInCase):
    def test_a_sign_in_hands_out_its_link_is_replaced_by_the_next_and_stopped_by_the_lock(self):
        host = self.booted_with_home()
        draft = self.codex_draft(host)

        first = self.value(host, "codex-login", draft)
        self.assertEqual(list(first), ["started", "attemptId"])
        self.assertIs(first["started"], True)
        self.assertRegex(first["attemptId"], UUID_V4)
        self.assertTrue(os.path.isdir(os.path.join(self.data, "codex")))
        first_servers = self.app_servers(host)
        self.assertTrue(first_servers, "the sign-in runs its own app server")

        self.assertEqual(self.value(host, "codex-login-copy", {"attemptId": first["attemptId"]}), {"copied": True})
        [clipboard] = self.host_request("clipboard")
        self.assertEqual(list(clipboard["args"]), ["text"])
        link = clipboard["args"]["text"]
        self.assertTrue(link.startswith(AUTH_URL), link)

        self.assertEqual(self.refusal(host, "codex-login-open", {"attemptId": "", "browserId": "default"}), EXPIRED)
        self.assertEqual(self.refusal(host, "codex-login-copy", {}), EXPIRED)
        self.assertEqual(self.value(host, "codex-login-open", {"attemptId": first["attemptId"], "browserId": "default"}),
                         {"opened": True})
        [opened] = self.host_request("open-external")
        self.assertEqual(opened["args"], {"url": link})
        # A listed browser is the platform's: an id it never listed is none.
        self.assertEqual(self.refusal(host, "codex-login-open", {"attemptId": first["attemptId"], "browserId": "firefox"}),
                         "That browser is no longer available.")
        self.assertEqual(len(self.host_request("open-external")), 1)

        second = self.value(host, "codex-login", draft)
        self.assertRegex(second["attemptId"], UUID_V4)
        self.assertNotEqual(second["attemptId"], first["attemptId"])
        self.until(lambda: not set(first_servers) & set(process_tree(host.proc.pid)), "the first program's end")
        self.assertEqual(self.refusal(host, "codex-login-open", {"attemptId": first["attemptId"], "browserId": "default"}),
                         EXPIRED)
        self.assertEqual(self.value(host, "codex-login-copy", {"attemptId": second["attemptId"]}), {"copied": True})
        self.assertTrue(self.host_request("clipboard")[-1]["args"]["text"].startswith(AUTH_URL))

        self.value(host, "lock-configure", {"password": PASSWORD})
        self.value(host, "lock-now")
        self.until(lambda: not self.app_servers(host), "the pending program's end at the lock")
        self.assertFalse(self.value(host, "lock-unlock", {"password": PASSWORD})["locked"])
        self.assertEqual(self.refusal(host, "codex-login-copy", {"attemptId": second["attemptId"]}), EXPIRED)
        self.assertEqual(self.login_events(), [])
        self.quit(host)

    def test_refused_starts_answer_why_and_leave_no_program(self):
        host = self.booted_with_home()
        self.assertEqual(self.refusal(host, "codex-login", {"kind": "ollama", "url": "http://127.0.0.1:9/"}),
                         "Choose the Codex connection to sign in.")
        missing = self.codex_draft(host, command="/nonexistent/codex")
        self.assertEqual(self.refusal(host, "codex-login", missing),
                         "Cannot launch Codex: entity not found. Install the Codex CLI or set its executable path.")
        self.assertEqual(self.app_servers(host), [])
        self.assertEqual(self.refusal(host, "codex-login-copy", {"attemptId": "anything"}), EXPIRED)
        self.assertEqual(self.host_request("clipboard"), [])
        self.quit(host)


class OpenRouterPageTests(CodexSignInCase):
    def test_the_account_pages_open_in_the_default_browser_and_unknown_pages_are_refused(self):
        host = self.booted_with_home()
        for page, url in [("credits", "https://openrouter.ai/settings/credits"),
                          ("management-keys", "https://openrouter.ai/settings/management-keys")]:
            with self.subTest(page=page):
                self.assertEqual(self.value(host, "openrouter-credits-open", {"page": page, "browserId": "default"}),
                                 {"opened": True})
                self.assertEqual(self.host_request("open-external")[-1]["args"], {"url": url})
        for args, text in [({"page": "keys"}, "Unknown OpenRouter page."),
                           ({"page": "keys", "browserId": "default"}, "Unknown OpenRouter page."),
                           ({"browserId": "default"}, "Unknown OpenRouter page."),
                           ({"page": "credits", "browserId": ""}, "Choose a browser."),
                           ({"page": "credits", "browserId": 3}, "Choose a browser."),
                           ({"page": "credits"}, "Choose a browser.")]:
            with self.subTest(args=args):
                self.assertEqual(self.refusal(host, "openrouter-credits-open", args), text)
        self.assertEqual(len(self.host_request("open-external")), 2)
        self.quit(host)


if __name__ == "__main__":
    unittest.main()
