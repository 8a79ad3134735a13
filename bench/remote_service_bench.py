#!/usr/bin/env python3
"""A remote send through the engine's remote access service, beside the same
work without it, in the same run:

  send         500 POST /api/v1/chats/{chat}/messages with new request ids,
               one after the other on one kept-alive connection, over a
               journal of 2,000 records: the median round trip
  bridge_send  the same prompt queued with "queue-prompt" over the engine's
               JSON-lines bridge, plus two private writes (a temporary file,
               mode 0600, flushed and renamed over the target, then the
               folder flushed) of the journal's bytes: the median

Each send journals its request before and after it reaches the core, so the
baseline holds the core's own command and the two writes a journalled send
cannot do without. The prompts go to chats whose queues wait (no turn
starts), 30 for each side so that no queue reaches its 20 prompts. The
sides alternate per request.

The peers come from tests/e2e/remote_access_peers.py, without their
fault-injection switches: the product engine of the build named is timed.

  /usr/bin/python3 bench/remote_service_bench.py [--build build-rel] [--runs 3] [--json FILE]
"""
# bench-limit: 1800
# bench-goal: a remote send over a journal of 2,000 records beside queue-prompt over the bridge and two private writes | send | bridge_send | ratio <= 2
import argparse
import json
import os
import shutil
import socket
import statistics
import sys
import tempfile
import time
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(SOURCE, "tests", "e2e"))

from remote_access_peers import C, P, RemoteEngine, free_port, write_workspace  # noqa: E402
# The build, the reply reader and the progress lines are the API benchmark's.
from remote_api_bench import prepared_build, read_reply, say  # noqa: E402

SENDS = 500
WARM = 20
CHATS_PER_SIDE = 30
JOURNAL_RECORDS = 2000


def chat_ids(side):
    return ["%s-%s-%d" % (C, side, n) for n in range(CHATS_PER_SIDE)]


def prepare_data(scratch):
    data = os.path.join(scratch, "data")
    write_workspace(data, os.path.join(scratch, "projects"))
    path = os.path.join(data, "workspace.json")
    with open(path, encoding="utf-8") as handle:
        workspace = json.load(handle)
    for side in ("remote", "bridge"):
        for chat in chat_ids(side):
            workspace["chats"].append({"id": chat, "projectId": P, "title": chat, "createdAt": "2026-01-05T00:00:00.000Z",
                                       "messages": [], "queuePaused": True, "promptQueue": []})
    with open(path, "w", encoding="utf-8") as handle:
        json.dump(workspace, handle)
    now = int(time.time())
    receipt = {"chat_id": C, "state": "queued", "sequence": None}
    records = {"%s:%s" % (uuid.UUID(int=n + 1), uuid.UUID(int=n + 1)):
               {"digest": "0" * 64, "receipt": receipt, "completed_at": now - 60}
               for n in range(JOURNAL_RECORDS)}
    journal = json.dumps(dict(sorted(records.items())), separators=(",", ":")).encode()
    with open(os.path.join(data, "remote-requests.json"), "wb") as handle:
        handle.write(journal)
    return data, journal


def private_write(folder, name, data):
    """What a private file's replacement costs: a new file, flushed, renamed over, the folder flushed."""
    temporary = os.path.join(folder, ".%s.%s.tmp" % (name, uuid.uuid4().hex))
    fd = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    try:
        os.write(fd, data)
        os.fsync(fd)
    finally:
        os.close(fd)
    os.rename(temporary, os.path.join(folder, name))
    directory = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
    try:
        os.fsync(directory)
    finally:
        os.close(directory)


def one_run(build, scratch):
    data, journal = prepare_data(scratch)
    engine = RemoteEngine(os.path.join(build, "engine", "brackmoor_engine"), os.path.join(build, "dev-runtime"),
                          data).start(fixture=False)
    try:
        port = free_port()
        engine.configure(port)
        token = engine.token(["messages:send"])["token"]
        writes = os.path.join(scratch, "writes")
        os.makedirs(writes)
        remote_chats, bridge_chats = chat_ids("remote"), chat_ids("bridge")
        sent, bridged = [], []
        with socket.create_connection(("127.0.0.1", port), timeout=60) as sock:
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            pending = b""
            for n in range(WARM + SENDS):
                chat = remote_chats[n % CHATS_PER_SIDE]
                body = json.dumps({"request_id": str(uuid.uuid4()), "content": "message %d" % n}).encode()
                raw = (("POST /api/v1/chats/%s/messages HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n"
                        "Authorization: Bearer %s\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n")
                       % (chat, port, token, len(body))).encode() + body
                started = time.perf_counter_ns()
                sock.sendall(raw)
                status, reply, pending = read_reply(sock, pending)
                took = time.perf_counter_ns() - started
                if status != 200:
                    raise RuntimeError("a send was answered %d: %r" % (status, reply))

                started_bridge = time.perf_counter_ns()
                queued = engine.call("queue-prompt", {"chatId": bridge_chats[n % CHATS_PER_SIDE],
                                                      "prompt": "message %d" % n})
                private_write(writes, "remote-requests.json", journal)
                private_write(writes, "remote-requests.json", journal)
                took_bridge = time.perf_counter_ns() - started_bridge
                if not queued.get("ok"):
                    raise RuntimeError("queue-prompt failed: %r" % queued)
                if n >= WARM:
                    sent.append(took / 1000)
                    bridged.append(took_bridge / 1000)
        return {"send": statistics.median(sent), "bridge_send": statistics.median(bridged)}
    finally:
        engine.quit()


UNITS = {"send": "us", "bridge_send": "us"}


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default="build-rel", help="the build folder (default build-rel)")
    parser.add_argument("--runs", type=int, default=3, help="counted runs (default 3)")
    parser.add_argument("--json", help="also write the figures to this file (scripts/bench reads it)")
    options = parser.parse_args()
    build = prepared_build(os.path.abspath(options.build))
    runs = []
    for number in range(options.runs):
        scratch = tempfile.mkdtemp(prefix="remote-service-bench-")
        try:
            runs.append(one_run(build, scratch))
        finally:
            shutil.rmtree(scratch, ignore_errors=True)
        say("  run %d: send %.0f us beside %.0f us" % (number + 1, runs[-1]["send"], runs[-1]["bridge_send"]))
    found = {name: {"unit": unit, "values": [run[name] for run in runs]} for name, unit in UNITS.items()}
    medians = {name: statistics.median(figure["values"]) for name, figure in found.items()}
    say("  median: send %.0f us beside %.0f us (%.2fx)" %
        (medians["send"], medians["bridge_send"], medians["send"] / medians["bridge_send"]))
    if options.json:
        with open(options.json, "w", encoding="utf-8") as handle:
            json.dump({"figures": found}, handle)


if __name__ == "__main__":
    main()
