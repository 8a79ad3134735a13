"""End-to-end tests of the chats' shared browsers through the built engine,
in a private network namespace (private_network.py): a chat's model drives
a real Chromium (tests/browser/chromium-test.sh) behind the chat's own proxy
with "browser_navigate", "browser_snapshot" and "browser_action", scripted by
the strict fake model server; the desktop sees "shared-browser" state
events and, once it lays the surface out, a paced frame stream."""
import base64
import http.server
import json
import os
import re
import signal
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import private_network  # noqa: E402

private_network.enter()

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fakes"))

from chromium_tests import WRAPPER, png_size, take_chromium_lock  # noqa: E402
from fake_model import FakeModelServer, step  # noqa: E402
from test_chat_turn import PS, ChatTurnCase, call_line, chat_step, done_line, ndjson_reply, text_line  # noqa: E402

BUTTON_PAGE = b"<title>T</title><button onclick=\"document.title='clicked'\">Press me</button>"
TALL_PAGE = (b"<title>top</title><body style='height:5000px'>"
             b"<script>addEventListener('scroll', () => { document.title = String(scrollY); });</script>"
             b"<button onclick=\"document.title='pressed'\">Press me</button></body>")
UUID = re.compile(r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\Z")
STALE = "Stale browser snapshot. Take a new snapshot before acting."
LIMIT = "Close a shared browser before opening another (12 chat sessions maximum)."


class Origin:
    """The python3 origin: "/" the button page, "/tall" a page that names its
    scroll position in its title; the log of what it was asked."""

    def __init__(self):
        self.requests = []
        origin = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                origin.requests.append((self.command, self.path))
                body = {"/": BUTTON_PAGE, "/tall": TALL_PAGE}.get(self.path)
                self.send_response(200 if body else 404)
                body = body or b"missing"
                self.send_header("Content-Type", "text/html; charset=utf-8")
                self.send_header("Content-Length", str(len(body)))
                self.send_header("Cache-Control", "no-store")
                self.end_headers()
                self.wfile.write(body)

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        self.origin = "http://127.0.0.1:%d" % self.port
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def tool_round(name, arguments):
    """One model round that calls a tool, and the request that follows."""
    return [chat_step(ndjson_reply([call_line(name, arguments), done_line()])), PS]


def captured_action_round(*actions):
    """A round that acts, once per argument set in one answer, on the
    snapshot the previous tool answer named: its "snapshotId" is captured
    from the tool message and put in each call."""
    calls = [{"function": {"name": "browser_action", "arguments": dict(arguments, snapshotId="{{capture}}")}}
             for arguments in actions]
    line = {"model": "m1", "done": False, "message": {"role": "assistant", "content": "", "tool_calls": calls}}
    reply = ndjson_reply([line, done_line()])
    return [step("POST", "/api/chat", reply,
                 lastMessage={"role": "tool", "capture": r'"snapshotId":\s*"([0-9a-f-]{36})"'}), PS]


def answer_round(text="Done."):
    return [chat_step(ndjson_reply([text_line(text), done_line()])), PS]


def chromium_pids(profile_root):
    """Processes whose command line names a profile folder under the root."""
    pids = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % entry, "rb") as handle:
                command = handle.read()
        except OSError:
            continue
        if profile_root.encode() in command:
            pids.append(int(entry))
    return pids


class SharedBrowserCase(ChatTurnCase):
    read_timeout = 60

    def setUp(self):
        super().setUp()
        take_chromium_lock(self)
        self.site = Origin()
        self.addCleanup(self.site.close)

    def booted_with_browser(self):
        """The engine started once to write its settings, the "browser"
        setting put in with it stopped, then started again."""
        host = self.booted()
        self.quit(host)
        path = os.path.join(self.data, "settings.json")
        with open(path, encoding="utf-8") as handle:
            settings = json.load(handle)
        settings["values"]["browser.executable"] = WRAPPER
        settings["values"]["browser.allowedOrigins"] = [self.site.origin]
        with open(path, "w", encoding="utf-8") as handle:
            json.dump(settings, handle)
        self.window_events, self.taken = [], 0
        self.provider_id = None
        return self.booted()

    def browser_chat(self, host, base_url, access="full"):
        """A project chat of the given access, made the active chat."""
        if not getattr(self, "provider_id", None):
            state = self.mutate(host, "provider-save", {
                "kind": "ollama", "protocol": "ollama", "mode": "local", "name": "Ollama", "url": base_url,
                "models": [{"id": "m1", "name": "M1", "tools": True, "contextWindow": 131072}]})
            self.provider_id = state["providers"][-1]["id"]
        folder = os.path.join(self.tmp, "project-" + access)
        os.makedirs(folder, exist_ok=True)
        state = self.mutate(host, "project", {"path": folder, "name": "Site " + access, "access": access})
        project_id = next(p["id"] for p in state["projects"] if p["path"] == folder)
        state = self.mutate(host, "chat-create", {
            "projectId": project_id, "title": "Work", "activate": False,
            "selection": {"providerId": self.provider_id, "modelId": "m1", "effort": ""}})
        chat_id = state["createdChatId"]
        self.mutate(host, "chat-settings", {"id": chat_id, "access": access})
        self.mutate(host, "chat-select", chat_id)
        return chat_id

    def turn(self, host, chat_id, prompt="use the browser"):
        self.assertEqual(self.value(host, "send", {"chatId": chat_id, "prompt": prompt}), {"started": True})
        return self.until_event(host, ("finished",), timeout=120)

    def events_of(self, kind):
        return [e["value"] for e in self.window_events if e["value"].get("type") == kind]

    def tool_results(self, fake):
        """The content of every tool message the model was sent, parsed, in order."""
        results = []
        for request in fake.requests():
            if request.method != "POST":
                continue
            messages = request.json().get("messages", [])
            # The answers of the round before: the tool messages at the end.
            answered = []
            while messages and messages[-1].get("role") == "tool":
                answered.insert(0, messages.pop())
            for message in answered:
                result = json.loads(message["content"])
                # A long answer is kept aside and shown with its reference.
                results.append(result["output"] if "savedResult" in result else result)
        return results

    def profile_root(self):
        return os.path.join(self.data, "browser-sessions")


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
        browser_tools = [name for name in tools if name.startswith("browser_")]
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

    def test_a_laid_out_surface_streams_frames_until_it_is_hidden_or_the_app_locks(self):
        script = tool_round("browser_navigate", {"url": self.site.origin + "/"}) + answer_round()
        with FakeModelServer(script) as fake:
            host = self.booted_with_browser()
            chat = self.browser_chat(host, fake.base_url, "full")
            self.turn(host, chat)
            fake.wait_for_requests(len(script))
            bounds = {"x": 0, "y": 0, "width": 800, "height": 600}
            shown = self.value(host, "shared-browser:layout", {"chatId": chat, "visible": True, "bounds": bounds})
            self.assertEqual(shown, {"visible": True, "bounds": {"x": 0.0, "y": 0.0, "width": 800, "height": 600}})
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
