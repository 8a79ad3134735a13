#!/usr/bin/env python3
"""One settings change in a large workspace through the built engine, with
small requests beside it, timed against a plain write of the same bytes:

  wait_30mb    the longest wait of a small reply during the change, at a
               workspace of 30 MB: refused mutations ("Unknown setting.")
               sent every 20 ms, from the change's request line until its
               reply has arrived, each timed from its own line to its reply
  change_30mb  the change's reply (its whole state view) from its request
               line to the reply's line feed
  wait_100mb   the same wait at 100 MB, where the view is too large for a
               line and the change is answered with its short notice
  plain_write  the change's 30 MB reply line written into a pipe by `cat`
               and read by the same reader, from the start to its line feed

Both workspaces hold 2,000 chats of 100 messages. Each run starts one engine
per size over a fresh data folder, makes one untimed change, then --rounds
counted ones (the palette going back and forth), each with a plain write
beside it; a run's figure is the median of its rounds.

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

CHATS = 2000
MESSAGES = 100
SMALL_EVERY = 0.020
AT = "2026-11-01T09:00:00.000Z"
LOG_LINE = "The build log of the release, kept for the record: step passed. "


def write_workspace(data, megabytes):
    """workspace.json of about `megabytes`: CHATS chats of MESSAGES messages."""
    content_bytes = max(16, (megabytes << 20) // (CHATS * MESSAGES) - 90)
    content = (LOG_LINE * (content_bytes // len(LOG_LINE) + 1))[:content_bytes]
    selection = {"providerId": "ollama", "modelId": "m1", "effort": ""}
    chats = []
    for number in range(CHATS):
        messages = [{"id": "m%d" % i, "role": "user" if i % 2 == 0 else "assistant", "content": content, "at": AT}
                    for i in range(MESSAGES)]
        chats.append({"id": "c%d" % number, "projectId": "p1", "title": "Chat %d" % number,
                      "selection": selection, "access": "inherit", "messages": messages, "createdAt": AT})
    workspace = {"setupComplete": True, "selection": selection,
                 "projects": [{"id": "p1", "name": "Site", "path": data, "access": "workspace"}],
                 "chats": chats, "activeChatId": "c0", "activeProjectId": "p1"}
    os.makedirs(data, exist_ok=True)
    with open(os.path.join(data, "workspace.json"), "w", encoding="utf-8") as handle:
        json.dump(workspace, handle, separators=(",", ":"))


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
                if line.startswith(b'{"type":"host"'):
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
        sent = {}
        with send_lock:
            started = time.perf_counter()
            host.invoke(change_id, "mutate", {"operation": "appearance-settings", "value": {"palette": palette}})
        while change_id not in clock.arrived:
            small = next(ids)
            with send_lock:
                sent[small] = time.perf_counter()
                host.invoke(small, "mutate", {"operation": "no-such-setting", "value": {}})
            time.sleep(SMALL_EVERY)
        done = clock.wait_for(change_id)
        waits = [clock.wait_for(small) - at for small, at in sent.items()]
        return max(waits), done - started, clock.lines.pop(change_id)

    def size_run(self, scratch, megabytes, plain):
        data = os.path.join(scratch, "data-%d" % megabytes)
        write_workspace(data, megabytes)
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
                if plain:
                    plains.append(plain_write(line, scratch))
                elif b'"error":"This result was too large to deliver."' not in line:
                    raise RuntimeError("the change answered %r" % line[:200])
            return statistics.median(waits), statistics.median(changes), statistics.median(plains or [0])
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
            wait_30, change_30, plain_30 = self.size_run(scratch, 30, True)
            # The view passes the line's limit: the change answers with its short notice.
            wait_100, _, _ = self.size_run(scratch, 100, False)
            return wait_30, change_30, wait_100, plain_30
        finally:
            shutil.rmtree(scratch, ignore_errors=True)


def main():
    options = bench_options(__doc__, 5, "settings changes per workspace size in a run")
    bench = Bench(os.path.abspath(options.build), options.rounds)
    runs = [bench.run() for _ in range(options.runs)]
    found = {"wait_30mb": ms_figure(runs, 0),
             "change_30mb": ms_figure(runs, 1),
             "wait_100mb": ms_figure(runs, 2),
             "plain_write": ms_figure(runs, 3)}
    report_figures(found, "wait_30mb", "plain_write", options.json)


if __name__ == "__main__":
    main()
