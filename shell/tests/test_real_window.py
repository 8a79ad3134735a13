"""The built front end in the desktop program's real windows, driven through
WebKitWebDriver under Xvfb with the real engine: a data folder set up past
the first run through the engine's own calls from the page, a chat whose
model is the scripted model server, a turn that streams to its end, a copy
button that fills the clipboard of the test's display, a page that reports
no fault, and the pet window drawing its pet."""

import json
import os
import subprocess
import sys
import unittest

import pngio
import webdriver
from test_webdriver import DESKTOP_RUNTIME, WebDriverCase

BOUND = webdriver.BOUND
REPOSITORY = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
MODEL_SERVER = os.path.join(REPOSITORY, "tests", "fakes", "fake_model_server.py")
PROMPT = "show me a greeting in python"
CODE = 'print("hello from the window")'
ANSWER_TEXT = "Here is the greeting."
PET_PAGE = "brackmoor://localhost/src/pet.html"
# The Violet Rabbit's own colour, which the built-in first pet is drawn in.
VIOLET = (0x8E, 0x5C, 0xD9)


def chunk(text):
    """One line of Ollama's chat stream."""
    return {"model": "m1", "message": {"role": "assistant", "content": text}, "done": False}


DONE = {"model": "m1", "message": {"role": "assistant", "content": ""}, "done": True, "done_reason": "stop",
        "prompt_eval_count": 40, "eval_count": 12}
# The answer in pieces, its code block split across them, so that the page
# puts it together from the stream.
PIECES = [ANSWER_TEXT + "\n\n", "```python\n", CODE[:12], CODE[12:] + "\n", "```\n", "That is all."]
SCRIPT = {"order": "match", "steps": [
    {"expect": {"method": "GET", "path": "/api/ps"}, "reply": {"json": {"models": []}}, "repeat": "any"},
    {"expect": {"method": "POST", "path": "/api/chat", "lastMessage": {"role": "user", "content": PROMPT}},
     "reply": {"status": 200, "headers": {"content-type": "application/x-ndjson"},
               "chunks": [{"data": json.dumps(line) + "\n"} for line in [*map(chunk, PIECES), DONE]]}},
]}

# The page's bridge to the engine, awaited: the engine's envelope, or
# {"error": ...} when the bridge itself refused.
CALL = ("const [method, given] = arguments;"
        "return await window.__BRACKMOOR_IPC__.invoke('desktop_invoke',"
        " {channel: 'brackmoor:invoke', method, args: given});")
# The page has drawn its screen and has no call of its own under way.
SETTLED = "return !document.querySelector('[data-state=waiting], [aria-busy=true]')"
FAULTS = "return window.__BRACKMOOR_TEST_PAGE_FAULTS__"


class ModelServer:
    """tests/fakes' scripted model server, speaking Ollama's API, on a
    script of the test's own; it records every request it saw."""

    def __init__(self, case, script):
        folder = os.path.join(case.work, "model")
        os.makedirs(folder)
        self.record = os.path.join(folder, "record.jsonl")
        ready = os.path.join(folder, "ready.json")
        with open(os.path.join(folder, "script.json"), "w", encoding="utf-8") as handle:
            json.dump(script, handle)
        self.log = open(os.path.join(folder, "server.err"), "wb")
        case.addCleanup(self.log.close)
        self.process = subprocess.Popen([sys.executable, MODEL_SERVER, "--script", handle.name,
                                         "--record", self.record, "--ready-file", ready],
                                        stdout=subprocess.DEVNULL, stderr=self.log)
        case.addCleanup(self.stop)
        webdriver.wait_until(lambda: os.path.exists(ready) and os.path.getsize(ready) > 0 or self.ended(),
                             "the model server to listen")
        self.ended()
        with open(ready, encoding="utf-8") as handle:
            self.base_url = json.load(handle)["baseUrl"]

    def ended(self):
        if self.process.poll() is not None:
            raise AssertionError("the model server ended with %s" % self.process.returncode)
        return False

    def requests(self):
        if not os.path.exists(self.record):
            return []
        with open(self.record, encoding="utf-8") as handle:
            return [json.loads(line) for line in handle if line.strip()]

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=BOUND)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


@unittest.skipUnless(DESKTOP_RUNTIME, "no desktop runtime")
class RealWindowTurnTests(WebDriverCase):
    def call(self, session, method, args=None):
        """The engine's value for `method`, called from the page; a failed
        call fails the test with the engine's own answer."""
        answer = session.execute_async(CALL, method, {} if args is None else args)
        self.assertNotIn("error", answer, (method, answer))
        envelope = answer["value"]
        self.assertIs(envelope.get("ok"), True, (method, envelope))
        return envelope.get("value")

    def mutate(self, session, operation, value):
        return self.call(session, "mutate", {"operation": operation, "value": value})

    def assert_no_faults(self, session, when):
        self.assertEqual(session.execute(FAULTS), [], "the page's faults %s" % when)

    def set_up_workspace(self, session, model):
        """Past the first run, the model server's model the default, an
        assistant with a name, and one chat open in a project; then the
        page starts again on what the engine now holds."""
        self.assertIs(self.call(session, "state")["setupComplete"], False)
        view = self.mutate(session, "provider-save", {
            "kind": "ollama", "name": "Ollama", "url": model.base_url,
            "models": [{"id": "m1", "name": "M1", "tools": True, "contextWindow": 131072}]})
        provider = view["providers"][0]["id"]
        self.mutate(session, "selection", {"providerId": provider, "modelId": "m1", "effort": ""})
        self.mutate(session, "setup", None)
        self.mutate(session, "assistant", {"name": "Wren", "user": {"name": "Ada"}})
        folder = os.path.join(self.work, "site")
        os.makedirs(folder)
        project = self.mutate(session, "project", {"path": folder, "name": "Site", "access": "ask"})
        project = next(item["id"] for item in project["projects"] if item["name"] == "Site")
        self.mutate(session, "chat-create", {"projectId": project, "title": "Greeting", "activate": True})
        state = self.call(session, "state")
        self.assertIs(state["setupComplete"], True)
        self.assertEqual([chat["title"] for chat in state["chats"]], ["Greeting"])
        self.assertEqual(state["activeChatId"], state["chats"][0]["id"])
        self.assert_no_faults(session, "while it was set up")
        # The mark goes with the page, so the wait sees the new one.
        session.execute("window.__beforeReload = true; location.reload()")
        session.wait_for_script("return !window.__beforeReload && document.readyState === 'complete'"
                                " && !!document.querySelector('textarea')", "the page to load again")
        return state["activeChatId"]

    def clipboard(self):
        """The test display's clipboard as text, or None while it has none."""
        env = {"DISPLAY": self.display, "PATH": os.environ.get("PATH", "/usr/bin:/bin")}
        read = subprocess.run(["xclip", "-selection", "clipboard", "-o"], env=env, capture_output=True, timeout=BOUND)
        return read.stdout.decode("utf-8", errors="replace") if read.returncode == 0 else None

    def picture(self, session, name):
        """A screenshot of the session's window kept with the run: the
        window's page whole, and not blank."""
        data = session.screenshot(os.path.join(self.shots, name + ".png"))
        width, height, _colour, _kinds, _zlib, pixels = pngio.read_png(data)
        self.assertEqual([width, height], session.execute("return [innerWidth, innerHeight]"))
        self.assertGreater(len(set(pixels)), 1, name)
        return data

    def test_a_turn_streams_to_its_end_its_code_copies_and_the_pet_window_draws_its_pet(self):
        model = ModelServer(self, SCRIPT)
        _driver, session = self.open_main_window()
        chat = self.set_up_workspace(session, model)

        # The workspace: no first-run guide, the main window's controls by
        # their names, and the chat open with its composer.
        for name, role in [("Message", "textbox"), ("Send", "button"), ("New chat", "button"),
                           ("Add project", "button"), ("Settings", "button")]:
            webdriver.wait_until(lambda: session.find_by_name(name, role), "%s (%s)" % (name, role))
        self.assertIsNone(session.find_by_name("Stop", "button"))
        self.assertEqual(session.execute("return document.querySelector('h1') && document.querySelector('h1')"
                                         ".textContent.trim()"), "Greeting")
        session.wait_for_script(SETTLED, "the page to settle")
        self.picture(session, "workspace")

        # A prompt typed into the composer and sent with Send.
        composer = session.find_by_name("Message", "textbox")
        session.send_keys(composer, PROMPT)
        self.assertEqual(session.execute("return arguments[0].value", composer), PROMPT)
        session.click(session.find_by_name("Send", "button"))
        session.wait_for_script("return arguments[0].value === ''", "the composer to empty on Send", composer)

        # The answer streams into the transcript to its end: its text and its
        # code block show, the message is no longer busy, Stop goes, and the
        # engine holds the turn as completed.
        answer = """
            const log = document.querySelector('[aria-label="Messages"]');
            const said = log && [...log.querySelectorAll('article[aria-label="Wren"]')].pop();
            if (!said || said.getAttribute('aria-busy') === 'true') return null;
            return {text: said.innerText, code: [...said.querySelectorAll('pre code')].map((c) => c.textContent),
                    you: [...log.querySelectorAll('article[aria-label="You"]')].map((a) => a.innerText)};"""
        shown = webdriver.wait_until(
            lambda: (lambda seen: seen if seen and "That is all." in seen["text"] else None)(session.execute(answer)),
            "the answer to stream to its end", describe=lambda: json.dumps(session.execute(FAULTS)))
        self.assertIn(ANSWER_TEXT, shown["text"])
        self.assertEqual([code.strip() for code in shown["code"]], [CODE])
        self.assertTrue(any(PROMPT in text for text in shown["you"]), shown["you"])
        webdriver.wait_until(lambda: session.find_by_name("Stop", "button") is None, "Stop to go")
        messages = next(item for item in self.call(session, "state")["chats"] if item["id"] == chat)["messages"]
        self.assertEqual([(message["role"], message.get("status")) for message in messages][-1],
                         ("assistant", "completed"))
        self.assertIn(CODE, messages[-1]["content"])
        # The message's end shows no status line of its own ("Failed",
        # "Stopped", ...) when it completed.
        self.assertEqual(session.execute("return document.querySelectorAll('.message-status').length"), 0)

        # "Copy code" on the answer's code block puts the code, without its
        # fences, on the display's clipboard.
        self.assertNotEqual(self.clipboard(), CODE)
        session.click(session.find_by_name("Copy code", "button"))
        copied = webdriver.wait_until(lambda: (lambda text: text if text and text.strip() == CODE else None)(
            self.clipboard()), "the code on the clipboard", describe=lambda: repr(self.clipboard()))
        self.assertNotIn("```", copied)
        session.wait_for_script(SETTLED, "the page to settle")
        self.picture(session, "turn-finished")

        # Nothing went wrong in the page, and the model server saw only what
        # its script announced.
        self.assert_no_faults(session, "after the turn")
        seen = model.requests()
        self.assertIn("/api/chat", [request["path"] for request in seen])
        self.assertEqual([request for request in seen if request.get("violation")], [])

        # The Pet Assistant on: the engine opens the pet window, whose view
        # the session lists beside the main window's.
        main = session.window_handle()
        configured = self.call(session, "pets-configure", {"enabled": True})
        self.assertIs(configured["settings"]["enabled"], True)
        chosen = next(pet for pet in configured["pets"] if pet["key"] == configured["settings"]["selectedId"])
        self.assertEqual(chosen["id"], "violet-rabbit")
        handles = webdriver.wait_until(lambda: (lambda known: known if len(known) == 2 else None)(
            session.window_handles()), "the pet window's handle")
        session.switch_to_window(next(handle for handle in handles if handle != main))
        session.wait_for_script("return document.readyState === 'complete'", "the pet page to load")
        self.assertEqual(session.url(), PET_PAGE)
        self.assertEqual(session.execute("return window.__BRACKMOOR_WINDOW__"), "pet-assistant")
        # The chosen pet's sprite is in the page, on a frame of its sheet.
        sprite = session.wait_for_script("""
            const sprite = document.querySelector('.pet-sprite[data-frame]');
            if (!sprite) return null;
            const box = sprite.getBoundingClientRect();
            return box.width > 0 && box.height > 0 && {name: sprite.getAttribute('aria-label'), x: box.x, y: box.y,
                                                       width: box.width, height: box.height};""",
                                         "the pet's sprite in the page")
        self.assertEqual(sprite["name"], chosen["displayName"])
        # Its sheet is decoded and painted a little after the frame is set:
        # the window's picture shows the rabbit's violet inside the sprite's
        # box once it is drawn.
        path = os.path.join(self.shots, "pet-window.png")

        def drawn():
            width, _height, _colour, _kinds, _zlib, pixels = pngio.read_png(session.screenshot(path))
            inside = {pixels[int(sprite["y"] + dy) * width + int(sprite["x"] + dx)][:3]
                      for dy in range(0, int(sprite["height"]), 2) for dx in range(0, int(sprite["width"]), 2)}
            return VIOLET in inside
        webdriver.wait_until(drawn, "the pet drawn in the pet window")
        self.assert_no_faults(session, "in the pet window")
        session.switch_to_window(main)
        self.assert_no_faults(session, "at the end")


if __name__ == "__main__":
    unittest.main()
