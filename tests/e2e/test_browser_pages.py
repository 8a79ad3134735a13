"""A browser session's pages through the built engine, in a private network
namespace (private_network.py): "test:browser-launch" starts Debian's
Chromium (tests/browser/chromium-test.sh) behind the session's proxy, and
"test:browser-page" {"session", "op", ...} runs the controller's page
operations on it. A python3 origin on 127.0.0.1 serves the pages of
tests/browser/pages/site-*.html and a page that asks for a login."""
import base64
import http.server
import json
import os
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import private_network  # noqa: E402

private_network.enter()

from chromium_tests import SOURCE, WRAPPER, png_size, take_chromium_lock  # noqa: E402
from test_core_requests import CoreCase  # noqa: E402

PAGES = os.path.join(SOURCE, "tests", "browser", "pages")
SITE = {"/": "site-index.html", "/guard": "site-guard.html", "/busy": "site-busy.html",
        "/popup": "site-popup.html", "/talk": "site-talk.html"}
STALE = "page changed or reference is no longer available; take a new observation"
BAD_URL = "requested navigation URL must be an HTTP(S) URL without credentials"


class Site:
    """The origin: the site's pages, /secret answering 401, and the log of
    what it was asked (method, path, whether credentials came along)."""

    def __init__(self):
        self.requests = []
        site = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                site.requests.append((self.command, self.path, "Authorization" in self.headers))
                if self.path == "/secret":
                    body = b"login required"
                    self.send_response(401)
                    self.send_header("WWW-Authenticate", 'Basic realm="site"')
                elif self.path in SITE:
                    with open(os.path.join(PAGES, SITE[self.path]), "rb") as handle:
                        body = handle.read()
                    self.send_response(200)
                else:
                    body = b"missing"
                    self.send_response(404)
                self.send_header("Content-Type", "text/html; charset=utf-8")
                self.send_header("Content-Length", str(len(body)))
                self.send_header("Cache-Control", "no-store")
                self.end_headers()
                self.wfile.write(body)

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        self.origin = f"http://127.0.0.1:{self.port}"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()

    def gets(self, path):
        return [r for r in self.requests if r[0] == "GET" and r[1] == path]


class PagesCase(CoreCase):
    read_timeout = 60

    def setUp(self):
        super().setUp()
        take_chromium_lock(self)
        self.site = Site()
        self.addCleanup(self.site.close)
        self.host = self.booted()
        launched = self.value(self.host, "test:browser-launch", {
            "root": "browser-sessions", "executable": WRAPPER, "allowedOrigins": [self.site.origin]})
        self.session = launched["session"]
        self.addCleanup(self.close_browser)

    def close_browser(self):
        if self.host.proc.poll() is None:
            self.call(self.host, "test:browser-close", {"session": self.session})

    def page(self, op, **args):
        """The operation's answer: {"ok": true, "value"} or {"ok": false, "error"}."""
        return self.call(self.host, "test:browser-page", {"session": self.session, "op": op, **args})["value"]

    def ok(self, op, **args):
        reply = self.page(op, **args)
        self.assertTrue(reply["ok"], (op, reply))
        return reply["value"]

    def refused(self, op, **args):
        reply = self.page(op, **args)
        self.assertFalse(reply["ok"], (op, reply))
        return reply["error"]

    def url(self, path):
        return self.site.origin + path

    def element(self, observed, role):
        return next(e for e in observed["elements"] if e["role"] == role)


class OnePageTests(PagesCase):
    def test_load_act_talk_guard_secret_pictures_and_history(self):
        # 1. Load: the proxy's own challenge is answered by interception.
        state = self.ok("navigate", url=self.url("/"))
        self.assertEqual((state["url"], state["title"], state["loading"]), (self.url("/"), "T", False))
        self.assertEqual(len(self.site.gets("/")), 1)
        self.assertEqual([r for r in self.host_requests if "approv" in json.dumps(r)], [])

        # 2. Observe and act.
        observed = self.ok("observe")
        roles = [(e["role"], e["name"]) for e in observed["elements"]]
        self.assertEqual(roles[:2], [("button", "Press me"), ("textbox", "")])
        button = self.element(observed, "button")
        self.assertEqual((button["value"], button["disabled"]), ("", False))
        self.ok("click", revision=observed["revision"], reference=button["reference"])
        self.assertEqual(self.ok("state")["title"], "clicked")
        self.assertEqual(self.refused("click", revision=observed["revision"], reference=button["reference"]),
                         STALE)

        # 3. Fill and keys.
        observed = self.ok("observe")
        box = self.element(observed, "textbox")
        self.ok("fill", revision=observed["revision"], reference=box["reference"], value="h\u00e9llo")
        self.assertEqual(self.element(self.ok("observe"), "textbox")["value"], "h\u00e9llo")
        observed = self.ok("observe")
        box = self.element(observed, "textbox")
        self.assertEqual(self.refused("fill", revision=observed["revision"], reference=box["reference"],
                                      value="x" * 4097),
                         "browser operation failed: fill value exceeds its size limit")
        self.assertEqual(self.element(self.ok("observe"), "textbox")["value"], "h\u00e9llo")
        self.assertEqual(self.refused("press", key="Hyper+q"), "browser operation failed: unsupported browser key")
        self.ok("press", key="Enter")

        # 4. Dialogs and console.
        self.ok("navigate", url=self.url("/talk"))
        entries = self.ok("console")["entries"]
        self.assertEqual([(e["level"], e["message"], e["source"]) for e in entries[:2]],
                         [("dialog", "alert dismissed: hi", self.url("/talk")),
                          ("log", "a 1 true undefined", self.url("/talk"))])

        # 5. A guarded page lets the next navigation go once it was touched.
        self.ok("navigate", url=self.url("/guard"))
        guard = self.ok("observe")
        self.ok("click", revision=guard["revision"], reference=self.element(guard, "button")["reference"])
        self.assertEqual(self.ok("navigate", url=self.url("/"))["title"], "T")
        self.assertEqual(self.ok("state")["title"], "T")

        # 8. A web server's own challenge is refused: the 401 page shows,
        # and no credentials reach the origin.
        self.ok("navigate", url=self.url("/secret"))
        self.assertTrue(self.site.gets("/secret"))
        self.assertFalse(any(r[2] for r in self.site.requests), self.site.requests)
        requests = self.ok("requests")["entries"]
        self.assertTrue(any(self.url("/secret") in e["source"] or self.url("/secret") in e["message"]
                            for e in requests), requests)

        # 9. Screenshot.
        self.ok("navigate", url=self.url("/"))
        shot = self.ok("screenshot")
        data = base64.b64decode(shot["png"])
        self.assertLessEqual(len(data), 8_388_608)
        self.assertEqual(png_size(data), (shot["width"], shot["height"]))

        # 10. Screencast.
        started = time.monotonic()
        cast = self.ok("screencast-start", maxWidth=640, maxHeight=480, quality=60)
        self.assertLess(time.monotonic() - started, 5 + 2)
        frame = cast["frame"]
        self.assertLessEqual(len(frame["data"]), 6_291_456)
        self.assertEqual(base64.b64decode(frame["data"])[:3], b"\xff\xd8\xff")
        started = time.monotonic()
        self.ok("screencast-stop")
        self.assertLess(time.monotonic() - started, 2 + 1)

        # 11. History.
        self.ok("navigate", url=self.url("/talk"))
        back = self.ok("back")
        self.assertEqual(back["url"], self.url("/"))
        self.assertEqual(self.ok("forward")["url"], self.url("/talk"))
        self.assertEqual(self.ok("reload")["url"], self.url("/talk"))


class PageRegistryTests(PagesCase):
    def test_a_busy_page_blocks_nothing_and_the_registry_holds_twelve(self):
        self.ok("navigate", url=self.url("/"))
        first = self.ok("state")["pageId"]
        # 6. A page that spins holds up no operation on another page.
        self.ok("open", url=self.url("/busy"))
        self.ok("select", pageId=first)
        for _ in range(10):
            for op in ("observe", "state", "console"):
                started = time.monotonic()
                self.ok(op)
                self.assertLess(time.monotonic() - started, 2, op)
            observed = self.ok("observe")
            started = time.monotonic()
            self.ok("click", revision=observed["revision"], reference=self.element(observed, "button")["reference"])
            self.assertLess(time.monotonic() - started, 2, "click")

        # 7. Addresses the controller refuses, before anything reaches the browser.
        for bad in ("ftp://x/", f"http://u:p@127.0.0.1:{self.site.port}/"):
            with self.subTest(url=bad):
                self.assertEqual(self.refused("navigate", url=bad), BAD_URL)

        # A click on /popup adds a page that "pages" lists.
        self.ok("navigate", url=self.url("/popup"))
        popup = self.ok("observe")
        before = len(self.ok("pages")["pages"])
        self.ok("click", revision=popup["revision"], reference=self.element(popup, "button")["reference"])
        deadline = time.monotonic() + 10
        while len(self.ok("pages")["pages"]) == before and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertEqual(len(self.ok("pages")["pages"]), before + 1)

        # Twelve owned pages fill the registry; the thirteenth is refused
        # and no new target appears.
        while len(self.ok("pages")["pages"]) < 12:
            self.ok("open", url=self.url("/"))
        targets = self.value(self.host, "test:browser-devtools", {"session": self.session, "method": "Target.getTargets"})
        pages_before = len([t for t in targets["targetInfos"] if t["type"] == "page"])
        self.assertEqual(self.refused("open", url=self.url("/")), "browser operation failed: owned tab limit reached")
        targets = self.value(self.host, "test:browser-devtools", {"session": self.session, "method": "Target.getTargets"})
        self.assertEqual(len([t for t in targets["targetInfos"] if t["type"] == "page"]), pages_before)


if __name__ == "__main__":
    unittest.main()
