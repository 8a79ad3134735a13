"""The windows' pages and their bridge to the engine, under Xvfb: the test
pages in fixtures/bridge_page served on the shell's origin, the scripted
engine (fake_engine.py) driving them through "eval"."""

import json
import os
import signal
import subprocess
import time
import unittest

import test_desktop as desktop

HERE = os.path.dirname(os.path.abspath(__file__))
PAGES = os.path.join(HERE, "fixtures", "bridge_page")
MAIN_TITLE = desktop.MAIN_TITLE
OPEN_MAIN = desktop.OPEN_MAIN
CONFIRM = desktop.CONFIRM
# What a page tries to put on the clipboard.
PAGE_CLIP = "written by the page"


def call(name, args=None):
    """A page script whose value is the call's value, or its error text."""
    return ("__BRACKMOOR_IPC__.invoke(%s,%s).then(v=>({value:v}),e=>({error:e.message}))"
            % (json.dumps(name), json.dumps(args)))


def invoke(channel, method, args=None):
    body = {"channel": channel, "method": method}
    if args is not None:
        body["args"] = args
    return call("desktop_invoke", body)


class WindowCase(desktop.DesktopCase):
    def make_runtime(self, **options):
        options.setdefault("frontend", PAGES)
        super().make_runtime(**options)

    def lines(self, kind):
        return [line for line in self.engine_lines()[1:] if line.get("type") == kind]

    def eval_results(self):
        return {line["id"]: line for line in self.lines("eval-result")}

    def raw_lines(self):
        with open(self.engine_log, "rb") as handle:
            return handle.read().split(b"\n")


class PageBridgeTests(WindowCase):
    def test_pages_call_the_engine_through_the_bridge_and_every_refusal_holds(self):
        marker = os.path.join(self.work, "first-run")
        refusals = [
            ("main on the pet channel", invoke("brackmoor:pet", "ping"), "Untrusted app window."),
            ("missing method", call("desktop_invoke", {"channel": "brackmoor:invoke"}),
             "Invalid arguments for desktop_invoke."),
            ("restart while connected", call("desktop_restart_service"), "The service is still connected."),
            ("not granted", call("window:set_title", {"title": "x"}), "Command window:set_title not allowed by ACL"),
            ("clipboard", call("clipboard-manager:write_text", {"text": PAGE_CLIP}),
             "Command clipboard-manager:write_text not allowed by ACL"),
            ("unknown", call("no-such-command"), "Command no-such-command not allowed by ACL"),
            ("granted, not here", call("menu:new"), "Command menu:new is not available on Linux."),
        ]
        first = OPEN_MAIN + CONFIRM + [
            {"until_invoke": "page-ready"},
            {"host": "eval", "args": {"evaluation": 7, "script": " 1+1 ;;", "window": "main"}},
            {"eval": invoke("brackmoor:invoke", "ping"), "window": "main", "evaluation": 8},
            {"eval": call("window:inner_size"), "window": "main", "evaluation": 9},
            {"host": "window-create", "args": {"window": "pet-a", "width": 200, "height": 200}},
            {"host": "window-op", "args": {"window": "pet-a", "op": "show"}},
            {"until_invoke": "pet-ready"},
            {"eval": invoke("brackmoor:invoke", "from-pet"), "window": "pet-a", "evaluation": 10},
            {"eval": call("desktop_restart_service"), "window": "pet-a", "evaluation": 11},
        ]
        first += [{"eval": script, "window": "main", "evaluation": 20 + n}
                  for n, (_name, script, _text) in enumerate(refusals)]
        # The title as it stands after the refused change.
        first += [{"eval": call("window:title"), "window": "main", "evaluation": 39}]
        # 256 calls held, the 257th refused; then the engine ends under them.
        hold = ("(async()=>{for(let i=0;i<256;i++)window.__held.push(__BRACKMOOR_IPC__.invoke('desktop_invoke',"
                "{channel:'brackmoor:invoke',method:'hold'}).then(v=>'answered',e=>e.message));"
                "return await %s})()" % invoke("brackmoor:invoke", "hold"))
        first += [{"eval": hold, "window": "main", "evaluation": 40}, {"exit": 0}]
        later = [{"until_invoke": "report"}] + OPEN_MAIN + [{"until_invoke": "page-ready"}, {"until_eof": True}]
        self.start([{"branch": marker, "first": first, "later": later}])
        self.wait_for(lambda: "report" in [l.get("method") for l in self.lines("invoke")], "the page's report",
                      timeout=180)
        raw = self.raw_lines()
        # Byte for byte: the eval's answer, its result, and the page's call.
        self.assertIn(b'{"id":5,"type":"host-result","value":true}', raw)
        evals = self.eval_results()
        self.assertIn(b'{"error":null,"id":7,"type":"eval-result","value":2,"window":"main"}', raw)
        self.assertIn(b'{"args":{},"channel":"brackmoor:invoke","id":2,"method":"ping","type":"invoke",'
                      b'"window":"main"}', raw)
        self.assertEqual(evals[8]["value"], {"value": {"method": "ping"}})
        self.assertEqual(evals[9]["value"], {"value": {"width": 1000, "height": 700}})
        # The pet may not use the main channel nor restart; no line went out for it.
        self.assertEqual(evals[10]["value"], {"error": "Untrusted app window."})
        self.assertEqual(evals[11]["value"], {"error": "Untrusted app window."})
        self.assertNotIn("from-pet", [l.get("method") for l in self.lines("invoke")])
        for n, (name, _script, text) in enumerate(refusals):
            with self.subTest(name):
                self.assertEqual(evals[20 + n]["value"], {"error": text})
        # The refused changes left the window's title and the clipboard alone.
        self.assertEqual(evals[39]["value"], {"value": MAIN_TITLE})
        pasted = subprocess.run(["xclip", "-o", "-selection", "clipboard"], capture_output=True, timeout=desktop.BOUND,
                                env={"DISPLAY": self.display, "PATH": os.environ["PATH"]})
        self.assertNotIn(PAGE_CLIP.encode(), pasted.stdout)
        self.assertEqual(evals[40]["value"], {"error": "Too many pending app requests."})
        self.assertEqual(len([l for l in self.lines("invoke") if l.get("method") == "hold"]), 256)
        # The engine ended under the held calls; the page restarted it and
        # the new engine's window request reloaded the page.
        report = [l for l in self.lines("invoke") if l.get("method") == "report"][0]["args"]
        self.assertEqual(report, {"held": ["The agent service stopped. Saved work is retained."], "count": 256,
                                  "restart": {"value": None}})
        self.wait_for(lambda: [l.get("method") for l in self.lines("invoke")].count("page-ready") == 2,
                      "the reloaded page")
        ready = [l for l in self.lines("invoke") if l.get("method") == "page-ready"][0]["args"]
        self.assertEqual(ready, {"platform": "linux", "window": "main", "appearance": {
            "animatedStars": None, "chatScale": None, "palette": "brackmoor", "uiScale": None}})
        os.kill(self.shell_pid(), signal.SIGTERM)
        self.assertEqual(self.finish(), 0, self.stderr)


def served_operations():
    """The toolkit operations the shell's printed access table says it carries out."""
    printed = subprocess.run([desktop.SHELL, "--page-access"], capture_output=True, text=True, check=True,
                             timeout=desktop.BOUND).stdout
    return [words[1] for words in (line.split(" ") for line in printed.splitlines())
            if words[0] == "operation" and words[2] == "served"]


class PageOperationTests(WindowCase):
    def test_the_desktop_answers_each_operation_the_page_asks_of_it(self):
        # The one screen of this test's Xvfb (test_desktop.py).
        screen = {"name": "screen", "position": {"x": 0, "y": 0}, "scaleFactor": 1,
                  "size": {"height": 1200, "width": 1920},
                  "workArea": {"position": {"x": 0, "y": 0}, "size": {"height": 1200, "width": 1920}}}
        operations = [
            ("app:name", None, {"value": "Wrenhollow"}),
            ("app:version", None, {"value": desktop.VERSION}),
            ("window:get_all_windows", None, {"value": ["main"]}),
            ("webview:get_all_webviews", None, {"value": [{"label": "main", "windowLabel": "main"}]}),
            ("window:available_monitors", None, {"value": [screen]}),
            ("window:primary_monitor", None, {"value": screen}),
            ("window:monitor_from_point", {"x": 10, "y": 10}, {"value": screen}),
            ("window:monitor_from_point", {"x": 10}, {"error": "Invalid arguments for window:monitor_from_point."}),
            ("event:emit", {"event": "ping", "payload": 1}, {"value": None}),
            ("event:emit_to", {"event": "ping"}, {"error": "Invalid arguments for event:emit_to."}),
            # The reads of one window: the caller's own, or the one named.
            ("window:scale_factor", None, {"value": 1}),
            ("window:inner_size", None, {"value": {"width": 1000, "height": 700}}),
            ("window:inner_size", {"label": "main"}, {"value": {"width": 1000, "height": 700}}),
            ("window:inner_size", {"label": "gone"}, {"error": "Window closed"}),
            ("webview:webview_size", None, {"value": {"width": 1000, "height": 700}}),
            ("webview:webview_position", None, {"value": {"x": 0, "y": 0}}),
            ("window:current_monitor", None, {"value": screen}),
            ("window:title", None, {"value": MAIN_TITLE}),
            ("window:theme", None, {"value": "dark"}),
            ("window:is_always_on_top", None, {"value": False}),
            ("window:is_minimizable", None, {"value": True}),
            ("window:is_minimized", None, {"value": False}),
            ("window:is_fullscreen", None, {"value": False}),
            ("window:is_visible", None, {"value": True}),
            ("window:is_enabled", None, {"value": True}),
        ]
        # Every other operation the table says is carried out answers with
        # a value of its own, not a refusal; the drag waits on a pointer's
        # press and the maximize changes the window, so neither is asked here.
        named = {name for name, _args, _answer in operations}
        swept = [name for name in served_operations()
                 if name not in named | {"window:cursor_position", "window:start_dragging",
                                         "window:internal_toggle_maximize"}]
        steps = OPEN_MAIN + CONFIRM + [{"until_invoke": "page-ready"}]
        steps += [{"eval": call(name, args), "window": "main", "evaluation": 50 + n}
                  for n, (name, args, _answer) in enumerate(operations)]
        steps += [{"eval": call(name), "window": "main", "evaluation": 200 + n} for n, name in enumerate(swept)]
        steps += [{"eval": call("window:cursor_position"), "window": "main", "evaluation": 49}, {"until_eof": True}]
        self.start(steps)
        wanted = len(operations) + len(swept) + 1
        evals = self.wait_for(lambda: (lambda found: found if len(found) == wanted else None)(
            {key: line for key, line in self.eval_results().items() if key >= 49}), "the answers")
        for n, (name, _args, answer) in enumerate(operations):
            with self.subTest(name, evaluation=50 + n):
                self.assertEqual(evals[50 + n]["value"], answer)
        for n, name in enumerate(swept):
            with self.subTest(name, evaluation=200 + n):
                self.assertEqual(list(evals[200 + n]["value"]), ["value"], evals[200 + n]["value"])
        # Where the pointer is, in the window's pixels.
        self.assertEqual(sorted(evals[49]["value"]["value"]), ["x", "y"])
        os.kill(self.shell_pid(), signal.SIGTERM)
        self.assertEqual(self.finish(), 0, self.stderr)


class PictureTests(WindowCase):
    def test_main_and_a_pet_show_their_pages(self):
        self.start(OPEN_MAIN + CONFIRM + [
            {"until_invoke": "page-ready"},
            # Beside "main", not over it.
            {"host": "window-create", "args": {"window": "pet-a", "width": 200, "height": 200, "x": 1300, "y": 100}},
            {"host": "window-op", "args": {"window": "pet-a", "op": "show"}},
            {"until_invoke": "pet-ready"}, {"until_eof": True}])
        main = self.wait_for(lambda: self.visible(MAIN_TITLE), "the main window")[0]
        pet = self.wait_for(lambda: [w for w in self.visible("^Wrenhollow$")
                                     if (self.geometry(w) or (0, 0))[:2] == (200, 200)], "the pet window")[0]
        # Each page's own colour, on a picture that is plainly not blank:
        # the test page's block in "main", the pet page's disc.
        for window, colour in ((main, bytes((200, 40, 90))), (pet, bytes((40, 160, 60)))):
            with self.subTest(window=window):
                picture = self.wait_for(lambda: [c for c in [self.screenshot(window)]
                                                 if any(pixel == colour for pixel, _n in c)], "the page's colour")[0]
                self.assertTrue(self.not_blank(window, picture))
        os.kill(self.shell_pid(), signal.SIGTERM)
        self.assertEqual(self.finish(), 0, self.stderr)


class ExitTests(WindowCase):
    def test_an_engine_that_ignores_app_quit_ends_at_a_second_request_ten_seconds_later(self):
        pids = os.path.join(self.work, "pids.json")
        self.start(OPEN_MAIN + CONFIRM + [{"ignore_quit": pids}])
        self.wait_for(lambda: os.path.exists(pids) and os.path.getsize(pids) > 0, "the hanging engine")
        with open(pids) as handle:
            hung = json.load(handle)
        shell = self.shell_pid()
        os.kill(shell, signal.SIGTERM)
        self.wait_for(lambda: {"type": "app-quit"} in self.engine_lines(), "app-quit")
        asked = time.monotonic()
        # A second request too soon is only asked again of the engine.
        os.kill(shell, signal.SIGTERM)
        self.wait_for(lambda: time.monotonic() - asked > 10.5, "ten seconds", timeout=30)
        self.assertIsNone(self.process.poll())
        os.kill(shell, signal.SIGTERM)
        self.assertEqual(self.finish(), 0, self.stderr)
        for pid in hung.values():
            self.wait_for(lambda: not os.path.exists("/proc/%d" % pid) or
                          open("/proc/%d/stat" % pid).read().split()[2] == "Z", "the engine's end")


class PetTests(WindowCase):
    def test_a_pet_on_a_doubled_scale_reports_logical_bounds(self):
        self.start(OPEN_MAIN + CONFIRM + [
            {"host": "window-create", "args": {"window": "pet-a", "width": 200, "height": 200, "x": 50, "y": 60}},
            {"host": "window-op", "args": {"window": "pet-a", "op": "show"}},
            {"until_invoke": "pet-ready"}, {"until_eof": True}], extra_env={"GDK_SCALE": "2"})
        self.wait_for(lambda: "pet-ready" in [l.get("method") for l in self.lines("invoke")], "the pet's page")
        pet = self.wait_for(lambda: [w for w in self.visible("^Wrenhollow$")
                                     if (self.geometry(w) or (0, 0))[:2] == (400, 400)], "the pet window")[0]
        self.xdotool("windowsize", str(pet), "300", "300")
        bounds = lambda: [l["bounds"] for l in self.lines("window-event")
                          if l.get("window") == "pet-a" and l.get("event") == "bounds"]
        self.wait_for(lambda: any(b["width"] == 150 and b["height"] == 150 for b in bounds()), "150 × 150")
        os.kill(self.shell_pid(), signal.SIGTERM)
        self.assertEqual(self.finish(), 0, self.stderr)


if __name__ == "__main__":
    unittest.main()
