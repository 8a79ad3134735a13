#!/usr/bin/env python3
"""The main window's Terminal panel under a flood of output, in Debian's
Chromium through scripts/ui-dev on the real engine, beside a bare page of
xterm.js fed the same bytes directly, in the same run:

  page    64 MiB of terminal output replayed as the engine's "claude-native"
          "data" events (its event shape, one event a task as the page's
          socket hands them over, in chunks of the size the engine reads
          from a terminal) to the page's own listeners, for a live session
          of the tests' fake interactive Claude Code
          (tests/fakes/fake_claude_terminal.py) shown in the panel; timed
          from the first event to the terminal's callback for the last
          byte. Figures: the throughput (goal: within 1.5 times the bare
          page's time, written as at least 2/3 of its MiB/s), the longest
          main-thread task meanwhile (the browser's "longtask" entries,
          reported only over 50 ms: 0 means none; goal: none over 100 ms),
          and the share of the bytes the terminal parsed (goal: all)
  bare    the same events to a bare page whose listener calls xterm.js's
          write for each, sized as the panel's terminal (cells), timed to
          the write callback after the last
  e2e     in the last run only: a real session of the fake types "!flood 64"
          and prints 64 MiB through the engine; the share of the bytes that
          reached the page in events, the share on screen (parsed by the
          terminal), the MiB lost on the way (the engine drops output a slow
          window cannot take), and the throughput from the typed line to
          the program's exit with everything parsed

Each run drives the front end then the bare page; a warm-up run is not
counted; the table gives the medians of the runs. The machine may be
loaded by other work: compare each figure with the bare page's of the
same run.

  /usr/bin/python3 bench/frontend_terminal_bench.py [--build build-rel] [--runs 3] [--json FILE]

takes the engine and runtime folder from BRACKMOOR_TEST_ENGINE and
BRACKMOOR_TEST_RUNTIME when both are set, else builds brackmoor_engine and
dev_runtime in the build folder and runs those. Needs node, npm ci in
runtime/frontend and Debian's chromium (BRACKMOOR_CHROMIUM names another)."""

# scripts/bench runs it (bench/README.md):
# bench-limit: 1200
# bench-goal: terminal throughput of 64 MiB replayed, MiB/s | page_mib_per_s | bare_mib_per_s | ratio >= 0.667
# bench-goal: longest main-thread task during the flood | page_longest_task_ms | bare_longest_task_ms | <= 100 ms
# bench-goal: share of the replayed bytes parsed by the terminal | page_parsed_share | bare_parsed_share | >= 1
# bench-goal: share of a real session's 64 MiB that reached the page | page_e2e_received_share | - | -
# bench-goal: share of a real session's 64 MiB on screen | page_e2e_on_screen_share | - | -
import json
import os
import shutil
import tempfile

from desktop_session import SOURCE
from frontend_pages import (arguments, chromium, engine_and_runtime, figures_of, frontend_with_bare_page, print_table,
                            run_driver, write_figures)

FLOOD_BYTES = 64 * 1024 * 1024
# What one read of the engine's terminal takes at most (files/terminal/pty_sessions.cpp).
CHUNK_BYTES = 64 * 1024
FAKE = os.path.join(SOURCE, "tests", "fakes", "fake_claude_terminal.py")
XTERM = os.path.join(SOURCE, "runtime", "frontend", "node_modules", "@xterm", "xterm")

BARE_HTML = """<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>bare terminal</title>
<link rel="stylesheet" href="/bare-xterm.css">
<script src="/__ui-dev/ipc.js?window=main"></script>
<script src="/bare-xterm.js"></script></head>
<body><div id="terminal"></div><script src="/bare.js"></script></body></html>
"""
# The least a page can do: xterm.js of the panel's size in cells, each
# event's data written to it as it comes.
BARE_JS = """"use strict";
(function () {
  var size = new URLSearchParams(location.search);
  var term = new Terminal({ cols: Number(size.get("cols")), rows: Number(size.get("rows")), scrollback: 5000,
                            fontSize: 13, fontFamily: 'ui-monospace, "DejaVu Sans Mono", "Liberation Mono", monospace' });
  term.open(document.getElementById("terminal"));
  window.__BRACKMOOR_IPC__.listen("brackmoor:event", function (event) {
    if (event && event.type === "claude-native" && event.kind === "data") term.write(event.data);
  });
  window.__bareTerminal = term;
})();
"""


def seed_workspace(work):
    """A data folder whose workspace has the project "Site" and its chat "Morning", open."""
    data = os.path.join(work, "seed")
    project = os.path.join(work, "site")
    os.makedirs(data)
    os.makedirs(project)
    workspace = {"setupComplete": True, "projects": [{"id": "p1", "name": "Site", "path": project, "access": "workspace"}],
                 "chats": [{"id": "c1", "projectId": "p1", "title": "Morning", "access": "inherit",
                            "createdAt": "2026-11-01T09:00:00.000Z", "messages": []}],
                 "activeChatId": "c1", "activeProjectId": "p1"}
    with open(os.path.join(data, "workspace.json"), "w", encoding="utf-8") as handle:
        json.dump(workspace, handle)
    return data


def main():
    parser = arguments(__doc__, "the Terminal panel")
    options = parser.parse_args()
    engine, runtime = engine_and_runtime(os.path.abspath(options.build))
    built = os.path.join(runtime, "payload", "frontend")
    with tempfile.TemporaryDirectory(prefix="frontend-terminal-bench-") as work:
        frontend = frontend_with_bare_page(built, work, BARE_HTML, BARE_JS)
        shutil.copy(os.path.join(XTERM, "lib", "xterm.js"), os.path.join(frontend, "bare-xterm.js"))
        shutil.copy(os.path.join(XTERM, "css", "xterm.css"), os.path.join(frontend, "bare-xterm.css"))
        os.makedirs(os.path.join(work, "bin"))
        claude = os.path.join(work, "bin", "claude")
        os.symlink(FAKE, claude)
        env = dict(os.environ)
        if options.screenshot:
            env["FRONTEND_TERMINAL_BENCH_SHOT"] = os.path.abspath(options.screenshot)
        rounds = run_driver("frontend_terminal_bench", work, {
            "seed": seed_workspace(work), "engine": engine, "runtime": runtime, "frontend": frontend, "claude": claude,
            "floodBytes": FLOOD_BYTES, "chunkBytes": CHUNK_BYTES, "runs": options.runs, "chromium": chromium()}, env)
    figures = figures_of(rounds)
    print("%d MiB in events of %d KiB; %d runs, medians (min-max); the e2e figures from the last run"
          % (FLOOD_BYTES >> 20, CHUNK_BYTES >> 10, len(rounds)))
    print_table(rounds, figures)
    e2e = rounds[-1]["page"]
    print("  a real session's %d MiB through the engine: %.4f reached the page, %.4f on screen, %.2f MiB lost, %.2f MiB/s"
          % (FLOOD_BYTES >> 20, e2e["e2e_received_share"], e2e["e2e_on_screen_share"], e2e["e2e_lost_mib"],
             e2e["e2e_mib_per_s"]))
    write_figures(options.json, figures)


if __name__ == "__main__":
    main()
