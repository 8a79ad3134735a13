"""A chat's shared browser on the pages of a python3 origin through the
built engine, in a private network namespace (private_network.py): the
chat's model (the strict fake model server) loads pages with
"browser_navigate", reads them with "browser_snapshot" (the page, its text
and its console) and acts on them with "browser_action", on Debian's
Chromium (tests/browser/chromium-test.sh) behind the chat's proxy. The
origin serves tests/browser/pages/site-*.html and a page that asks for a
login."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import private_network  # noqa: E402

private_network.enter()

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fakes"))

from chromium_tests import SOURCE  # noqa: E402
from fake_model import FakeModelServer  # noqa: E402
from shared_browser_chat import (Origin, SharedBrowserCase, answer_round, captured_action_round,  # noqa: E402
                                 tool_round)

PAGES = os.path.join(SOURCE, "tests", "browser", "pages")
SITE = {"/": "site-index.html", "/guard": "site-guard.html", "/talk": "site-talk.html"}
STALE = "Stale browser snapshot. Take a new snapshot before acting."


def site_pages():
    pages = {}
    for path, name in SITE.items():
        with open(os.path.join(PAGES, name), "rb") as handle:
            pages[path] = handle.read()
    pages["/secret"] = (401, {"WWW-Authenticate": 'Basic realm="site"'}, b"login required")
    return pages


def element(ref, role, name, value=""):
    return {"ref": ref, "role": role, "name": name, "value": value, "disabled": False}


class SitePagesTests(SharedBrowserCase):
    def setUp(self):
        super().setUp()
        self.site.close()
        self.site = Origin(site_pages())
        self.addCleanup(self.site.close)

    def url(self, path):
        return self.site.origin + path

    def test_a_chats_model_loads_reads_and_acts_on_the_sites_pages(self):
        script = (tool_round("browser_navigate", {"url": self.url("/")})
                  + tool_round("browser_snapshot", {})
                  + captured_action_round({"action": "click", "ref": "e1"}, {"action": "click", "ref": "e1"})
                  + tool_round("browser_snapshot", {})
                  + captured_action_round({"action": "fill", "ref": "e2", "text": "h\u00e9llo"})
                  + tool_round("browser_snapshot", {})
                  + captured_action_round({"action": "press", "ref": "e2", "key": "Enter"})
                  + tool_round("browser_navigate", {"url": self.url("/talk")})
                  + tool_round("browser_snapshot", {"kind": "console"})
                  # A page that asks before it is left, once the user acted on it.
                  + tool_round("browser_navigate", {"url": self.url("/guard")})
                  + tool_round("browser_snapshot", {})
                  + captured_action_round({"action": "click", "ref": "e1"})
                  + tool_round("browser_navigate", {"url": self.url("/")})
                  # The site's own login is refused, never answered.
                  + tool_round("browser_navigate", {"url": self.url("/secret")})
                  + tool_round("browser_snapshot", {"kind": "text"})
                  + answer_round())
        with FakeModelServer(script) as fake:
            host, _ = self.one_turn(fake, script)
            self.quit(host)

        (loaded, observed, clicked, stale, refilled, filled, reread, pressed, talked, console, guarded,
         guard, left, back, secret, secret_text) = self.tool_results(fake)

        # The page came through the proxy without a question to the host,
        # and neither the proxy's login nor the site's reached the origin.
        self.assertEqual((loaded["url"], loaded["title"], loaded["loading"], loaded["error"]),
                         (self.url("/"), "T", False, ""))
        self.assertEqual(self.events_of("approval"), [])
        self.assertEqual(self.site.requests[0], ("GET", "/"))
        for headers in self.site.headers:
            self.assertFalse({"authorization", "proxy-authorization"} & {n.lower() for n in headers}, headers)

        self.assertEqual(observed["elements"], [element("e1", "button", "Press me"), element("e2", "textbox", "")])
        self.assertEqual((clicked["title"], clicked["acted"], clicked["requiresNewSnapshot"]),
                         ("clicked", "click", True))
        self.assertEqual(stale, {"error": STALE})
        self.assertEqual(refilled["elements"][1], element("e2", "textbox", ""))
        self.assertEqual(filled["acted"], "fill")
        self.assertEqual(reread["elements"][1], element("e2", "textbox", "", "h\u00e9llo"))
        self.assertEqual(pressed["acted"], "press")

        self.assertEqual(talked["title"], "talk")
        entries = [(e["level"], e["message"], e["source"]) for e in console["entries"]]
        self.assertEqual(entries[:2], [("dialog", "alert dismissed: hi", self.url("/talk")),
                                       ("log", "a 1 true undefined", self.url("/talk"))])
        self.assertEqual(console["consoleCount"], len(console["entries"]))
        self.assertRegex(console["entries"][0]["at"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$")

        self.assertEqual(guarded["title"], "guard")
        self.assertEqual(guard["elements"], [element("e1", "button", "here")])
        self.assertEqual(left["acted"], "click")
        self.assertEqual((back["url"], back["title"], back["error"]), (self.url("/"), "T", ""))

        self.assertEqual((secret["url"], secret["error"]), (self.url("/secret"), ""))
        self.assertEqual(secret_text["text"], "login required")
        self.assertIn(("GET", "/secret"), self.site.requests)


# A page whose button opens another tab, and a page that writes down each
# state of its visibility from its load on: a page left behind another tab
# is hidden, and there its timers wait and nothing is drawn.
OPENER_PAGE = b"<title>opener</title><button onclick=\"window.open('/popped')\">Open it</button>"
POPPED_PAGE = b"<title>popped</title><p>popped</p>"
SEEN_PAGE = (b"<title>seen</title><p id='seen'></p><script>"
             b"const seen = [document.visibilityState];"
             b"const show = () => { document.getElementById('seen').textContent = 'seen: ' + seen.join(' '); };"
             b"document.addEventListener('visibilitychange', () => { seen.push(document.visibilityState); show(); });"
             b"show();</script>")


class PopupTests(SharedBrowserCase):
    def setUp(self):
        super().setUp()
        self.site.close()
        self.site = Origin({"/opener": OPENER_PAGE, "/popped": POPPED_PAGE, "/seen": SEEN_PAGE})
        self.addCleanup(self.site.close)

    def test_after_a_popup_the_page_the_model_acts_on_is_the_one_in_front(self):
        seen = self.site.origin + "/seen"
        script = (tool_round("browser_navigate", {"url": self.site.origin + "/opener"})
                  + tool_round("browser_snapshot", {})
                  + captured_action_round({"action": "click", "ref": "e1"})
                  + tool_round("browser_navigate", {"url": seen})
                  + tool_round("browser_snapshot", {"kind": "text"})
                  + answer_round())
        with FakeModelServer(script) as fake:
            host, _ = self.one_turn(fake, script)
            self.quit(host)
        results = self.tool_results(fake)
        self.assertEqual(results[2]["acted"], "click")
        self.assertIn(("GET", "/popped"), self.site.requests)
        self.assertEqual((results[3]["url"], results[3]["title"]), (seen, "seen"))
        self.assertEqual(results[-1]["text"].strip(), "seen: visible")


if __name__ == "__main__":
    unittest.main()
