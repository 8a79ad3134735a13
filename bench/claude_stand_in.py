#!/usr/bin/python3 -S
"""A stand-in for the Claude Code program in the Claude Code round benchmark:
"--version" answers at once; otherwise it speaks the stream-JSON control
session of a tool-less round and answers each line at once: initialize
(with the permission hook confirmed), the prompt (a message start, its text
deltas and a successful result) and the context query. By default the
answer is one delta "Done."; BRACKMOOR_STAND_IN_DELTAS=n streams n deltas of
the text BRACKMOOR_STAND_IN_TEXT (default forty "a"s) instead, all
written at once so that the reading side is what is timed. Python without
its site packages starts quicker than Node; the benchmark times the round,
not a library."""
import json
import os
import sys

if sys.argv[1:] == ["--version"]:
    sys.stdout.write("2.1.300 (Claude Code)\n")
    sys.exit(0)

out = sys.stdout.buffer


def line(value):
    return (json.dumps(value, separators=(",", ":")) + "\n").encode("utf-8")


def event(value):
    return line({"type": "stream_event", "event": value, "session_id": "stand-in", "parent_tool_use_id": None})


def answer(request_id, response):
    out.write(line({"type": "control_response",
                    "response": {"subtype": "success", "request_id": request_id, "response": response}}))
    out.flush()


def reply_to_prompt():
    count = int(os.environ.get("BRACKMOOR_STAND_IN_DELTAS", "0"))
    text = os.environ.get("BRACKMOOR_STAND_IN_TEXT", "a" * 40) if count else "Done."
    delta = event({"type": "content_block_delta", "index": 0, "delta": {"type": "text_delta", "text": text}})
    out.write(event({"type": "message_start", "message": {"id": "m1", "model": "claude-x-1", "role": "assistant"}}) +
              delta * max(count, 1) +
              line({"type": "result", "subtype": "success", "is_error": False, "num_turns": 1,
                    "total_cost_usd": 0.0, "usage": {"input_tokens": 10, "output_tokens": max(count, 1)},
                    "session_id": "stand-in", "result": ""}))
    out.flush()


for raw in sys.stdin.buffer:
    if not raw.strip():
        continue
    message = json.loads(raw)
    kind = message.get("type")
    if kind == "control_request":
        if message["request"].get("subtype") == "initialize":
            answer(message["request_id"], {"commands": [], "models": [], "hooks_applied": True})
        else:
            answer(message["request_id"], {"maxTokens": 200000, "totalTokens": 10})
    elif kind == "user":
        reply_to_prompt()
