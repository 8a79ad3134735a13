"""End-to-end tests of a chat's shared browser against hostile peers,
through the built engine and the desktop's own "shared-browser:"
operations, in a private network namespace (private_network.py): a
Chromium (tests/browser/chromium-test.sh) killed under its session, a page
whose main thread spins, and a page that opens itself in new tabs."""
import os
import signal
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import private_network  # noqa: E402

private_network.enter()

from shared_browser_chat import BUTTON_PAGE, Origin, SharedBrowserCase, chromium_pids  # noqa: E402

CLOSED = "The shared browser was closed."
# Its main thread spins once the page has loaded.
SPIN_PAGE = b"<title>S</title><script>setTimeout(() => { for (;;) {} }, 300)</script>"
# Every click into it opens the page again in a new tab, which does the same.
LOOP_PAGE = (b"<title>L</title><body style='margin:0;height:100vh'"
             b" onclick=\"window.open(location.href, '_blank')\"></body>")
BOUNDS = {"x": 0, "y": 0, "width": 800, "height": 600}
CLOSE_LIMIT = 5
# What a close or a quit may take: its bounded waits, and the browser's own end.
FINISH_LIMIT = 10


class HostilePeerTests(SharedBrowserCase):
    def setUp(self):
        super().setUp()
        self.site.close()
        self.site = Origin({"/": BUTTON_PAGE, "/spin": SPIN_PAGE, "/loop": LOOP_PAGE})
        self.addCleanup(self.site.close)

    def op(self, host, name, args):
        return self.value(host, "shared-browser:" + name, args)

    def refused(self, host, name, args):
        return self.refusal(host, "shared-browser:" + name, args)

    def browser_at(self, path, title):
        """The engine with a chat whose shared browser shows `path`; (host, chat)."""
        host = self.booted_with_browser()
        chat = self.browser_chat(host, "http://127.0.0.1:9", "full")
        navigated = self.op(host, "navigate", {"chatId": chat, "url": self.site.origin + path})
        self.assertEqual((navigated["title"], navigated["error"]), (title, ""))
        return host, chat

    def assert_gone_within_limit(self, since):
        while chromium_pids(self.profile_root()) and time.monotonic() - since < CLOSE_LIMIT:
            time.sleep(0.05)
        self.assertEqual(chromium_pids(self.profile_root()), [])

    def test_a_browser_killed_under_its_session_is_closed_for_every_step_until_close(self):
        host, chat = self.browser_at("/", "T")
        snapshot = self.op(host, "snapshot", {"chatId": chat})
        for pid in chromium_pids(self.profile_root()):
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        self.assert_gone_within_limit(time.monotonic())

        # The click first, while its snapshot is still the stored one.
        steps = [("click", {"snapshotId": snapshot["snapshotId"], "ref": "e1"}),
                 ("navigate", {"url": self.site.origin + "/"}), ("open", {"url": self.site.origin + "/"}),
                 ("back", {}), ("forward", {}), ("reload", {}), ("snapshot", {}), ("text", {}), ("console", {}),
                 ("screenshot", {}), ("snapshot", {})]
        for name, args in steps:
            with self.subTest(step=name):
                self.assertEqual(self.refused(host, name, dict(args, chatId=chat)), CLOSED)
        self.assertTrue(self.op(host, "state", {"chatId": chat})["open"], "the session stays until it is closed")

        self.assertEqual(self.op(host, "close", {"chatId": chat}), {"open": False, "chatId": chat})
        # The next one starts afresh.
        navigated = self.op(host, "navigate", {"chatId": chat, "url": self.site.origin + "/"})
        self.assertEqual((navigated["title"], navigated["error"]), ("T", ""))
        self.assertNotEqual(chromium_pids(self.profile_root()), [])
        self.quit(host)

    def test_a_spinning_page_times_its_reads_out_and_still_closes_in_time(self):
        host, chat = self.browser_at("/spin", "S")
        time.sleep(0.5)  # the spin has begun
        began = time.monotonic()
        self.assertEqual(self.refused(host, "snapshot", {"chatId": chat}),
                         "Browser operation timed out after 30 seconds.")
        self.assertLess(time.monotonic() - began, 40)

        began = time.monotonic()
        self.assertEqual(self.op(host, "close", {"chatId": chat}), {"open": False, "chatId": chat})
        self.assertLess(time.monotonic() - began, FINISH_LIMIT)
        self.assert_gone_within_limit(time.monotonic())
        self.quit(host)

    def test_quitting_over_a_spinning_page_with_a_read_under_way_finishes_in_time(self):
        host, chat = self.browser_at("/spin", "S")
        time.sleep(0.5)
        self.next_id += 1
        host.invoke(self.next_id, "shared-browser:text", {"chatId": chat})
        time.sleep(1)
        began = time.monotonic()
        host.send({"type": "app-quit"})
        host.close_stdin()
        self.assertEqual(host.wait(), 0, host.stderr_text())
        self.assertLess(time.monotonic() - began, FINISH_LIMIT)
        self.assert_gone_within_limit(time.monotonic())

    def test_a_page_opening_itself_in_new_tabs_keeps_the_session_working(self):
        host, chat = self.browser_at("/loop", "L")
        self.assertTrue(self.op(host, "layout", {"chatId": chat, "visible": True, "bounds": BOUNDS})["visible"])
        # More clicks than the twelve tabs a browser may own: a click on a
        # page behind its popups may find the browser busy.
        click = {"chatId": chat, "input": {"type": "click", "x": 40, "y": 40}}
        for _ in range(14):
            reply = self.call(host, "shared-browser:input", click)["value"]
            self.assertIn(reply, [{"ok": True, "value": None},
                                  {"ok": False, "error": "The shared browser is busy. Try again shortly."}])
        self.assertGreater(self.site.requests.count(("GET", "/loop")), 1, "no click opened the page again")
        state = self.op(host, "state", {"chatId": chat})
        self.assertEqual((state["open"], state["visible"], state["title"]), (True, True, "L"))
        read = self.op(host, "text", {"chatId": chat})
        self.assertEqual(read["title"], "L")

        began = time.monotonic()
        self.assertEqual(self.op(host, "close", {"chatId": chat}), {"open": False, "chatId": chat})
        self.assertLess(time.monotonic() - began, FINISH_LIMIT)
        self.assert_gone_within_limit(time.monotonic())
        self.quit(host)


if __name__ == "__main__":
    unittest.main()
