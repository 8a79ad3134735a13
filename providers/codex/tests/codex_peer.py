#!/usr/bin/python3
"""A Codex app server stand-in for the connection tests, started as the
program itself ("app-server --listen stdio://"). It reads its plan from
$CODEX_HOME/plan.json, writes {"argv", "codexHome", "pid"} to
$CODEX_HOME/start.json and appends every line it reads, as read, to
$CODEX_HOME/lines.log (begun afresh at each start) before acting on it.

A request is answered with the steps of plan["replies"][method] when the
plan has them, else with the steps in its params' "do" list; a notification
does the steps of its params' "do". "initialize" without planned steps gets
an empty result. A step is a text (written as one line, "$ID" replaced by
the request's id as JSON), {"big": N} (one JSON string line of N bytes
before its line feed) or {"exit": CODE}.
"""
import json
import os
import sys

PIECE = 65536


def write(data):
    out = sys.stdout.buffer
    for start in range(0, len(data), PIECE):
        out.write(data[start:start + PIECE])
    out.flush()


def run_steps(steps, request_id):
    for step in steps:
        if isinstance(step, str):
            text = step if request_id is None else step.replace("$ID", json.dumps(request_id))
            write(text.encode() + b"\n")
        elif "big" in step:
            write(b'"' + b"x" * (step["big"] - 2) + b'"\n')
        elif "exit" in step:
            sys.stdout.flush()
            os._exit(step["exit"])


def main():
    home = os.environ.get("CODEX_HOME", ".")
    plan = {}
    plan_path = os.path.join(home, "plan.json")
    if os.path.exists(plan_path):
        with open(plan_path) as f:
            plan = json.load(f)
    with open(os.path.join(home, "start.json"), "w") as f:
        json.dump({"argv": sys.argv[1:], "codexHome": os.environ.get("CODEX_HOME"), "pid": os.getpid()}, f)
    run_steps(plan.get("atStart", []), None)
    log = open(os.path.join(home, "lines.log"), "wb")
    replies = plan.get("replies", {})
    for raw in sys.stdin.buffer:
        log.write(raw)
        log.flush()
        try:
            message = json.loads(raw)
        except ValueError:
            continue
        if not isinstance(message, dict) or not isinstance(message.get("method"), str):
            continue
        method = message["method"]
        params = message.get("params")
        do = params.get("do", []) if isinstance(params, dict) else []
        if "id" in message:
            steps = replies.get(method)
            if steps is None:
                steps = do if do or method != "initialize" else ['{"id":$ID,"result":{}}']
            run_steps(steps, message["id"])
        else:
            run_steps(do, None)


if __name__ == "__main__":
    main()
