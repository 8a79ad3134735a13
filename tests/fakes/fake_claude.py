#!/usr/bin/env python3
"""A strict stand-in for the Claude Code program ("claude") in tests, Python
standard library only. Tests install it as <tmp>/bin/claude.

"claude --version" prints "2.1.300 (Claude Code)". Any other start is a
stream-JSON session on standard input and output, as the real program runs
with "--print --input-format stream-json --output-format stream-json". It
reads two environment values before anything else:

  BRACKMOOR_FAKE_CLAUDE_LOG      the log, one JSON object a line (required)
  BRACKMOOR_FAKE_CLAUDE_CONTROL  the control file (optional: without it every
                                 start answers initialize and nothing more)

It is strict: an argument list the real program refuses, a standard-input
line that is not one JSON object, a message it does not know, a second
initialize, a user line before the initialize reply was written, or a
control_response to an id it never sent (or already had answered) is logged
as {"event": "violation", "reason": ...} and ends it with exit 3.

Control file:

  {"runs": [RUN, ...]}  one RUN a start of the program; the n-th session
                        start (counted in the log) takes runs[n], the last
                        one once they are used up

  RUN {
    "startup": [STEP, ...]      run before standard input is read
    "initialize": {             how the initialize request is answered
        "hooksApplied": true    (default) | false: the member left out |
                                any other JSON value: given as it is
        "error": true           a reply with subtype "error"
        "never": true           no reply at all
        "untilFile": "/abs"     the reply waits until the file exists
        "models": [...]         the reply's "models" (default [])
    }
    "usage": VALUE              the answer to get_usage (default
                                {"rate_limits_available": false});
                                {"error": true} or {"never": true} as above
    "contextUsage": VALUE       the answer to get_context_usage (default
                                {"maxTokens": 200000, "totalTokens": 0});
                                {"error": true} or {"never": true} as above
    "steps": [STEP, ...]        run when the first user line arrives
    "ignoreSigterm": true       the program itself ignores SIGTERM
  }

  STEP (one member each, besides the optional ones named):
    {"line": VALUE}             VALUE written as one compact JSON line
    {"raw": "text"}             the text and a line feed, as it is
    {"notJson": true}           the line "not json"
    {"longLine": n}             a JSON string line of exactly n bytes
    {"flood": {"count": n, "text": t, "index"?: i}}
                                n stream_event text deltas of t, written raw;
                                with "texts": [t, ...] instead of "text",
                                the i-th delta carries texts[i % len]
    {"repeat": {"line": VALUE, "count": n}}
                                the same line n times
    {"request": {...}, "id"?: "q1", "wait"?: true}
                                a control_request of the program with this
                                request (request_id the given id or a new
                                one); with "wait" (the default) the step
                                waits for the engine's reply; every reply is
                                logged as "control-reply"
    {"waitReply": "q1"}         waits for the reply to an earlier request
    {"untilFile": "/abs"}       waits until the file exists (logs "paused"
                                first and "pause-ended" after)
    {"grandchild": {}}          starts a child that ignores SIGTERM, in the
                                program's process group; its pid is logged
    {"mcp": [CALL, ...]}        calls the HTTP server of the --mcp-config
                                file with its headers: CALL {"method": m,
                                "params"?: p, "notify"?: true, "id"?: x,
                                "headers"?: {...}}; each answer is logged as
                                "mcp" {method, status, contentType, body}
    {"sleep": ms}
    {"exit": code}              exits at once

"claude auth status --json" prints the control file's top-level
"authStatus" as JSON (default {"loggedIn": false}), or its "authStatusText"
as it is, and exits 0; it is logged as "auth-status" {argv}.

After its steps the program reads on until its input ends, then exits 0.

Log events ("event" member): "version" {argv}; "auth-status" {argv}; "start" {argv, cwd, pid,
pgid, run, env, settings, mcpConfig} (the two files' path, text, mode and
their folder's mode); "stdin" {line}: every line read, before it is judged;
"initialize" {request}; "user" {message}; "engine-request" {request};
"control-reply" {id, line, response}; "paused"/"pause-ended" {file};
"grandchild" {pid}; "mcp" {...}; "eof"; "violation" {reason, line?}.
"""
import fcntl
import json
import os
import signal
import subprocess
import sys
import threading
import time
import urllib.error
import urllib.request
import uuid

VERSION_TEXT = "2.1.300 (Claude Code)"
LOG_PATH = os.environ.get("BRACKMOOR_FAKE_CLAUDE_LOG")
CONTROL_PATH = os.environ.get("BRACKMOOR_FAKE_CLAUDE_CONTROL")
VIOLATION_EXIT = 3
WAIT_BOUND_S = 120

# The options of the real program that a turn or a probe uses, and whether
# each takes a value.
FLAGS = {"--print", "-p", "--verbose", "--include-partial-messages", "--no-session-persistence",
         "--strict-mcp-config", "--no-chrome", "--safe-mode"}
VALUED = {"--input-format", "--output-format", "--permission-prompt-tool", "--resume", "--session-id",
          "--model", "--permission-mode", "--disallowedTools", "--tools", "--autocompact", "--effort",
          "--mcp-config", "--settings", "--append-system-prompt"}
PERMISSION_MODES = {"acceptEdits", "auto", "bypassPermissions", "default", "dontAsk", "plan"}
EFFORTS = {"low", "medium", "high", "xhigh", "max"}

_log_lock = threading.Lock()
_out_lock = threading.Lock()


def log(event, **fields):
    record = {"event": event, "pid": os.getpid(), **fields}
    data = (json.dumps(record, ensure_ascii=False) + "\n").encode("utf-8")
    with _log_lock:
        fd = os.open(LOG_PATH, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o600)
        try:
            os.write(fd, data)
        finally:
            os.close(fd)


def violation(reason, **fields):
    log("violation", reason=reason, **fields)
    sys.stdout.flush()
    os._exit(VIOLATION_EXIT)


def write_out(data):
    with _out_lock:
        out = sys.stdout.buffer
        out.write(data)
        out.flush()


def write_line(value):
    write_out((json.dumps(value, separators=(",", ":"), ensure_ascii=False) + "\n").encode("utf-8"))


def check_arguments(argv):
    """The argument rules of the real program that a session start meets;
    returns the options as a dict (the last value of each)."""
    options = {}
    i = 0
    while i < len(argv):
        word = argv[i]
        if word.startswith("--setting-sources="):
            options["--setting-sources"] = word.split("=", 1)[1]
        elif word in FLAGS:
            options[word] = True
        elif word in VALUED:
            if i + 1 >= len(argv):
                violation("option %s needs a value" % word)
            options[word] = argv[i + 1]
            i += 1
        else:
            violation("unknown argument %r" % word)
        i += 1
    if not (options.get("--print") or options.get("-p")):
        violation("stream-json input needs --print")
    if options.get("--input-format") != "stream-json":
        violation("--input-format must be stream-json")
    if options.get("--output-format") != "stream-json":
        violation("--input-format=stream-json needs --output-format=stream-json")
    if not options.get("--verbose"):
        violation("--output-format=stream-json with --print needs --verbose")
    mode = options.get("--permission-mode")
    if mode is not None and mode not in PERMISSION_MODES:
        violation("invalid --permission-mode %r" % mode)
    effort = options.get("--effort")
    if effort is not None and effort not in EFFORTS:
        violation("invalid --effort %r" % effort)
    window = options.get("--autocompact")
    if window is not None and window != "auto" and not (window.isdigit() and int(window) >= 100000):
        violation("invalid --autocompact %r" % window)
    session = options.get("--session-id")
    if session is not None:
        try:
            uuid.UUID(session)
        except ValueError:
            violation("invalid --session-id %r" % session)
    return options


def describe_file(path):
    """A file the program was handed: its text, mode and its folder's."""
    if path is None:
        return None
    entry = {"path": path}
    try:
        status = os.lstat(path)
        entry["mode"] = status.st_mode & 0o7777
        entry["isLink"] = os.path.islink(path)
        with open(path, encoding="utf-8") as handle:
            entry["text"] = handle.read()
        folder = os.path.dirname(path)
        entry["folder"] = folder
        entry["folderMode"] = os.lstat(folder).st_mode & 0o7777
        entry["folderEntries"] = sorted(os.listdir(folder))
    except OSError as error:
        entry["error"] = str(error)
    return entry


def load_run():
    """This start's RUN from the control file, and its index."""
    control = {}
    if CONTROL_PATH:
        with open(CONTROL_PATH, encoding="utf-8") as handle:
            control = json.load(handle)
    runs = control.get("runs") or [{}]
    # Starts are counted under a lock on the log, so two starts never take one run.
    with open(LOG_PATH, "a+", encoding="utf-8") as handle:
        fcntl.flock(handle, fcntl.LOCK_EX)
        handle.seek(0)
        index = sum(1 for line in handle if '"event": "run-taken"' in line)
        handle.write(json.dumps({"event": "run-taken", "pid": os.getpid(), "run": index}) + "\n")
        handle.flush()
        fcntl.flock(handle, fcntl.LOCK_UN)
    return runs[min(index, len(runs) - 1)], index


class Session:
    def __init__(self, run, options):
        self.run = run
        self.options = options
        self.cond = threading.Condition()
        self.initialized = False      # the initialize request arrived
        self.init_replied = False     # and its reply was written
        self.prompted = False
        self.eof = False
        self.sent = set()             # ids of the program's requests not yet answered
        self.answered = {}            # id -> the reply's response object
        self.session_id = str(uuid.uuid4())

    # -- standard input --------------------------------------------------
    def read_input(self):
        stdin = sys.stdin.buffer
        while True:
            raw = stdin.readline()
            if not raw:
                break
            if not raw.endswith(b"\n"):
                log("stdin", line=raw.decode("utf-8", "replace"))
                violation("a line without its line feed", line=raw.decode("utf-8", "replace"))
            text = raw[:-1].decode("utf-8", "replace")
            log("stdin", line=text)
            self.judge(text)
        log("eof")
        with self.cond:
            self.eof = True
            self.cond.notify_all()

    def judge(self, text):
        try:
            message = json.loads(text)
        except ValueError:
            violation("a line that is not JSON", line=text)
        if not isinstance(message, dict):
            violation("a line that is not one JSON object", line=text)
        kind = message.get("type")
        if kind == "control_request":
            self.engine_request(message, text)
        elif kind == "control_response":
            self.reply(message, text)
        elif kind == "user":
            self.user(message, text)
        else:
            violation("unknown message type %r" % (kind,), line=text)

    def engine_request(self, message, text):
        request_id = message.get("request_id")
        request = message.get("request")
        if not isinstance(request_id, str) or not isinstance(request, dict) or \
                not isinstance(request.get("subtype"), str):
            violation("a control_request without a text request_id and a request subtype", line=text)
        subtype = request["subtype"]
        if subtype == "initialize":
            if self.initialized:
                violation("a second initialize", line=text)
            self.initialized = True
            log("initialize", request=request)
            threading.Thread(target=self.answer_initialize, args=(request_id,), daemon=True).start()
            return
        # Read under the writer's lock, as for user lines: a request that follows
        # the reply then always finds the mark set.
        with _out_lock:
            replied = self.init_replied
        if not replied:
            violation("a control request before the initialize reply", line=text)
        log("engine-request", request=request)
        if subtype == "get_context_usage":
            self.answer(request_id, self.run.get("contextUsage", {"maxTokens": 200000, "totalTokens": 0}))
        elif subtype == "get_usage":
            self.answer(request_id, self.run.get("usage", {"rate_limits_available": False}))
        else:
            write_line({"type": "control_response", "response": {
                "subtype": "error", "request_id": request_id, "error": "Unsupported control request: " + subtype}})

    def answer(self, request_id, value):
        if isinstance(value, dict) and value.get("never") is True:
            return
        if isinstance(value, dict) and value.get("error") is True:
            write_line({"type": "control_response", "response": {
                "subtype": "error", "request_id": request_id, "error": "refused by the fake"}})
            return
        write_line({"type": "control_response", "response": {
            "subtype": "success", "request_id": request_id, "response": value}})

    def answer_initialize(self, request_id):
        how = self.run.get("initialize", {})
        if how.get("untilFile"):
            wait_for_file(how["untilFile"])
        if how.get("never"):
            return
        response = {"commands": [], "agents": [], "output_style": "default", "models": how.get("models", []),
                    "account": {"tokenSource": "none", "apiProvider": "firstParty"}, "pid": os.getpid(),
                    "claude_code_version": VERSION_TEXT.split(" ")[0]}
        hooks = how.get("hooksApplied", True)
        if hooks is not False:
            response["hooks_applied"] = hooks
        # The reply is written and marked under one lock, so no user line read
        # after it can find the mark unset.
        with _out_lock:
            if how.get("error"):
                line = {"type": "control_response", "response": {
                    "subtype": "error", "request_id": request_id, "error": "initialize refused by the fake"}}
            else:
                line = {"type": "control_response", "response": {
                    "subtype": "success", "request_id": request_id, "response": response}}
            out = sys.stdout.buffer
            out.write((json.dumps(line, separators=(",", ":")) + "\n").encode("utf-8"))
            out.flush()
            with self.cond:
                self.init_replied = True
                self.cond.notify_all()

    def reply(self, message, text):
        response = message.get("response")
        if not isinstance(response, dict) or not isinstance(response.get("request_id"), str):
            violation("a control_response without response.request_id", line=text)
        request_id = response["request_id"]
        with self.cond:
            if request_id not in self.sent:
                violation("a control_response to an id the program never sent or that was answered",
                          line=text)
            if response.get("subtype") not in ("success", "error"):
                violation("a control_response whose subtype is neither success nor error", line=text)
            self.sent.discard(request_id)
            self.answered[request_id] = response
            log("control-reply", id=request_id, line=text, response=response)
            self.cond.notify_all()

    def user(self, message, text):
        with _out_lock:
            replied = self.init_replied
        if not replied:
            violation("a user line before the initialize reply was written", line=text)
        body = message.get("message")
        if not isinstance(body, dict) or body.get("role") != "user" or not isinstance(body.get("content"), list):
            violation("a user line without message.role user and a content list", line=text)
        for item in body["content"]:
            if not isinstance(item, dict) or item.get("type") not in ("text", "image"):
                violation("a content item that is neither text nor image", line=text)
            if item["type"] == "text" and not isinstance(item.get("text"), str):
                violation("a text item without text", line=text)
            if item["type"] == "image":
                source = item.get("source")
                if not isinstance(source, dict) or source.get("type") != "base64" or \
                        not isinstance(source.get("data"), str) or not isinstance(source.get("media_type"), str):
                    violation("an image item without a base64 source", line=text)
        log("user", message=message)
        with self.cond:
            first = not self.prompted
            self.prompted = True
            self.cond.notify_all()
        if first:
            threading.Thread(target=self.run_steps, args=(self.run.get("steps", []),), daemon=True).start()

    # -- the program's own lines -----------------------------------------
    def run_steps(self, steps):
        write_line({"type": "system", "subtype": "init", "cwd": os.getcwd(), "session_id": self.session_id,
                    "model": self.options.get("--model"), "permissionMode": self.options.get("--permission-mode"),
                    "claude_code_version": VERSION_TEXT.split(" ")[0]})
        try:
            for step in steps:
                self.step(step)
        except BrokenPipeError:
            # The reader is gone: the real program ends the same way.
            log("broken-pipe")
            os._exit(1)
        with self.cond:
            self.cond.wait_for(lambda: self.eof)
        os._exit(0)

    def step(self, step):
        if "line" in step:
            write_line(step["line"])
        elif "raw" in step:
            write_out((step["raw"] + "\n").encode("utf-8"))
        elif step.get("notJson"):
            write_out(b"not json\n")
        elif "longLine" in step:
            write_out(b'"' + b"a" * (step["longLine"] - 2) + b'"\n')
        elif "flood" in step:
            flood = step["flood"]
            lines = [(json.dumps({"type": "stream_event", "event": {
                "type": "content_block_delta", "index": flood.get("index", 0),
                "delta": {"type": "text_delta", "text": text}},
                "session_id": self.session_id, "parent_tool_use_id": None}, separators=(",", ":")) + "\n").encode()
                for text in flood.get("texts", [flood.get("text")])]
            for i in range(flood["count"]):
                write_out(lines[i % len(lines)])
        elif "repeat" in step:
            data = (json.dumps(step["repeat"]["line"], separators=(",", ":")) + "\n").encode("utf-8")
            for _ in range(step["repeat"]["count"]):
                write_out(data)
        elif "request" in step:
            request_id = step.get("id") or str(uuid.uuid4())
            with self.cond:
                self.sent.add(request_id)
            write_line({"type": "control_request", "request_id": request_id, "request": step["request"]})
            if step.get("wait", True):
                self.wait_reply(request_id)
        elif "waitReply" in step:
            self.wait_reply(step["waitReply"])
        elif "untilFile" in step:
            log("paused", file=step["untilFile"])
            wait_for_file(step["untilFile"])
            log("pause-ended", file=step["untilFile"])
        elif "grandchild" in step:
            script = ("import signal, time\nsignal.signal(signal.SIGTERM, signal.SIG_IGN)\n"
                      "while True: time.sleep(1)\n")
            child = subprocess.Popen([sys.executable, "-c", script], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            log("grandchild", pid=child.pid)
        elif "mcp" in step:
            mcp_calls(self.options.get("--mcp-config"), step["mcp"])
        elif "sleep" in step:
            time.sleep(step["sleep"] / 1000)
        elif "exit" in step:
            sys.stdout.flush()
            os._exit(step["exit"])
        else:
            violation("unknown step in the control file: %r" % (step,))

    def wait_reply(self, request_id):
        with self.cond:
            if not self.cond.wait_for(lambda: request_id in self.answered, timeout=WAIT_BOUND_S):
                violation("no reply to %s within %d s" % (request_id, WAIT_BOUND_S))


def wait_for_file(path):
    while not os.path.exists(path):
        time.sleep(0.01)


def mcp_calls(config_path, calls):
    """Speaks MCP's streamable HTTP to the first server of the config file."""
    with open(config_path, encoding="utf-8") as handle:
        config = json.load(handle)
    server = next(iter(config["mcpServers"].values()))
    session_header = {}
    next_id = 0
    for call in calls:
        body = {"jsonrpc": "2.0", "method": call["method"]}
        if not call.get("notify"):
            body["id"] = call.get("id", next_id)
            next_id += 1
        if "params" in call:
            body["params"] = call["params"]
        headers = {"Content-Type": "application/json", "Accept": "application/json, text/event-stream"}
        headers.update(server.get("headers", {}))
        headers.update(session_header)
        headers.update(call.get("headers", {}))
        request = urllib.request.Request(server["url"], data=json.dumps(body).encode("utf-8"), headers=headers,
                                         method="POST")
        try:
            with urllib.request.urlopen(request, timeout=30) as answer:
                status, content_type, data = answer.status, answer.headers.get("Content-Type", ""), answer.read()
                if answer.headers.get("Mcp-Session-Id"):
                    session_header = {"Mcp-Session-Id": answer.headers["Mcp-Session-Id"]}
        except urllib.error.HTTPError as error:
            status, content_type, data = error.code, error.headers.get("Content-Type", ""), error.read()
        text = data.decode("utf-8", "replace")
        if content_type.startswith("text/event-stream"):
            events = [line[5:].strip() for line in text.splitlines() if line.startswith("data:")]
            text = events[-1] if events else ""
        try:
            parsed = json.loads(text) if text else None
        except ValueError:
            parsed = text
        if call["method"] == "initialize" and isinstance(parsed, dict):
            version = parsed.get("result", {}).get("protocolVersion")
            if version:
                session_header["mcp-protocol-version"] = version
        log("mcp", method=call["method"], status=status, contentType=content_type, body=parsed)


def main(argv):
    if LOG_PATH is None:
        sys.stderr.write("fake claude: BRACKMOOR_FAKE_CLAUDE_LOG is not set\n")
        return VIOLATION_EXIT
    if argv in (["--version"], ["-v"]):
        log("version", argv=argv)
        sys.stdout.write(VERSION_TEXT + "\n")
        return 0
    if argv == ["auth", "status", "--json"]:
        log("auth-status", argv=argv)
        control = {}
        if CONTROL_PATH:
            with open(CONTROL_PATH, encoding="utf-8") as handle:
                control = json.load(handle)
        if "authStatusText" in control:
            sys.stdout.write(control["authStatusText"])
        else:
            sys.stdout.write(json.dumps(control.get("authStatus", {"loggedIn": False})) + "\n")
        return 0
    run, index = load_run()
    if run.get("ignoreSigterm"):
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
    settings = mcp = None
    # The start is logged before the arguments are judged, so a refused
    # command line is still seen whole.
    for i, word in enumerate(argv[:-1]):
        if word == "--settings":
            settings = argv[i + 1]
        elif word == "--mcp-config":
            mcp = argv[i + 1]
    log("start", argv=argv, cwd=os.getcwd(), pgid=os.getpgid(0), run=index, env=dict(os.environ),
        settings=describe_file(settings), mcpConfig=describe_file(mcp))
    options = check_arguments(argv)
    session = Session(run, options)
    for step in run.get("startup", []):
        session.step(step)
    session.read_input()
    with session.cond:
        # Input ended: once any steps still running have nothing left to wait
        # for, the program ends as the real one does.
        if not session.prompted:
            return 0
    # The steps' thread exits the program when it is done.
    while True:
        time.sleep(3600)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
