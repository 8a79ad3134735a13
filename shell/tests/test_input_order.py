"""Keys and clicks reach the real main window's page in the order they were
made, also while the page is busy: keys typed with xdotool 10 ms apart on the
test's own X server and a click made at once after them, the page read
through WebKitWebDriver. The page is kept as busy as a long answer streaming
into it keeps it. Each key lands where it was typed whatever the click is on
(a button beside the field, a button of its form, the next field, a double
click); in the front end, Send takes only what was typed before it and the
words typed after it stay in the composer, Stop stops at once and leaves
every word in the composer, and Deny answers the approval and leaves every
word typed before it in the composer."""

import os
import subprocess
import unittest

import webdriver
from test_real_window import CALL, DESKTOP_RUNTIME, ModelServer, RealWindowCase

# 30 ms of work every 10 ms, as a page drawing a long answer streaming in:
# the web view then holds the keys it has not handed on yet.
BUSY = """
window.__busy = setInterval(() => { const end = performance.now() + 30; while (performance.now() < end); }, 10);
return true;"""
IDLE = "clearInterval(window.__busy); return true;"
# What the page saw: the keys let go of (letters and spaces, one each), what
# the focused field held when the last press came, and the pointer's place in
# the page's own coordinates.
WATCH = """
window.__seen = {keys: 0, pressed: null, pointer: null};
addEventListener('keyup', (event) => { if (event.key.length === 1) window.__seen.keys += 1; }, true);
addEventListener('mousedown', () => { window.__seen.pressed = document.activeElement.value ?? null; }, true);
addEventListener('mousemove', (event) => { window.__seen.pointer = {x: event.clientX, y: event.clientY}; }, true);
return true;"""
# Two fields and two buttons over the page: "First" with "Inside" in its
# form, "Second" and "Outside" beside it. Each click says what "First" held
# when it ran, each press its click count.
FIXTURE = """
const panel = document.createElement('div');
Object.assign(panel.style, {position: 'fixed', inset: '0', zIndex: '2147483647', background: '#fff', padding: '40px',
                            display: 'flex', flexDirection: 'column', alignItems: 'flex-start', gap: '16px'});
const form = document.createElement('form');
const make = (tag, id, text) => {
  const made = document.createElement(tag);
  made.id = id;
  if (tag === 'button') { made.type = 'button'; made.textContent = text; }
  else made.setAttribute('aria-label', text);
  Object.assign(made.style, {width: '320px', height: '40px'});
  return made;
};
form.append(make('textarea', 'first', 'First'), make('button', 'inside', 'Inside'));
panel.append(form, make('input', 'second', 'Second'), make('button', 'outside', 'Outside'));
document.body.append(panel);
window.__fixture = {clicks: [], presses: [], doubles: 0};
for (const id of ['inside', 'outside']) {
  const button = document.getElementById(id);
  button.addEventListener('click', () => window.__fixture.clicks.push([id, document.getElementById('first').value]));
  button.addEventListener('mousedown', (event) => window.__fixture.presses.push(event.detail));
  button.addEventListener('dblclick', () => { window.__fixture.doubles += 1; });
}
return true;"""
RESET = """
for (const id of ['first', 'second']) document.getElementById(id).value = '';
Object.assign(window.__fixture, {clicks: [], presses: [], doubles: 0});
window.__seen.keys = 0;
return true;"""
FIXTURE_STATE = """
const f = window.__fixture;
return {first: document.getElementById('first').value, second: document.getElementById('second').value,
        clicks: f.clicks, presses: f.presses, doubles: f.doubles, focus: document.activeElement.id};"""
TYPED = "while i deny this one ok"
# (the case, what is clicked, how often, what is typed after the click, and
# what then holds: the second field, the clicks with what each read, the
# presses' click counts, the double clicks, the focus)
CASES = [
    ("a button beside the field", "outside", 1, "", "", [["outside", TYPED]], [1], 0, "outside"),
    ("a button of the field's form", "inside", 1, "", "", [["inside", TYPED]], [1], 0, "inside"),
    ("the next field, typed on into", "second", 1, " and on", " and on", [], [], 0, "second"),
    ("a button beside the field, twice", "outside", 2, "", "", [["outside", TYPED]] * 2, [1, 2], 1, "outside"),
]

# The front end's own.
COMPOSER = "document.getElementById('composer-input')"
COMPOSER_TEXT = "return %s ? %s.value : null" % (COMPOSER, COMPOSER)
BUTTON = """
const [name, within] = arguments;
const scope = within ? document.querySelector(within) : document;
return scope && [...scope.querySelectorAll('button')].find((b) => b.textContent.trim() === name
  && b.getClientRects().length > 0) || null;"""
QUEUED = ("const queue = document.querySelector('[aria-label=\"Queued messages\"]');"
          " return queue ? queue.innerText : '';")
PROMPT = "take your time"
WRITE = "write a note"
IDLE_MODEL = {"order": "match", "steps": [
    {"expect": {"method": "GET", "path": "/api/ps"}, "reply": {"json": {"models": []}}, "repeat": "any"},
    {"expect": {"method": "POST", "path": "/api/chat", "lastMessage": {"role": "user", "content": PROMPT}},
     "reply": {"stall": True}},
    {"expect": {"method": "POST", "path": "/api/chat", "lastMessage": {"role": "user", "content": WRITE}},
     "reply": {"status": 200, "headers": {"content-type": "application/x-ndjson"}, "chunks": [
         {"data": '{"model":"m1","done":false,"message":{"role":"assistant","content":"","tool_calls":'
                  '[{"function":{"name":"write_file","arguments":{"path":"note.txt","content":"A note.\\n"}}}]}}\n'},
         {"data": '{"model":"m1","message":{"role":"assistant","content":""},"done":true,"done_reason":"stop"}\n'}]}},
    {"expect": {"method": "POST", "path": "/api/chat", "lastMessage": {"role": "tool"}},
     "reply": {"status": 200, "headers": {"content-type": "application/x-ndjson"}, "chunks": [
         {"data": '{"model":"m1","message":{"role":"assistant","content":"Left it."},"done":false}\n'},
         {"data": '{"model":"m1","message":{"role":"assistant","content":""},"done":true,"done_reason":"stop"}\n'}]}},
]}


@unittest.skipUnless(DESKTOP_RUNTIME, "no desktop runtime")
class InputOrderTests(RealWindowCase):
    def origin(self, session):
        """Where the page's (0, 0) lies on the screen: the pointer moved onto
        the window, and the page's own coordinates of it."""
        window = webdriver.wait_until(lambda: self.sized("^Wrenhollow$", False), "the main window")[0]
        fields = dict(entry.split("=", 1) for entry in self.xdotool("getwindowgeometry", "--shell", str(window)))
        centre = (int(fields["X"]) + int(fields["WIDTH"]) // 2, int(fields["Y"]) + int(fields["HEIGHT"]) // 2)
        session.execute("window.__seen.pointer = null; return true")
        self.xdotool("mousemove", "--sync", str(centre[0]), str(centre[1]))
        pointer = session.wait_for_script("return window.__seen.pointer", "the pointer in the page")
        return centre[0] - pointer["x"], centre[1] - pointer["y"]

    def on_screen(self, session, element, origin):
        box = session.execute("const r = arguments[0].getBoundingClientRect(); return [r.x + r.width / 2,"
                              " r.y + r.height / 2]", element)
        return str(round(origin[0] + box[0])), str(round(origin[1] + box[1]))

    def click_into(self, session, field, origin):
        """A click into `field`, the page at rest, and the keys counted from there."""
        self.xdotool("mousemove", "--sync", *self.on_screen(session, field, origin), "click", "1")
        session.wait_for_script("return document.activeElement === arguments[0]", "the field's focus", field)
        session.execute("window.__seen.keys = 0; return true")

    def type_and_click(self, session, field, target, origin, typed, after="", clicks=1):
        """Into `field`, the page kept busy: `typed` 10 ms a key, a click on
        `target` at once, and `after`; then the page at rest again once it
        has taken every key."""
        self.click_into(session, field, origin)
        session.execute(BUSY)
        try:
            self.xdotool("type", "--delay", "10", typed)
            self.xdotool("mousemove", *self.on_screen(session, target, origin), "click", "--repeat", str(clicks),
                         "--delay", "80", "1", *(["type", "--delay", "10", after] if after else []))
            session.wait_for_script("return window.__seen.keys === arguments[0]", "every key in the page",
                                    len(typed) + len(after))
        finally:
            session.execute(IDLE)

    def click_while_typing(self, session, field, target, origin, text, after_s=0.3):
        """Into `field`, the page kept busy: `text` 10 ms a key, and a click on
        `target` made `after_s` into the typing, while the keys go on;
        answers what the field held at the press."""
        self.click_into(session, field, origin)
        session.execute(BUSY)
        try:
            environment = {"DISPLAY": self.display, "PATH": os.environ["PATH"]}
            typing = subprocess.Popen(["xdotool", "type", "--delay", "10", text], env=environment)
            try:
                self.xdotool("mousemove", *self.on_screen(session, target, origin), "sleep", str(after_s), "click", "1")
            finally:
                typing.wait(timeout=webdriver.BOUND)
            session.wait_for_script("return window.__seen.keys === arguments[0]", "every key in the page", len(text))
        finally:
            session.execute(IDLE)
        return session.execute("return window.__seen.pressed")

    def test_keys_typed_before_a_click_land_where_they_were_typed_whatever_the_click_is_on(self):
        _driver, session = self.open_main_window()
        session.wait_for_script("return !!document.querySelector('[data-state], textarea, main')", "the page")
        session.execute(WATCH)
        session.execute(FIXTURE)
        origin = self.origin(session)
        element = lambda name: session.execute("return document.getElementById(arguments[0])", name)  # noqa: E731
        for case, target, clicks, after, second, clicked, presses, doubles, focus in CASES:
            with self.subTest(case):
                session.execute(RESET)
                self.type_and_click(session, element("first"), element(target), origin, TYPED, after, clicks)
                state = session.wait_for_script(
                    "const s = (() => {%s})(); return s.clicks.length >= arguments[0] && s" % FIXTURE_STATE,
                    "the click to run", len(clicked))
                self.assertEqual(state, {"first": TYPED, "second": second, "clicks": clicked, "presses": presses,
                                         "doubles": doubles, "focus": focus})
        self.assert_no_faults(session, "after the clicks")

    def composer_case(self, model_script):
        model = ModelServer(self, model_script)
        _driver, session = self.open_main_window()
        chat = self.set_up_workspace(session, model)
        session.execute(WATCH)
        composer = webdriver.wait_until(lambda: session.execute("return " + COMPOSER), "the composer")
        session.wait_for_script("return !document.querySelector('[data-state=waiting], [aria-busy=true]')",
                                "the page to settle")
        return session, chat, composer, self.origin(session)

    def button(self, session, name, within=None):
        return webdriver.wait_until(lambda: session.execute(BUTTON, name, within), "the button %s" % name)

    def test_in_the_composer_send_takes_what_came_before_it_and_stop_stops_keeping_every_word(self):
        session, chat, composer, origin = self.composer_case(IDLE_MODEL)
        session.execute_async(CALL, "send", {"chatId": chat, "prompt": PROMPT, "imageIds": [], "fileIds": []})

        # Send, clicked while the words go on, queues what the box held at
        # the press; the words typed after it stay in the composer.
        send = self.button(session, "Send", "form.composer")
        words = "first part and this is for my next message which goes on a while longer than the click does"
        pressed = self.click_while_typing(session, composer, send, origin, words)
        self.assertTrue(pressed and words.startswith(pressed) and pressed != words, pressed)
        session.wait_for_script("return (() => {%s})().includes(arguments[0])" % QUEUED, "the queued prompt",
                                pressed.strip())
        queued = next(item for item in self.call(session, "state")["chats"] if item["id"] == chat)["promptQueue"]
        self.assertEqual([entry["prompt"] for entry in queued], [pressed.strip()])
        rest = words[len(pressed):]
        self.assertEqual(session.execute(COMPOSER_TEXT), rest)

        # Stop, clicked while the words go on, stops the answer, and every
        # word, before the click and after it, is in the composer.
        stop = self.button(session, "Stop", "form.composer")
        more = " and more words typed before the stop and after it as well"
        self.click_while_typing(session, composer, stop, origin, more)
        webdriver.wait_until(lambda: not session.execute(BUTTON, "Stop", "form.composer"), "Stop to go")
        self.assertEqual(session.execute(COMPOSER_TEXT), rest + more)
        messages = next(item for item in self.call(session, "state")["chats"] if item["id"] == chat)["messages"]
        self.assertEqual((messages[-1].get("status"), messages[-1].get("error")), ("failed", "Stopped by you."))
        self.assert_no_faults(session, "after Send and Stop")

    def test_deny_clicked_while_typing_in_the_composer_answers_and_leaves_every_word_in_it(self):
        session, chat, composer, origin = self.composer_case(IDLE_MODEL)
        session.execute_async(CALL, "send", {"chatId": chat, "prompt": WRITE, "imageIds": [], "fileIds": []})
        deny = self.button(session, "Deny", ".approval")
        self.type_and_click(session, composer, deny, origin, TYPED)
        webdriver.wait_until(lambda: not session.execute(BUTTON, "Deny", ".approval"), "the approval to go")
        self.assertEqual(session.execute(COMPOSER_TEXT), TYPED)
        session.wait_for_script("return document.body.innerText.includes('Left it.')", "the answer after the denial")
        self.assertFalse(os.path.exists(os.path.join(self.work, "site", "note.txt")))
        self.assert_no_faults(session, "after Deny")


if __name__ == "__main__":
    unittest.main()
