"""End-to-end tests of a chat's browser URL policy through the built engine,
in a private network namespace (private_network.py), so that nothing can
leave the machine: a project chat's model (the strict fake model server)
calls "browser_navigate", and the chat's shared browser (Debian's Chromium
behind the chat's own proxy) goes only where the policy lets it: an address
it blocks is refused in the words the user reads and changes nothing, and a
loopback origin outside the settings opens in a "workspace" chat only after
the user's yes."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import private_network  # noqa: E402

private_network.enter()

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fakes"))

from fake_model import FakeModelServer  # noqa: E402
from shared_browser_chat import SharedBrowserCase, answer_round, chromium_pids, tool_round  # noqa: E402

BLOCKED = ("This address is blocked by browser settings ({}). Local development URLs need an exact origin in "
           "Configure \u2192 Browser.")
DECLINED = "Local preview origin access was declined."
PREVIEW_DETAIL = "Allow this chat to view {}? This grants only this exact origin for this browser session."

# What the user reads for each address the policy blocks; {port} is the
# configured origin's, whose loopback address a URL may not abuse.
REFUSALS = [
    ("", "URL is missing or exceeds the allowed length"),
    ("http://example.com/" + "a" * 4078, "URL is missing or exceeds the allowed length"),
    ("not a url", "URL is invalid"),
    ("file:///etc/passwd", "URL protocol is not allowed"),
    ("ftp://example.com/", "URL protocol is not allowed"),
    ("http://u:p@127.0.0.1:{port}/", "credentials embedded in URLs are never allowed"),
    ("http://./", "URL has no hostname"),
    ("http://app.local/", "private or internal hostnames require exact origin approval"),
    ("http://192.168.1.20/", "private, reserved, or non-unicast addresses are blocked"),
    ("http://169.254.169.254/latest/meta-data/", "private, reserved, or non-unicast addresses are blocked"),
    ("http://[::ffff:127.0.0.1]:{port}/", "private, reserved, or non-unicast addresses are blocked"),
    # No name server answers in the private namespace.
    ("http://example.com/", "hostname could not be resolved safely"),
]


class BlockedAddressTests(SharedBrowserCase):
    def test_a_blocked_address_is_refused_with_its_reason_and_changes_nothing(self):
        """A "workspace" chat, which would be asked about a local preview,
        opens its configured origin; then each blocked address is refused
        without a question, without a state event, without a notice to show
        the browser, without a request to the origin and without another
        browser or profile folder."""
        rows = [(url.format(port=self.site.port), reason) for url, reason in REFUSALS]
        script = tool_round("browser_navigate", {"url": self.site.origin + "/"}) + answer_round()
        for url, _ in rows:
            script += tool_round("browser_navigate", {"url": url})
        script += answer_round()
        with FakeModelServer(script) as fake:
            host = self.booted_with_browser()
            chat = self.browser_chat(host, fake.base_url, "workspace")
            self.turn(host, chat, "open the site")
            opened = len(self.window_events)
            browsers = sorted(chromium_pids(self.profile_root()))
            asked = list(self.site.requests)
            self.turn(host, chat, "try the others")
            fake.wait_for_requests(len(script))
            later = [e["value"] for e in self.window_events[opened:]]
            still = sorted(chromium_pids(self.profile_root()))
            folders = os.listdir(self.profile_root())
            self.quit(host)

        results = self.tool_results(fake)
        self.assertEqual(results[0]["title"], "T")
        self.assertEqual(len(results), 1 + len(rows))
        for (url, reason), result in zip(rows, results[1:]):
            with self.subTest(url=url[:60]):
                self.assertEqual(result, {"error": BLOCKED.format(reason)})
        self.assertEqual([e for e in later if e.get("type") in ("shared-browser", "open-shared-browser")], [])
        self.assertEqual(self.events_of("approval"), [])
        # The browser may ask for the icon at any time after the page: only a
        # request for anything else would show a refused address reaching it.
        self.assertEqual([r for r in self.site.requests if r[1] != "/favicon.ico"],
                         [r for r in asked if r[1] != "/favicon.ico"])
        self.assertTrue(browsers)
        self.assertEqual(still, browsers)
        self.assertEqual(len(folders), 1)


class LocalPreviewTests(SharedBrowserCase):
    def test_a_workspace_chat_asks_before_a_loopback_origin_outside_the_settings_opens(self):
        """Declined, the origin stays closed and is asked about again;
        accepted, the page loads through the proxy, and the origin stays
        open to the session without another question."""
        script = (tool_round("browser_navigate", {"url": self.site.origin + "/"})
                  + tool_round("browser_navigate", {"url": self.site.origin + "/"})
                  + tool_round("browser_navigate", {"url": self.site.origin + "/tall"})
                  + answer_round())
        with FakeModelServer(script) as fake:
            host = self.booted_with_browser(origins=[])
            chat = self.browser_chat(host, fake.base_url, "workspace")
            self.assertEqual(self.value(host, "send", {"chatId": chat, "prompt": "preview it"}), {"started": True})
            first = self.until_event(host, ("approval",), timeout=120)
            self.assertEqual(self.value(host, "approval", {"id": first["id"], "accept": False}), True)
            second = self.until_event(host, ("approval",), timeout=120)
            before_yes = list(self.site.requests)
            self.assertEqual(self.value(host, "approval", {"id": second["id"], "accept": True}), True)
            self.until_event(host, ("finished",), timeout=120)
            fake.wait_for_requests(len(script))
            self.quit(host)

        for question in (first, second):
            self.assertEqual((question["title"], question["detail"]),
                             ("Open local project preview", PREVIEW_DETAIL.format(self.site.origin)))
            self.assertEqual(question["chatId"], chat)
        self.assertEqual(len(self.events_of("approval")), 2)
        declined, accepted, granted = self.tool_results(fake)
        self.assertEqual(declined, {"error": DECLINED})
        self.assertEqual(before_yes, [])
        self.assertEqual((accepted["url"], accepted["title"], accepted["error"]), (self.site.origin + "/", "T", ""))
        self.assertEqual((granted["url"], granted["title"]), (self.site.origin + "/tall", "top"))
        pages = [path for _, path in self.site.requests if path != "/favicon.ico"]
        self.assertEqual(pages, ["/", "/tall"])


if __name__ == "__main__":
    unittest.main()
