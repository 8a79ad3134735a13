#!/usr/bin/env python3
"""A click on Stop and on Deny in the desktop program's real window while
the person types on into the composer, until it acts, beside the same click
at rest (WebKitGTK under an Xvfb of the bench's own, driven through
WebKitWebDriver with the automation switch on, the real engine it starts,
the scripted model server of tests/fakes):

  stop  a press and release on Stop with xdotool, made 0.3 s into a line of
        90 characters typed with xdotool 10 ms a key into the composer while
        an answer waits on the model server, to the first frame without Stop
        (the engine has stopped the answer and the page has drawn it)
  deny  the same on Deny of an approval of a file write, to the first frame
        without the approval
Each beside the same click made with nothing typed, in the same run, on the
same program: a click that does not read what was typed is to act as soon
with the keys coming as without them (goal: within 50 ms of it). The time
runs from just before xdotool is started for the click (its own start is in
both) to the frame, read on the page's clock (the same machine's wall
clock). Each run starts the program afresh on a fresh data folder and times
each click in turn, rounds times; the table gives the medians of the runs'
medians.

  /usr/bin/python3 bench/desktop_click_bench.py [--build build-rel] [--runs 3] [--rounds 5] [--json FILE]
      [--no-build]

builds and needs what desktop_frontend_bench.py builds and needs."""

# scripts/bench runs it (bench/README.md):
# bench-limit: 1800
# bench-repetitions: 1
# bench-goal: a click on Stop while typing until it acts, beside at rest | stop_typing_ms | stop_rest_ms | difference <= 50 ms
# bench-goal: a click on Deny while typing until it acts, beside at rest | deny_typing_ms | deny_rest_ms | difference <= 50 ms
import argparse
import json
import os
import shutil
import statistics
import subprocess
import tempfile
import time

# The real window's tests' WebDriver client comes in with desktop_frontend_bench.
from desktop_frontend_bench import AT, CALL, SETTLED, webdriver
from desktop_session import build, end, run_in_session
from frontend_stream_bench import start_model, violations

BOUND = 120
WAIT = "take your time"
WRITE = "write a note"
TYPED = "and these words go on into the composer while the click is made, ten milliseconds a key as before"
TYPING_BEFORE_CLICK_S = 0.3
REPLY = {"status": 200, "headers": {"content-type": "application/x-ndjson"}}
DONE = '{"model":"m1","message":{"role":"assistant","content":""},"done":true,"done_reason":"stop"}\n'
SCRIPT = {"order": "match", "steps": [
    {"expect": {"method": "GET", "path": "/api/ps"}, "reply": {"json": {"models": []}}, "repeat": "any"},
    {"expect": {"method": "POST", "path": "/api/chat", "lastMessage": {"role": "user", "content": WAIT}},
     "reply": {"stall": True}, "repeat": "any"},
    {"expect": {"method": "POST", "path": "/api/chat", "lastMessage": {"role": "user", "content": WRITE}},
     "reply": dict(REPLY, chunks=[
         {"data": '{"model":"m1","done":false,"message":{"role":"assistant","content":"","tool_calls":'
                  '[{"function":{"name":"write_file","arguments":{"path":"note.txt","content":"A note.\\n"}}}]}}\n'},
         {"data": DONE}]), "repeat": "any"},
    {"expect": {"method": "POST", "path": "/api/chat", "lastMessage": {"role": "tool"}},
     "reply": dict(REPLY, chunks=[
         {"data": '{"model":"m1","message":{"role":"assistant","content":"Left it."},"done":false}\n'},
         {"data": DONE}]), "repeat": "any"},
]}

# The button `name` inside the first element `within` matches, shown.
BUTTON = """
const [name, within] = arguments;
const scope = document.querySelector(within);
return scope && [...scope.querySelectorAll('button')].find((b) => b.textContent.trim() === name
  && b.getClientRects().length > 0) || null;"""
# From now on, the wall-clock time of the first frame in which `selector`
# finds nothing: window.__gone.
WATCH_GONE = """
const [selector] = arguments;
window.__gone = null;
const look = () => {
  if (document.querySelector(selector)) { requestAnimationFrame(look); return; }
  window.__gone = performance.timeOrigin + performance.now();
};
requestAnimationFrame(look);
return true;"""
# The page's own keys let go of, counted, and the pointer's place in it.
WATCH = """
window.__seen = {keys: 0, pointer: null};
addEventListener('keyup', (event) => { if (event.key.length === 1) window.__seen.keys += 1; }, true);
addEventListener('mousemove', (event) => { window.__seen.pointer = {x: event.clientX, y: event.clientY}; }, true);
return true;"""
# The composer emptied without an input event: the click at rest comes with
# nothing typed before it.
CLEAR = """
document.getElementById('composer-input').value = '';
window.__seen.keys = 0;
return true;"""
# What a click on each button is timed to, and how its target comes about.
STOP_GONE = "form.composer button.danger"
DENY_GONE = ".approval"


def write_workspace(data, project, model_url):
    """workspace.json of one chat in a project that asks before each change."""
    selection = {"providerId": "ol", "modelId": "m1", "effort": ""}
    provider = {"id": "ol", "kind": "ollama", "protocol": "ollama", "mode": "local", "name": "Ollama",
                "url": model_url, "models": [{"id": "m1", "name": "M1", "tools": True, "contextWindow": 131072}]}
    workspace = {"setupComplete": True, "selection": selection, "providers": [provider],
                 "assistant": {"name": "Wren"}, "user": {"name": "Ada"},
                 "projects": [{"id": "p1", "name": "Site", "path": project, "access": "ask"}],
                 "chats": [{"id": "c1", "projectId": "p1", "title": "Clicks", "selection": selection,
                            "access": "inherit", "messages": [], "createdAt": AT}],
                 "activeChatId": "c1", "activeProjectId": "p1"}
    os.makedirs(data, exist_ok=True)
    os.makedirs(project, exist_ok=True)
    with open(os.path.join(data, "workspace.json"), "w", encoding="utf-8") as handle:
        json.dump(workspace, handle)


class Window:
    """The program on a fresh data folder, its main window's page driven."""

    def __init__(self, folder, display, work, model_url, run):
        program = os.path.join(folder, "desktop", "brackmoor_live_native")
        runtime = os.path.join(folder, "desktop", "runtime")
        if not os.access(program, os.X_OK) or not os.path.exists(os.path.join(runtime, "payload", "frontend", "assets")):
            raise SystemExit("not built: brackmoor_live_native and its runtime with the front end (target desktop_runtime)")
        base = os.path.join(work, "run-%d" % run)
        app = os.path.join(base, "app")
        os.makedirs(app)
        # The program finds its runtime folder beside its executable's path.
        shutil.copy2(program, os.path.join(app, "brackmoor_live_native"))
        os.symlink(runtime, os.path.join(app, "runtime"))
        for path in (os.path.join(base, "home"), os.path.join(base, "xdg-run")):
            os.makedirs(path, mode=0o700)
        data = os.path.join(base, "data")
        write_workspace(data, os.path.join(base, "project"), model_url)
        self.display = display
        self.xenv = {"DISPLAY": display, "PATH": os.environ.get("PATH", "/usr/bin:/bin")}
        env = dict(os.environ, DISPLAY=display, GDK_BACKEND="x11", NO_AT_BRIDGE="1", LANG="C.UTF-8",
                   BRACKMOOR_TEST_WEBKIT_AUTOMATION="1", BRACKMOOR_DATA_DIR=data,
                   XDG_RUNTIME_DIR=os.path.join(base, "xdg-run"))
        self.driver = webdriver.Driver(env, log=os.path.join(base, "driver.log"))
        try:
            launcher = webdriver.write_launcher(os.path.join(base, "launch"), os.path.join(app, "brackmoor_live_native"),
                                                os.path.join(base, "shell.err"))
            self.session = self.driver.session(launcher)
            self.session.wait_for_script("return !!document.getElementById('composer-input')", "the composer", bound=BOUND)
            self.session.wait_for_script(SETTLED, "the page to settle", bound=BOUND)
            self.session.execute(WATCH)
            self.origin = self.page_origin()
        except BaseException:
            self.driver.stop()
            raise

    def close(self):
        try:
            self.session.end()
        finally:
            self.driver.stop()

    def xdotool(self, *args):
        subprocess.run(["xdotool", *args], env=self.xenv, check=True, capture_output=True, timeout=BOUND)

    def page_origin(self):
        """Where the page's (0, 0) lies on the screen."""
        found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Wrenhollow$"], env=self.xenv,
                               capture_output=True, text=True, timeout=BOUND).stdout.split()
        geometry = subprocess.run(["xdotool", "getwindowgeometry", "--shell", found[-1]], env=self.xenv,
                                  capture_output=True, text=True, timeout=BOUND).stdout.split()
        fields = dict(entry.split("=", 1) for entry in geometry)
        centre = (int(fields["X"]) + int(fields["WIDTH"]) // 2, int(fields["Y"]) + int(fields["HEIGHT"]) // 2)
        self.xdotool("mousemove", "--sync", str(centre[0]), str(centre[1]))
        pointer = self.session.wait_for_script("return window.__seen.pointer", "the pointer in the page")
        return centre[0] - pointer["x"], centre[1] - pointer["y"]

    def point(self, element):
        box = self.session.execute("const r = arguments[0].getBoundingClientRect(); return [r.x + r.width / 2,"
                                   " r.y + r.height / 2]", element)
        return str(round(self.origin[0] + box[0])), str(round(self.origin[1] + box[1]))

    def call(self, method, args):
        done = self.session.execute_async(CALL, method, args)
        if "error" in done:
            raise SystemExit("%s failed in the page: %s" % (method, done["error"]))

    def button(self, name, within):
        return webdriver.wait_until(lambda: self.session.execute(BUTTON, name, within), "the button " + name,
                                    bound=BOUND)

    def click_until_gone(self, target, gone, typing, keeps_every_key):
        """Milliseconds from the click on `target` to the first frame without
        `gone`; while `typing`, the click comes 0.3 s into the line, and the
        composer then holds the whole line when `keeps_every_key` (the
        click leaves it the focus)."""
        composer = self.session.execute("return document.getElementById('composer-input')")
        self.xdotool("mousemove", "--sync", *self.point(composer), "click", "1")
        self.session.wait_for_script("return document.activeElement && document.activeElement.id === 'composer-input'",
                                     "the composer's focus")
        self.session.execute(CLEAR)
        self.xdotool("mousemove", "--sync", *self.point(target))
        self.session.execute(WATCH_GONE, gone)
        keys = None
        if typing:
            keys = subprocess.Popen(["xdotool", "type", "--delay", "10", TYPED], env=self.xenv)
            time.sleep(TYPING_BEFORE_CLICK_S)  # the person's own pace: the click comes while the keys go on
        try:
            clicked = time.time() * 1000
            self.xdotool("click", "1")
            gone_at = webdriver.wait_until(lambda: self.session.execute("return window.__gone"), "the click to act",
                                           bound=BOUND)
        finally:
            if keys:
                keys.wait(timeout=BOUND)
        if typing:
            self.session.wait_for_script("return window.__seen.keys === arguments[0]", "every key in the page",
                                         len(TYPED), bound=BOUND)
            text = self.session.execute("return document.getElementById('composer-input').value")
            if keeps_every_key and text != TYPED:
                raise SystemExit("the composer holds %r, not every key typed" % text)
        return gone_at - clicked

    def stop_once(self, typing):
        self.call("send", {"chatId": "c1", "prompt": WAIT, "imageIds": [], "fileIds": []})
        return self.click_until_gone(self.button("Stop", "form.composer"), STOP_GONE, typing, True)

    def deny_once(self, typing):
        self.call("send", {"chatId": "c1", "prompt": WRITE, "imageIds": [], "fileIds": []})
        took = self.click_until_gone(self.button("Deny", ".approval"), DENY_GONE, typing, False)
        # The turn ends with the model's answer to the denial.
        webdriver.wait_until(lambda: not self.session.execute(BUTTON, "Stop", "form.composer"), "the turn to end",
                             bound=BOUND)
        return took


def one_run(folder, display, work, model_url, run, rounds):
    window = Window(folder, display, work, model_url, run)
    try:
        figures = {}
        for name, once in (("stop", window.stop_once), ("deny", window.deny_once)):
            for typing in (False, True):
                key = "%s_%s_ms" % (name, "typing" if typing else "rest")
                figures[key] = statistics.median(once(typing) for _round in range(rounds))
        faults = window.session.execute("return window.__BRACKMOOR_TEST_PAGE_FAULTS__")
        if faults:
            raise SystemExit("the page reported faults: %s" % json.dumps(faults)[:2000])
        return figures
    finally:
        window.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default="build-rel", help="the build folder (default build-rel)")
    parser.add_argument("--runs", type=int, default=3, help="counted runs (default 3)")
    parser.add_argument("--rounds", type=int, default=5, help="clicks of each kind a run (default 5)")
    parser.add_argument("--json", help="also write the figures to this file (scripts/bench reads it)")
    parser.add_argument("--no-build", action="store_true", help="run what the build folder holds without building")
    options = parser.parse_args()
    folder = os.path.abspath(options.build)

    def bench(display):
        with tempfile.TemporaryDirectory(prefix="desktop-click-bench-") as work:
            model, base_url, record = start_model(work, SCRIPT)
            try:
                # Warm-up: caches filled, not counted.
                one_run(folder, display, work, base_url, 0, 1)
                runs = [one_run(folder, display, work, base_url, number + 1, options.rounds)
                        for number in range(options.runs)]
            finally:
                end(model)
            wrong = violations(record)
        if wrong:
            raise SystemExit("the model server saw what its script did not announce: %s" % wrong[:3])
        print("%d runs of %d clicks each, medians (min-max)" % (len(runs), options.rounds))
        for name in ("stop", "deny"):
            shown = lambda key: "%8.1f ms (%.1f-%.1f)" % (  # noqa: E731
                statistics.median(run[key] for run in runs), min(run[key] for run in runs),
                max(run[key] for run in runs))
            print("  a click on %-5s while typing %s   at rest %s" % (name.capitalize(), shown(name + "_typing_ms"),
                                                                   shown(name + "_rest_ms")))
        if options.json:
            found = {key: {"unit": "ms", "values": [run[key] for run in runs]} for key in runs[0]}
            with open(options.json, "w", encoding="utf-8") as handle:
                json.dump({"figures": found}, handle)
    run_in_session(bench, (lambda: None) if options.no_build
                   else lambda: build(folder, ["brackmoor_live_native", "desktop_runtime"]))


if __name__ == "__main__":
    main()
