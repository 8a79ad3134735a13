"""End-to-end tests of the desktop's own work on a chat's shared browser
through the built engine, in a private network namespace
(private_network.py): the "shared-browser:" operations open, navigate, read,
click, step back, list the console, capture, take direct input and close a
real Chromium (tests/browser/chromium-test.sh) over a python3 origin, each
answer and event as the desktop sees them."""
import base64
import json
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import private_network  # noqa: E402

private_network.enter()

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fakes"))

from chromium_tests import png_size  # noqa: E402
from shared_browser_chat import BUTTON_PAGE, UUID, Origin, SharedBrowserCase, chromium_pids  # noqa: E402

ALERT_PAGE = b"<title>alert</title><script>alert('hi'); console.log('a',1,true,undefined)</script>"
STATE_KEYS = ["chat", "open", "visible", "url", "title", "loading", "canGoBack", "canGoForward", "snapshot",
              "error", "consoleCount"]
BLOCKED = ("This address is blocked by browser settings (private, reserved, or non-unicast addresses are "
           "blocked). Local development URLs need an exact origin in Configure \u2192 Browser.")


class DesktopBrowserTests(SharedBrowserCase):
    def setUp(self):
        super().setUp()
        # The button page and the alert page on one origin.
        self.site.close()
        self.site = Origin({"/": BUTTON_PAGE, "/alert": ALERT_PAGE})
        self.addCleanup(self.site.close)

    def op(self, host, name, args):
        return self.value(host, "shared-browser:" + name, args)

    def refused(self, host, name, args):
        return self.refusal(host, "shared-browser:" + name, args)

    def states(self):
        return [e["value"] for e in self.window_events if e["value"].get("type") == "shared-browser"]

    def test_the_desktop_works_a_chats_shared_browser(self):
        host = self.booted_with_browser()
        chat = self.browser_chat(host, "http://127.0.0.1:9", "full")
        origin = self.site.origin

        # Without a session: the closed state, an unknown name, no chat.
        self.assertEqual(self.op(host, "state", {"chatId": chat}), {"chat": chat, "open": False, "visible": False})
        self.assertEqual(self.refused(host, "frobnicate", {"chatId": chat}), "Unknown shared browser operation.")
        self.assertEqual(self.refused(host, "", {"chatId": chat}), "Unknown shared browser operation.")
        self.assertEqual(self.refused(host, "state", {}), "Choose a valid project chat first.")
        self.assertEqual(self.refused(host, "back", {"chatId": chat}), "Open the shared browser in this chat first.")
        self.assertEqual(self.refusal(host, "Shared-browser:state", {"chatId": chat}),
                         "Unknown Wrenhollow method: Shared-browser:state")

        # An empty address starts the browser and is refused; a loopback
        # origin of the settings opens without a question.
        self.assertEqual(self.refused(host, "navigate", {"chatId": chat, "url": ""}), "Enter an HTTP(S) address.")
        self.assertTrue(self.op(host, "state", {"chatId": chat})["open"])
        navigated = self.op(host, "navigate", {"chatId": chat, "url": origin + "/"})
        self.assertEqual(list(navigated), STATE_KEYS)
        self.assertEqual((navigated["url"], navigated["title"], navigated["error"], navigated["loading"]),
                         (origin + "/", "T", "", False))
        self.assertEqual(self.site.requests.count(("GET", "/")), 1)
        self.assertEqual([r for r in self.host_requests if r.get("method") == "approval"], [])
        before = len(self.states())
        self.assertEqual(self.refused(host, "navigate", {"chatId": chat, "url": "http://10.0.0.5/"}), BLOCKED)
        self.assertEqual(len(self.states()), before, "a refused address sends no state")

        # A snapshot, a click on it, the stale second click, a step back.
        snapshot = self.op(host, "snapshot", {"chatId": chat})
        self.assertEqual(snapshot["elements"],
                         [{"ref": "e1", "role": "button", "name": "Press me", "value": "", "disabled": False}])
        self.assertEqual(self.op(host, "text", {"chatId": chat})["elements"], snapshot["elements"])
        snapshot = self.op(host, "snapshot", {"chatId": chat})
        click = {"chatId": chat, "snapshotId": snapshot["snapshotId"], "ref": "e1"}
        clicked = self.op(host, "click", click)
        self.assertEqual(list(clicked)[-2:], ["acted", "requiresNewSnapshot"])
        self.assertEqual((clicked["acted"], clicked["requiresNewSnapshot"], clicked["snapshot"]),
                         ("click", True, None))
        # The page's click handler sets the title as the click's events run;
        # the state may be read a moment before it has.
        deadline = time.monotonic() + 5
        while self.op(host, "state", {"chatId": chat})["title"] != "clicked" and time.monotonic() < deadline:
            time.sleep(0.02)
        self.assertEqual(self.op(host, "state", {"chatId": chat})["title"], "clicked")
        self.assertEqual(self.refused(host, "click", click),
                         "Stale browser snapshot. Take a new snapshot before acting.")
        self.op(host, "navigate", {"chatId": chat, "url": origin + "/alert"})
        before = len(self.states())
        back = self.op(host, "back", {"chatId": chat})
        self.assertEqual(list(back), STATE_KEYS)
        self.assertEqual((back["url"], back["title"], back["canGoForward"], back["error"]), (origin + "/", "T", True, ""))
        self.assertEqual(self.states()[before:][-1]["url"], origin + "/", "a step back sends its state")
        forward = self.op(host, "forward", {"chatId": chat})
        self.assertEqual((forward["url"], forward["canGoForward"]), (origin + "/alert", False))

        # The alert page's console: the dismissed dialog and the log line.
        self.op(host, "reload", {"chatId": chat})
        console = self.op(host, "console", {"chatId": chat})
        entries = console["entries"]
        self.assertEqual(console["consoleCount"], len(entries))
        dialogs = [e for e in entries if e["level"] == "dialog"]
        self.assertTrue(dialogs, entries)
        self.assertEqual({k: dialogs[0][k] for k in ("level", "message", "source", "line")},
                         {"level": "dialog", "message": "alert dismissed: hi", "source": origin + "/alert",
                          "line": None})
        self.assertIn("a 1 true undefined", [e["message"] for e in entries if e["level"] == "log"])

        # The capture: the PNG in the answer, its record, one chat message.
        messages_before = len(self.saved_chat(chat).get("messages", []))
        # The message changed the workspace: the answer carries the new state beside the value.
        answered = self.op(host, "screenshot", {"chatId": chat})
        self.assertEqual(sorted(answered), ["state", "value"])
        shot = answered["value"]
        self.assertEqual(list(shot)[-2:], ["image", "imageRecord"])
        prefix = "data:image/png;base64,"
        self.assertTrue(shot["image"].startswith(prefix))
        self.assertEqual(png_size(base64.b64decode(shot["image"][len(prefix):])), (shot["width"], shot["height"]))
        record = shot["imageRecord"]
        self.assertNotIn("preview", record)
        self.assertEqual(record["chatId"], chat)
        messages = self.saved_chat(chat)["messages"]
        self.assertEqual(len(messages), messages_before + 1)
        message = messages[-1]
        # The workspace writes a message's members in its own order.
        self.assertEqual(sorted(message), ["at", "attachments", "content", "id", "role"])
        self.assertRegex(message["id"], UUID)
        self.assertEqual((message["role"], message["content"], message["attachments"]),
                         ("assistant", "Shared browser capture", [record]))
        self.assertRegex(message["at"], r"\A\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z\Z")

        # Direct input: only into the chat's shown surface, checked first.
        text = {"chatId": chat, "input": {"type": "text", "text": "x"}}
        self.assertEqual(self.refused(host, "input", text), "Direct browser input is unavailable.")
        shown = self.op(host, "layout", {"chatId": chat, "visible": True,
                                         "bounds": {"x": 0, "y": 0, "width": 800, "height": 600}})
        self.assertEqual(shown["visible"], True)
        self.assertIsNone(self.op(host, "input", text))
        for given, refusal in [({"type": "text", "text": ""}, "Invalid browser text."),
                               ({"type": "key", "key": "Control+Control+Control+Control+Alt+Enter"},
                                "Invalid browser key."),
                               ({"type": "wiggle"}, "Unknown browser input.")]:
            with self.subTest(input=given):
                self.assertEqual(self.refused(host, "input", {"chatId": chat, "input": given}), refusal)

        # The close: its answer, one closed event, nothing of the browser left.
        self.assertTrue(chromium_pids(self.profile_root()))
        before = len(self.window_events)
        self.assertEqual(self.op(host, "close", {"chatId": chat}), {"open": False, "chatId": chat})
        closed = [e for e in self.window_events[before:] if e["value"].get("type") == "shared-browser"]
        self.assertEqual(closed, [{"type": "event", "window": "main", "channel": "brackmoor:event",
                                   "value": {"type": "shared-browser", "chat": chat, "open": False,
                                             "visible": False}}])
        self.assertEqual(list(closed[0]["value"]), ["type", "chat", "open", "visible"])
        before = len(self.window_events)
        self.assertEqual(self.op(host, "close", {"chatId": chat}), {"open": False, "chatId": chat})
        self.assertEqual(self.op(host, "state", {"chatId": chat}), {"chat": chat, "open": False, "visible": False})
        self.assertEqual([e for e in self.window_events[before:] if e["value"].get("type") == "shared-browser"], [])
        deadline = time.monotonic() + 5
        while chromium_pids(self.profile_root()) and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertEqual(chromium_pids(self.profile_root()), [])
        self.quit(host)


if __name__ == "__main__":
    unittest.main()
