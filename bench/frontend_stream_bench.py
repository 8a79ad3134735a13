#!/usr/bin/env python3
"""The main window's page streaming a long answer and showing its first
screen, in Debian's Chromium through scripts/ui-dev on the real engine,
beside a bare page served by the same bridge doing the least the same work
can take, in the same run:

  stream  a 20,000-character answer holding a 500-line code block, in 5,000
          deltas at 200 a second from the scripted model server of
          tests/fakes (Ollama's API), sent from the composer as a person
          sends it; the yardstick is the same deltas appended as plain text
          to a <pre> of the bare page, sent through the same bridge to the
          same engine. Figures: the longest main-thread task while it
          streams (the browser's "longtask" entries, which it reports only
          over 50 ms: 0 means none; goal: none over 50 ms), the most DOM
          commits (MutationObserver deliveries) drawn in one frame, each
          counted for the frame that draws it (goal: at most one), with the
          share of frames that had any, the
          time from the last delta's arrival on the page's socket to the end
          of the frame that draws its text (goal: 50 ms), and keys typed
          into "Message" meanwhile (one each 1/KEYS of the stream): the
          slowest key from its event to the frame that shows it, and the
          most frame starts counted in between (goal: within one frame,
          written as no more than the bare page's count: a key whose event
          comes just before a frame's start is drawn in the next one in any
          page, so this count's floor is two)
  first   the first screen (the chat with its "Message" box drawn) after a
          reload, from the arrival of the "boot-ready" answer (goal: 200 ms);
          the yardstick is the bare page drawing a box once its own
          "boot-ready" is answered. With --workspace-mb the page waits for
          the whole view, and Chromium under Playwright (whose DevTools
          session hears every socket frame) holds the page's next frame
          for about 130-150 ms after a frame of 30 MB: a page opened
          without DevTools draws the frame after the same message within
          1 ms on this machine. That hold is in this figure, and not in
          the real window's
  size    the initial JavaScript's gzip size: the built index.html's module
          script, its preloads and their static imports, read from the files
          (goal: at most 100 KiB), beside all of the front end's JavaScript;
          and how many of highlight.js and diff those initial files hold
          (goal: none; they load when needed)
  views   with --workspace-mb N, all of it on a workspace of N MB (2,000
          chats of 100 messages, as large_state_bench.py writes it), and for
          each whole view that arrives: how long its message holds the main
          thread, and the page's own work (that time less its JSON.parse,
          plus the frame callbacks of the two frames after it; goal: 50 ms)
  idle    once the turn has ended and its end is announced, the animation-frame
          callbacks the page runs and the DOM mutations it makes over 2 s in
          which nothing changes (goal: none; the stars drift by a CSS
          transform, which the page's thread does not run)

"On screen" is the end of the frame that first holds the text: a message
posted from that frame's first animation-frame callback, which runs once
the frame is drawn. A frame is known by the time the browser gives all of
its callbacks, never by when such a message runs, which may be after the
next frame has begun (frontend_page_driver.mjs's frame clock). Each run
streams once in each page (the front end first); a warm-up run is not
counted; the table gives the medians of the runs.

  /usr/bin/python3 bench/frontend_stream_bench.py [--build build-rel] [--runs 3] [--json FILE]

takes the engine and runtime folder from BRACKMOOR_TEST_ENGINE and
BRACKMOOR_TEST_RUNTIME when both are set, else builds brackmoor_engine and
dev_runtime in the build folder (a Release build, configured when it has
none yet) and runs those. Needs node, npm ci in runtime/frontend and
Debian's chromium (BRACKMOOR_CHROMIUM names another)."""

# scripts/bench runs it (bench/README.md):
# bench-limit: 900
# bench-goal: longest main-thread task while streaming | page_longest_task_ms | bare_longest_task_ms | <= 50 ms
# bench-goal: most DOM commits before a frame is drawn | page_most_commits_in_a_frame | bare_most_commits_in_a_frame | <= 1
# bench-goal: share of frames with a DOM commit | page_frames_with_commits_share | bare_frames_with_commits_share | -
# bench-goal: last delta's arrival to its text on screen | page_last_delta_to_screen_ms | bare_last_delta_to_screen_ms | <= 50 ms
# bench-goal: slowest key typed into "Message" to screen | page_key_to_screen_ms | bare_key_to_screen_ms | -
# bench-goal: most frames begun before a typed key shows | page_key_frames_most | bare_key_frames_most | difference <= 0
# bench-goal: animation-frame callbacks over 2 s of idle after the turn | page_idle_frame_callbacks | bare_idle_frame_callbacks | <= 0
# bench-goal: DOM mutations over 2 s of idle after the turn | page_idle_mutations | bare_idle_mutations | <= 0
# bench-goal: first screen from the "boot-ready" answer | page_first_screen_ms | bare_first_screen_ms | <= 200 ms
# bench-goal: initial JavaScript, gzip, KiB | initial_js_gzip_kib | all_js_gzip_kib | <= 100
# bench-goal: highlight.js and diff among the initial scripts | lazy_libraries_in_initial | - | <= 0
import gzip
import json
import os
import re
import subprocess
import sys
import tempfile

from desktop_session import SOURCE, end
from frontend_pages import (arguments, chromium, engine_and_runtime, figures_of, frontend_with_bare_page, print_table,
                                 run_driver, write_figures)

ANSWER_CHARS = 20_000
CODE_LINES = 500
DELTAS = 5_000
DELTA_GAP_MS = 5
KEYS = 20
PROMPT = "stream the long answer"
MARKER = "That is the whole answer."
# A text only each library's own code holds, to find the files it is in.
LIBRARY_MARKS = {"highlight.js": "Could not find the language", "diff": "ignoreWhitespace"}

BARE_HTML = """<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>bare stream</title>
<script src="/__ui-dev/ipc.js?window=main"></script>
<script src="/bare.js"></script></head>
<body></body></html>
"""
# The least a page can do: on its "boot-ready" answer a box and a <pre>,
# and each "delta" appended to the <pre> as it comes.
BARE_JS = """"use strict";
(function () {
  var ipc = window.__BRACKMOOR_IPC__;
  ipc.invoke("desktop_invoke", { channel: "brackmoor:invoke", method: "boot-ready", args: {} }).then(function () {
    var box = document.createElement("textarea");
    box.setAttribute("aria-label", "Message");
    var pre = document.createElement("pre");
    document.body.append(box, pre);
    ipc.listen("brackmoor:event", function (event) {
      if (event && event.type === "delta" && typeof event.delta === "string") pre.append(event.delta);
    });
  });
})();
"""


def long_answer():
    """The answer: paragraphs, a 500-line code block, paragraphs, the marker last."""
    code = ["  total += step(%d); // %d" % (i, i % 7) for i in range(CODE_LINES)]
    block = "\n".join(["```ts", "export function run() {", "  let total = 0;"] + code + ["}", "```", "", ""])

    def paragraph(i):
        return "Paragraph %d explains **step %d** with a [link](https://example.com/%d) and `inline` code.\n\n" % (i, i, i)
    before = ""
    i = 0
    while len(before) < (ANSWER_CHARS - len(block)) / 2:
        before += paragraph(i)
        i += 1
    end_text = "\n\n" + MARKER
    after = ""
    i = 1000
    while len(before) + len(block) + len(after) + len(end_text) < ANSWER_CHARS:
        after += paragraph(i)
        i += 1
    text = before + block + after
    return text[:ANSWER_CHARS - len(end_text)].rstrip() + end_text


def model_script():
    text = long_answer()
    size = -(-len(text) // DELTAS)
    deltas = [text[at:at + size] for at in range(0, len(text), size)]
    chunk = {"model": "m1", "done": False, "message": {"role": "assistant", "content": ""}}
    chunks = []
    for delta in deltas:
        chunk["message"]["content"] = delta
        chunks.append({"data": json.dumps(chunk) + "\n", "delayMs": DELTA_GAP_MS})
    chunks.append({"data": json.dumps({"model": "m1", "done": True, "done_reason": "stop", "prompt_eval_count": 40,
                                       "eval_count": len(deltas), "message": {"role": "assistant", "content": ""}})
                   + "\n"})
    steps = [
        {"expect": {"method": "GET", "path": "/api/ps"}, "reply": {"json": {"models": []}}, "repeat": "any"},
        {"expect": {"method": "POST", "path": "/api/chat", "lastMessage": {"role": "user", "content": PROMPT}},
         "reply": {"status": 200, "headers": {"content-type": "application/x-ndjson"}, "chunks": chunks},
         "repeat": "any"},
    ]
    return {"steps": steps, "order": "match"}, len(text), len(deltas)


STATIC_IMPORT = re.compile(r"""(?:^|[;}\s)])import\s*(?:[\w$*{}\s,]*?from\s*)?["'](\./[^"']+)["']""")


def javascript_sizes(frontend):
    """(initial KiB, all KiB, libraries in the initial files) of the built
    front end: gzip (level 9) of each file, summed."""
    with open(os.path.join(frontend, "index.html"), encoding="utf-8") as handle:
        html = handle.read()
    entries = re.findall(r'<script\b[^>]*\btype="module"[^>]*\bsrc="/([^"]+)"', html)
    entries += re.findall(r'<link\b[^>]*\brel="modulepreload"[^>]*\bhref="/([^"]+)"', html)
    if not entries:
        raise SystemExit("the built index.html names no module script")
    initial, pending = set(), list(entries)
    while pending:
        path = os.path.normpath(pending.pop())
        if path in initial:
            continue
        initial.add(path)
        with open(os.path.join(frontend, path), encoding="utf-8") as handle:
            for found in STATIC_IMPORT.finditer(handle.read()):
                pending.append(os.path.join(os.path.dirname(path), found.group(1)))

    def packed(path):
        with open(os.path.join(frontend, path), "rb") as handle:
            return len(gzip.compress(handle.read(), 9))
    every = [os.path.relpath(os.path.join(folder, name), frontend)
             for folder, _, names in os.walk(os.path.join(frontend, "assets")) for name in names if name.endswith(".js")]
    holding = {}
    for library, mark in LIBRARY_MARKS.items():
        holding[library] = set()
        for path in every:
            with open(os.path.join(frontend, path), encoding="utf-8") as handle:
                if mark in handle.read():
                    holding[library].add(path)
        if not holding[library]:
            raise SystemExit("no built script holds %s (%r): the mark to find it by is stale" % (library, mark))
    in_initial = [library for library, paths in holding.items() if paths & initial]
    return (sum(map(packed, initial)) / 1024, sum(map(packed, every)) / 1024, in_initial, sorted(initial))


def start_model(work, script):
    path = os.path.join(work, "model-script.json")
    with open(path, "w", encoding="utf-8") as handle:
        json.dump(script, handle)
    record = os.path.join(work, "model-record.jsonl")
    process = subprocess.Popen([sys.executable, os.path.join(SOURCE, "tests", "fakes", "fake_model_server.py"),
                                "--script", path, "--record", record, "--ready-file", os.path.join(work, "ready.json")],
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, start_new_session=True, text=True)
    line = process.stdout.readline()
    if "baseUrl" not in line:
        end(process)
        raise SystemExit("the model server did not start")
    return process, json.loads(line)["baseUrl"], record


def violations(record):
    if not os.path.exists(record):
        return []
    with open(record, encoding="utf-8") as handle:
        entries = [json.loads(line) for line in handle if line.strip()]
    return [entry["violation"] for entry in entries if entry.get("violation")]


def main():
    parser = arguments(__doc__, "the main window")
    parser.add_argument("--workspace-mb", type=int, default=0,
                        help="start on a workspace of this many MB (2,000 chats of 100 messages; 0: an empty one)")
    parser.add_argument("--trace", help="keep Chromium's trace of the last counted front-end stream here (JSON)")
    options = parser.parse_args()
    engine, runtime = engine_and_runtime(os.path.abspath(options.build))
    built = os.path.join(runtime, "payload", "frontend")
    initial_kib, all_kib, lazy_in_initial, initial = javascript_sizes(built)
    script, chars, deltas = model_script()
    with tempfile.TemporaryDirectory(prefix="frontend-stream-bench-") as work:
        frontend = frontend_with_bare_page(built, work, BARE_HTML, BARE_JS)
        project = os.path.join(work, "project")
        os.mkdir(project)
        model, base_url, record = start_model(work, script)
        try:
            seed = {}
            if options.workspace_mb:
                from large_state_bench import write_workspace
                data = os.path.join(work, "seed")
                write_workspace(data, options.workspace_mb, base_url)
                seed = {"seed": data, "seedProject": "p1"}
            env = dict(os.environ)
            if options.screenshot:
                env["FRONTEND_STREAM_BENCH_SHOT"] = os.path.abspath(options.screenshot)
            if options.trace:
                env["FRONTEND_STREAM_BENCH_TRACE"] = os.path.abspath(options.trace)
            rounds = run_driver("frontend_stream_bench", work, {
                **seed, "engine": engine, "runtime": runtime, "frontend": frontend, "model": base_url, "project": project,
                "marker": MARKER, "prompt": PROMPT, "runs": options.runs, "keys": KEYS, "deltas": deltas,
                "chromium": chromium()}, env)
        finally:
            end(model)
        wrong = violations(record)
    if wrong:
        raise SystemExit("the model server saw what its script did not announce: %s" % wrong[:3])
    figures = figures_of(rounds)
    figures["initial_js_gzip_kib"] = {"unit": "", "values": [initial_kib]}
    figures["all_js_gzip_kib"] = {"unit": "", "values": [all_kib]}
    figures["lazy_libraries_in_initial"] = {"unit": "", "values": [len(lazy_in_initial)]}

    print("%d characters in %d deltas, %d ms apart; %d keys typed while streaming; %d runs, medians (min-max)"
          % (chars, deltas, DELTA_GAP_MS, KEYS, len(rounds)))
    print_table(rounds, figures)
    print("  initial JavaScript %.1f KiB gzip of %.1f KiB in all (%s); highlight.js and diff in it: %s"
          % (initial_kib, all_kib, ", ".join(initial), ", ".join(lazy_in_initial) or "none"))
    write_figures(options.json, figures)


if __name__ == "__main__":
    main()
