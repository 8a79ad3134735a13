"""End-to-end test of pairing a browser with the remote access server:
the desktop arms a code ("remote-pair"), Debian's Chromium, driven by npm
playwright-core through the tests' wrapper, posts it from a page of the
server's own origin and gets its session and CSRF cookies, then reads a
project's chats with and without its CSRF header; curl then replays the
cookies and the code as a hostile client would, from further loopback
addresses, each a peer of its own for the pairing limiter.

The page of the server's origin is one of its own JSON replies: the test
runtime holds no interface files. Everything runs in a private
network namespace (private_network.py)."""
import json
import os
import re
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import private_network  # noqa: E402

private_network.enter()

from chromium_tests import SOURCE, WRAPPER, take_chromium_lock  # noqa: E402
from remote_access_peers import C, P, RemoteCase, curl  # noqa: E402

PEERS = os.path.join(SOURCE, "tests", "peers")
UUID_TEXT = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")

# Opens the origin, posts the code with fetch() and reads the chats with
# and without the CSRF header; prints what it saw as one JSON line.
PAIRING_PAGE = r"""
import { chromium } from "playwright-core";
const { ORIGIN, CODE, PROJECT, WRAPPER } = process.env;
const browser = await chromium.launch({ executablePath: WRAPPER, headless: true });
try {
  const context = await browser.newContext();
  const page = await context.newPage();
  const seen = {};
  seen.landing = (await page.goto(ORIGIN + "/api/v1/capabilities")).status();
  const answered = page.waitForResponse((r) => r.url() === ORIGIN + "/api/v1/pair");
  seen.pair = await page.evaluate(async (code) => {
    const reply = await fetch("/api/v1/pair", {
      method: "POST",
      headers: { "Content-Type": "application/json; charset=utf-8" },
      body: '{"code":"' + code + '"}',
    });
    return { status: reply.status, body: await reply.text() };
  }, CODE);
  const response = await answered;
  seen.pairHeaders = (await response.headersArray()).map(({ name, value }) => [name.toLowerCase(), value]);
  seen.pairRequestOrigin = await response.request().headerValue("origin");
  seen.documentCookie = await page.evaluate(() => document.cookie);
  const csrf = JSON.parse(seen.pair.body).csrf_token;
  const read = (headers) => page.evaluate(async ([project, headers]) => {
    const reply = await fetch("/api/v1/projects/" + project + "/chats", { headers });
    return { status: reply.status, body: await reply.text() };
  }, [PROJECT, headers]);
  seen.withCsrf = await read({ "x-csrf-token": csrf });
  seen.withoutCsrf = await read({});
  seen.otherCsrf = await read({ "x-csrf-token": csrf.slice(0, -1) + (csrf.endsWith("0") ? "1" : "0") });
  console.log(JSON.stringify(seen));
} finally {
  await browser.close();
}
"""

# The remote page itself: pairs through its form, opens the project and the
# chat and sends a message; prints the page's status text, how many
# messages it showed and every console line about the CSP.
REMOTE_PAGE = r"""
import { chromium } from "playwright-core";
const { ORIGIN, CODE, WRAPPER } = process.env;
const browser = await chromium.launch({ executablePath: WRAPPER, headless: true });
try {
  const page = await (await browser.newContext()).newPage();
  const seen = { violations: [], errors: [] };
  page.on("console", (line) => {
    if (/content security policy/i.test(line.text())) seen.violations.push(line.text());
  });
  page.on("pageerror", (error) => seen.errors.push(String(error)));
  seen.landing = (await page.goto(ORIGIN + "/")).status();
  await page.fill("#pair-code", CODE);
  await page.click("#pair-form button[type=submit]");
  await page.click("#project-list button:has-text('Remote')");
  await page.click("#chat-list button:has-text('Conversation')");
  await page.waitForSelector("#messages li");
  seen.messages = await page.$$eval("#messages li", (items) => items.length);
  seen.chatState = await page.textContent("#chat-state");
  await page.fill("#message", "  from the page  ");
  await page.click("#send-form button[type=submit]");
  await page.waitForFunction(() => document.getElementById("status").textContent.startsWith("Sent"));
  seen.status = await page.textContent("#status");
  console.log(JSON.stringify(seen));
} finally {
  await browser.close();
}
"""


class BrowserPairingTests(RemoteCase):
    PORT = 47999
    SERVING = True
    ORIGIN = "http://127.0.0.1:47999"

    def arm(self, scopes=("chats:read",)):
        armed = self.engine.value("remote-pair", {"scopes": list(scopes), "projectIds": [P]})
        self.assertEqual(list(armed), ["id", "code", "expiresIn"])
        self.assertRegex(armed["id"], UUID_TEXT)
        self.assertRegex(armed["code"], r"^[0-9]{8}$")
        self.assertEqual(armed["expiresIn"], 300)
        return armed

    def pair_with_curl(self, code, source, origin=True):
        args = ["--interface", source, "-X", "POST", "-H", "Content-Type: application/json", "-d",
                json.dumps({"code": code}, separators=(",", ":"))]
        if origin:
            args += ["-H", "Origin: " + self.ORIGIN]
        return curl(*args, self.ORIGIN + "/api/v1/pair")

    def with_session(self, session, csrf, *args, header=True):
        cookie = "qmx_session=%s; qmx_csrf=%s" % (session, csrf)
        extra = ["-H", "Cookie: " + cookie] + (["-H", "x-csrf-token: " + csrf] if header else [])
        return curl(*extra, *args)

    def run_browser(self, code, script=PAIRING_PAGE):
        take_chromium_lock(self)
        env = dict(os.environ, ORIGIN=self.ORIGIN, CODE=code, PROJECT=P, WRAPPER=WRAPPER)
        done = subprocess.run(["node", "--input-type=module", "-e", script], cwd=PEERS, env=env,
                              capture_output=True, text=True, timeout=120)
        self.assertEqual(done.returncode, 0, done.stderr)
        return json.loads(done.stdout.strip().splitlines()[-1])

    def test_a_browser_pairs_and_reads_with_its_csrf_token(self):
        armed = self.arm()
        seen = self.run_browser(armed["code"])
        self.assertEqual(seen["landing"], 200)
        self.assertEqual(seen["pairRequestOrigin"], self.ORIGIN)
        self.assertEqual(seen["pair"]["status"], 200, seen["pair"])
        body = json.loads(seen["pair"]["body"])
        self.assertEqual(list(body), ["csrf_token"])
        csrf = body["csrf_token"]
        self.assertRegex(csrf, r"^qmx_csrf_[0-9a-f]{64}$")
        cookies = [value for name, value in seen["pairHeaders"] if name == "set-cookie"]
        self.assertEqual(len(cookies), 3, cookies)
        session = re.fullmatch(r"qmx_session=(qmx_session_[0-9a-f]{64}); Path=/api/v1; HttpOnly; SameSite=Strict; "
                               r"Max-Age=86400", cookies[0])
        self.assertIsNotNone(session, cookies[0])
        session = session.group(1)
        self.assertEqual(cookies[1:], ["qmx_csrf=; Path=/api/v1; SameSite=Strict; Max-Age=0",
                                       "qmx_csrf=%s; Path=/; SameSite=Strict; Max-Age=86400" % csrf])
        self.assertIn(("cache-control", "no-store"), [tuple(h) for h in seen["pairHeaders"]])
        # The session cookie is HttpOnly: the page sees the CSRF cookie alone.
        self.assertEqual(seen["documentCookie"], "qmx_csrf=" + csrf)

        self.assertEqual(seen["withCsrf"]["status"], 200, seen["withCsrf"])
        page = json.loads(seen["withCsrf"]["body"])
        self.assertEqual(list(page), ["items", "next_cursor"])
        self.assertIn(C, [item["id"] for item in page["items"]])
        self.assertIsNone(page["next_cursor"])
        for name in ("withoutCsrf", "otherCsrf"):
            with self.subTest(read=name):
                self.assertEqual((seen[name]["status"], json.loads(seen[name]["body"])),
                                 (401, {"error": "authentication_required"}))

        # The same cookies from curl, as a client on another site would send them.
        chats = self.ORIGIN + "/api/v1/projects/%s/chats" % P
        stop = ["-X", "POST", "-H", "Content-Type: application/json", "-d",
                '{"request_id":"3b241101-e2bb-4255-8caf-4136c566a962"}', self.ORIGIN + "/api/v1/chats/%s/stop" % C]
        self.assert_read(self.with_session(session, csrf, chats))
        self.assert_refusal(self.with_session(session, csrf, chats, header=False), 401, "authentication_required")
        self.assert_refusal(self.with_session(session, csrf, *stop), 403, "same_origin_required")
        self.assert_refusal(self.with_session(session, csrf, "-H", "Origin: " + self.ORIGIN, *stop),
                            403, "scope_required")
        self.assert_read(curl("-H", "Authorization: Bearer " + session, chats))
        cookie_forms = [
            ("a=b; qmx_session=%s; c; qmx_csrf=%s" % (session, csrf), True),
            ("qmx_session=%s;qmx_csrf=%s" % (session, csrf), True),
            ("qmx_session=%s; qmx_session=%s; qmx_csrf=%s" % (session, session, csrf), False),
            ("qmx_session=%s; qmx_csrf=%s." % (session, csrf), False),
            ("qmx_session=%s; qmx_csrf=%s" % (session, csrf + "a" * 60), False),
            ("QMX_SESSION=%s; qmx_csrf=%s" % (session, csrf), False),
            ("pad=%s; qmx_session=%s; qmx_csrf=%s" % ("p" * 4000, session, csrf), False),
            ("qmx_csrf=%s" % csrf, False),
        ]
        for cookie, accepted in cookie_forms:
            with self.subTest(cookie=cookie[:80]):
                reply = curl("-H", "Cookie: " + cookie, "-H", "x-csrf-token: " + csrf, chats)
                if accepted:
                    self.assert_read(reply)
                else:
                    self.assert_refusal(reply, 401, "authentication_required")

        # A code pairs once; a pairing needs its origin.
        self.assert_refusal(self.pair_with_curl(armed["code"], "127.0.0.2"), 401, "authentication_required")
        self.assert_refusal(self.pair_with_curl(armed["code"], "127.0.0.2", origin=False), 403,
                            "same_origin_required")
        # Sessions are not listed among the credentials; revoking one ends it.
        self.assertNotIn(armed["id"], [c["id"] for c in self.engine.value("remote-state")["credentials"]])
        self.assertEqual(self.engine.value("remote-revoke", {"id": armed["id"]}), {"revoked": True})
        self.assert_refusal(self.with_session(session, csrf, chats), 401, "authentication_required")

    def test_five_failed_codes_shut_a_peer_out(self):
        armed = self.arm()
        for wrong in ("1234567", "123456789", "abcdefgh", armed["code"] + " ",
                      "%08d" % ((int(armed["code"]) + 1) % 100_000_000)):
            with self.subTest(code=wrong):
                self.assert_refusal(self.pair_with_curl(wrong, "127.0.0.3"), 401, "authentication_required")
        self.assert_refusal(self.pair_with_curl(armed["code"], "127.0.0.3"), 429, "rate_limited")
        # A body that is no pairing request is refused before the limiter.
        self.assert_refusal(curl("--interface", "127.0.0.5", "-X", "POST", "-H", "Origin: " + self.ORIGIN,
                                 "-H", "Content-Type: application/json", "-d", '{"code":12345678}',
                                 self.ORIGIN + "/api/v1/pair"), 400, "invalid_json")
        self.assert_refusal(curl("--interface", "127.0.0.5", "-X", "POST", "-H", "Origin: " + self.ORIGIN,
                                 "-H", "Content-Type: Application/JSON", "-d", '{"code":"%s"}' % armed["code"],
                                 self.ORIGIN + "/api/v1/pair"), 415, "content_type_required")
        # The limit is the peer's: the right code still pairs from another address.
        paired = self.pair_with_curl(armed["code"], "127.0.0.4")
        self.assertEqual(paired.status, 200, paired)
        self.assertEqual(len(paired.all("set-cookie")), 3)

    def test_a_revoked_pairing_no_longer_pairs(self):
        armed = self.arm()
        other = self.arm()
        self.assertNotEqual(armed["code"], other["code"])
        self.assertEqual(self.engine.value("remote-revoke", {"id": armed["id"]}), {"revoked": True})
        self.assert_refusal(self.pair_with_curl(armed["code"], "127.0.0.6"), 401, "authentication_required")
        self.assertEqual(self.pair_with_curl(other["code"], "127.0.0.6").status, 200)

    def test_the_remote_page_pairs_opens_a_chat_and_sends_under_its_csp(self):
        armed = self.arm(scopes=("projects:read", "chats:read", "messages:send"))
        seen = self.run_browser(armed["code"], REMOTE_PAGE)
        self.assertEqual(seen["landing"], 200)
        self.assertEqual((seen["violations"], seen["errors"]), ([], []))
        self.assertEqual(seen["messages"], 50)
        self.assertEqual(seen["status"], "Sent: queued")
        # The send was journalled once, with its receipt.
        with open(os.path.join(self.data, "remote-requests.json"), encoding="utf-8") as handle:
            journal = json.load(handle)
        receipts = [entry["receipt"] for entry in journal.values()
                    if entry["receipt"] and entry["receipt"].get("state") == "queued"]
        self.assertIn({"chat_id": C, "state": "queued", "sequence": None}, receipts)


if __name__ == "__main__":
    unittest.main()
