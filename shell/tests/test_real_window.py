"""The built front end in the desktop program's real windows, driven through
WebKitWebDriver under Xvfb with the real engine: a data folder set up past
the first run through the engine's own calls from the page, a chat whose
model is the scripted model server, a turn that streams to its end, a copy
button that fills the clipboard of the test's display, a page that reports
no fault, the pet window drawing its pet, and files dragged from another
program's window (drag_source.py) and dropped on the composer attaching and
going with the message; the Terminal panel running the tests' stand-in of the
Claude Code program on a real pseudo-terminal, and the Browser panel drawing
the shared browser's picture of a page the test serves."""

import base64
import fcntl
import http.server
import json
import os
import re
import subprocess
import sys
import threading
import unittest

import pngio
import webdriver
from test_webdriver import DESKTOP_RUNTIME, WebDriverCase

BOUND = webdriver.BOUND
CHROMIUM_LOCK = "/tmp/brackmoor-chromium-tests.lock"
REPOSITORY = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
MODEL_SERVER = os.path.join(REPOSITORY, "tests", "fakes", "fake_model_server.py")
DRAG_SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "drag_source.py")
FAKE_CLAUDE = os.path.join(REPOSITORY, "tests", "fakes", "fake_claude_terminal.py")
CHROMIUM = os.path.join(REPOSITORY, "tests", "browser", "chromium-test.sh")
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

DROP_PROMPT = "what do the dropped notes say"
DROPPED_NAME = "dropped-notes.txt"
DROPPED_TEXT = "The notes dropped from another window.\n"
DROPPED_PICTURE = "dropped-dot.png"
# A text one byte over what the engine takes.
DROPPED_LARGE = "dropped-large.log"
DROPPED_LARGE_BYTES = 2_000_001
DROP_ANSWER = "They say the notes were dropped."
# The engine has the model describe a picture for the chat's record.
DESCRIBE = "Describe this image for the chat record."
DESCRIPTION = "A small violet square."
DROP_SCRIPT = {"order": "match", "steps": [
    {"expect": {"method": "GET", "path": "/api/ps"}, "reply": {"json": {"models": []}}, "repeat": "any"},
    {"expect": {"method": "POST", "path": "/api/chat", "lastMessage": {"role": "user", "contains": DESCRIBE}},
     "reply": {"status": 200, "headers": {"content-type": "application/x-ndjson"},
               "chunks": [{"data": json.dumps(line) + "\n"} for line in [chunk(DESCRIPTION), DONE]]}},
    {"expect": {"method": "POST", "path": "/api/chat", "lastMessage": {"role": "user", "contains": DROP_PROMPT}},
     "reply": {"status": 200, "headers": {"content-type": "application/x-ndjson"},
               "chunks": [{"data": json.dumps(line) + "\n"} for line in [chunk(DROP_ANSWER), DONE]]}},
]}
# What the pointer and a drag do in the page: the last pointer position in
# the page's own coordinates, and the drag events that reached it.
WATCH_POINTER = """
window.__pointer = null;
window.__drags = {dragenter: 0, dragover: 0, drop: 0, files: []};
document.addEventListener('mousemove', (e) => { window.__pointer = {x: e.clientX, y: e.clientY}; }, true);
for (const kind of ['dragenter', 'dragover', 'drop'])
  document.addEventListener(kind, (e) => {
    window.__drags[kind] += 1;
    if (kind !== 'drop') return;
    window.__drags.types = [...e.dataTransfer.types];
    window.__drags.files = [...e.dataTransfer.files].map((file) => file.name);
  }, true);
return true;"""
ATTACHED = ("return [...document.querySelectorAll('[aria-label=\"Attachments\"] .attachment-name')]"
            ".map((name) => name.textContent.trim())")

# The page's bridge to the engine, awaited: the engine's envelope, or
# {"error": ...} when the bridge itself refused.
CALL = ("const [method, given] = arguments;"
        "return await window.__BRACKMOOR_IPC__.invoke('desktop_invoke',"
        " {channel: 'brackmoor:invoke', method, args: given});")
# The page has drawn its screen and has no call of its own under way.
SETTLED = "return !document.querySelector('[data-state=waiting], [aria-busy=true]')"
FAULTS = "return window.__BRACKMOOR_TEST_PAGE_FAULTS__"

# A model server that is only asked what it has loaded: the panels' tests
# send no turn.
IDLE_SCRIPT = {"order": "match", "steps": [
    {"expect": {"method": "GET", "path": "/api/ps"}, "reply": {"json": {"models": []}}, "repeat": "any"}]}
# The panel beside the chat, by the title its region is named by.
PANEL = ("const panel = [...document.querySelectorAll('aside, [role=complementary]')]"
         ".find((each) => (each.getAttribute('aria-label') || (document.getElementById("
         "each.getAttribute('aria-labelledby')) || {}).textContent || '').trim().startsWith(arguments[0]));")
# The shown terminal's drawn rows.
SHOWN_ROWS = PANEL + """
    const rows = panel && panel.querySelector('[role=tabpanel]:not([hidden]) .xterm-rows');"""
# Its screen, one line a row ('' while none is drawn), and how many rows it has.
TERMINAL_SCREEN = SHOWN_ROWS + " return rows ? rows.innerText : '';"
TERMINAL_ROWS = SHOWN_ROWS + " return rows ? rows.children.length : 0;"
# The terminal's input: xterm.js takes typing through a text area it names.
TERMINAL_INPUT = PANEL + """
    return panel && panel.querySelector('[role=tabpanel]:not([hidden]) textarea[aria-label="' + arguments[1] + ' input"]');"""
# The cells the terminal's own style elements lay out, and the colour the
# program gave its version, set through the cell's style.
TERMINAL_STYLES = PANEL + """
    const rows = panel.querySelector('[role=tabpanel]:not([hidden]) .xterm-rows');
    const spans = [...rows.querySelectorAll('span')];
    const version = spans.find((span) => span.textContent === arguments[1]);
    return {cell: spans.length ? getComputedStyle(spans[0]).display : null,
            version: version ? getComputedStyle(version).color : null,
            styles: [...document.querySelectorAll('style')].filter((style) => style.nonce).length};"""
# The terminal stand-in's version, in the colour it prints it in.
CLAUDE_VERSION = "2.0.14"
CLAUDE_ORANGE = "rgb(255, 160, 0)"
# A key the driver sends: Enter.
ENTER = "\ue007"
# The shared browser's picture in the Browser panel: its size, its box in
# the window and the colour at a point of it, read from the canvas.
LIVE_PAGE = PANEL + """
    const canvas = panel && panel.querySelector('canvas[aria-label="Live page"]');
    if (!canvas || !canvas.width) return null;
    const box = canvas.getBoundingClientRect();
    const [x, y] = [Math.floor(canvas.width * arguments[1]), Math.floor(canvas.height * arguments[2])];
    const pixel = canvas.getContext('2d').getImageData(x, y, 1, 1).data;
    return {width: canvas.width, height: canvas.height, rgb: [pixel[0], pixel[1], pixel[2]],
            box: [box.x, box.y, box.width, box.height]};"""
# The main window's width from which on it makes no room for the shared
# browser, and how much wider it is made for it.
WIDE_WINDOW = 1440
WINDOW_STEP = 460
# The served page's own colour and its button across the middle of it.
SERVED_RGB = (32, 140, 96)
SERVED_PAGE = """<!doctype html><html><head><meta charset="utf-8"><title>Served page</title>
<style>body{margin:0;height:100vh;background:rgb(%d,%d,%d)}
#press{position:absolute;left:30%%;top:30%%;width:40%%;height:40%%}</style></head>
<body><button id="press">Press</button><script>
document.getElementById("press").addEventListener("click", (event) => fetch("/seen", {method: "POST",
  body: JSON.stringify({x: event.clientX, y: event.clientY, width: innerWidth, height: innerHeight})}));
</script></body></html>""" % SERVED_RGB


def near(rgb, wanted, by=12):
    return all(abs(value - want) <= by for value, want in zip(rgb, wanted))


class ServedPages:
    """The served page on a local port, and the clicks its button reported."""

    def __init__(self, case):
        self.clicks = []
        pages = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                if self.path != "/page":
                    self.send_error(404)
                    return
                body = SERVED_PAGE.encode()
                self.send_response(200)
                self.send_header("content-type", "text/html; charset=utf-8")
                self.send_header("cache-control", "no-store")
                self.send_header("content-length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def do_POST(self):
                length = int(self.headers.get("content-length") or 0)
                pages.clicks.append(json.loads(self.rfile.read(length)))
                self.send_response(204)
                self.end_headers()

            def log_message(self, *_args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.origin = "http://127.0.0.1:%d" % self.server.server_address[1]
        thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        thread.start()

        def stop():
            self.server.shutdown()
            self.server.server_close()
            thread.join(BOUND)
        case.addCleanup(stop)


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


class RealWindowCase(WebDriverCase):
    """The real main window with the engine's calls from its page, a
    workspace set up through them, and its pictures; the tests of other
    modules on the real window start from it."""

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
        self.load_again(session)
        return state["activeChatId"]

    def load_again(self, session):
        """The page started again on what the engine now holds: a change made
        through the bridge, not by the page, reaches the page's view so."""
        # The mark goes with the page, so the wait sees the new one.
        session.execute("window.__beforeReload = true; location.reload()")
        session.wait_for_script("return !window.__beforeReload && document.readyState === 'complete'"
                                " && !!document.querySelector('textarea')", "the page to load again")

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


@unittest.skipUnless(DESKTOP_RUNTIME, "no desktop runtime")
class RealWindowTurnTests(RealWindowCase):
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


    def window_geometry(self, window):
        """The X window's place on the screen and size: (x, y, width, height)."""
        fields = dict(entry.split("=", 1) for entry in self.xdotool("getwindowgeometry", "--shell", str(window)))
        return int(fields["X"]), int(fields["Y"]), int(fields["WIDTH"]), int(fields["HEIGHT"])

    def drag_source(self, paths, place, size):
        """drag_source.py showing its window at `place`, offering `paths`;
        answers its log's path once it is drawn."""
        log = os.path.join(self.work, "drag-source.log")
        env = {"DISPLAY": self.display, "GDK_BACKEND": "x11", "NO_AT_BRIDGE": "1", "LANG": "C.UTF-8",
               "HOME": os.path.join(self.work, "home"), "XDG_RUNTIME_DIR": os.path.join(self.work, "run"),
               "PATH": os.environ.get("PATH", "/usr/bin:/bin")}
        errors = open(os.path.join(self.work, "drag-source.err"), "wb")
        self.addCleanup(errors.close)
        source = subprocess.Popen([sys.executable, DRAG_SOURCE, log, str(place[0]), str(place[1]), str(size), *paths],
                                  env=env, stdout=subprocess.DEVNULL, stderr=errors)

        def stop():
            if source.poll() is None:
                source.terminate()
                try:
                    source.wait(timeout=BOUND)
                except subprocess.TimeoutExpired:
                    source.kill()
                    source.wait()
        self.addCleanup(stop)

        def said(word):
            if source.poll() is not None:
                raise AssertionError("the drag source ended with %s" % source.returncode)
            if not os.path.exists(log):
                return False
            with open(log, encoding="utf-8") as handle:
                return any(line.split(" ")[0] == word for line in handle.read().splitlines())
        webdriver.wait_until(lambda: said("ready"), "the drag source's window")
        return said

    def test_files_dragged_from_another_window_and_dropped_on_the_composer_attach_and_go_with_the_message(self):
        model = ModelServer(self, DROP_SCRIPT)
        _driver, session = self.open_main_window()
        self.set_up_workspace(session, model)
        composer = webdriver.wait_until(lambda: session.find_by_name("Message", "textbox"), "the composer")
        session.wait_for_script(SETTLED, "the page to settle")
        page = session.url()
        # A text, a picture and a text too large to attach, dragged together.
        dropped = [os.path.join(self.work, name) for name in (DROPPED_NAME, DROPPED_PICTURE, DROPPED_LARGE)]
        with open(dropped[0], "w", encoding="utf-8") as handle:
            handle.write(DROPPED_TEXT)
        with open(dropped[1], "wb") as handle:
            handle.write(pngio.rgba_png(2, 2, [VIOLET + (255,)] * 4))
        with open(dropped[2], "wb") as handle:
            handle.write(b"x" * DROPPED_LARGE_BYTES)

        # Where the page lies on the screen: the pointer moved onto the
        # window, and the page's own coordinates of it.
        session.execute(WATCH_POINTER)
        main = webdriver.wait_until(lambda: self.sized("^Wrenhollow$", False), "the main window")[0]
        left, top, width, height = self.window_geometry(main)
        centre = (left + width // 2, top + height // 2)
        self.xdotool("mousemove", "--sync", str(centre[0]), str(centre[1]))
        pointer = session.wait_for_script("return window.__pointer", "the pointer in the page")
        box = session.execute("const r = arguments[0].getBoundingClientRect();"
                              " return [r.x + r.width / 2, r.y + r.height / 2]", composer)
        target = (round(centre[0] - pointer["x"] + box[0]), round(centre[1] - pointer["y"] + box[1]))

        # The other program's window beside the main window, and a drag
        # from it to the composer as a person makes it: pressed, moved in
        # steps, and let go once the page has taken the drag over the
        # composer (its answer to the drag's position is what lets the drop
        # through).
        size = 120
        screen = [int(number) for number in self.xdotool("getdisplaygeometry")]
        beside = left + width + 20 + size <= screen[0]
        place = (left + width + 20, top + 20) if beside else (left + 20, top + height + 20)
        self.assertLessEqual(place[1] + size, screen[1], "no room for the drag source beside the main window")
        said = self.drag_source(dropped, place, size)
        start = (place[0] + size // 2, place[1] + size // 2)
        self.xdotool("mousemove", "--sync", str(start[0]), str(start[1]))
        self.xdotool("mousedown", "1")
        steps = 24
        for step in range(1, steps + 1):
            self.xdotool("mousemove", "--sync", str(round(start[0] + (target[0] - start[0]) * step / steps)),
                         str(round(start[1] + (target[1] - start[1]) * step / steps)))
        self.assertTrue(said("begin"), "the drag did not start on the drag source")
        drags = session.wait_for_script("return window.__drags.dragover > 0 && window.__drags",
                                        "the drag over the page")
        # The hand keeps moving a little over the composer until the page
        # hears a new position: the source sends the next one only once the
        # page's answer to the last came back, and under load one move can
        # land while that answer is still on its way.
        nudges = iter(range(1 << 30))

        def moved_on():
            if session.execute("return window.__drags.dragover > arguments[0]", drags["dragover"]):
                return True
            offset = 2 + next(nudges) % 3
            self.xdotool("mousemove", "--sync", str(target[0] + offset), str(target[1] + offset))
            return False

        def drag_seen():
            with open(os.path.join(self.work, "drag-source.log"), encoding="utf-8") as handle:
                return "the page saw %s; the drag source logged %r" % (
                    json.dumps(session.execute("return window.__drags")), handle.read())
        webdriver.wait_until(moved_on, "the drag's next position in the page", describe=drag_seen)
        # The composer shows that it takes the drag.
        session.wait_for_script("return arguments[0].closest('form').classList.contains('dropping')",
                                "the composer to show the drag over it", composer)
        self.picture(session, "dragged-over-composer")
        self.xdotool("mouseup", "1")
        webdriver.wait_until(lambda: said("end"), "the drag to end")

        # The shell took the drop: it asked the drag source for the files'
        # addresses, the page saw no drop of its own (so nothing navigated),
        # and the composer attached the text and the picture in the drag's
        # order and said why the large file was left out.
        self.assertTrue(said("data"), "the drag source was not asked for its files")
        # The note comes once every file is stored (or one was refused).
        alert = session.wait_for_script("const alert = document.querySelector('.composer-error');"
                                        " return alert && alert.textContent", "the note of the file left out")
        self.assertEqual(session.execute(ATTACHED), [DROPPED_NAME, DROPPED_PICTURE], alert)
        self.assertIn(DROPPED_LARGE + " is too large", alert)
        self.assertEqual(session.execute("return window.__drags.drop"), 0)
        self.assertEqual(session.url(), page)
        session.wait_for_script("return !arguments[0].closest('form').classList.contains('dropping')",
                                "the composer to stop showing the drag", composer)
        self.picture(session, "dropped-on-composer")

        # Sent with the prompt: the message shows the files, the engine
        # holds them with the message, and the model got the text and the
        # picture.
        session.send_keys(composer, DROP_PROMPT)
        session.click(session.find_by_name("Send", "button"))
        sent = session.wait_for_script("""
            const log = document.querySelector('[aria-label="Messages"]');
            const you = log && [...log.querySelectorAll('article[aria-label="You"]')].pop();
            const files = you && you.querySelector('[aria-label="Attached files"]');
            return files && files.innerText.includes(arguments[0]) && files.innerText.trim();""",
                                       "the sent message with its file", DROPPED_NAME)
        self.assertIn(DROPPED_NAME, sent)
        session.wait_for_script("return document.body.innerText.includes(arguments[0])", "the answer", DROP_ANSWER)
        self.assertEqual(session.execute(ATTACHED), [])
        chat = next(item for item in self.call(session, "state")["chats"] if item["title"] == "Greeting")
        asked = [message for message in chat["messages"] if message["role"] == "user"][-1]
        self.assertIn(DROP_PROMPT, asked["content"])
        held = json.dumps({key: value for key, value in asked.items() if key != "content"})
        for name in (DROPPED_NAME, DROPPED_PICTURE):
            self.assertIn(name, held)
        self.assertNotIn(DROPPED_LARGE, held)
        # The picture went to the model once to be described, and the turn's
        # request holds the dropped text and the picture's record (its name,
        # the drop as its source, and the description).
        bodies = [json.loads(base64.b64decode(request["bodyBase64"])) for request in model.requests()
                  if request["path"] == "/api/chat"]
        described = [body for body in bodies if DESCRIBE in body["messages"][-1]["content"]]
        turns = [body for body in bodies if DROP_PROMPT in body["messages"][-1]["content"]]
        self.assertEqual((len(described), len(turns), len(bodies)), (1, 1, 2), bodies)
        self.assertEqual(len(described[0]["messages"][-1].get("images", [])), 1)
        asked_model = turns[0]["messages"][-1]["content"]
        for text in (DROPPED_TEXT.strip(), DROPPED_PICTURE + "; source: drop", DESCRIPTION):
            self.assertIn(text, asked_model)
        self.assertNotIn(DROPPED_LARGE, asked_model)
        self.assertEqual([request for request in model.requests() if request.get("violation")], [])
        self.picture(session, "dropped-files-sent")
        self.assert_no_faults(session, "after the drop")

    def open_panel(self, session, title):
        """The panel `title` opened by its toggle in the chat's "Panels"
        toolbar; answers the panel's region once it is drawn."""
        toggle = session.wait_for_script(
            "const bar = document.querySelector('[role=toolbar][aria-label=Panels]');"
            " return bar && [...bar.querySelectorAll('button')].find((b) => b.textContent.trim() === arguments[0]);",
            "the %s toggle in the chat's Panels toolbar" % title, title)
        session.click(toggle)
        session.wait_for_script("return arguments[0].getAttribute('aria-pressed') === 'true'",
                                "the %s toggle to be marked pressed" % title, toggle)
        return session.wait_for_script(PANEL + " return panel", "the %s panel" % title, title)

    def panel_text(self, session, title):
        return session.execute(PANEL + " return panel ? panel.innerText : null", title)

    def see_in_panel(self, session, title, text):
        webdriver.wait_until(lambda: text in (self.panel_text(session, title) or ""),
                             "%r in the %s panel" % (text, title), describe=lambda: self.panel_text(session, title))

    def terminal_screen(self, session):
        return session.execute(TERMINAL_SCREEN, "Terminal")

    def see_on_terminal(self, session, what, seen):
        """The shown terminal's screen once `seen(screen)` holds of it."""
        return webdriver.wait_until(lambda: (lambda screen: screen if seen(screen) else None)(
            self.terminal_screen(session)), what, describe=lambda: self.terminal_screen(session))

    def type_line(self, session, name, line):
        """`line` and Enter typed into terminal `name`'s input, as keys."""
        typing = session.wait_for_script(TERMINAL_INPUT, "the input of %s" % name, "Terminal", name)
        session.send_keys(typing, line + ENTER)

    def stty_size(self, session, name):
        """The stand-in's own report of its terminal's rows and columns: a
        line of the test's own typed first, so that the report read is the
        one after it however far the screen has scrolled."""
        self.asked = getattr(self, "asked", 0) + 1
        mark = "size asked %d" % self.asked
        self.type_line(session, name, mark)
        self.type_line(session, name, "!stty")

        def report(screen):
            rows = [row.strip() for row in screen.split("\n")]
            after = rows[rows.index(mark) + 1:] if mark in rows else []
            return next((found for found in map(re.compile(r"fake-result stty (\d+) (\d+)").fullmatch, after)
                         if found), None)
        found = report(self.see_on_terminal(session, "the program's report of its size",
                                            lambda screen: report(screen) is not None))
        return int(found[1]), int(found[2])

    def test_a_terminal_session_in_the_panel_echoes_what_is_typed_hears_its_new_size_and_shows_its_end(self):
        model = ModelServer(self, IDLE_SCRIPT)
        _driver, session = self.open_main_window()
        self.set_up_workspace(session, model)
        folder = os.path.join(self.work, "bin")
        os.makedirs(folder)
        claude = os.path.join(folder, "claude")
        os.symlink(FAKE_CLAUDE, claude)
        self.mutate(session, "native-claude-settings", {"enabled": True, "executable": claude})
        # The panel offers New terminal once the page's view has Native sessions on.
        self.load_again(session)

        # Opened from the chat's head, it has no session yet; New terminal
        # starts the stand-in, whose greeting comes on the screen.
        self.open_panel(session, "Terminal")
        self.see_in_panel(session, "Terminal", "No terminal yet.")
        session.click(session.find_by_name("New terminal", "button"))
        self.see_on_terminal(session, "the program's greeting", lambda screen: "ready" in screen.split())
        self.see_in_panel(session, "Terminal", "Running · %s %s" % (claude, CLAUDE_VERSION))
        self.assertIn("split € done", self.terminal_screen(session))
        tab = session.execute(PANEL + " const tab = panel.querySelector('[role=tab]');"
                              " return tab && [tab.textContent, tab.getAttribute('aria-selected')]", "Terminal")
        self.assertEqual(tab, ["Terminal 1 · Running", "true"])

        # A line typed into it comes back on its own row: the program
        # writes every line it reads back itself.
        self.type_line(session, "Terminal 1", "hello from the real window")
        self.see_on_terminal(session, "the echo on the terminal",
                             lambda screen: any(row.strip() == "hello from the real window"
                                                for row in screen.split("\n")))
        # The terminal's own style elements and its cells' colours hold
        # under the page's policy: its rows are laid out in cells, and the
        # version is drawn in the program's 24-bit colour.
        styles = session.execute(TERMINAL_STYLES, "Terminal", CLAUDE_VERSION)
        self.assertEqual(styles["cell"], "inline-block", styles)
        self.assertEqual(styles["version"], CLAUDE_ORANGE, styles)
        self.assertGreater(styles["styles"], 0, styles)
        session.wait_for_script(SETTLED, "the page to settle")
        self.picture(session, "terminal-session")

        # The program sees the size its terminal is fitted to; a narrower
        # window, a narrower panel, and the program hears the new size.
        rows, cols = self.stty_size(session, "Terminal 1")
        self.assertEqual(rows, session.execute(TERMINAL_ROWS, "Terminal"))
        self.assertGreater(cols, 10)
        width, height = session.execute("return [outerWidth, outerHeight]")
        session.call("POST", "/window/rect", {"width": width * 2 // 3, "height": height * 4 // 5})
        session.wait_for_script("return innerWidth < arguments[0]", "the window to be narrower", width)
        now = [rows, cols]

        def narrower():
            now[:] = self.stty_size(session, "Terminal 1")
            return now[1] < cols and now[0] == session.execute(TERMINAL_ROWS, "Terminal")
        webdriver.wait_until(narrower, "the program to hear the narrower terminal",
                             describe=lambda: "last report %s, first %s" % (now, [rows, cols]))
        self.assertLess(now[0], rows)
        self.picture(session, "terminal-narrower")

        # Stopped, the session says so in its tab and its page, and its
        # Stop button goes.
        session.click(session.find_by_name("Stop Terminal 1", "button"))
        webdriver.wait_until(lambda: session.execute(
            PANEL + " const tab = panel.querySelector('[role=tab]'); return tab && tab.textContent.includes('Stopped')",
            "Terminal"), "the tab to say the session stopped")
        status = session.execute(PANEL + " const page = panel.querySelector('[role=tabpanel]:not([hidden])');"
                                 " return page.querySelector('[role=status]').textContent", "Terminal")
        self.assertTrue(status.startswith("Stopped"), status)
        self.assertIsNone(session.find_by_name("Stop Terminal 1", "button"))
        project = next(item["id"] for item in self.call(session, "state")["projects"] if item["name"] == "Site")
        listed = self.call(session, "native-list", {"projectId": project})
        self.assertEqual([each["status"] for each in listed], ["stopped"])
        session.wait_for_script(SETTLED, "the page to settle")
        self.picture(session, "terminal-stopped")
        self.assert_no_faults(session, "in the terminal")

    def live_page(self, session, x=0.1, y=0.9):
        return session.execute(LIVE_PAGE, "Browser", x, y)

    def test_the_shared_browser_draws_a_served_page_in_the_browser_panel_and_takes_a_click_on_its_picture(self):
        # The machine's lock the engine's own Chromium tests hold while their
        # browser runs: they count the machine's Chromium crash handlers.
        lock = open(CHROMIUM_LOCK, "w")
        self.addCleanup(lock.close)
        fcntl.flock(lock, fcntl.LOCK_EX)
        model = ModelServer(self, IDLE_SCRIPT)
        served = ServedPages(self)
        _driver, session = self.open_main_window()
        self.set_up_workspace(session, model)
        self.mutate(session, "browser-settings", {"executable": CHROMIUM, "allowedOrigins": [served.origin]})

        # Opened from the chat's head with the browser closed; the address
        # given starts the shared browser on the served page.
        self.open_panel(session, "Browser")
        self.see_in_panel(session, "Browser", "The browser is closed.")
        # The window is narrower than the shared browser wants beside the
        # chat: the engine widens it once the picture shows, as far as the
        # screen to its right allows.
        before, room = session.execute("return [innerWidth, screen.availWidth - screenX]")
        self.assertLess(before, WIDE_WINDOW)
        widened = min(before + WINDOW_STEP, room)
        address = session.find_by_name("Address", "input")
        session.send_keys(address, served.origin + "/page" + ENTER)
        self.see_in_panel(session, "Browser", "Served page")
        self.assertEqual(session.execute("return arguments[0].value", address), served.origin + "/page")
        session.wait_for_script("return innerWidth === arguments[0]", "the window to widen for the browser", widened)
        # A frame of the page drawn in the canvas: the page's own colour
        # where it has no button, the frame as large as the picture (the
        # browser is emulated at the picture's size, the widened one).
        def frame():
            found = self.live_page(session)
            fills = found and abs(found["width"] - found["box"][2]) <= 3 and abs(found["height"] - found["box"][3]) <= 3
            return found if fills and near(found["rgb"], SERVED_RGB) else None
        drawn = webdriver.wait_until(frame, "a frame of the served page as large as the canvas",
                                     describe=lambda: json.dumps(self.live_page(session)))
        # The window itself shows it: WebKit painted the canvas.
        session.wait_for_script(SETTLED, "the page to settle")
        data = self.picture(session, "browser-served-page")
        width, _height, _colour, _kinds, _zlib, pixels = pngio.read_png(data)
        left, top, wide, high = drawn["box"]
        spot = pixels[int(top + high * 0.9) * width + int(left + wide * 0.1)][:3]
        self.assertTrue(near(spot, SERVED_RGB), spot)

        # A click on the middle of the picture presses the page's button
        # there, at the same place in the page.
        session.click(session.find_by_name("Live page", "application"))
        webdriver.wait_until(lambda: served.clicks, "the click to reach the served page")
        click = served.clicks[0]
        self.assertEqual(len(served.clicks), 1, served.clicks)
        self.assertLessEqual(abs(click["x"] - click["width"] / 2), click["width"] * 0.05, click)
        self.assertLessEqual(abs(click["y"] - click["height"] / 2), click["height"] * 0.05, click)
        self.assertTrue(session.execute("return document.activeElement === arguments[0]",
                                        session.find_by_name("Live page", "application")))

        # Closed, the panel goes and its toggle is no longer pressed.
        session.click(session.find_by_name("Close Browser", "button"))
        session.wait_for_script(PANEL + " return !panel", "the Browser panel to close", "Browser")
        # The room made stays with the window.
        self.assertEqual(session.execute("return innerWidth"), widened)
        self.assertEqual(session.execute(
            "const bar = document.querySelector('[role=toolbar][aria-label=Panels]');"
            " return [...bar.querySelectorAll('[aria-pressed=true]')].length"), 0)
        session.wait_for_script(SETTLED, "the page to settle")
        self.picture(session, "browser-closed")
        self.assert_no_faults(session, "in the browser panel")
        self.assertEqual([request for request in model.requests() if request.get("violation")], [])

if __name__ == "__main__":
    unittest.main()
