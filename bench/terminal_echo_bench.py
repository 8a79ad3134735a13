#!/usr/bin/env python3
"""The echo round trip of a terminal session through the built engine,
beside python3's pty module talking to the same program, timed in the same
run:

  engine  1,000 "native-write" lines of 10 bytes (nine digits and CR) to a
          running sign-in session over the JSON-lines bridge, each from its
          request line until its answer and the "claude-native" "data"
          events holding the program's echo of the line have both come
  pty     the same 1,000 lines written to the master of the same program
          started with pty.fork, each until the echo is read back

The program is the tests' fake interactive Claude Code
(tests/fakes/fake_claude_terminal.py, "claude" on the engine's PATH): its
terminal in raw mode, it writes every line it reads back followed by CR LF.
Each run starts the engine over a fresh data folder and one session of each
kind, sends 50 warm-up lines to each, then the 1,000 counted lines of each
kind in turns of 100; a run's figure is the median line of its rounds.
Printed beside, as the floor of any request over the bridge: as many
"lock-state" round trips, in the same turns.

  /usr/bin/python3 bench/terminal_echo_bench.py [--build build-rel] [--runs 5] [--lines 1000] [--json FILE]
"""
# bench-limit: 600
# bench-goal: 1,000 native-write lines of 10 bytes to their echo events, beside the pty directly | engine_echo | pty_echo | ratio <= 2
# bench-goal: a "lock-state" round trip over the same bridge | engine_request | - | -
import argparse
import os
import select
import signal
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from bench_bridge import BridgeCalls, quit_engine  # noqa: E402
from bench_figures import report_figures  # noqa: E402
from terminal_output_bench import FakeTerminal  # noqa: E402

WARM_UP = 50
TURN = 100


def line_of(number):
    return "%09d\r" % number


class Bench(BridgeCalls):
    reply_timeout = 30

    def __init__(self, build, lines):
        self.engine = os.path.join(build, "engine", "brackmoor_engine")
        self.runtime = os.path.join(build, "dev-runtime")
        self.lines = lines

    # -- the engine ------------------------------------------------------
    def until_output(self, host, session_id, text, wanted=None):
        """Reads the engine's lines until the session's output since the
        call holds `text` and the request `wanted` (if any) has answered."""
        seen = ""
        answered = wanted is None
        while not (answered and text in seen):
            message = host.read_message(timeout=self.reply_timeout)
            kind = message.get("type")
            if kind == "host":
                host.answer_host_request(message)
            elif kind == "result" and message.get("id") == wanted:
                if message["value"] != {"ok": True, "value": {"written": True}}:
                    raise RuntimeError("native-write failed: %r" % message)
                answered = True
            elif kind == "event":
                value = message.get("value", {})
                if value.get("type") == "claude-native" and value.get("id") == session_id:
                    if value.get("kind") == "data":
                        seen += value["data"]
                    elif value.get("kind") == "exit":
                        raise RuntimeError("the session ended: %r" % value)

    def engine_line(self, host, session_id, number):
        self.next_id = getattr(self, "next_id", 100) + 1
        started = time.perf_counter()
        host.invoke(self.next_id, "native-write", {"id": session_id, "data": line_of(number)})
        self.until_output(host, session_id, line_of(number) + "\n", self.next_id)
        return time.perf_counter() - started

    def request(self, host):
        started = time.perf_counter()
        self.call(host, "lock-state")
        return time.perf_counter() - started

    # -- the pseudo-terminal directly ------------------------------------
    @staticmethod
    def read_until(master, text, pending):
        """Reads the master until `text` has come; what follows it."""
        wanted = text.encode("ascii")
        while wanted not in pending:
            ready, _, _ = select.select([master], [], [], 30)
            if not ready:
                raise RuntimeError("no echo of %r from the program" % text)
            pending += os.read(master, 1 << 16)
        return pending[pending.index(wanted) + len(wanted):]

    def pty_line(self, master, number):
        started = time.perf_counter()
        os.write(master, line_of(number).encode("ascii"))
        self.pending = self.read_until(master, line_of(number) + "\n", self.pending)
        return time.perf_counter() - started

    def run(self):
        fake = FakeTerminal("terminal-echo-bench-")
        pid = master = None
        try:
            host = self.booted(self.engine, self.runtime, fake.data_folder(), fake.env)
            try:
                session = self.call(host, "native-start", {"authOnly": True, "executable": fake.claude})
                self.until_output(host, session["id"], "ready")
                pid, master = fake.spawn()
                self.pending = self.read_until(master, "ready", b"")
                for number in range(WARM_UP):
                    self.engine_line(host, session["id"], number)
                    self.pty_line(master, number)
                engine, baseline, floor = [], [], []
                for first in range(0, self.lines, TURN):
                    count = min(TURN, self.lines - first)
                    engine += [self.engine_line(host, session["id"], WARM_UP + first + n) for n in range(count)]
                    baseline += [self.pty_line(master, WARM_UP + first + n) for n in range(count)]
                    floor += [self.request(host) for _ in range(count)]
                self.call(host, "native-stop", {"id": session["id"]})
            finally:
                quit_engine(host)
            return statistics.median(engine), statistics.median(baseline), statistics.median(floor)
        finally:
            if pid is not None:
                os.kill(pid, signal.SIGKILL)
                os.waitpid(pid, 0)
                os.close(master)
            fake.remove()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default="build-rel", help="the build folder (default build-rel)")
    parser.add_argument("--runs", type=int, default=5, help="counted runs (default 5)")
    parser.add_argument("--lines", type=int, default=1000, help="counted lines of each kind in a run (default 1000)")
    parser.add_argument("--json", help="also write the figures to this file (scripts/bench reads it)")
    options = parser.parse_args()
    bench = Bench(os.path.abspath(options.build), options.lines)
    runs = [bench.run() for _ in range(options.runs)]
    found = {"engine_echo": {"unit": "us", "values": [r[0] * 1e6 for r in runs]},
             "pty_echo": {"unit": "us", "values": [r[1] * 1e6 for r in runs]},
             "engine_request": {"unit": "us", "values": [r[2] * 1e6 for r in runs]}}
    report_figures(found, "engine_echo", "pty_echo", json_path=options.json)


if __name__ == "__main__":
    main()
