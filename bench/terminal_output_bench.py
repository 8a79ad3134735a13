#!/usr/bin/env python3
"""A terminal session printing 64 MiB through the built engine, beside
python3's pty module reading the same program to its end, timed in the same
run:

  engine  "native-start" of a sign-in session over the JSON-lines bridge,
          from the request line to the session's "claude-native" exit event:
          the program found and its "--version" read, its private folder
          made, the program started on a pseudo-terminal, its 64 MiB read,
          decoded as UTF-8 and handed to the window as "data" events, and
          its end announced (the bench reads every line the engine writes;
          it parses only the lines that are not output)
  pty     pty.fork of the same program with the same environment, the
          parent reading the master until the end of the output (EIO) and
          waiting for the child

The program is the tests' fake interactive Claude Code
(tests/fakes/fake_claude_terminal.py, "claude" on the engine's PATH), told
by BRACKMOOR_FAKE_TERMINAL_FLOOD_MIB to print its greeting, then 64 MiB of
printable lines, and exit. Each run starts the engine over a fresh data
folder, makes one warm-up session of each kind, then --rounds counted ones
of each kind in turns; a run's figure is the median of its rounds. Beside
them, printed only: the size of the "data" event lines the window got, in
MiB of JSON (a little over 64 when none was lost: the session's event
queue drops rather than waits when the window is slower than the program).

  /usr/bin/python3 bench/terminal_output_bench.py [--build build-rel] [--runs 5] [--rounds 3] [--json FILE]
"""
# bench-limit: 900
# bench-goal: a session printing 64 MiB, start to exit event, beside pty.fork reading it | engine_session | pty_read | ratio <= 1.5
# bench-goal: output of that session delivered to the window | engine_delivered_mib | - | -
import json
import os
import pty
import shutil
import statistics
import sys
import tempfile
import time
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

from bench_bridge import BridgeCalls, quit_engine  # noqa: E402
from bench_figures import bench_options, ms_figure, report_figures  # noqa: E402

FAKE = os.path.abspath(os.path.join(HERE, "..", "tests", "fakes", "fake_claude_terminal.py"))
FLOOD_MIB = 64


class FakeTerminal:
    """A scratch folder with the fake program as bin/claude, and the
    environment the engine and the baseline run it with."""

    def __init__(self, prefix, flood_mib=None):
        self.scratch = tempfile.mkdtemp(prefix=prefix)
        self.bin = os.path.join(self.scratch, "bin")
        home = os.path.join(self.scratch, "home")
        self.tmp = os.path.join(self.scratch, "tmp")
        for folder in (self.bin, home, self.tmp):
            os.makedirs(folder)
        self.claude = os.path.join(self.bin, "claude")
        os.symlink(FAKE, self.claude)
        self.env = {"HOME": home, "PATH": self.bin + ":/usr/bin:/bin", "TMPDIR": self.tmp}
        if flood_mib is not None:
            self.env["BRACKMOOR_FAKE_TERMINAL_FLOOD_MIB"] = str(flood_mib)

    def data_folder(self):
        data = tempfile.mkdtemp(prefix="data-", dir=self.scratch)
        return data

    def spawn(self):
        """The program on a new pseudo-terminal as the engine starts it
        (TERM and COLORTERM set, in a folder of its own): its pid and the
        master's descriptor."""
        env = dict(os.environ, **self.env, TERM="xterm-256color", COLORTERM="truecolor")
        folder = tempfile.mkdtemp(dir=self.tmp)
        pid, master = pty.fork()
        if pid == 0:
            try:
                os.chdir(folder)
                os.execve(self.claude, [self.claude], env)
            finally:
                os._exit(127)
        return pid, master

    def remove(self):
        shutil.rmtree(self.scratch, ignore_errors=True)


def read_to_end(master):
    """Reads the master until the program's side is closed; the bytes read."""
    total = 0
    while True:
        try:
            chunk = os.read(master, 1 << 16)
        except OSError:
            break
        if not chunk:
            break
        total += len(chunk)
    return total


class Bench(BridgeCalls):
    reply_timeout = 120

    def __init__(self, build, rounds):
        self.engine = os.path.join(build, "engine", "brackmoor_engine")
        self.runtime = os.path.join(build, "dev-runtime")
        self.rounds = rounds

    def engine_session(self, host, claude):
        """One session from the request to its exit event: the seconds and
        the output bytes the window got."""
        session_id = str(uuid.uuid4())
        self.next_id = getattr(self, "next_id", 100) + 1
        wanted = self.next_id
        answered = ended = False
        delivered = 0
        started = time.perf_counter()
        host.invoke(wanted, "native-start", {"authOnly": True, "executable": claude, "sessionId": session_id})
        while not (answered and ended):
            line = host.read_raw_line(timeout=self.reply_timeout)
            if b'"kind":"data"' in line:
                delivered += len(line)
                continue
            message = json.loads(line)
            kind = message.get("type")
            if kind == "host":
                host.answer_host_request(message)
            elif kind == "result" and message.get("id") == wanted:
                if not message["value"].get("ok"):
                    raise RuntimeError("native-start failed: %r" % message)
                answered = True
            elif kind == "event":
                value = message.get("value", {})
                if value.get("type") == "claude-native" and value.get("id") == session_id and \
                        value.get("kind") == "exit":
                    if value.get("exitCode") != 0:
                        raise RuntimeError("the program ended with %r" % value)
                    ended = True
        return time.perf_counter() - started, delivered

    def pty_read(self, fake):
        started = time.perf_counter()
        pid, master = fake.spawn()
        try:
            total = read_to_end(master)
        finally:
            os.close(master)
        _, status = os.waitpid(pid, 0)
        elapsed = time.perf_counter() - started
        if os.waitstatus_to_exitcode(status) != 0 or total < FLOOD_MIB << 20:
            raise RuntimeError("the program ended with %d after %d bytes" % (status, total))
        return elapsed

    def run(self):
        fake = FakeTerminal("terminal-output-bench-", FLOOD_MIB)
        try:
            host = self.booted(self.engine, self.runtime, fake.data_folder(), fake.env)
            try:
                self.engine_session(host, fake.claude)
                self.pty_read(fake)
                engine, baseline, delivered = [], [], []
                for _ in range(self.rounds):
                    took, got = self.engine_session(host, fake.claude)
                    engine.append(took)
                    delivered.append(got)
                    baseline.append(self.pty_read(fake))
            finally:
                quit_engine(host)
            return statistics.median(engine), statistics.median(baseline), statistics.median(delivered)
        finally:
            fake.remove()


def main():
    options = bench_options(__doc__, 3, "sessions of each kind in a run")
    bench = Bench(os.path.abspath(options.build), options.rounds)
    runs = [bench.run() for _ in range(options.runs)]
    found = {"engine_session": ms_figure(runs, 0),
             "pty_read": ms_figure(runs, 1),
             "engine_delivered_mib": {"unit": "MiB", "values": [r[2] / (1 << 20) for r in runs]}}
    report_figures(found, "engine_session", "pty_read", options.json)


if __name__ == "__main__":
    main()
