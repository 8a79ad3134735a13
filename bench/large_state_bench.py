#!/usr/bin/env python3
"""One settings change, and one chat turn, in a large workspace through the
built engine, with small requests beside them, timed against a plain write
of the same bytes:

  wait_30mb    the longest wait of a small reply during the change, at a
               workspace of 30 MB: refused mutations ("Unknown setting.")
               sent every 20 ms, from the change's request line until its
               reply has arrived, each timed from its own line to its reply
  change_30mb  the change's reply (its state view) from its request
               line to the reply's line feed
  wait_100mb   the same wait at 100 MB
  change_100mb the change's reply at 100 MB
  turn_wait_30mb   the longest wait of a small reply during a turn at 30 MB,
               sent every 20 ms from the "send" line until the turn's
               "finished" event has arrived: its "started" and "finished"
               events carry the view
  turn_30mb    the turn, from its "send" line to its "finished" event
  turn_wait_100mb  the same wait at 100 MB
  plain_write  the change's reply line at 30 MB written into a pipe by `cat`
               and read by the same reader, from the start to its line feed

Both workspaces hold 2,000 chats of 100 messages. Each run starts one engine
per size over a fresh data folder, makes one untimed change, then --rounds
counted ones (the palette going back and forth), each with a plain write
beside it, then --rounds turns in the first chat against the fake model
server (a short streamed answer); a run's figure is the median of its rounds.

  /usr/bin/python3 bench/large_state_bench.py [--build build-rel] [--runs 5] [--rounds 5] [--json FILE]
"""
# bench-limit: 1800
# bench-goal: a settings change in a 30 MB workspace beside a plain write of its reply | wait_30mb | plain_write | ratio <= 1.5
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from bench_bridge import BridgeCalls  # noqa: E402
from bench_figures import bench_options, ms_figure, report_figures  # noqa: E402
from engine_host import EngineHost  # noqa: E402

sys.path.insert(0, os.path.join(HERE, "..", "tests", "fakes"))
from fake_model import FakeModelServer, chunk, json_reply, ndjson_text, step  # noqa: E402

CHATS = 2000
MESSAGES = 100
SMALL_EVERY = 0.020
# A turn's "finished" event, or the notice that stands in for one too large.
TURN_ENDS = ("finished", "run-error")
AT = "2026-11-01T09:00:00.000Z"
LOG_LINE = "The build log of the release, kept for the record: step passed. "


# A message's bytes in workspace.json beside its content, and the least content.
MESSAGE_BYTES = 90
LEAST_CONTENT = 16


def write_workspace(data, megabytes, model_url, chats=CHATS):
    """workspace.json of about `megabytes`: `chats` chats of MESSAGES messages
    (fewer chats where even the least content would pass the size), their
    selection a local Ollama provider at `model_url`, their project an empty
    folder beside the data folder (a turn's checkpoints read it)."""
    project = data + "-project"
    chat_count = max(2, min(chats, (megabytes << 20) // (MESSAGES * (MESSAGE_BYTES + LEAST_CONTENT))))
    content_bytes = max(LEAST_CONTENT, (megabytes << 20) // (chat_count * MESSAGES) - MESSAGE_BYTES)
    content = (LOG_LINE * (content_bytes // len(LOG_LINE) + 1))[:content_bytes]
    selection = {"providerId": "ol", "modelId": "m1", "effort": ""}
    provider = {"id": "ol", "kind": "ollama", "protocol": "ollama", "mode": "local", "name": "Ollama",
                "url": model_url, "models": [{"id": "m1", "name": "M1", "tools": True, "contextWindow": 131072}]}
    chats = []
    for number in range(chat_count):
        messages = [{"id": "m%d" % i, "role": "user" if i % 2 == 0 else "assistant", "content": content, "at": AT}
                    for i in range(MESSAGES)]
        chats.append({"id": "c%d" % number, "projectId": "p1", "title": "Chat %d" % number,
                      "selection": selection, "access": "inherit", "messages": messages, "createdAt": AT})
    workspace = {"setupComplete": True, "selection": selection, "providers": [provider],
                 "projects": [{"id": "p1", "name": "Site", "path": project, "access": "workspace"}],
                 "chats": chats, "activeChatId": "c0", "activeProjectId": "p1"}
    os.makedirs(data, exist_ok=True)
    os.makedirs(project, exist_ok=True)
    with open(os.path.join(data, "workspace.json"), "w", encoding="utf-8") as handle:
        json.dump(workspace, handle, separators=(",", ":"))


def turn_script(turns):
    """Each turn's model request and the status poll after it."""
    done = {"model": "m1", "message": {"role": "assistant", "content": ""}, "done": True, "done_reason": "stop",
            "prompt_eval_count": 50, "eval_count": 2}
    said = {"model": "m1", "message": {"role": "assistant", "content": "Noted."}, "done": False}
    reply = {"status": 200, "headers": {"content-type": "application/x-ndjson"},
             "chunks": [chunk(ndjson_text([said])), chunk(ndjson_text([done]))]}
    return [step("POST", "/api/chat", reply), step("GET", "/api/ps", json_reply({"models": []}))] * turns


def event_of(line):
    """The type of a window event line, read from its head alone."""
    head = b'{"type":"event","window":"main","channel":"brackmoor:event","value":{"type":"'
    if not line.startswith(head):
        return None
    rest = line[len(head):len(head) + 40]
    return rest[:rest.find(b'"')].decode("ascii", "replace")


def head_of(line):
    """The type and id of a reply line, read from its head alone."""
    if not line.startswith(b'{"type":"result","id":'):
        return None
    digits = line[len(b'{"type":"result","id":'):][:24]
    end = 0
    while end < len(digits) and digits[end:end + 1].isdigit():
        end += 1
    return int(digits[:end])


class LineClock:
    """Reads the engine's lines on a thread of its own, noting when each
    reply's line feed arrived; answers the engine's host requests."""

    def __init__(self, host, send_lock):
        self.host = host
        self.send_lock = send_lock
        self.arrived = {}
        self.events = []
        self.lines = {}
        self.keep = set()
        self.stopped = False
        self.changed = threading.Condition()
        self.thread = threading.Thread(target=self.read, daemon=True)
        self.thread.start()

    def read(self):
        while not self.stopped:
            try:
                line = self.host.read_raw_line(timeout=0.2)
            except TimeoutError:
                continue
            now = time.perf_counter()
            reply_id = head_of(line)
            if reply_id is None:
                event = event_of(line)
                if event is not None:
                    with self.changed:
                        self.events.append((event, now))
                        self.changed.notify_all()
                elif line.startswith(b'{"type":"host"'):
                    with self.send_lock:
                        self.host.answer_host_request(json.loads(line))
                continue
            with self.changed:
                self.arrived[reply_id] = now
                if reply_id in self.keep:
                    self.lines[reply_id] = line
                self.changed.notify_all()

    def wait_for(self, reply_id, timeout=120):
        deadline = time.monotonic() + timeout
        with self.changed:
            while reply_id not in self.arrived:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TimeoutError("no reply %d" % reply_id)
                self.changed.wait(left)
            return self.arrived[reply_id]

    def event_after(self, kinds, start, timeout=120):
        """When the first event of one of `kinds` numbered `start` or later arrived."""
        deadline = time.monotonic() + timeout
        with self.changed:
            while True:
                for event, at in self.events[start:]:
                    if event in kinds:
                        return at
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TimeoutError("no %s event" % "/".join(kinds))
                self.changed.wait(left)

    def stop(self):
        self.stopped = True
        self.thread.join()


class PlainWriter:
    """`cat` writing a file into a pipe, read by the engine host's own line
    reader, as the engine's lines are."""
    read_raw_line = EngineHost.read_raw_line

    def __init__(self, path):
        self._buffer = bytearray()
        self._scanned = 0
        self.proc = subprocess.Popen(["cat", path], stdout=subprocess.PIPE)
        os.set_blocking(self.proc.stdout.fileno(), False)


def plain_write(line, scratch):
    """The time from `cat` starting to write `line` to its line feed read."""
    path = os.path.join(scratch, "line")
    with open(path, "wb") as handle:
        handle.write(line)
    started = time.perf_counter()
    writer = PlainWriter(path)
    got = writer.read_raw_line(timeout=60)
    elapsed = time.perf_counter() - started
    writer.proc.wait()
    if got != line:
        raise RuntimeError("cat wrote another line")
    return elapsed


class Bench(BridgeCalls):
    def __init__(self, build, rounds):
        self.engine = os.path.join(build, "engine", "brackmoor_engine")
        self.runtime = os.path.join(build, "dev-runtime")
        self.rounds = rounds
        self.reply_timeout = 300

    def change(self, host, clock, send_lock, palette, ids):
        """One settings change with refused mutations beside it; the longest
        small wait, the change's own time and its reply line."""
        change_id = next(ids)
        clock.keep.add(change_id)
        with send_lock:
            started = time.perf_counter()
            host.invoke(change_id, "mutate", {"operation": "appearance-settings", "value": {"palette": palette}})
        wait = self.small_beside(host, clock, send_lock, ids, lambda: change_id in clock.arrived)
        done = clock.wait_for(change_id)
        return wait, done - started, clock.lines.pop(change_id)

    def small_beside(self, host, clock, send_lock, ids, until):
        """Refused mutations every SMALL_EVERY until `until()` holds; the
        longest wait of their replies."""
        sent = {}
        deadline = time.monotonic() + self.reply_timeout
        while not until():
            if time.monotonic() > deadline:
                raise TimeoutError("the large step never ended")
            small = next(ids)
            with send_lock:
                sent[small] = time.perf_counter()
                host.invoke(small, "mutate", {"operation": "no-such-setting", "value": {}})
            time.sleep(SMALL_EVERY)
        return max(clock.wait_for(small) - at for small, at in sent.items())

    def turn(self, host, clock, send_lock, ids):
        """One turn in the first chat with small requests beside it, until its
        "finished" event (or the "run-error" notice that stands in for
        it); the longest small wait and the turn's time."""
        send_id = next(ids)
        seen = len(clock.events)
        with send_lock:
            started = time.perf_counter()
            host.invoke(send_id, "send", {"chatId": "c0", "prompt": "Note the build."})
        finished = []

        def ended():
            if not finished:
                with clock.changed:
                    finished.extend(at for event, at in clock.events[seen:] if event in TURN_ENDS)
            return bool(finished)
        wait = self.small_beside(host, clock, send_lock, ids, ended)
        clock.wait_for(send_id)
        return wait, clock.event_after(TURN_ENDS, seen) - started

    def size_run(self, scratch, megabytes, plain):
        data = os.path.join(scratch, "data-%d" % megabytes)
        with FakeModelServer(turn_script(self.rounds)) as fake:
            write_workspace(data, megabytes, fake.base_url)
            return self.size_run_with(data, plain, scratch)

    def size_run_with(self, data, plain, scratch):
        host = self.booted(self.engine, self.runtime, data, {})
        send_lock = threading.Lock()
        clock = LineClock(host, send_lock)
        ids = iter(range(1000, 1 << 40))
        try:
            palettes = ["zune", "kin"]
            self.change(host, clock, send_lock, "brackmoor", ids)
            waits, changes, plains = [], [], []
            for number in range(self.rounds):
                wait, took, line = self.change(host, clock, send_lock, palettes[number % 2], ids)
                waits.append(wait)
                changes.append(took)
                if b'"ok":true' not in line[:200]:
                    raise RuntimeError("the change answered %r" % line[:200])
                if plain:
                    plains.append(plain_write(line, scratch))
            turn_waits, turns = [], []
            for _ in range(self.rounds):
                wait, took = self.turn(host, clock, send_lock, ids)
                turn_waits.append(wait)
                turns.append(took)
            return (statistics.median(waits), statistics.median(changes), statistics.median(plains or [0]),
                    statistics.median(turn_waits), statistics.median(turns))
        finally:
            clock.stop()
            # The search index's first pass over so many messages runs on
            # after the start, and the quit waits for its current step.
            host.send({"type": "app-quit"})
            host.close_stdin()
            host.wait(timeout=300)

    def run(self):
        scratch = tempfile.mkdtemp(prefix="large-state-bench-")
        try:
            wait_30, change_30, plain_30, turn_wait_30, turn_30 = self.size_run(scratch, 30, True)
            wait_100, change_100, _, turn_wait_100, _ = self.size_run(scratch, 100, False)
            return wait_30, change_30, wait_100, plain_30, turn_wait_30, turn_30, turn_wait_100, change_100
        finally:
            shutil.rmtree(scratch, ignore_errors=True)


def main():
    options = bench_options(__doc__, 5, "settings changes per workspace size in a run")
    bench = Bench(os.path.abspath(options.build), options.rounds)
    runs = [bench.run() for _ in range(options.runs)]
    found = {"wait_30mb": ms_figure(runs, 0),
             "change_30mb": ms_figure(runs, 1),
             "wait_100mb": ms_figure(runs, 2),
             "change_100mb": ms_figure(runs, 7),
             "turn_wait_30mb": ms_figure(runs, 4),
             "turn_30mb": ms_figure(runs, 5),
             "turn_wait_100mb": ms_figure(runs, 6),
             "plain_write": ms_figure(runs, 3)}
    report_figures(found, "wait_30mb", "plain_write", options.json)


if __name__ == "__main__":
    main()
