"""The engine console through its front door: scripts/engine-console with
this build's engine (no setup, no build), typed at through its standard
input. The guide's worked example, typed as the guide prints it, makes a
project, an Ollama provider (the fake model server) and a chat, and its
prompt streams an answer; "help" lists what the engine's own tables list;
lines the desktop program would not send are refused one line each while
the engine keeps serving; a file dialog is answered with a cancel."""
import json
import os
import queue
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fakes"))

from fake_model import FakeModelServer, chunk, json_reply, ndjson_text, step  # noqa: E402

ENGINE = os.environ["BRACKMOOR_ENGINE"]
RUNTIME = os.environ["BRACKMOOR_RUNTIME"]
CONSOLE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "engine-console")
BOUND = 60
NOT_SENT = "Not sent: "
WAITING = "The input has ended: waiting for the running turn to finish (Ctrl-C quits at once)."
CLOSING = "Wrenhollow is closing."


def ollama_stream(*texts):
    lines = [{"model": "llama3.2", "message": {"role": "assistant", "content": text}, "done": False}
             for text in texts]
    lines.append({"model": "llama3.2", "message": {"role": "assistant", "content": ""}, "done": True,
                  "done_reason": "stop", "prompt_eval_count": 20, "eval_count": 2})
    return {"status": 200, "headers": {"content-type": "application/x-ndjson"},
            "chunks": [chunk(ndjson_text([line])) for line in lines]}


class Stream:
    """The lines of one of the console's outputs, read as they come."""

    def __init__(self, pipe):
        self.lines = []
        self.fresh = queue.Queue()
        threading.Thread(target=self.read, args=(pipe,), daemon=True).start()

    def read(self, pipe):
        for line in iter(pipe.readline, b""):
            self.fresh.put(line.decode("utf-8").rstrip("\n"))
        self.fresh.put(None)

    def until(self, found, what):
        """Reads until `found(lines)` holds; its value."""
        deadline = time.monotonic() + BOUND
        while True:
            value = found(self.lines)
            if value:
                return value
            try:
                line = self.fresh.get(timeout=max(deadline - time.monotonic(), 0.01))
            except queue.Empty:
                raise AssertionError("no %s within %d s; lines so far:\n%s" % (what, BOUND, "\n".join(self.lines)))
            if line is None:
                raise AssertionError("the console ended before %s:\n%s" % (what, "\n".join(self.lines)))
            self.lines.append(line)

    def until_line(self, text):
        return self.until(lambda lines: text in lines, repr(text))


class ConsoleTests(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="brackmoor-console-")
        self.project = os.path.join(self.tmp, "site")
        os.makedirs(self.project)
        self.assertEqual(os.path.join(os.path.dirname(RUNTIME), "engine", "brackmoor_engine"),
                         os.path.abspath(ENGINE), "the console finds the engine beside the runtime folder")
        env = dict(os.environ, BRACKMOOR_RUN_BUILD=os.path.dirname(RUNTIME), BRACKMOOR_SKIP_BUILD="1",
                   BRACKMOOR_DATA_DIR=os.path.join(self.tmp, "data"))
        self.console = subprocess.Popen([CONSOLE], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, env=env, cwd=self.tmp)
        self.out = Stream(self.console.stdout)
        self.said = Stream(self.console.stderr)

    def tearDown(self):
        if self.console.poll() is None:
            self.console.kill()
            self.console.wait(timeout=30)
        for pipe in (self.console.stdin, self.console.stdout, self.console.stderr):
            pipe.close()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def type(self, *lines):
        for line in lines:
            self.console.stdin.write((line if isinstance(line, bytes) else line.encode("utf-8")) + b"\n")
        self.console.stdin.flush()

    def engine_lines(self, kind):
        return [json.loads(line) for line in self.out.lines if json.loads(line).get("type") == kind]

    def result(self, request_id):
        def found(lines):
            for line in lines:
                message = json.loads(line)
                if message.get("type") == "result" and message.get("id") == request_id:
                    return message
            return None
        return self.out.until(found, "the result of request %d" % request_id)

    def deltas(self):
        return [line["value"] for line in self.engine_lines("event") if line["value"].get("type") == "delta"]

    def finish(self):
        self.console.stdin.close()
        self.assertEqual(self.console.wait(timeout=BOUND), 0)
        self.said.until_line("The engine has ended (status 0).")

    def guide_example(self):
        """The lines of the guide's worked example, as it prints them."""
        guide = self.said.until(lambda lines: "A first chat" in "\n".join(lines) and lines[-1].startswith("The answer")
                                and lines, "the guide")
        at = next(i for i, line in enumerate(guide) if line.startswith("A first chat"))
        return [line.strip() for line in guide[at + 1:] if line.startswith("  ")]

    def type_example(self, example, fake):
        """Types the example for this test's project and `fake`, at once:
        the lines naming $project, $provider and $chat wait for the answers
        that make them."""
        self.type(*[line.replace("/path/to/a/folder", self.project).replace("http://127.0.0.1:11434", fake.base_url)
                    for line in example])

    def test_the_guides_example_typed_as_printed_reaches_a_streamed_answer(self):
        example = self.guide_example()
        self.said.until_line("Start confirmed (version 0.9.2).")
        self.result(1)
        self.assertEqual([line["method"] for line in self.engine_lines("host")],
                         ["window-create", "window-op", "window-op", "update-ready"])
        self.assertEqual([line.split()[:2] for line in example],
                         [["mutate", "project"], ["mutate", "provider-save"], ["mutate", "chat-create"],
                          ["invoke", "send"]])

        script = [step("POST", "/api/chat", ollama_stream("Hel", "lo")), step("GET", "/api/ps", json_reply({"models": []}))]
        with FakeModelServer(script) as fake:
            self.type_example(example, fake)
            for name in ("project", "provider", "chat"):
                self.said.until(lambda lines: any(line.startswith("$%s = " % name) or ", $%s = " % name in line
                                                  for line in lines), "$" + name)
            self.out.until(lambda lines: any('"type":"finished"' in line for line in lines), "the finished event")
            fake.wait_for_requests(2)
            asked = fake.requests()[0].json()
            self.finish()

        self.assertEqual("".join(delta["delta"] for delta in self.deltas()), "Hello")
        self.assertEqual((asked["model"], asked["messages"][-1]), ("llama3.2", {"role": "user", "content": "Say hello."}))
        answers = [line["value"] for line in self.engine_lines("result")]
        self.assertTrue(all(answer["ok"] for answer in answers), answers)
        state = answers[-2]["value"]
        self.assertEqual([(p["name"], p["path"]) for p in state["projects"]], [("Site", os.path.realpath(self.project))])
        self.assertEqual([p["url"] for p in state["providers"]], [fake.base_url])
        self.assertEqual(answers[-1]["value"], {"started": True})

    def test_piped_lines_that_end_during_a_turn_let_it_finish_before_the_console_quits(self):
        example = self.guide_example()
        self.said.until_line("Start confirmed (version 0.9.2).")
        # The engine may ask which models are loaded once the answer is in.
        script = [step("POST", "/api/chat", ollama_stream("Hel", "lo")),
                  step("GET", "/api/ps", json_reply({"models": []}), repeat="any")]
        with FakeModelServer(script) as fake:
            # The model answers nothing until the console has said that it
            # waits: the turn is running when the input ends.
            os.kill(fake.process.pid, signal.SIGSTOP)
            try:
                self.type_example(example, fake)
                self.console.stdin.close()
                self.said.until_line(WAITING)
            finally:
                os.kill(fake.process.pid, signal.SIGCONT)
            self.assertEqual(self.console.wait(timeout=BOUND), 0)
            self.said.until_line("The engine has ended (status 0).")
            asked = fake.requests()[0].json()

        self.assertEqual(asked["messages"][-1], {"role": "user", "content": "Say hello."})
        finished = self.out.until(lambda lines: [json.loads(line)["value"] for line in lines
                                                 if '"type":"finished"' in line], "the finished event")
        self.assertEqual("".join(delta["delta"] for delta in self.deltas()), "Hello")
        [chat] = [c for c in finished[-1]["state"]["chats"] if c["id"] == finished[-1]["chatId"]]
        self.assertEqual((chat["messages"][-1]["content"], chat["messages"][-1]["status"]), ("Hello", "completed"))
        self.assertFalse([line for line in self.out.lines if CLOSING in line])

    def test_ctrl_c_while_the_console_waits_for_a_turn_quits_at_once(self):
        example = self.guide_example()
        self.said.until_line("Start confirmed (version 0.9.2).")
        with FakeModelServer([step("POST", "/api/chat", {"stall": True})]) as fake:
            self.type_example(example, fake)
            self.console.stdin.close()
            self.said.until_line(WAITING)
            fake.wait_for_requests(1)
            self.console.send_signal(signal.SIGINT)
            self.assertEqual(self.console.wait(timeout=BOUND), 0)
            self.said.until_line("The engine has ended (status 0).")
        # The quit ended the turn that still waited for its model.
        self.out.until(lambda lines: any(CLOSING in line for line in lines), "the turn's end by the quit")

    def test_lines_the_desktop_program_would_not_send_are_refused_and_the_engine_keeps_serving(self):
        self.said.until_line("Start confirmed (version 0.9.2).")
        route = '"window":"main","channel":"brackmoor:invoke"'
        refused = [
            ("{}", 'a line needs "type" (a string)'),
            ("hello", "type a JSON object, `invoke METHOD [ARGS]`, `mutate OPERATION [VALUE]` or `help`"),
            ("{\"type\":\"invoke\"", "the line is not JSON"),
            ("{} {}", "the line is not JSON"),
            ("[1]", "a line is one JSON object"),
            ('{"type":"invoke","id":1,"a":NaN}', "the line is not JSON (NaN is not JSON)"),
            ('{"type":"invoke","a":' + "[" * 128 + "]" * 128 + "}", "nested deeper than 128 levels"),
            ('{"type":"invoke","id":9,"method":"state"}', 'a "invoke" line needs "window" (a string)'),
            ('{"type":"invoke","id":9,"window":"main","method":"state"}', 'a "invoke" line needs "channel" (a string)'),
            ('{"type":"invoke",%s,"method":"state"}' % route, 'a "invoke" line needs "id" (a whole number from 0)'),
            ('{"type":"invoke","id":-1,%s,"method":"state"}' % route, 'a "invoke" line needs "id"'),
            ('{"type":"invoke","id":1.5,%s,"method":"state"}' % route, 'a "invoke" line needs "id"'),
            ('{"type":"invoke","id":true,%s,"method":"state"}' % route, 'a "invoke" line needs "id"'),
            ('{"type":"invoke","id":9,%s}' % route, 'a "invoke" line needs "method" (a string)'),
            ('{"type":"asset","id":9}', 'a "asset" line needs "url" (a string)'),
            ('{"type":"window-event","window":"main"}', 'a "window-event" line needs "event" (a string)'),
            ('{"type":"bootstrap"}', 'the desktop program sends no "bootstrap" line'),
            ('{"type":"host-result","id":1,"value":null}', 'the desktop program sends no "host-result" line'),
            ("invoke", "`invoke` needs a name: invoke METHOD [ARGS]"),
            ("mutate", "`mutate` needs a name: mutate OPERATION [VALUE]"),
            ("invoke state [1]", "the arguments of a method are one JSON object"),
            ("mutate project {", "what follows project is not JSON"),
            ('invoke send {"chatId": "$chat"}', "no chat in the engine's answers yet for $chat"),
            (b'{"type":"invoke","t":"\xff"}', "the line is not UTF-8"),
        ]
        self.type(*[line for line, _ in refused])
        self.type("invoke state")
        self.result(2)  # ids go on from the boot's: the refused lines took none
        errors = self.said.until(lambda lines: [line for line in lines if line.startswith(NOT_SENT)] if
                                 len([line for line in lines if line.startswith(NOT_SENT)]) >= len(refused) else None,
                                 "every refusal")
        self.assertEqual(len(errors), len(refused))
        for (line, text), error in zip(refused, errors):
            with self.subTest(line=line[:60]):
                self.assertIn(text, error)
                self.assertTrue(error.endswith("."), error)
        self.assertEqual([json.loads(line)["id"] for line in self.out.lines if json.loads(line).get("type") == "result"],
                         [1, 2])
        self.finish()

    def test_help_lists_the_engines_own_tables_and_a_file_dialog_is_cancelled(self):
        self.said.until_line("Start confirmed (version 0.9.2).")
        self.type("help")
        listed = subprocess.run([ENGINE, "--methods"], capture_output=True, text=True, check=True, cwd=self.tmp,
                                timeout=BOUND).stdout.split("\n")
        methods = [line.split(" ", 1)[1] for line in listed if line.startswith("method ")]
        mutations = [line.split(" ", 1)[1] for line in listed if line.startswith("mutation ")]
        self.assertEqual(sorted(os.listdir(self.tmp)), ["data", "site"], "--methods writes nothing")
        for name in ("boot-ready", "state", "send", "mutate", "lock-state", "pick-directory", "shared-browser:"):
            self.assertIn(name, methods)
        for name in ("project", "provider-save", "chat-create"):
            self.assertIn(name, mutations)
        help_text = self.said.until(lambda lines: any(line.startswith("Mutation operations") for line in lines)
                                    and lines[-1].strip().endswith(mutations[-1]) and "\n".join(lines), "the help")
        words = help_text.split()
        for name in methods:
            self.assertIn(name + "…" if name.endswith(":") else name, words)
        self.assertEqual(words[words.index("[VALUE]):") + 1:], mutations)

        self.type("invoke pick-directory")
        self.assertEqual(self.result(2)["value"], {"ok": True, "value": None})
        dialog = self.engine_lines("host")[-1]
        self.assertEqual(dialog["method"], "dialog-open")
        self.said.until_line("A file dialog was cancelled: the console shows none.")
        self.finish()


if __name__ == "__main__":
    unittest.main()
