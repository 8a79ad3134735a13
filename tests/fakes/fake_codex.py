#!/usr/bin/env python3
"""A strict stand-in for the Codex program's app server ("codex app-server
--listen stdio://"): JSON-RPC lines without a "jsonrpc" member on stdin and
stdout. Tests install it as <tmp>/bin/codex. Standard library only.

It is strict where the real program is: every stdin line must be one JSON
object without "jsonrpc"; a request needs an integer or text id and a method
text; a reply must answer an id the fake sent and not yet saw answered; a
request before "initialize" is refused. Each breach is logged as a
"violation" and the fake exits with status 3 once the line was logged.
Methods it does not know are refused as the real program refuses them:
-32600 "Invalid request: unknown variant `<method>`, expected one of ...".

It reads a JSON control file named by BRACKMOOR_FAKE_CODEX_CONTROL:

{
  "log": "/abs/log.jsonl",        where to log, one JSON object a line (required)
  "startup": [step, ...],          steps run before any input is read
  "methods": {                     per method of the engine's requests
    "<method>": {
      "answer": how it is answered, one of:
         {"result": value}         this result (replaces the default below)
         {"results": [v, ...]}     the n-th call of the method gets the n-th
                                   result, the last one once they are used up
         {"error": {"code": n, "message": text}}
         {"unknownMethod": true}   the real program's refusal of a method it lacks
         {"raw": text}             this line written as is; "{id}" becomes the id as JSON
         {"never": true}           no answer at all
         {"exit": code}            the program exits instead
      "steps": [step, ...]         run after the answer (before it with "stepsFirst": true)
    }
  }
}

Default results: "initialize" {"userAgent": "fake_codex/0.0.0"};
"permissionProfile/list" {"data": []}; "thread/start" {"thread": {"id":
"th1"}, "model": <the request's model>}; "turn/start" {"turn": {"id": "t1"}};
"turn/steer" {"turnId": <expectedTurnId>}; "turn/interrupt" {}; the others
the engine may send {}.

Steps:
  {"notify": {"method": m, "params": p}}     one notification
  {"flood": {"count": n, "texts": [t, ...], "itemId": i}}
                                    n "item/agentMessage/delta" notifications,
                                    the k-th with delta texts[k % len]
  {"request": {"id": i, "method": m, "params"?: p}}   a server request; its reply is logged
  {"waitReply": i}                  reads input until the reply to request i came
  {"waitRequest": m, "count"?: n}   reads input until the engine sent n requests (1) of method m
  {"pauseUntil": "/abs/file"}       reads input until the file exists or "turn/interrupt" came
  {"raw": text}                     one raw line on stdout (a request's id counts as sent)
  {"nonJson": true}                 a line that is not JSON
  {"longLine": n}                   one JSON text line of exactly n bytes
  {"grandchild": {}}                starts a child that ignores SIGTERM; its pid is logged
  {"sleep": ms}
  {"exit": code}                    exits at once

Log events ("event" member): "start" {argv, codexHome (null when unset), pid};
"stdin" {line}: every raw line read, first; "request" {id, method, params};
"notification" {method, params}; "reply" {id, line}; "violation" {reason,
line}; "grandchild" {pid}; "paused" {until}; "pause-ended" {by: "file" |
"interrupt"}.
"""
import json
import os
import select
import signal
import subprocess
import sys
import time

KNOWN_METHODS = ["initialize", "permissionProfile/list", "thread/start", "turn/start", "turn/steer",
                 "turn/interrupt", "account/login/start", "account/login/cancel", "account/read", "model/list",
                 "account/rateLimits/read"]
KNOWN_NOTIFICATIONS = ["initialized"]

CONTROL = json.load(open(os.environ["BRACKMOOR_FAKE_CODEX_CONTROL"], encoding="utf-8"))
METHODS = CONTROL.get("methods", {})
OUT = sys.stdout.buffer


class State:
    def __init__(self):
        self.buffer = b""
        self.eof = False
        self.initialized = False
        self.sent_ids = set()
        self.replies = {}
        self.requests_seen = []
        self.interrupted = False
        self.calls = {}


STATE = State()


def log(event):
    with open(CONTROL["log"], "a", encoding="utf-8") as handle:
        handle.write(json.dumps(event) + "\n")


def write_line(data):
    OUT.write(data + b"\n")
    OUT.flush()


def send(message):
    write_line(json.dumps(message, separators=(",", ":")).encode("utf-8"))


def violation(reason, line):
    log({"event": "violation", "reason": reason, "line": line})
    sys.stderr.write("fake_codex: %s\n" % reason)
    sys.stderr.flush()
    os._exit(3)


def default_result(method, params):
    if method == "initialize":
        return {"userAgent": "fake_codex/0.0.0"}
    if method == "permissionProfile/list":
        return {"data": []}
    if method == "thread/start":
        return {"thread": {"id": "th1"}, "model": params.get("model") if isinstance(params, dict) else None}
    if method == "turn/start":
        return {"turn": {"id": "t1"}}
    if method == "turn/steer":
        return {"turnId": params.get("expectedTurnId") if isinstance(params, dict) else None}
    return {}


def unknown_variant(method):
    return {"code": -32600, "message": "Invalid request: unknown variant `%s`, expected one of %s"
            % (method, ", ".join("`%s`" % m for m in KNOWN_METHODS))}


def answer(request_id, method, params):
    config = METHODS.get(method, {})
    if not config and method not in KNOWN_METHODS:
        send({"id": request_id, "error": unknown_variant(method)})
        return
    steps = config.get("steps", [])
    if config.get("stepsFirst"):
        run_steps(steps)
    how = config.get("answer", {})
    calls = STATE.calls.get(method, 0)
    STATE.calls[method] = calls + 1
    if "results" in how:
        results = how["results"]
        send({"id": request_id, "result": results[min(calls, len(results) - 1)]})
    elif "never" in how:
        pass
    elif "exit" in how:
        os._exit(how["exit"])
    elif "raw" in how:
        write_line(how["raw"].replace("{id}", json.dumps(request_id)).encode("utf-8"))
    elif "error" in how:
        send({"id": request_id, "error": how["error"]})
    elif how.get("unknownMethod"):
        send({"id": request_id, "error": unknown_variant(method)})
    else:
        send({"id": request_id, "result": how.get("result", default_result(method, params))})
    if method == "turn/interrupt":
        STATE.interrupted = True
    if not config.get("stepsFirst"):
        run_steps(steps)


def handle_line(raw):
    line = raw.decode("utf-8", errors="replace")
    log({"event": "stdin", "line": line})
    try:
        message = json.loads(line)
    except ValueError:
        violation("not JSON", line)
    if not isinstance(message, dict):
        violation("not an object", line)
    if "jsonrpc" in message:
        violation("a jsonrpc member", line)
    has_method = "method" in message
    if has_method and not isinstance(message["method"], str):
        violation("a method that is not text", line)
    if has_method and "id" in message:
        request_id = message["id"]
        if isinstance(request_id, bool) or not isinstance(request_id, (int, str)):
            violation("a request id that is neither an integer nor a text", line)
        method = message["method"]
        params = message.get("params")
        log({"event": "request", "id": request_id, "method": method, "params": params})
        STATE.requests_seen.append(method)
        if not STATE.initialized and method != "initialize":
            send({"id": request_id, "error": {"code": -32600, "message": "Not initialized"}})
            violation("a request before initialize", line)
        if method == "initialize":
            STATE.initialized = True
        answer(request_id, method, params)
    elif has_method:
        method = message["method"]
        log({"event": "notification", "method": method, "params": message.get("params")})
        if method not in KNOWN_NOTIFICATIONS:
            violation("an unknown notification", line)
    elif "id" in message:
        request_id = message["id"]
        key = json.dumps(request_id)
        if key not in STATE.sent_ids:
            violation("a reply to an id the fake never sent", line)
        if key in STATE.replies:
            violation("a second reply to one request", line)
        if ("result" in message) == ("error" in message):
            violation("a reply without exactly one of result and error", line)
        STATE.replies[key] = message
        log({"event": "reply", "id": request_id, "line": line})
    else:
        violation("neither a method nor an id", line)


def read_some(timeout):
    """Handles every whole line that arrives within `timeout` seconds; false at the end of input."""
    if STATE.eof:
        time.sleep(timeout)
        return False
    ready, _, _ = select.select([sys.stdin.buffer], [], [], timeout)
    if ready:
        chunk = os.read(sys.stdin.fileno(), 65536)
        if not chunk:
            STATE.eof = True
            return False
        STATE.buffer += chunk
        while b"\n" in STATE.buffer:
            raw, STATE.buffer = STATE.buffer.split(b"\n", 1)
            handle_line(raw)
    return True


def wait_until(condition):
    while not condition():
        if not read_some(0.05) and STATE.eof:
            # Nothing more can come: the engine closed its side.
            os._exit(0)


def run_steps(steps):
    for step in steps:
        if "notify" in step:
            note = {"method": step["notify"]["method"]}
            if "params" in step["notify"]:
                note["params"] = step["notify"]["params"]
            send(note)
        elif "flood" in step:
            flood = step["flood"]
            lines = [json.dumps({"method": "item/agentMessage/delta", "params": {
                "itemId": flood["itemId"], "delta": text}}, separators=(",", ":")).encode("utf-8") + b"\n"
                for text in flood["texts"]]
            for k in range(flood["count"]):
                OUT.write(lines[k % len(lines)])
            OUT.flush()
        elif "request" in step:
            request = step["request"]
            STATE.sent_ids.add(json.dumps(request["id"]))
            message = {"id": request["id"], "method": request["method"]}
            if "params" in request:
                message["params"] = request["params"]
            send(message)
        elif "waitReply" in step:
            key = json.dumps(step["waitReply"])
            wait_until(lambda: key in STATE.replies)
        elif "waitRequest" in step:
            wanted, count = step["waitRequest"], step.get("count", 1)
            wait_until(lambda: STATE.requests_seen.count(wanted) >= count)
        elif "pauseUntil" in step:
            path = step["pauseUntil"]
            log({"event": "paused", "until": path})
            wait_until(lambda: os.path.exists(path) or STATE.interrupted)
            log({"event": "pause-ended", "by": "interrupt" if STATE.interrupted else "file"})
        elif "raw" in step:
            try:
                message = json.loads(step["raw"])
            except ValueError:
                message = None
            # A raw request still counts as one the fake sent.
            if isinstance(message, dict) and "method" in message and message.get("id") is not None:
                STATE.sent_ids.add(json.dumps(message["id"]))
            write_line(step["raw"].encode("utf-8"))
        elif "nonJson" in step:
            write_line(b"this line is not JSON {")
        elif "longLine" in step:
            size = step["longLine"]
            write_line(b'"' + b"x" * (size - 2) + b'"')
        elif "grandchild" in step:
            child = subprocess.Popen(
                [sys.executable, "-c",
                 "import signal, time\nsignal.signal(signal.SIGTERM, signal.SIG_IGN)\ntime.sleep(600)\n"],
                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            log({"event": "grandchild", "pid": child.pid})
        elif "sleep" in step:
            time.sleep(step["sleep"] / 1000.0)
        elif "exit" in step:
            os._exit(step["exit"])
        else:
            raise SystemExit("fake_codex: unknown step %r" % (step,))


def main():
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)
    log({"event": "start", "argv": sys.argv[1:], "codexHome": os.environ.get("CODEX_HOME"), "pid": os.getpid()})
    run_steps(CONTROL.get("startup", []))
    while True:
        if not read_some(0.5) and STATE.eof:
            return


if __name__ == "__main__":
    main()
