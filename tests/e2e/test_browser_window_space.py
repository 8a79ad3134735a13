"""End-to-end tests of the desktop's "shared-browser:window-space" through
the built engine: the test host plays the shell, answering the engine's
"eval" of the geometry script with its host result and then the page's
"eval-result", and the "window-op" that widens the main window."""
import json
import os
import signal
import sys
import time
import unittest

from engine_host import HostError
from test_chat_turn import ChatTurnCase

SHELL_TESTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "shell", "tests")

WINDOW_SPACE = "shared-browser:window-space"
UNAVAILABLE = "Native window geometry unavailable."
INVALID = "Invalid native window geometry."
SILENT = "The app view did not respond."
# Never resized: the reply shows only that the expansion is done.
EXPANDED = {"expanded": True}
# What the page answers after the window was measured already wide enough.
WIDE = {"x": 0, "y": 0, "width": 1500, "height": 900, "availableWidth": 1900}
# Neither a value nor an error: the test host leaves the evaluation unanswered.
SILENCE = object()


class WindowSpaceCase(ChatTurnCase):
    def setUp(self):
        super().setUp()
        self.evals = []

    def expand(self, host, args, *page_answers):
        """One "window-space" call; each "eval" the engine sends meanwhile
        is taken by the host (its host result true) and then answered by the
        page with the next of `page_answers`: a value, ("error", text), or
        SILENCE. Other host requests are answered from the host's script.
        Returns the call's reply value."""
        answers = list(page_answers)
        self.next_id = getattr(self, "next_id", 100) + 1
        request_id = self.next_id
        host.invoke(request_id, WINDOW_SPACE, args)
        while True:
            message = host.read_message(timeout=45)
            if message.get("type") == "host" and message.get("method") == "eval":
                self.evals.append(message)
                host.answer(message, value=True)
                self.assertTrue(answers, "an unexpected eval: %r" % message)
                self.answer_page(host, message, answers.pop(0))
            elif message.get("type") == "host":
                self.host_requests.append(message)
                host.answer_host_request(message)
            elif message.get("type") == "event":
                self.window_events.append(message)
            elif message.get("type") == "result" and message.get("id") == request_id:
                self.assertEqual(answers, [], "evaluations left unasked")
                return message["value"]

    def answer_page(self, host, eval_request, answer):
        if answer is SILENCE:
            return
        reply = {"type": "eval-result", "id": eval_request["args"]["evaluation"], "window": "main"}
        if isinstance(answer, tuple):
            reply["error"] = answer[1]
        else:
            reply["value"] = answer
        host.send(reply)

    def resizes(self):
        return [r["args"] for r in self.host_requests if r.get("method") == "window-op"]

    def assert_value(self, reply, value):
        self.assertEqual(reply, {"ok": True, "value": value})

    def assert_error(self, reply, text):
        self.assertEqual(reply, {"ok": False, "error": text})


class WindowSpaceTests(WindowSpaceCase):
    def test_the_main_window_is_widened_once_to_the_work_area(self):
        host = self.booted()
        self.assert_value(self.expand(host, {"expanded": False}), {"expanded": False})
        self.assertEqual(self.evals, [])
        geometry = {"x": 0, "y": 0, "width": 1000, "height": 700, "availableWidth": 1300}
        self.assert_value(self.expand(host, {"expanded": True}, geometry), EXPANDED)
        self.assertEqual(len(self.evals), 1)
        args = self.evals[0]["args"]
        self.assertEqual(list(args), ["window", "evaluation", "script"])
        self.assertEqual(args["window"], "main")
        self.assertIsInstance(args["evaluation"], int)
        self.assertNotEqual(args["evaluation"], self.evals[0]["id"])
        self.assertEqual(self.resizes(), [{"window": "main", "op": "bounds",
                                           "bounds": {"x": 0, "y": 0, "width": 1300, "height": 700}}])
        # Done once: neither call measures again, "expanded" false changes nothing.
        self.assert_value(self.expand(host, {"expanded": True}), EXPANDED)
        self.assert_value(self.expand(host, {"expanded": False}), {"expanded": False})
        self.assert_value(self.expand(host, {"expanded": True}), EXPANDED)
        self.assertEqual(len(self.evals), 1)
        self.assertEqual(len(self.resizes()), 1)
        self.quit(host)

    def test_only_the_boolean_true_expands(self):
        host = self.booted()
        for args in ({}, None, {"expanded": None}, {"expanded": "true"}, {"expanded": 1}):
            with self.subTest(args=args):
                self.assert_value(self.expand(host, args), {"expanded": False})
        self.assertEqual(self.evals, [])
        self.quit(host)

    def test_each_geometry_answer_widens_the_window_as_far_as_it_may(self):
        cases = [
            ("exactly 1,440 wide", {"x": 0, "y": 0, "width": 1440, "height": 900, "availableWidth": 3000}, None),
            ("no available width", {"x": 0, "y": 0, "width": 1000, "height": 700}, None),
            ("available width as text", {"x": 0, "y": 0, "width": 1000, "height": 700, "availableWidth": "1300"},
             None),
            ("work area narrower than the window", {"x": 0, "y": 0, "width": 1000, "height": 700,
                                                    "availableWidth": 900}, None),
            ("width + 460 beyond the work area", {"x": 30, "y": 40, "width": 1000, "height": 700,
                                                  "availableWidth": 2000},
             {"x": 30, "y": 40, "width": 1460, "height": 700}),
            ("fractions", {"x": 0.5, "y": 0, "width": 1200.25, "height": 800, "availableWidth": 1500.75},
             {"x": 0.5, "y": 0, "width": 1500.75, "height": 800}),
        ]
        for name, geometry, bounds in cases:
            with self.subTest(name):
                self.host_requests, self.evals = [], []
                host = self.booted()
                self.assert_value(self.expand(host, {"expanded": True}, geometry), EXPANDED)
                expected = [] if bounds is None else [{"window": "main", "op": "bounds", "bounds": bounds}]
                self.assertEqual(self.resizes(), expected)
                self.assert_value(self.expand(host, {"expanded": True}), EXPANDED)
                self.assertEqual(len(self.evals), 1)
                self.quit(host)

    def test_a_bad_answer_fails_and_the_next_call_measures_again(self):
        host = self.booted()
        cases = [
            ("width 99.5", {"x": 0, "y": 0, "width": 99.5, "height": 700, "availableWidth": 1300}, INVALID),
            ("height as text", {"x": 0, "y": 0, "width": 1000, "height": "700", "availableWidth": 1300},
             UNAVAILABLE),
            ("height missing", {"x": 0, "y": 0, "width": 1000, "availableWidth": 1300}, UNAVAILABLE),
            ("a string", "1000x700", UNAVAILABLE),
            ("null", None, UNAVAILABLE),
            ("the script failed in the page", ("error", "TypeError: no window"), "TypeError: no window"),
        ]
        for name, answer, text in cases:
            with self.subTest(name):
                before = len(self.evals)
                self.assert_error(self.expand(host, {"expanded": True}, answer), text)
                self.assertEqual(len(self.evals), before + 1)
        self.assertEqual(self.resizes(), [])
        # A refused resize is the shell's error, and is not recorded either.
        geometry = {"x": 0, "y": 0, "width": 1000, "height": 700, "availableWidth": 1300}
        host.script("window-op", HostError("The window is gone."))
        self.assert_error(self.expand(host, {"expanded": True}, geometry), "The window is gone.")
        self.assert_value(self.expand(host, {"expanded": True}, geometry), EXPANDED)
        self.assertEqual(len(self.resizes()), 2)
        self.quit(host)

    def test_a_page_that_never_answers_fails_after_thirty_seconds(self):
        host = self.booted()
        asked = time.monotonic()
        self.assert_error(self.expand(host, {"expanded": True}, SILENCE), SILENT)
        self.assertGreaterEqual(time.monotonic() - asked, 29)
        # Its late answer is dropped; the next call measures again.
        self.answer_page(host, self.evals[0], WIDE)
        self.assert_value(self.expand(host, {"expanded": True}, WIDE), EXPANDED)
        self.assertEqual(len(self.evals), 2)
        self.assertNotEqual(self.evals[0]["args"]["evaluation"], self.evals[1]["args"]["evaluation"])
        self.quit(host)

    def test_concurrent_expansions_measure_once(self):
        host = self.booted()
        geometry = {"x": 0, "y": 0, "width": 1000, "height": 700, "availableWidth": 1300}
        ids = list(range(900, 905))
        for request_id in ids:
            host.invoke(request_id, WINDOW_SPACE, {"expanded": True})
        results = {}
        while len(results) < len(ids):
            message = host.read_message(timeout=30)
            if message.get("type") == "host" and message.get("method") == "eval":
                self.evals.append(message)
                host.answer(message, value=True)
                self.answer_page(host, message, geometry)
            elif message.get("type") == "host":
                self.host_requests.append(message)
                host.answer_host_request(message)
            elif message.get("type") == "result":
                results[message["id"]] = message["value"]
        self.assertEqual(results, {request_id: {"ok": True, "value": EXPANDED} for request_id in ids})
        self.assertEqual(len(self.evals), 1)
        self.assertEqual(len(self.resizes()), 1)
        self.quit(host)

    def test_a_host_that_disconnects_under_the_measurement_lets_the_engine_end(self):
        for taken in (False, True):
            with self.subTest(taken=taken):
                host = self.booted()
                host.invoke(700, WINDOW_SPACE, {"expanded": True})
                message = host.read_message(timeout=10)
                self.assertEqual((message.get("type"), message.get("method")), ("host", "eval"))
                # Gone before taking the request, or while the page works on it.
                if taken:
                    host.answer(message, value=True)
                host.close_stdin()
                self.assertEqual(host.wait(timeout=15), 0, host.stderr_text())

class EngineScript(WindowSpaceCase):
    """The geometry script exactly as the built engine sends it."""
    def capture(self):
        host = self.booted()
        self.assert_error(self.expand(host, {"expanded": True}, ("error", "captured")), "captured")
        self.quit(host)
        return self.evals[0]["args"]["script"]


@unittest.skipUnless(os.environ.get("BRACKMOOR_SHELL"), "the desktop program is not built")
class DesktopProgramTests(unittest.TestCase):
    """The engine's geometry script run by the desktop program in its main
    window under Xvfb (a 1920 x 1200 screen, no window manager), its fake
    engine (shell/tests/fake_engine.py) asking for the evaluation."""

    @classmethod
    def setUpClass(cls):
        capture = EngineScript("capture")
        capture.setUp()
        try:
            cls.script = capture.capture()
        finally:
            capture.tearDown()
        sys.path.insert(0, SHELL_TESTS)
        import test_windows
        cls.windows = test_windows

    def answer_in(self, scale, left):
        windows = self.windows
        case = windows.WindowCase("run")
        case.setUp()
        try:
            opened = [dict(step) for step in windows.OPEN_MAIN]
            opened[0] = {"host": "window-create", "args": dict(opened[0]["args"], x=left, y=50)}
            case.start(opened + windows.CONFIRM + [
                {"until_invoke": "page-ready"},
                {"eval": self.script, "window": "main", "evaluation": 9},
                {"until_eof": True}], extra_env={"GDK_SCALE": str(scale)})
            case.wait_for(lambda: 9 in case.eval_results(), "the geometry")
            answer = case.eval_results()[9]
            os.kill(case.shell_pid(), signal.SIGTERM)
            case.finish()
            return answer
        finally:
            case.tearDown()
            case.doCleanups()

    def test_the_shell_answers_from_its_window_and_the_monitor_work_area(self):
        # Logical pixels throughout: at scale 2 the 1,920 physical pixels are 960.
        for scale, left, expected in (
                (1, 0, {"x": 0, "y": 50, "width": 1000, "height": 700, "availableWidth": 1920}),
                (1, 300, {"x": 300, "y": 50, "width": 1000, "height": 700, "availableWidth": 1620}),
                (2, 100, {"x": 100, "y": 50, "width": 1000, "height": 700, "availableWidth": 860})):
            with self.subTest(scale=scale, left=left):
                answer = self.answer_in(scale, left)
                self.assertIsNone(answer["error"], json.dumps(answer))
                self.assertEqual(answer["value"], expected)


if __name__ == "__main__":
    unittest.main()
