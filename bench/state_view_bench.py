#!/usr/bin/env python3
"""The state view a page starts from and the answers that carry it, through
the built engine, on an everyday workspace and on large ones, each figure
beside the everyday workspace's in the same run:

  state        "state": the reply's bytes, and its time from the request
               line to the reply's line feed
  select       "chat-select" of another chat (mutate): its answer, the view
               with that chat open
  change       a settings change ("sidebar-settings", mutate): its answer
  search       the search across chats ("search-chats") for a text no
               message holds, which reads every message of every chat

The everyday workspace is desktop_frontend_bench's data folder (a chat the
stream goes to, open, one of two messages and one of 10,000); the large
ones are large_state_bench's generator (2,000 chats of 100 messages) at
each size of --sizes. A reply the engine refuses (the view past the link's
line: "This result was too large to deliver.") counts its refusal's bytes
and time and is named in the table. Each run starts one engine per
workspace over a fresh data folder and takes --rounds of each request; a
run's figure is the median of its rounds.

  /usr/bin/python3 bench/state_view_bench.py [--build build-rel] [--runs 5] [--rounds 5] [--sizes 10 100 300]
      [--json FILE]
"""
# bench-limit: 2400
# bench-goal: "state" of a 300 MB workspace beside the everyday one's, bytes | state_300mb_bytes | state_everyday_bytes | -
# bench-goal: "state" of a 300 MB workspace beside the everyday one's | state_300mb_ms | state_everyday_ms | -
# bench-goal: a settings change in a 300 MB workspace beside the everyday one's | change_300mb_ms | change_everyday_ms | -
# bench-goal: the search across chats of a 300 MB workspace, every message read, beside the everyday one's | search_300mb_ms | search_everyday_ms | -
import argparse
import json
import os
import shutil
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from bench_bridge import BridgeCalls, quit_engine  # noqa: E402
from desktop_frontend_bench import write_workspace as write_everyday  # noqa: E402
from large_state_bench import write_workspace as write_large  # noqa: E402

REFUSED = b'"error":"This result was too large to deliver."'
MODEL_URL = "http://127.0.0.1:9"


class Bench(BridgeCalls):
    reply_timeout = 600

    def __init__(self, build, rounds):
        self.engine = os.path.join(build, "engine", "brackmoor_engine")
        self.runtime = os.path.join(build, "dev-runtime")
        self.rounds = rounds
        self.refused = set()

    def timed(self, host, method, args):
        """(bytes of the reply line, seconds from the request line to its
        line feed, whether it was the refusal of a view too large)."""
        self.next_id = getattr(self, "next_id", 100) + 1
        wanted = self.next_id
        head = b'{"type":"result","id":%d,' % wanted
        started = time.perf_counter()
        host.invoke(wanted, method, args)
        while True:
            line = host.read_raw_line(timeout=self.reply_timeout)
            if line.startswith(head):
                took = time.perf_counter() - started
                refused = REFUSED in line[:200]
                if not refused and b'"ok":true' not in line[:200]:
                    raise RuntimeError("%s failed: %r" % (method, line[:300]))
                return len(line), took, refused
            if line.startswith(b'{"type":"host"'):
                host.answer_host_request(json.loads(line))

    def workspace_run(self, name, data):
        host = self.booted(self.engine, self.runtime, data, {})
        figures = {}
        try:
            # The first "state" fills what the engine keeps of the view's size.
            self.timed(host, "state", {})
            chats = ("c1", "c0")
            asked = [("state", lambda _n: ("state", {})),
                     ("select", lambda n: ("mutate", {"operation": "chat-select", "value": chats[n % 2]})),
                     ("change", lambda n: ("mutate", {"operation": "sidebar-settings",
                                                      "value": {"projectsExpanded": n % 2 == 0}})),
                     ("search", lambda _n: ("search-chats", {"query": "no message says this"}))]
            for label, request in asked:
                sizes, times = [], []
                for number in range(self.rounds):
                    size, took, refused = self.timed(host, *request(number))
                    sizes.append(size)
                    times.append(took)
                    if refused:
                        self.refused.add("%s_%s" % (label, name))
                figures["%s_%s_bytes" % (label, name)] = statistics.median(sizes)
                figures["%s_%s_ms" % (label, name)] = statistics.median(times) * 1000
        finally:
            quit_engine(host)
        return figures

    def run(self, sizes):
        scratch = tempfile.mkdtemp(prefix="state-view-bench-")
        try:
            data = os.path.join(scratch, "everyday")
            write_everyday(data, os.path.join(scratch, "everyday-project"), MODEL_URL)
            figures = self.workspace_run("everyday", data)
            for megabytes in sizes:
                data = os.path.join(scratch, "data-%d" % megabytes)
                write_large(data, megabytes, MODEL_URL)
                figures.update(self.workspace_run("%dmb" % megabytes, data))
                shutil.rmtree(data, ignore_errors=True)
            return figures
        finally:
            shutil.rmtree(scratch, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default="build-rel", help="the build folder (default build-rel)")
    parser.add_argument("--runs", type=int, default=5, help="counted runs (default 5)")
    parser.add_argument("--rounds", type=int, default=5, help="requests of each kind per workspace (default 5)")
    parser.add_argument("--sizes", type=int, nargs="+", default=[10, 100, 300],
                        help="the large workspaces' sizes in MB (default 10 100 300)")
    parser.add_argument("--json", help="also write the figures to this file (scripts/bench reads it)")
    options = parser.parse_args()
    bench = Bench(os.path.abspath(options.build), options.rounds)
    runs = [bench.run(options.sizes) for _ in range(options.runs)]
    names = ["everyday"] + ["%dmb" % size for size in options.sizes]
    print("%d runs, medians (min-max); each beside the everyday workspace's" % len(runs))
    for label in ("state", "select", "change", "search"):
        for name in names:
            size = [run["%s_%s_bytes" % (label, name)] for run in runs]
            took = [run["%s_%s_ms" % (label, name)] for run in runs]
            refused = "  refused: too large to deliver" if "%s_%s" % (label, name) in bench.refused else ""
            print("  %-7s %-9s %12d bytes %9.1f ms (%.1f-%.1f)%s" % (
                label, name, statistics.median(size), statistics.median(took), min(took), max(took), refused))
    if options.json:
        found = {key: {"unit": "ms" if key.endswith("_ms") else "", "values": [run[key] for run in runs]}
                 for key in runs[0]}
        with open(options.json, "w", encoding="utf-8") as handle:
            json.dump({"figures": found}, handle)


if __name__ == "__main__":
    main()
