"""How the chats' shared browsers end, through the built engine: a chat's
model opens its shared browser (Debian's Chromium behind
tests/browser/chromium-test.sh, scripted by the strict fake model server
with "browser_navigate"), then locking the app, deleting the chat, changing
the browser settings or quitting leaves no Chromium of that chat running
within 5 s, and a lock hides the live surface before the pets go blank. In a private network namespace (private_network.py)."""
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import private_network  # noqa: E402

private_network.enter()

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fakes"))

from chromium_tests import WRAPPER  # noqa: E402
from fake_model import FakeModelServer  # noqa: E402
from shared_browser_chat import SharedBrowserCase, answer_round, chromium_pids, tool_round  # noqa: E402

PASSWORD = "correct horse"
CLOSE_LIMIT = 5


def closed(chat):
    return {"type": "shared-browser", "chat": chat, "open": False, "visible": False}


class ClosingTests(SharedBrowserCase):
    def chat_with_a_browser(self, fake):
        """The engine booted with the "browser" setting and a "full" chat
        whose model navigated its shared browser to the site; (host, chat,
        the folders of the root while it runs)."""
        host = self.booted_with_browser()
        chat = self.browser_chat(host, fake.base_url, "full")
        self.turn(host, chat)
        fake.wait_for_requests(4)
        self.assertNotEqual(chromium_pids(self.profile_root()), [])
        self.assertEqual(self.tool_results(fake)[0]["title"], "T")
        return host, chat, os.listdir(self.profile_root())

    def assert_gone_within_limit(self, since):
        """No Chromium of the root runs within 5 s of `since`, and its
        profile folder went with it."""
        while chromium_pids(self.profile_root()) and time.monotonic() - since < CLOSE_LIMIT:
            time.sleep(0.05)
        self.assertEqual(chromium_pids(self.profile_root()), [])
        self.assertEqual(os.listdir(self.profile_root()), [])

    def script(self):
        return tool_round("browser_navigate", {"url": self.site.origin + "/"}) + answer_round()

    def test_deleting_the_chat_closes_its_browser_and_says_so_once(self):
        with FakeModelServer(self.script()) as fake:
            host, chat, folders = self.chat_with_a_browser(fake)
            self.assertEqual(len(folders), 1)
            began = time.monotonic()
            self.mutate(host, "chat-delete", chat)
            self.assert_gone_within_limit(began)
            # The state call reads whatever the deletion sent before it.
            self.value(host, "lock-state")
            self.quit(host)
        states = self.events_of("shared-browser")
        self.assertEqual(states[-1], closed(chat))
        self.assertEqual(states.count(closed(chat)), 1)

    def test_locking_the_app_closes_every_browser_without_a_word(self):
        with FakeModelServer(self.script()) as fake:
            host, chat, _ = self.chat_with_a_browser(fake)
            self.value(host, "lock-configure", {"password": PASSWORD})
            said_before = len(self.events_of("shared-browser"))
            began = time.monotonic()
            self.value(host, "lock-now")
            self.assert_gone_within_limit(began)
            self.value(host, "lock-state")
            self.quit(host)
        # Nothing of a chat's browser reaches the window while it is locked.
        self.assertEqual(len(self.events_of("shared-browser")), said_before)

    def test_locking_hides_the_live_surface_before_the_pets_go_blank(self):
        with FakeModelServer(self.script()) as fake:
            host, chat, _ = self.chat_with_a_browser(fake)
            bounds = {"x": 0, "y": 0, "width": 800, "height": 600}
            shown = self.value(host, "shared-browser:layout", {"chatId": chat, "visible": True, "bounds": bounds})
            self.assertTrue(shown["visible"])
            self.value(host, "lock-configure", {"password": PASSWORD})
            marked = len(self.window_events)
            self.value(host, "lock-now")
            self.read_until(host, lambda: any(e["channel"] == "brackmoor:pet-state"
                                              for e in self.window_events[marked:]))
            self.assert_gone_within_limit(time.monotonic())
            self.quit(host)
        after = self.window_events[marked:]
        hides = [at for at, e in enumerate(after)
                 if e["channel"] == "brackmoor-native" and e["value"].get("action") == "hide"]
        blanks = [at for at, e in enumerate(after) if e["channel"] == "brackmoor:pet-state"]
        self.assertEqual(len(hides), 1, after)
        self.assertLess(hides[0], blanks[0])

    def read_until(self, host, condition, seconds=CLOSE_LIMIT):
        """Reads the engine's lines until `condition()` holds, answering its
        host requests; fails after `seconds`."""
        deadline = time.monotonic() + seconds
        while not condition():
            self.assertLess(time.monotonic(), deadline, "the engine did not get there in time")
            try:
                message = host.read_message(timeout=max(0.05, deadline - time.monotonic()))
            except TimeoutError:
                continue
            if message.get("type") == "host":
                host.answer(message, value=None)
            elif message.get("type") == "event":
                self.window_events.append(message)

    def test_changing_the_browser_settings_closes_the_browsers_and_the_next_turn_opens_afresh(self):
        script = self.script() + self.script()
        with FakeModelServer(script) as fake:
            host, chat, first = self.chat_with_a_browser(fake)
            began = time.monotonic()
            self.mutate(host, "browser-settings", {"executable": WRAPPER, "allowedOrigins": [self.site.origin]})
            self.assert_gone_within_limit(began)
            self.turn(host, chat)
            fake.wait_for_requests(len(script))
            second = os.listdir(self.profile_root())
            self.quit(host)
        self.assertIn(closed(chat), self.events_of("shared-browser"))
        self.assertEqual(self.tool_results(fake)[1]["title"], "T")
        self.assertEqual(len(second), 1)
        self.assertNotEqual(second, first)

    def test_locking_and_quitting_end_the_inspectors_browsers_too(self):
        inspector_root = os.path.join(self.data, "browser-inspector-sessions")
        script = (tool_round("browser_navigate", {"url": self.site.origin + "/"})
                  + tool_round("browse_page", {"url": self.site.origin + "/"}) + answer_round())
        # The lock last: the data folder keeps its password.
        for ending in ("quit", "lock"):
            with self.subTest(ending=ending), FakeModelServer(script) as fake:
                host = self.booted_with_browser()
                chat = self.browser_chat(host, fake.base_url, "full")
                self.turn(host, chat)
                fake.wait_for_requests(len(script))
                self.assertEqual(self.tool_results(fake)[1]["title"], "T")
                self.assertNotEqual(chromium_pids(inspector_root), [])
                began = time.monotonic()
                if ending == "lock":
                    self.value(host, "lock-configure", {"password": PASSWORD})
                    self.value(host, "lock-now")
                else:
                    self.quit(host)
                while chromium_pids(inspector_root) and time.monotonic() - began < CLOSE_LIMIT:
                    time.sleep(0.05)
                self.assertEqual(chromium_pids(inspector_root), [])
                self.assert_gone_within_limit(began)
                if ending == "lock":
                    self.quit(host)
                self.provider_id = None

    def test_quitting_ends_every_browser(self):
        with FakeModelServer(self.script()) as fake:
            host, _, _ = self.chat_with_a_browser(fake)
            began = time.monotonic()
            self.quit(host)
            self.assert_gone_within_limit(began)


if __name__ == "__main__":
    unittest.main()
