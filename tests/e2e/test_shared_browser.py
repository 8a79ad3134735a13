"""End-to-end tests of the chats' shared browsers through the built engine,
in a private network namespace (private_network.py): a chat's model drives
a real Chromium (tests/browser/chromium-test.sh) behind the chat's own proxy
with "browser_navigate", "browser_snapshot" and "browser_action", scripted by
the strict fake model server; the desktop sees "shared-browser" state
events and, once it lays the surface out, a paced frame stream."""
import base64
import json
import os
import signal
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import private_network  # noqa: E402

private_network.enter()

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fakes"))

from chromium_tests import png_size  # noqa: E402
from fake_model import FakeModelServer  # noqa: E402
from shared_browser_chat import (UUID, SharedBrowserCase, answer_round, captured_action_round,  # noqa: E402
                                 chromium_pids, tool_round)
from test_subagents import answer, chat, matching, tool_call  # noqa: E402

STALE = "Stale browser snapshot. Take a new snapshot before acting."
LIMIT = "Close a shared browser before opening another (12 chat sessions maximum)."


class ModelToolTests(SharedBrowserCase):
    def test_a_full_chat_navigates_reads_and_clicks_its_shared_browser(self):
        script = (tool_round("browser_navigate", {"url": self.site.origin + "/"})
                  + tool_round("browser_snapshot", {})
                  + captured_action_round({"action": "click", "ref": "e1"}, {"action": "click", "ref": "e1"})
                  + answer_round())
        with FakeModelServer(script) as fake:
            host = self.booted_with_browser()
            chat = self.browser_chat(host, fake.base_url, "full")
            self.turn(host, chat)
            fake.wait_for_requests(len(script))
            requests = [r.json() for r in fake.requests() if r.method == "POST"]
            events = list(self.window_events)
            folders = os.listdir(self.profile_root())
            self.quit(host)

        tools = [t["function"]["name"] for t in requests[0]["tools"]]
        # The shared browser's three, in order (the inspector's "browser_inspect" is its own family's).
        browser_tools = [name for name in tools if name.startswith("browser_") and name != "browser_inspect"]
        self.assertEqual(browser_tools, ["browser_navigate", "browser_snapshot", "browser_action"])
        definitions = {t["function"]["name"]: t["function"] for t in requests[0]["tools"]}
        self.assertEqual([len(definitions[name]["description"].encode("utf-8")) for name in browser_tools],
                         [151, 181, 241])
        action = definitions["browser_action"]["parameters"]
        self.assertEqual(list(action["properties"]), ["action", "snapshotId", "ref", "text", "key", "deltaY", "deltaX"])
        self.assertEqual(action["required"], ["action", "snapshotId"])

        navigated, snapshot, clicked, again = self.tool_results(fake)[:4]
        # The history holds the blank start page before the origin's, so
        # there is a step back (the current entry's index is above 0).
        self.assertEqual(navigated, {"chat": chat, "open": True, "visible": False, "url": self.site.origin + "/",
                                     "title": "T", "loading": False, "canGoBack": True, "canGoForward": False,
                                     "snapshot": None, "error": "", "consoleCount": 0})
        self.assertEqual(list(navigated), ["chat", "open", "visible", "url", "title", "loading", "canGoBack",
                                           "canGoForward", "snapshot", "error", "consoleCount"])
        self.assertEqual(snapshot["elements"], [{"ref": "e1", "role": "button", "name": "Press me", "value": "",
                                                 "disabled": False}])
        self.assertEqual((snapshot["textClipped"], snapshot["untrusted"], snapshot["source"]),
                         (False, True, "shared-browser"))
        self.assertRegex(snapshot["snapshotId"], UUID)
        self.assertEqual(clicked["title"], "clicked")
        self.assertIsNone(clicked["snapshot"])
        self.assertEqual((clicked["acted"], clicked["requiresNewSnapshot"]), ("click", True))
        self.assertEqual(again, {"error": STALE})

        # Before the navigation's answer: one state event for the start, two
        # for the navigation, and one notice to show the chat's browser.
        states = [e["value"] for e in events if e["value"].get("type") == "shared-browser"]
        self.assertGreaterEqual(len(states), 3)
        self.assertEqual(states[0]["url"], "")
        self.assertEqual(states[2]["url"], self.site.origin + "/")
        self.assertEqual(list(states[0])[-1], "type")
        notices = [e["value"] for e in events if e["value"].get("type") == "open-shared-browser"]
        self.assertEqual(notices, [{"type": "open-shared-browser", "chatId": chat}])
        self.assertEqual(self.site.requests.count(("GET", "/")), 1)
        self.assertEqual(len(folders), 1)
        self.assertTrue(folders[0].startswith("brackmoor-browser-"), folders)

    def test_a_subagents_turn_is_offered_no_browser_tool(self):
        script = matching(
            chat(tool_call("agent_spawn", {"name": "Scout", "prompt": "Look around."}), role="user",
                 content="use the browser"),
            chat(answer("Nothing here."), role="user", contains="Look around."),
            chat(answer("Done."), role="tool", contains='"status":"running"'))
        with FakeModelServer(script) as fake:
            host = self.booted_with_browser()
            parent = self.browser_chat(host, fake.base_url, "full")
            self.mutate(host, "subagent-settings", {"enabled": True, "maxConcurrent": 2})
            # The child's own "finished" may come first: wait for the parent's.
            self.assertEqual(self.value(host, "send", {"chatId": parent, "prompt": "use the browser"}), {"started": True})
            while self.until_event(host, ("finished",), timeout=120).get("chatId") != parent:
                pass
            fake.wait_for_requests(3)
            requests = [r.json() for r in fake.requests() if r.method == "POST"]
            self.quit(host)
        offered = {}
        for request in requests:
            prompt = next(m["content"] for m in request["messages"] if m["role"] == "user")
            names = [t["function"]["name"] for t in request.get("tools", [])]
            offered["child" if prompt.endswith("Look around.") else "parent"] = names
        self.assertIn("agent_spawn", offered["parent"])
        self.assertIn("browser_navigate", offered["parent"])
        self.assertTrue(offered["child"], "the child was offered no tool at all")
        self.assertEqual([name for name in offered["child"] if name.startswith("browser_")], [])

    def test_ask_and_read_chats_ask_or_refuse_before_acting(self):
        script = (tool_round("browser_navigate", {"url": self.site.origin + "/tall"})
                  + tool_round("browser_snapshot", {})
                  + captured_action_round({"action": "click", "ref": "e1"})
                  + answer_round()
                  + tool_round("browser_navigate", {"url": self.site.origin + "/tall"})
                  + tool_round("browser_snapshot", {})
                  + captured_action_round({"action": "click", "ref": "e1"}, {"action": "scroll"})
                  + tool_round("browser_snapshot", {})
                  + answer_round())
        with FakeModelServer(script) as fake:
            host = self.booted_with_browser()
            ask = self.browser_chat(host, fake.base_url, "ask")
            self.value(host, "send", {"chatId": ask, "prompt": "press it"})
            approval = self.until_event(host, ("approval",), timeout=120)
            self.assertEqual(approval["title"], "Browser click")
            self.assertEqual(self.value(host, "approval", {"id": approval["id"], "accept": False}), True)
            self.until_event(host, ("finished",), timeout=120)
            read = self.browser_chat(host, fake.base_url, "read")
            self.turn(host, read)
            fake.wait_for_requests(len(script))
            approvals = self.events_of("approval")
            self.quit(host)

        results = self.tool_results(fake)
        self.assertEqual(results[2], {"error": "User declined browser action."})
        self.assertEqual(len(approvals), 1)
        self.assertEqual(results[5], {"error": "This chat has read-only browser access."})
        scrolled = results[6]
        self.assertEqual((scrolled["acted"], scrolled["requiresNewSnapshot"]), ("scroll", True))
        # The page names its scroll position in its title once it scrolled.
        self.assertEqual(results[7]["title"], "600")


class LimitAndExitTests(SharedBrowserCase):
    def test_twelve_chats_each_open_one_and_a_thirteenth_is_refused(self):
        script = []
        for _ in range(13):
            script += tool_round("browser_navigate", {"url": self.site.origin + "/"}) + answer_round()
        with FakeModelServer(script) as fake:
            host = self.booted_with_browser()
            for _ in range(13):
                chat = self.browser_chat(host, fake.base_url, "full")
                self.turn(host, chat)
            fake.wait_for_requests(len(script))
            folders = os.listdir(self.profile_root())
            running = chromium_pids(self.profile_root())
            self.quit(host)
        results = self.tool_results(fake)
        self.assertEqual([r.get("title") for r in results[:12]], ["T"] * 12)
        self.assertEqual(results[12], {"error": LIMIT})
        self.assertEqual(len(folders), 12)
        self.assertTrue(running)

    def test_no_browser_outlives_the_engine(self):
        for ending in ("app-quit", "kill"):
            with self.subTest(ending=ending):
                self.data = os.path.join(self.tmp, "data-" + ending)
                self.window_events, self.taken = [], 0
                script = tool_round("browser_navigate", {"url": self.site.origin + "/"}) + answer_round()
                with FakeModelServer(script) as fake:
                    host = self.booted_with_browser()
                    chat = self.browser_chat(host, fake.base_url, "full")
                    self.turn(host, chat)
                    fake.wait_for_requests(len(script))
                    state = self.events_of("shared-browser")[-1]
                    self.assertEqual(state["url"], self.site.origin + "/")
                    self.assertTrue(chromium_pids(self.profile_root()))
                    if ending == "kill":
                        host.proc.send_signal(signal.SIGKILL)
                        host.proc.wait(timeout=10)
                    else:
                        self.quit(host)
                deadline = time.monotonic() + 5
                while chromium_pids(self.profile_root()) and time.monotonic() < deadline:
                    time.sleep(0.1)
                self.assertEqual(chromium_pids(self.profile_root()), [])
                if ending == "app-quit":
                    self.assertEqual(os.listdir(self.profile_root()), [])


class LiveSurfaceTests(SharedBrowserCase):
    def native_events(self, action=None):
        return [e["value"] for e in self.window_events
                if e.get("channel") == "brackmoor-native" and e["value"].get("type") == "browser-surface"
                and (action is None or e["value"].get("action") == action)]

    def pump(self, host, seconds):
        """Reads the engine's lines for a while, answering its host requests."""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            try:
                message = host.read_message(timeout=max(0.05, deadline - time.monotonic()))
            except TimeoutError:
                return
            if message.get("type") == "host":
                host.answer(message, value=None)
            elif message.get("type") == "event":
                self.window_events.append(message)

    def raw_answer(self, host, method, args):
        """The result line of one request as the engine wrote it; the
        lines before it are read as `pump` reads them."""
        self.next_id = getattr(self, "next_id", 100) + 1
        host.invoke(self.next_id, method, args)
        deadline = time.monotonic() + 10
        while True:
            line = host.read_raw_line(timeout=max(0.05, deadline - time.monotonic()))
            message = json.loads(line)
            if message.get("type") == "result" and message.get("id") == self.next_id:
                return line
            if message.get("type") == "host":
                host.answer(message, value=None)
            elif message.get("type") == "event":
                self.window_events.append(message)

    def test_a_laid_out_surface_streams_frames_until_it_is_hidden_or_the_app_locks(self):
        script = tool_round("browser_navigate", {"url": self.site.origin + "/"}) + answer_round()
        with FakeModelServer(script) as fake:
            host = self.booted_with_browser()
            chat = self.browser_chat(host, fake.base_url, "full")
            self.turn(host, chat)
            fake.wait_for_requests(len(script))
            bounds = {"x": 0, "y": 0, "width": 800, "height": 600}
            # The answer's line as written: x and y with a fraction, the size whole.
            shown = self.raw_answer(host, "shared-browser:layout", {"chatId": chat, "visible": True, "bounds": bounds})
            self.assertIn(b'"value":{"visible":true,"bounds":{"x":0.0,"y":0.0,"width":800,"height":600}}', shown)
            deadline = time.monotonic() + 5
            while not self.native_events("frame") and time.monotonic() < deadline:
                self.pump(host, 0.2)
            self.assertEqual([e["action"] for e in self.native_events()][:1], ["show"])
            frames = self.native_events("frame")
            self.assertTrue(frames, "no frame within 5 s")
            self.assertEqual(frames[0]["viewport"], {"width": 800.0, "height": 600.0})
            visible = [e["value"] for e in self.window_events if e["value"].get("type") == "shared-browser"]
            self.assertTrue(visible[-1]["visible"])

            hidden = self.value(host, "shared-browser:layout",
                                {"chatId": chat, "visible": True, "bounds": dict(bounds, width=159)})
            self.assertEqual(hidden, {"visible": False})
            self.pump(host, 0.3)
            self.assertEqual(self.native_events()[-1]["action"], "hide")

            self.value(host, "shared-browser:layout", {"chatId": chat, "visible": True, "bounds": bounds})
            self.value(host, "lock-configure", {"password": "correct horse"})
            self.value(host, "lock-now")
            self.pump(host, 0.5)
            before = len(self.window_events)
            self.pump(host, 1.5)
            after = self.window_events[before:]
            self.assertEqual([e for e in after if e["value"].get("type") in ("browser-surface", "shared-browser")],
                             [])
            self.value(host, "lock-unlock", {"password": "correct horse"})
            self.quit(host)


class ScreenshotTests(SharedBrowserCase):
    def test_a_screenshot_reaches_the_turn_and_is_kept_as_a_chat_image(self):
        script = (tool_round("browser_navigate", {"url": self.site.origin + "/"})
                  + tool_round("browser_snapshot", {"kind": "screenshot"})
                  # The capture is described once, as every chat image is.
                  + answer_round("A page with a button.")
                  + answer_round())
        with FakeModelServer(script) as fake:
            host = self.booted_with_browser()
            chat = self.browser_chat(host, fake.base_url, "full")
            self.turn(host, chat)
            fake.wait_for_requests(len(script))
            self.quit(host)
        images = [e["value"] for e in self.window_events if e["value"].get("type") == "browser-image"]
        self.assertEqual(len(images), 1, [e["value"].get("type") for e in self.window_events])
        prefix = "data:image/png;base64,"
        self.assertTrue(images[0]["image"].startswith(prefix))
        width, height = png_size(base64.b64decode(images[0]["image"][len(prefix):]))
        answer = self.tool_results(fake)[1]
        self.assertEqual((answer["width"], answer["height"]), (width, height), answer)
        records = [name for name in os.listdir(os.path.join(self.data, "images")) if name.endswith(".json")]
        self.assertEqual(len(records), 1)
        with open(os.path.join(self.data, "images", records[0]), encoding="utf-8") as handle:
            record = json.load(handle)
        self.assertEqual((record["chatId"], record["width"], record["height"]), (chat, width, height))


if __name__ == "__main__":
    unittest.main()
