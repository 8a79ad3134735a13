#!/usr/bin/env python3
"""A scripted engine for the shell's start-up tests (stdlib only).

Logs every input line to $FAKE_ENGINE_LOG (and its start facts to
$FAKE_ENGINE_LOG.start), then plays $FAKE_ENGINE_SCRIPT, a JSON list of steps:
  {"host": METHOD, "args": ARGS}  sends a host request and waits for its answer
  {"until_eof": true}             reads until the end of input or "app-quit"
  {"until_close": true}           reads until the end of input or "close" of "main"
  {"wait_file": PATH}             waits until PATH exists
  {"sleep": S, "marker": PATH}    sleeps S seconds, then writes PATH
  {"hang": PIDFILE}               ignores SIGTERM, starts a grandchild in the
                                  same group (pids to PIDFILE) and never ends
  {"exit": CODE}                  ends at once
  {"until_invoke": METHOD}        reads until the page's invoke of METHOD
  {"eval": SCRIPT, "window": W, "evaluation": N}
                                  asks for the evaluation and reads until its
                                  "eval-result"
  {"branch": PATH, "first": STEPS, "later": STEPS}
                                  plays "first" in the first run (making
                                  PATH), "later" in every later one
  {"ignore_quit": PIDFILE}        ignores SIGTERM, writes its pid to PIDFILE,
                                  reads and logs every line and never ends
  {"host_once": METHOD, "args": ARGS, "marker": PATH}
                                  as "host" when PATH does not exist yet (it
                                  is created first), else nothing
While reading for "host", "until_invoke" and "eval", page invokes are answered with
{"value": {"method": METHOD}}, except those of the method "hold".
"""
import json
import os
import signal
import subprocess
import sys
import time

log = open(os.environ["FAKE_ENGINE_LOG"], "ab", buffering=0)
stdin = sys.stdin.buffer
next_id = 1


def read_line():
    line = stdin.readline()
    if line:
        log.write(line)
    return line


def send(message):
    sys.stdout.write(json.dumps(message, separators=(",", ":")) + "\n")
    sys.stdout.flush()


bootstrap = read_line()
with open(os.environ["FAKE_ENGINE_LOG"] + ".start", "w", encoding="utf-8") as facts:
    json.dump({"pid": os.getpid(), "cwd": os.getcwd(), "ppid": os.getppid(),
               "pgid": os.getpgid(0),
               "dataDir": os.environ.get("BRACKMOOR_DATA_DIR"),
               "desktopHost": os.environ.get("BRACKMOOR_DESKTOP_HOST"),
               "nodeOptions": os.environ.get("NODE_OPTIONS")}, facts)

with open(os.environ["FAKE_ENGINE_SCRIPT"], encoding="utf-8") as handle:
    steps = json.load(handle)


seen_invokes = []


def read_answering(done):
    """Reads lines, answering page invokes, until done(message) holds."""
    while True:
        line = read_line()
        if not line:
            sys.exit(3)
        message = json.loads(line)
        if message.get("type") == "invoke":
            seen_invokes.append(message.get("method"))
        if message.get("type") == "invoke" and message.get("method") != "hold":
            send({"type": "result", "id": message["id"], "value": {"method": message.get("method")}})
        if done(message):
            return message


def ask(method, step):
    """Sends a host request (with the step's "args", when it has them) and
    reads until its answer."""
    global next_id
    request = {"type": "host", "id": next_id, "method": method}
    if "args" in step:
        request["args"] = step["args"]
    send(request)
    read_answering(lambda m: m.get("type") == "host-result" and m.get("id") == request["id"])
    next_id += 1


for position, step in enumerate(steps):
    if "host" in step:
        ask(step["host"], step)
    elif "until_eof" in step:
        # The engine's session also ends on "app-quit".
        while True:
            line = read_line()
            if not line or json.loads(line).get("type") == "app-quit":
                break
    elif "until_close" in step:
        while True:
            line = read_line()
            if not line:
                break
            message = json.loads(line)
            if message.get("type") == "window-event" and message.get("event") == "close" \
                    and message.get("window") == "main":
                break
    elif "wait_file" in step:
        while not os.path.exists(step["wait_file"]):
            time.sleep(0.05)
    elif "sleep" in step:
        time.sleep(step["sleep"])
        with open(step["marker"], "w", encoding="utf-8") as marker:
            marker.write("done\n")
    elif "hang" in step:
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        child = subprocess.Popen(["sleep", "1000"])
        with open(step["hang"], "w", encoding="utf-8") as pids:
            json.dump({"engine": os.getpid(), "grandchild": child.pid}, pids)
        while True:
            time.sleep(1000)
    elif "exit" in step:
        sys.exit(step["exit"])
    elif "until_invoke" in step:
        if step["until_invoke"] in seen_invokes:
            seen_invokes.remove(step["until_invoke"])
            continue
        read_answering(lambda m: m.get("type") == "invoke" and m.get("method") == step["until_invoke"])
        seen_invokes.remove(step["until_invoke"])
    elif "eval" in step:
        send({"type": "host", "id": next_id, "method": "eval",
              "args": {"window": step["window"], "script": step["eval"], "evaluation": step["evaluation"]}})
        next_id += 1
        read_answering(lambda m: m.get("type") == "eval-result" and m.get("id") == step["evaluation"])
    elif "branch" in step:
        first = not os.path.exists(step["branch"])
        if first:
            with open(step["branch"], "w", encoding="utf-8") as marker:
                marker.write("run\n")
        steps[position + 1:position + 1] = step["first"] if first else step["later"]
    elif "ignore_quit" in step:
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        with open(step["ignore_quit"], "w", encoding="utf-8") as pids:
            json.dump({"engine": os.getpid()}, pids)
        while read_line():
            pass
        while True:
            time.sleep(1000)
    elif "host_once" in step:
        if os.path.exists(step["marker"]):
            continue
        with open(step["marker"], "w", encoding="utf-8"):
            pass
        ask(step["host_once"], step)
