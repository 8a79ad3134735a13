#!/usr/bin/env python3
"""The engine console (scripts/engine-console): brackmoor_engine behind a
stand-in for the desktop program, driven a line at a time from a terminal.

It answers the engine's host requests as the desktop program does where a
console can (the start's readiness with its version, dialogs with a cancel,
the others as the desktop program answers them without a display), sends
"boot-ready" once the engine has started, as the development page does,
and checks each typed line before it sends it: the engine ends its session
on a malformed line, as it must for the desktop program, so a line the
desktop program would never send gets a one-line error here instead.

When the typed or piped lines end while a turn they started still runs,
the console says so and lets it finish before it quits; Ctrl-C quits at
once.

The engine's lines go to standard output as they come; the console's own
texts (the guide, notes, errors) to standard error."""
import argparse
import json
import os
import re
import select
import subprocess
import sys
import textwrap
import threading

from engine_host import EngineExited, EngineHost, HostError

EXAMPLE_FOLDER = "/path/to/a/folder"
EXAMPLE_ADDRESS = "http://127.0.0.1:11434"
EXAMPLE_MODEL = "llama3.2"

GUIDE = """\
Wrenhollow engine console: the engine behind a stand-in for the desktop program.
Data folder: {data} (the desktop program's too)

Type one line at a time; the engine's lines are printed as they come.
  {{"type":"invoke","id":7,"window":"main","channel":"brackmoor:invoke","method":"state","args":{{}}}}
                              a line as the desktop program sends it
  invoke METHOD [ARGS]        the same with the next id; ARGS is a JSON object, {{}} when left out
  mutate OPERATION [VALUE]    invoke "mutate" with {{"operation": OPERATION, "value": VALUE}}
  help                        the methods and mutation operations the engine accepts
  Ctrl-D                      quit, once the turns you started have finished (Ctrl-C quits at once)
$project and $provider stand for the ids of the newest project and provider
in the engine's answers, $chat for the chat it made or made active last.

A first chat, with an Ollama server at {address} serving {model}:
  mutate project {{"path": "{folder}", "name": "Site", "access": "workspace"}}
  mutate provider-save {{"kind": "ollama", "protocol": "ollama", "mode": "local", "name": "Ollama", "url": "{address}", "models": [{{"id": "{model}", "name": "{model}", "tools": true, "contextWindow": 32768}}]}}
  mutate chat-create {{"projectId": "$project", "title": "Work", "selection": {{"providerId": "$provider", "modelId": "{model}", "effort": ""}}}}
  invoke send {{"chatId": "$chat", "prompt": "Say hello."}}
The answer streams in as "event" lines (a "delta" carries text) until "finished".
"""

SHELL_LINES = "a JSON object, `invoke METHOD [ARGS]`, `mutate OPERATION [VALUE]` or `help`"
MAX_DEPTH = 128
ANSWER_WAIT_SECONDS = 60
MAIN_ROUTE = {"window": "main", "channel": "brackmoor:invoke"}

# What each kind of line the desktop program sends must carry for the link
# to take it: member name and the kind of value. "id" is checked apart.
LINE_MEMBERS = {
    "invoke": [("id", "id"), ("window", str), ("channel", str), ("method", str)],
    "asset": [("id", "id"), ("url", str)],
    "eval-result": [("id", "id"), ("window", str)],
    "window-event": [("window", str), ("event", str)],
    "app-event": [("event", str)],
    "screen": [],
    "app-quit": [],
    "app-activate": [],
}
KIND_NAMES = {str: "a string", "id": "a whole number from 0"}

# The desktop program's answers that need no display.
UNSUPPORTED_TEXT = "Unsupported native operation: "
WINDOW_CLOSED_TEXT = "Window closed"
NO_CLIPBOARD_TEXT = "The clipboard is not available."
RELAUNCH_FAILED_TEXT = "The application could not be started again."
STARTED_TEXT = "Start confirmed (version %s)."
NOT_STARTED_TEXT = "The start was not confirmed: %s"
WAITING_TEXT = "The input has ended: waiting for %s to finish (Ctrl-C quits at once)."

# The events that end a chat's run that a "send" started: a turn ends with
# "finished" ("run-error" when it could not start, or stands for a
# "finished" too large to send); a "/compact" ends with one of the
# compaction's own, or with an "error" before any turn "started".
TURN_END_EVENTS = {"finished", "run-error"}
COMPACTION_END_EVENTS = {"compacted", "compact-error", "error"}


class Refused(Exception):
    """A typed line that is not sent; its text is the one-line error."""


def strict_json(text):
    """The value of `text` as the engine's parser reads it: no NaN or
    Infinity, at most MAX_DEPTH levels deep. A lone surrogate escape is
    taken, and sent on as its escape, which the engine reads as U+FFFD."""
    def constant(name):
        raise ValueError("%s is not JSON" % name)
    value = json.loads(text, parse_constant=constant)
    pending = [(value, 1)]
    while pending:
        item, depth = pending.pop()
        if isinstance(item, (dict, list)):
            if depth > MAX_DEPTH:
                raise ValueError("nested deeper than %d levels" % MAX_DEPTH)
            children = item.items() if isinstance(item, dict) else enumerate(item)
            for _, child in children:
                pending.append((child, depth + 1))
    return value


def is_line_id(value):
    return isinstance(value, int) and not isinstance(value, bool) and 0 <= value < 1 << 64


def check_line(message):
    """Refuses a line the desktop program would not send."""
    if not isinstance(message, dict):
        raise Refused("a line is one JSON object")
    kind = message.get("type")
    if not isinstance(kind, str):
        raise Refused('a line needs "type" (a string)')
    if kind not in LINE_MEMBERS:
        raise Refused('the desktop program sends no "%s" line (it sends %s)'
                      % (kind, ", ".join(sorted(LINE_MEMBERS))))
    for name, want in LINE_MEMBERS[kind]:
        value = message.get(name)
        ok = is_line_id(value) if want == "id" else isinstance(value, want)
        if not ok:
            raise Refused('a "%s" line needs "%s" (%s)' % (kind, name, KIND_NAMES[want]))


class Names:
    """The ids that $project, $provider and $chat stand for: the newest
    project and provider in the engine's answers, and the chat it made or
    made active last."""
    PATTERN = re.compile(r"\$(project|provider|chat)\b")

    def __init__(self):
        self.ids = {}

    def note_answer(self, value):
        """Takes the ids from a state view; the changed ones, as text."""
        if not isinstance(value, dict):
            return []
        found = {}
        for name, key in (("project", "projects"), ("provider", "providers")):
            records = value.get(key)
            if isinstance(records, list) and records and isinstance(records[-1], dict):
                found[name] = (records[-1].get("id"), records[-1].get("name"))
        chat = value.get("createdChatId", value.get("activeChatId"))
        if isinstance(chat, str):
            titles = {c.get("id"): c.get("title") for c in value.get("chats", []) if isinstance(c, dict)}
            found["chat"] = (chat, titles.get(chat))
        changed = []
        for name, (record_id, label) in found.items():
            if isinstance(record_id, str) and self.ids.get(name) != record_id:
                self.ids[name] = record_id
                changed.append("$%s = %s%s" % (name, record_id, ' ("%s")' % label if isinstance(label, str) else ""))
        return changed

    def fill(self, line):
        def value(match):
            name = match.group(1)
            if name not in self.ids:
                raise Refused("no %s in the engine's answers yet for $%s" % (name, name))
            return self.ids[name]
        return self.PATTERN.sub(value, line)


def memory_answer(pids, summary):
    """The desktop program's "memory" answer for these processes."""
    def kib(path, field):
        try:
            with open(path, encoding="ascii", errors="replace") as handle:
                for line in handle:
                    if line.startswith(field):
                        return int(line.split()[1])
        except (OSError, ValueError, IndexError):
            pass
        return None
    processes = []
    for pid in pids:
        resident = kib("/proc/%d/status" % pid, "VmRSS:")
        if resident is not None:
            processes.append({"pid": pid, "memory": {"workingSetSize": resident}})
    if not summary:
        return processes
    total = (kib("/proc/meminfo", "MemTotal:") or 0) * 1024
    available = (kib("/proc/meminfo", "MemAvailable:") or 0) * 1024
    return {"processes": processes, "hostTotal": total, "hostUsed": max(total - available, 0)}


class Console:
    def __init__(self, host, out=sys.stdout, err=sys.stderr):
        self.host = host
        self.out = out
        self.err = err
        self.names = Names()
        self.next_id = 1
        self.lock = threading.Condition()
        self.awaited = set()
        self.boot_id = None
        self.booted = threading.Event()
        self.shown = threading.Event()
        # A typed "app-quit" or the engine's "quit": the typed lines end.
        self.quit_asked = False
        # The engine's "quit": the desktop program ends, and with it the engine's input.
        self.input_closes = False
        self.methods = None
        # The chat each "send" asked for, by request id, until its answer.
        self.sends = {}
        # The chats whose run a "send" started: whether a turn "started" in it.
        self.running = {}

    # -- what the console says --------------------------------------------
    def say(self, text):
        with self.lock:
            self.err.write(text + "\n")
            self.err.flush()

    def guide(self):
        self.say(GUIDE.format(data=self.host.data, folder=EXAMPLE_FOLDER, address=EXAMPLE_ADDRESS,
                              model=EXAMPLE_MODEL))

    def help(self):
        if self.methods is None:
            done = subprocess.run([self.host.engine, "--methods"], capture_output=True, text=True,
                                  stdin=subprocess.DEVNULL, timeout=30)
            if done.returncode != 0:
                self.say("The engine did not list its methods: " + done.stderr.strip())
                return
            self.methods = {"method": [], "mutation": []}
            for line in done.stdout.splitlines():
                kind, _, name = line.partition(" ")
                self.methods.setdefault(kind, []).append(name)

        def column(names):
            return textwrap.fill("  ".join(names), width=96, initial_indent="  ", subsequent_indent="  ",
                                 break_on_hyphens=False)
        exact = [name for name in self.methods["method"] if not name.endswith(":")]
        prefixes = [name + "…" for name in self.methods["method"] if name.endswith(":")]
        self.say("Methods (invoke METHOD [ARGS]):\n%s\n%s\nMutation operations (mutate OPERATION [VALUE]):\n%s"
                 % (column(exact), column(prefixes), column(self.methods["mutation"])))

    # -- the engine's side ------------------------------------------------
    def answer(self, request):
        """Answers one host request as the desktop program would."""
        method = request.get("method")
        args = request.get("args") if isinstance(request.get("args"), dict) else {}
        if method == "update-ready":
            answer = self.host.update_ready_answer(request)
        elif method in ("window-create", "window-op", "surface"):
            answer = True
            if method == "window-op" and args.get("op") == "show" and args.get("window", "main") == "main":
                self.shown.set()
        elif method == "eval":
            answer = HostError(WINDOW_CLOSED_TEXT)  # no page runs here
        elif method in ("dialog-open", "dialog-save"):
            self.say("A file dialog was cancelled: the console shows none.")
            answer = {"canceled": True, "filePath": None, "filePaths": []}
        elif method == "open-with-dialog":
            self.say("An Open With dialog was cancelled: the console shows none.")
            answer = {"cancelled": True}
        elif method == "error-dialog":
            self.say("%s: %s" % (args.get("title", "Wrenhollow"), args.get("message", "Unknown error")))
            answer = True
        elif method == "memory":
            answer = memory_answer([os.getpid(), self.host.proc.pid], args.get("summary") is True)
        elif method == "clipboard":
            answer = HostError(NO_CLIPBOARD_TEXT)
        elif method == "relaunch":
            answer = HostError(RELAUNCH_FAILED_TEXT)
        elif method == "quit":
            self.quit_asked = self.input_closes = True
            answer = True
        else:
            answer = HostError(UNSUPPORTED_TEXT + str(method))
        if isinstance(answer, HostError):
            self.host.answer(request, error=answer.text)
        else:
            self.host.answer(request, value=answer)

    def take_result(self, message):
        value = message.get("value")
        envelope = value if isinstance(value, dict) else {}
        if message.get("id") == self.boot_id:
            answer = envelope.get("value") if envelope.get("ok") is True else None
            if isinstance(answer, dict) and answer.get("ready") is True:
                self.say(STARTED_TEXT % answer.get("version"))
            else:
                self.say(NOT_STARTED_TEXT % envelope.get("error", message.get("error", "no answer")))
            self.booted.set()
        elif envelope.get("ok") is True:
            changed = self.names.note_answer(envelope.get("value"))
            if changed:
                self.say(", ".join(changed))
        with self.lock:
            chat = self.sends.pop(message.get("id"), None)
            answer = envelope.get("value")
            if chat is not None and envelope.get("ok") is True and isinstance(answer, dict) \
                    and answer.get("started") is True:
                self.running.setdefault(chat, False)
            self.awaited.discard(message.get("id"))
            self.lock.notify_all()

    def take_event(self, message):
        """Follows the runs that the typed sends started."""
        event = message.get("value")
        if not isinstance(event, dict) or not isinstance(event.get("chatId"), str):
            return
        chat, kind = event["chatId"], event.get("type")
        with self.lock:
            if kind == "started":
                self.running[chat] = True
            elif chat in self.running and (kind in TURN_END_EVENTS or
                                           (kind in COMPACTION_END_EVENTS and not self.running[chat])):
                del self.running[chat]
                self.lock.notify_all()

    def pump(self):
        """Prints the engine's lines and answers its host requests."""
        while True:
            try:
                line = self.host.read_raw_line(timeout=3600)
            except TimeoutError:
                continue
            except EngineExited:
                break
            with self.lock:
                self.out.write(line.decode("utf-8", "replace"))
                self.out.flush()
            try:
                message = json.loads(line)
            except ValueError:
                continue
            if not isinstance(message, dict):
                continue
            if message.get("type") == "host":
                try:
                    self.answer(message)
                except BrokenPipeError:
                    break
            elif message.get("type") == "result":
                self.take_result(message)
            elif message.get("type") == "event":
                self.take_event(message)
        self.shown.set()
        self.booted.set()
        with self.lock:
            self.lock.notify_all()

    # -- the typed side -----------------------------------------------------
    def take_id(self):
        with self.lock:
            taken = self.next_id
            self.next_id += 1
            return taken

    def shorthand(self, verb, rest):
        name, _, text = rest.strip().partition(" ")
        if not name:
            raise Refused("`%s` needs a name: %s" % (verb, "invoke METHOD [ARGS]" if verb == "invoke"
                                                      else "mutate OPERATION [VALUE]"))
        try:
            given = strict_json(text) if text.strip() else None
        except ValueError as error:
            raise Refused("what follows %s is not JSON (%s)" % (name, error))
        if verb == "invoke":
            if given is not None and not isinstance(given, dict):
                raise Refused("the arguments of a method are one JSON object")
            method, args = name, given if given is not None else {}
        else:
            method, args = "mutate", {"operation": name, "value": given}
        return {"type": "invoke", "id": self.take_id(), **MAIN_ROUTE, "method": method, "args": args}

    def line_to_send(self, text):
        """The line to send for what was typed; Refused when none."""
        if Names.PATTERN.search(text):
            # The id it names may be in an answer still on its way: lines
            # piped in come faster than the engine answers.
            with self.lock:
                self.lock.wait_for(lambda: not self.awaited or self.host.proc.poll() is not None,
                                   timeout=ANSWER_WAIT_SECONDS)
        words = text.split(None, 1)
        if words[0] in ("invoke", "mutate"):
            return self.shorthand(words[0], self.names.fill(words[1] if len(words) > 1 else ""))
        try:
            message = strict_json(self.names.fill(text))
        except ValueError as error:
            raise Refused("the line is not JSON (%s)" % error if text.startswith("{") else "type " + SHELL_LINES)
        check_line(message)
        if message["type"] == "app-quit":
            self.quit_asked = True
        if is_line_id(message.get("id")):
            with self.lock:
                self.next_id = max(self.next_id, message["id"] + 1)
        return message

    def send(self, message):
        if message.get("type") == "invoke":
            args = message.get("args")
            with self.lock:
                self.awaited.add(message["id"])
                if message.get("method") == "send" and isinstance(args, dict) and isinstance(args.get("chatId"), str):
                    self.sends[message["id"]] = args["chatId"]
        self.host.send(message)

    def read_lines(self, stream):
        """Typed lines as they come; ends with the input or with the engine."""
        fd = stream.fileno()
        pending = b""
        while self.host.proc.poll() is None and not self.quit_asked:
            ready, _, _ = select.select([fd], [], [], 0.2)
            if not ready:
                continue
            chunk = os.read(fd, 1 << 16)
            if not chunk:
                break
            pending += chunk
            while b"\n" in pending:
                line, _, pending = pending.partition(b"\n")
                yield line
        if pending and self.host.proc.poll() is None and not self.quit_asked:
            yield pending

    def run(self, stream):
        interrupted = False
        self.guide()
        self.host.start()
        self.host.send(self.host.bootstrap_message())
        threading.Thread(target=self.pump, daemon=True).start()
        self.shown.wait()
        if self.host.proc.poll() is None:
            self.boot_id = self.take_id()
            try:
                self.send({"type": "invoke", "id": self.boot_id, **MAIN_ROUTE, "method": "boot-ready", "args": {}})
            except BrokenPipeError:
                pass
            self.booted.wait()
        try:
            for raw in self.read_lines(stream):
                try:
                    text = raw.decode("utf-8").strip()
                except UnicodeDecodeError:
                    self.say("Not sent: the line is not UTF-8.")
                    continue
                if not text:
                    continue
                if text == "help":
                    self.help()
                    continue
                try:
                    message = self.line_to_send(text)
                except Refused as refusal:
                    self.say("Not sent: %s." % refusal)
                    continue
                self.send(message)
        except KeyboardInterrupt:
            interrupted = True  # ended by the user: no run is waited for
        except BrokenPipeError:
            pass  # ended by the engine
        return self.finish(wait_for_runs=not interrupted)

    def engine_ended(self):
        return self.host.proc.poll() is not None

    def await_runs(self):
        """Lets the runs the typed sends started finish, when the input
        ended during them; Ctrl-C stops the wait."""
        with self.lock:
            count = len(self.running)
        if not count or self.quit_asked or self.engine_ended():
            return
        self.say(WAITING_TEXT % ("the running turn" if count == 1 else "the %d running turns" % count))
        try:
            with self.lock:
                # A bounded wait at a time, so the engine's end is seen too.
                while self.running and not self.engine_ended():
                    self.lock.wait(timeout=1)
        except KeyboardInterrupt:
            pass

    def finish(self, wait_for_runs=True):
        # The answers already asked for come first, then the runs they
        # started, then the quit.
        try:
            with self.lock:
                self.lock.wait_for(lambda: not self.awaited or self.engine_ended(), timeout=10)
        except KeyboardInterrupt:
            wait_for_runs = False
        if wait_for_runs:
            self.await_runs()
        if not self.quit_asked:
            try:
                self.host.send({"type": "app-quit"})
            except BrokenPipeError:
                pass  # the engine has ended already
        if self.input_closes:
            self.host.close_stdin()
        rc = self.host.wait(timeout=30)
        self.host.close_stdin()
        self.say("The engine has ended (status %d)." % rc)
        text = self.host.stderr_text()
        if text:
            self.say(text.rstrip("\n"))
        return rc


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--engine", required=True)
    parser.add_argument("--runtime", required=True)
    parser.add_argument("--data", required=True)
    args = parser.parse_args()
    os.makedirs(args.data, mode=0o700, exist_ok=True)
    return Console(EngineHost(args.engine, args.runtime, args.data)).run(sys.stdin)


if __name__ == "__main__":
    sys.exit(main())
