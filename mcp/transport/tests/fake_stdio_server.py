"""A strict stand-in for a local MCP server, for what no real server does:
framing faults, oversize lines, hanging, exiting, a grandchild. The mode is
the first argument; every request is answered by its id unless the mode
says otherwise, FAKE_MCP_VERSION is the protocol version it answers (the JSON text of
the member, absent for "none"), FAKE_MCP_TOOLS is the JSON list "tools/list" answers, FAKE_MCP_CURSOR "repeat" makes "items/list"
repeat its cursor, and everything the client writes is appended to the file
named by FAKE_MCP_RECORD (one line each)."""
import json
import os
import subprocess
import sys

MODE = sys.argv[1] if len(sys.argv) > 1 else "plain"
RECORD = os.environ.get("FAKE_MCP_RECORD")


def send(text, end="\n"):
    sys.stdout.write(text + end)
    sys.stdout.flush()


def result_for(message):
    method = message.get("method")
    if method == "initialize":
        info = {"capabilities": {"tools": {}}, "serverInfo": {"name": "fake\n" + "n" * 200, "version": 1}}
        version = os.environ.get("FAKE_MCP_VERSION", '"2025-11-25"')
        if version != "none":
            info["protocolVersion"] = json.loads(version)
        return info
    if method == "tools/list":
        return {"tools": json.loads(os.environ.get("FAKE_MCP_TOOLS", '[{"name": "t1", "inputSchema": {"type": "object"}}]'))}
    if method == "items/list":
        cursor = message["params"].get("cursor", "")
        page = int(cursor[1:] or "0") if os.environ.get("FAKE_MCP_CURSOR") != "repeat" else 0
        return {"items": [page * 10 + i for i in range(10)], "nextCursor": "c%d" % (page + 1)}
    return {"echo": message.get("params")}


def main():
    if MODE == "exit":
        return
    if MODE == "log-line":
        send("server starting")
    if MODE == "grandchild":
        sleeper = subprocess.Popen(["sleep", "600"])
        with open(os.environ["FAKE_MCP_GRANDCHILD"], "w") as handle:
            handle.write(str(sleeper.pid))
    if MODE == "stderr-flood":
        sys.stderr.write("x" * (4 << 20))
        sys.stderr.flush()
    for line in sys.stdin:
        if RECORD:
            with open(RECORD, "a", encoding="utf-8") as handle:
                handle.write(line)
        message = json.loads(line)
        if "id" not in message or "method" not in message:
            continue
        if MODE == "hang" or (MODE == "hang-calls" and message["method"] not in ("initialize", "tools/list")):
            continue
        answer = {"jsonrpc": "2.0", "id": message["id"], "result": result_for(message)}
        if message["method"] == "fail":
            answer = {"jsonrpc": "2.0", "id": message["id"],
                      "error": {"code": -32601, "message": "no such method, token " + os.environ.get("TOKEN", "")}}
        if MODE == "text-id":
            answer["id"] = str(message["id"])
        if MODE == "server-request":
            send(json.dumps({"jsonrpc": "2.0", "id": "s-1", "method": "ping"}))
            send(json.dumps({"jsonrpc": "2.0", "method": "notifications/tools/list_changed"}))
        if MODE.startswith("line-"):
            size = int(MODE[5:])
            head = json.dumps({"jsonrpc": "2.0", "id": message["id"], "result": {"pad": ""}})
            answer_text = head[:-3] + "x" * (size - len(head)) + head[-3:]
            send(answer_text)
            continue
        text = json.dumps(answer)
        if MODE == "two-values":
            send(text + " " + text)
        elif MODE == "crlf":
            send(text, end="\r\n")
        else:
            send(text)


main()
