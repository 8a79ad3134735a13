#!/usr/bin/env python3
"""Engine starts in a storm: --parallel engines started at once, each over
a data folder of its own (new in the first round, then the one its last
start saved), round after round, each timed through the start's stages as
the desktop sees them, and every start that has not answered "boot-ready"
within 90 s kept for study.

A start's stages: its bootstrap line written; the "window-create" host
request read (the bootstrap taken and every unit opened); the two
"window-op" requests; the "boot-ready" answer (the rest of the start, its
save and its completion, behind it). The figures are the slowest start's
time to "boot-ready", the median one, and the starts that did not answer
within 90 s. For each of those, before it is killed, the engine's threads
(gdb's backtrace of every thread, and each thread's kernel wait channel
and state from /proc) and the stage it got to are written to --stalls, with
its standard error and whether it wrote its log.

Run it beside whatever load the start should survive (the mixed load of
mixed_load_bench.py, sanitized test runs, Chromium, sshd); --engine names
another build's engine (a sanitized one) to start instead.

  /usr/bin/python3 bench/engine_start_storm_bench.py [--build build-rel] [--engine PATH]
      [--parallel 8] [--rounds 25] [--stalls DIR] [--json FILE]
"""
# bench-limit: 1800
# bench-goal: starts with no "boot-ready" answer within 90 s | stalled | - | <= 0
# bench-goal: slowest start to its "boot-ready" answer | slowest | - | -
# bench-goal: median start to its "boot-ready" answer | median | - | -
import argparse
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
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

from engine_host import EngineExited, EngineHost  # noqa: E402

BOOT_BOUND_SECONDS = 90
STAGES = ("window-create", "window-op", "window-op", "boot-ready")


def say(text):
    sys.stderr.write(text + "\n")
    sys.stderr.flush()


def thread_facts(pid):
    """Each thread's name, state and kernel wait channel, one a line."""
    lines = []
    try:
        for task in sorted(os.listdir("/proc/%d/task" % pid), key=int):
            base = "/proc/%d/task/%s/" % (pid, task)
            facts = []
            for name in ("comm", "wchan"):
                try:
                    with open(base + name, encoding="utf-8", errors="replace") as handle:
                        facts.append(handle.read().strip())
                except OSError as error:
                    facts.append(repr(error))
            try:
                with open(base + "stat", encoding="ascii", errors="replace") as handle:
                    facts.append("state " + handle.read().rsplit(")", 1)[1].split()[0])
            except OSError:
                pass
            lines.append("%s %s" % (task, " | ".join(facts)))
    except OSError as error:
        lines.append(repr(error))
    return "\n".join(lines)


def backtraces(pid):
    try:
        done = subprocess.run(["gdb", "-p", str(pid), "-batch", "-nx", "-ex", "set pagination off",
                               "-ex", "thread apply all bt"], capture_output=True, text=True, timeout=120)
        return done.stdout + done.stderr
    except (OSError, subprocess.TimeoutExpired) as error:
        return "gdb: %r" % (error,)


class Start:
    """One engine's start, timed stage by stage."""

    def __init__(self, engine, runtime, scratch, number):
        self.data = os.path.join(scratch, "data-%d" % number)
        self.host = EngineHost(engine, runtime, self.data)
        self.marks = []  # (stage, seconds since the bootstrap line)
        self.failure = None
        self.stalled = None

    def run(self):
        host = self.host
        host.start()
        began = time.monotonic()
        deadline = began + BOOT_BOUND_SECONDS
        try:
            host.send(host.bootstrap_message())
            self.marks.append(("bootstrap", 0.0))
            for method in STAGES[:3]:
                request = host.expect_host_request(method, timeout=max(0.01, deadline - time.monotonic()))
                self.marks.append((method, time.monotonic() - began))
                host.answer(request, value=None)
            host.invoke(101, "boot-ready")
            while True:
                message = host.read_message(timeout=max(0.01, deadline - time.monotonic()))
                if message.get("type") == "host":
                    host.answer_host_request(message)
                elif message.get("type") == "result" and message.get("id") == 101:
                    if not message.get("value", {}).get("ok"):
                        raise RuntimeError("boot-ready was refused: %r" % message)
                    self.marks.append(("boot-ready", time.monotonic() - began))
                    break
        except TimeoutError:
            self.stalled = self.study()
        except (EngineExited, AssertionError, RuntimeError, OSError) as error:
            self.failure = "%r; stderr: %s" % (error, host.stderr_text()[-2000:])
        finally:
            self.end()

    def study(self):
        pid = self.host.proc.pid
        log = os.path.join(self.data, "logs", "agent-service.log")
        return {"pid": pid, "reached": self.marks[-1][0], "marks": self.marks, "threads": thread_facts(pid),
                "backtraces": backtraces(pid), "log": os.path.exists(log)}

    def end(self):
        host = self.host
        if host.proc.poll() is None and self.stalled is None and self.failure is None:
            try:
                host.send({"type": "app-quit"})
                host.close_stdin()
                host.wait(timeout=60)
            except (OSError, subprocess.TimeoutExpired):
                pass
        host.kill()
        if self.stalled is not None:
            self.stalled["stderr"] = host.stderr_text()[-4000:]

    def took(self):
        return self.marks[-1][1] if self.marks and self.marks[-1][0] == "boot-ready" else None


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default="build-rel", help="the build folder (default build-rel)")
    parser.add_argument("--engine", help="the engine to start (default: the build's)")
    parser.add_argument("--parallel", type=int, default=8, help="engines started at once (default 8)")
    parser.add_argument("--rounds", type=int, default=25, help="rounds of starts (default 25)")
    parser.add_argument("--stalls", help="a folder for what each stalled start showed")
    parser.add_argument("--json", help="also write the figures to this file (scripts/bench reads it)")
    options = parser.parse_args()
    build = os.path.abspath(options.build)
    engine = os.path.abspath(options.engine or os.path.join(build, "engine", "brackmoor_engine"))
    runtime = os.path.join(build, "dev-runtime")
    times, stalled, failed = [], [], []
    # Each engine of a round has its own data folder, kept from round to
    # round: the first round's starts are first starts, the later ones
    # open what the one before saved.
    scratch = tempfile.mkdtemp(prefix="engine-start-storm-")
    try:
        for number in range(options.rounds):
            starts = [Start(engine, runtime, scratch, n) for n in range(options.parallel)]
            threads = [threading.Thread(target=start.run) for start in starts]
            for thread in threads:
                thread.start()
            for thread in threads:
                thread.join()
            for start in starts:
                if start.stalled is not None:
                    stalled.append(start.stalled)
                    say("  round %d: a start stalled after %s: %s" % (number + 1, start.stalled["reached"],
                                                                    start.stalled["marks"]))
                elif start.failure is not None:
                    failed.append(start.failure)
                    say("  round %d: a start failed: %s" % (number + 1, start.failure))
                else:
                    times.append(start.took())
            done = [start.took() for start in starts if start.took() is not None]
            say("  round %d: slowest %.2f s, load %.1f" % (number + 1, max(done) if done else float("nan"),
                                                          os.getloadavg()[0]))
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    if options.stalls and stalled:
        os.makedirs(options.stalls, exist_ok=True)
        for number, found in enumerate(stalled):
            with open(os.path.join(options.stalls, "stall-%d.txt" % number), "w", encoding="utf-8") as handle:
                handle.write("reached %s, marks %r, log written: %s\n\n%s\n\n%s\n\nstderr:\n%s\n" % (
                    found["reached"], found["marks"], found["log"], found["threads"], found["backtraces"],
                    found["stderr"]))
    say("%d starts: %d answered (median %.2f s, slowest %.2f s), %d stalled, %d failed" % (
        options.parallel * options.rounds, len(times), statistics.median(times) if times else float("nan"),
        max(times) if times else float("nan"), len(stalled), len(failed)))
    if options.json:
        with open(options.json, "w", encoding="utf-8") as handle:
            json.dump({"figures": {"stalled": {"unit": "", "values": [len(stalled)]},
                                   "slowest": {"unit": "s", "values": [max(times) if times else 0]},
                                   "median": {"unit": "s", "values": [statistics.median(times) if times else 0]}}},
                      handle)
    return 1 if stalled or failed else 0


if __name__ == "__main__":
    sys.exit(main())
