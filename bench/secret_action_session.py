"""The built engine driven as the desktop drives it for the secret_action
benchmarks (secret_https_download_bench.py, secret_action_requests_bench.py):
an engine over a fresh data folder that trusts the test CA through
SSL_CERT_FILE, a project with one "ask" chat on the strict fake model
server's Ollama provider, an HTTPS connection saved in the project's vault,
and the turns in which the fake model calls the tool, every approval the
engine asks answered as soon as it is read.

Each line the engine writes is stamped with the monotonic time it was read,
so a benchmark can time a stretch between two events of the same turn."""
import json
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "fakes"))

from engine_host import EngineExited, EngineHost  # noqa: E402
from fake_model import chunk, json_reply, ndjson_text, step  # noqa: E402

TOKEN = "tok-51c9e2"
TOOL = "secret_action"
# Large enough that 200 tool results never start a compaction.
CONTEXT_WINDOW = 1_000_000
READ_TIMEOUT = 300


# -- the fake model's rounds --------------------------------------------------

def _ndjson_reply(lines):
    return {"status": 200, "headers": {"content-type": "application/x-ndjson"},
            "chunks": [chunk(ndjson_text([line])) for line in lines]}


def _text_line(text):
    return {"model": "m1", "message": {"role": "assistant", "content": text}, "done": False}


def _call_line(arguments):
    return {"model": "m1", "done": False, "message": {"role": "assistant", "content": "", "tool_calls": [
        {"function": {"name": TOOL, "arguments": arguments}}]}}


def _done_line():
    return {"model": "m1", "message": {"role": "assistant", "content": ""}, "done": True, "done_reason": "stop",
            "prompt_eval_count": 50, "eval_count": 5}


def _round(lines):
    """One model round: the chat request, then the engine's look at the loaded models."""
    return [step("POST", "/api/chat", _ndjson_reply(lines + [_done_line()])),
            step("GET", "/api/ps", json_reply({"models": []}))]


def action_turn(calls):
    """The rounds of one turn in which the model makes `calls` (a list of
    secret_action arguments) one after the other, each after a line of text
    (the user sees progress, so the turn's tool budget starts afresh), and
    then closes with a text."""
    rounds = []
    for number, arguments in enumerate(calls, 1):
        rounds += _round([_text_line("Step %d." % number), _call_line(arguments)])
    return rounds + _round([_text_line("Done.")])


# -- the engine ---------------------------------------------------------------

class EngineSession:
    """One engine over `data`, trusting `ca_file`. Events are kept as
    (read time, event) in `events`; `taken` is how far a benchmark has
    looked at them."""

    def __init__(self, build, data, ca_file):
        self.host = EngineHost(os.path.join(build, "engine", "brackmoor_engine"), os.path.join(build, "dev-runtime"),
                               data, env={"SSL_CERT_FILE": ca_file}).start()
        self.next_id = 100
        self.events = []
        self.taken = 0
        self.results = {}
        self.host.send(self.host.bootstrap_message())
        self.host.open_main_window()
        self.value("boot-ready")

    def _read(self):
        message = self.host.read_message(timeout=READ_TIMEOUT)
        at = time.monotonic()
        kind = message.get("type")
        if kind == "host":
            self.host.answer_host_request(message)
        elif kind == "event" and isinstance(message.get("value"), dict):
            self.events.append((at, message["value"]))
        elif kind == "result":
            self.results[message.get("id")] = message

    def invoke(self, method, args=None):
        """Sends one request; its id."""
        self.next_id += 1
        self.host.invoke(self.next_id, method, args)
        return self.next_id

    def value(self, method, args=None):
        wanted = self.invoke(method, args)
        while wanted not in self.results:
            self._read()
        reply = self.results.pop(wanted)["value"]
        if not reply.get("ok"):
            raise RuntimeError("%s failed: %r" % (method, reply))
        return reply["value"]

    def mutate(self, operation, value):
        return self.value("mutate", {"operation": operation, "value": value})

    def next_event(self, types):
        """(read time, event) of the next event of one of `types` not yet taken."""
        while True:
            while self.taken < len(self.events):
                at, event = self.events[self.taken]
                self.taken += 1
                if event.get("type") in types:
                    return at, event
            self._read()

    def ask_chat(self, base_url, project_dir):
        """The fake server's provider, the project over `project_dir` and its
        chat with "ask" access; (project id, chat id)."""
        state = self.mutate("project", {"path": project_dir, "name": "Site", "access": "workspace"})
        project_id = next(p["id"] for p in state["projects"] if p["path"] == project_dir)
        state = self.mutate("provider-save", {
            "kind": "ollama", "protocol": "ollama", "mode": "local", "name": "Ollama", "url": base_url,
            "models": [{"id": "m1", "name": "M1", "tools": True, "contextWindow": CONTEXT_WINDOW}]})
        provider_id = state["providers"][-1]["id"]
        state = self.mutate("chat-create", {
            "projectId": project_id, "title": "Work", "activate": False,
            "selection": {"providerId": provider_id, "modelId": "m1", "effort": ""}})
        chat_id = state["createdChatId"]
        self.mutate("chat-settings", {"id": chat_id, "access": "ask"})
        return project_id, chat_id

    def save_https(self, project_id, port):
        """The "api" connection to https://localhost:PORT/v1/ with the bearer token."""
        return self.value("vault-save", {"projectId": project_id, "tag": "api", "type": "https", "host": "localhost",
                                         "port": port, "basePath": "/v1/", "username": "", "password": TOKEN})["id"]

    def run_turn(self, chat_id):
        """Sends a prompt whose turn makes the secret_action calls that the
        fake model's script has for it, approves each action as it is asked
        and returns once the turn has finished: (time the prompt went, time
        the turn finished, the actions), each action (time its tool
        activity began, time the approval answer went, time its activity
        ended, the ending activity)."""
        sent = time.monotonic()
        if self.value("send", {"chatId": chat_id, "prompt": "use the saved connection"}) != {"started": True}:
            raise RuntimeError("the turn did not start")
        actions, answers = [], []
        began = approved = None
        while True:
            at, event = self.next_event(("activity", "approval", "finished"))
            kind = event["type"]
            if kind == "finished":
                if began is not None:
                    raise RuntimeError("the turn finished during an action")
                self.check_answers(answers)
                return sent, at, actions
            if kind == "approval":
                if event.get("chatId") != chat_id or event.get("title") != "Use saved connection: api":
                    raise RuntimeError("an approval not asked by the action: %r" % event)
                approved = time.monotonic()
                answers.append(self.invoke("approval", {"id": event["id"], "accept": True}))
                continue
            if event.get("category") != "tool" or event.get("title") != TOOL:
                continue
            if event.get("status") == "running":
                began, approved = at, None
                continue
            if began is None or approved is None:
                raise RuntimeError("an action ended unasked: %r" % event)
            actions.append((began, approved, at, event))
            began = None

    def check_answers(self, ids):
        """Every approval answer was taken."""
        for wanted in ids:
            while wanted not in self.results:
                self._read()
            reply = self.results.pop(wanted)["value"]
            if reply != {"ok": True, "value": True}:
                raise RuntimeError("an approval answer was refused: %r" % reply)

    def quit(self):
        """Quits as the desktop does, reading what it still writes until its output ends."""
        self.host.send({"type": "app-quit"})
        self.host.close_stdin()
        deadline = time.monotonic() + 60
        try:
            while time.monotonic() < deadline:
                self.host.read_raw_line(timeout=max(0.05, deadline - time.monotonic()))
        except EngineExited:
            pass
        if self.host.wait(timeout=30) != 0:
            raise RuntimeError("the engine failed to quit: %s" % self.host.stderr_text())


def tool_messages(fake):
    """The content of every secret_action tool message the fake model received
    as the last message of a chat request, in order."""
    found = []
    for request in fake.requests():
        if request.method != "POST":
            continue
        last = request.json()["messages"][-1]
        if last.get("role") == "tool" and last.get("tool_name") == TOOL:
            found.append(json.loads(last["content"]))
    return found
