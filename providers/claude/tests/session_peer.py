"""A Claude Code stand-in for the control-session tests. It runs the steps of
the JSON script named by its first argument and appends every line it reads
from standard input, as read, to the log named by its second argument.

Steps, in order:
  {"read": NAME}            read one input line; keep its request_id as NAME
  {"reply": NAME, "response": V}
                            a success control_response to NAME carrying V
  {"reply": NAME, "echo": true}
                            the same carrying the subtype NAME's request had
  {"reject": NAME}          a control_response to NAME with subtype "error"
  {"write": V}              V as one JSON line
  {"raw": TEXT}             TEXT and a line feed, as they are
  {"together": [STEP...]}   the writes of the inner steps in one write
  {"requests": N, "prefix": P}
                            N control_requests with ids P1..PN
  {"cancels": N, "prefix": P}
                            control_cancel_requests for P1..PN
  {"responses": N}          read input lines until N control_responses came
  {"lines": N, "length": L} N JSON string lines of L bytes before their line feed
  {"exit": CODE}            end at once with CODE
  {"hang": true}            read (and log) input until it ends
  {"environment": [NAMES]}  {"cwd", "argv", "env": {name: value or null}}
"""
import json
import os
import sys

names = {}
requests = {}
log_path = sys.argv[2]


def log(line):
    with open(log_path, "ab") as out:
        out.write(line)


def read_line():
    line = sys.stdin.buffer.readline()
    if not line:
        sys.exit(0)
    log(line)
    return line


def line_of(value):
    return (json.dumps(value, separators=(",", ":"), ensure_ascii=False) + "\n").encode()


def response(name, body):
    return line_of({"type": "control_response",
                    "response": dict({"request_id": names[name]}, **body)})


def render(step):
    if "reply" in step:
        name = step["reply"]
        value = requests[name].get("request", {}).get("subtype") if step.get("echo") else step["response"]
        return response(name, {"subtype": "success", "response": value})
    if "reject" in step:
        return response(step["reject"], {"subtype": "error", "error": "the program's own text"})
    if "write" in step:
        return line_of(step["write"])
    if "raw" in step:
        return (step["raw"] + "\n").encode()
    if "together" in step:
        return b"".join(render(inner) for inner in step["together"])
    if "requests" in step:
        return b"".join(line_of({"type": "control_request", "request_id": "%s%d" % (step["prefix"], i),
                                 "request": {"subtype": "can_use_tool", "n": i}})
                        for i in range(1, step["requests"] + 1))
    if "cancels" in step:
        return b"".join(line_of({"type": "control_cancel_request", "request_id": "%s%d" % (step["prefix"], i)})
                        for i in range(1, step["cancels"] + 1))
    if "lines" in step:
        line = b'"' + b"x" * (step["length"] - 2) + b'"\n'
        return line * step["lines"]
    if "environment" in step:
        return line_of({"cwd": os.getcwd(), "argv": sys.argv[1:],
                        "env": {n: os.environ.get(n) for n in step["environment"]}})
    raise SystemExit("unknown step %r" % step)


def write(data):
    view = memoryview(data)
    while view:
        view = view[os.write(1, view):]


def main():
    with open(sys.argv[1]) as script:
        steps = json.load(script)
    for step in steps:
        if "read" in step:
            message = json.loads(read_line())
            names[step["read"]] = message.get("request_id")
            requests[step["read"]] = message
        elif "responses" in step:
            seen = 0
            while seen < step["responses"]:
                if json.loads(read_line()).get("type") == "control_response":
                    seen += 1
        elif "exit" in step:
            sys.stdout.flush()
            os._exit(step["exit"])
        elif "hang" in step:
            while True:
                read_line()
        else:
            write(render(step))


if __name__ == "__main__":
    main()
