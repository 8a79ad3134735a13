"""A scripted Codex app server for the sign-in tests, run as
`python3 sign_in_server.py <script.json> app-server --listen stdio://`.

It is strict as the real program is: every line must be one JSON object
without "jsonrpc"; a request needs an integer id; a reply must answer an id
it asked. A request whose method the script does not name gets the real
program's refusal, -32600 "Invalid request: unknown variant ...".

The script: {"log": <file receiving every line read, as read>,
"on": {<method>: [<action>, ...]}}. The actions, run in order when a
request of that method arrives (then the server reads on):
  {"reply": <result>}            answers the request with that result
  {"error": <error object>}      answers the request with that error
  {"send": <object>}             writes the object (a notification or a request)
  {"line": <text>}               writes the text as one line
  {"await": <id>}                reads lines until the reply to its request <id>
  {"exit": <code>}               ends the program
"initialize" is answered by default; notifications are only logged.
"""
import json
import sys


def fail(reason):
    sys.stderr.write("sign_in_server: %s\n" % reason)
    sys.exit(3)


def main():
    if sys.argv[2:] != ["app-server", "--listen", "stdio://"]:
        fail("unexpected arguments %r" % sys.argv[2:])
    with open(sys.argv[1], encoding="utf-8") as handle:
        script = json.load(handle)
    log = open(script["log"], "a", encoding="utf-8")
    asked = set()

    def write(message):
        text = message if isinstance(message, str) else json.dumps(message, separators=(",", ":"))
        sys.stdout.write(text + "\n")
        sys.stdout.flush()

    def read():
        line = sys.stdin.readline()
        if not line:
            return None
        log.write(line if line.endswith("\n") else line + "\n")
        log.flush()
        message = json.loads(line)
        if not isinstance(message, dict) or "jsonrpc" in message:
            fail("not a bare JSON object: %r" % line)
        if "method" not in message:
            if message.get("id") not in asked:
                fail("a reply to an id never asked: %r" % line)
            asked.discard(message["id"])
        return message

    def run(actions, request):
        for action in actions:
            if "reply" in action:
                write({"id": request["id"], "result": action["reply"]})
            elif "error" in action:
                write({"id": request["id"], "error": action["error"]})
            elif "send" in action:
                sent = action["send"]
                if "method" in sent and "id" in sent:
                    asked.add(sent["id"])
                write(sent)
            elif "line" in action:
                write(action["line"])
            elif "await" in action:
                while action["await"] in asked:
                    if read() is None:
                        return
            elif "exit" in action:
                sys.exit(action["exit"])

    on = script.get("on", {})
    while True:
        message = read()
        if message is None:
            return
        method = message.get("method")
        if method is None or "id" not in message:
            continue
        if not isinstance(message["id"], int) or isinstance(message["id"], bool):
            fail("a request id that is not an integer: %r" % message)
        if method in on:
            run(on[method], message)
        elif method == "initialize":
            write({"id": message["id"], "result": {"userAgent": "sign_in_server"}})
        else:
            write({"id": message["id"], "error": {"code": -32600,
                   "message": "Invalid request: unknown variant `%s`" % method}})


if __name__ == "__main__":
    main()
