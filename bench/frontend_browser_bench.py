#!/usr/bin/env python3
"""The main window's Browser panel drawing the shared browser's live
picture, in Debian's Chromium through scripts/ui-dev on the real engine,
beside a bare canvas page served by the same bridge, in the same run.

The engine's shared browser (Debian's Chromium, started as the engine's
end-to-end tests start it) shows a page the driver serves, and the panel
shows its picture. Each round then hands the page 300 copies of a real frame
of that picture (a JPEG from the engine's own "browser-surface" record),
5 ms apart, where the shell hands them: faster than a frame's time (16.7 ms
at 60 Hz), so frames come faster than any page can draw them.

  frames   browser frames are drawn as they come, never more than one
           queued: the longest queue behind the frame in hand (goal: at
           most one), with the frames drawn and dropped (a frame that waits
           is replaced by a newer one; the newest is always drawn)

The yardstick is the bare page: a canvas that decodes each frame with
createImageBitmap and draws it as soon as it is decoded, nothing dropped;
its queue is the frames handed to it and not yet drawn, which grows while
frames come faster than they are drawn.

Run as the other page benchmarks run (frontend_pages.py: the engine and
runtime folder, --runs, --json, --screenshot; a warm-up run not counted,
medians of the counted ones):

  /usr/bin/python3 bench/frontend_browser_bench.py [--runs 3] [--json FILE]"""

# scripts/bench runs it (bench/README.md):
# bench-limit: 600
# bench-goal: browser frames are drawn as they come, never more than one queued | page_longest_queue | bare_longest_queue | <= 1
# bench-goal: browser frames drawn of those fed | page_frames_drawn | bare_frames_drawn | -
# bench-goal: browser frames dropped of those fed | page_frames_dropped | bare_frames_dropped | -
import json
import os
import sys
import tempfile

from desktop_session import SOURCE
from frontend_pages import (arguments, chromium, engine_and_runtime, figures_of, frontend_with_bare_page, print_table,
                                 run_driver, write_figures)

FRAMES = 300
GAP_MS = 5
# As root, Debian's Chromium runs only without its sandbox: the wrapper the
# engine's end-to-end tests point it at adds --no-sandbox then.
BROWSER = os.path.join(SOURCE, "tests", "browser", "chromium-test.sh")

BARE_HTML = """<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>bare frames</title>
<script src="/__ui-dev/ipc.js?window=main"></script>
<script src="/bare.js"></script></head>
<body style="margin:0"><canvas id="bare-picture" style="width:400px;height:500px"></canvas></body></html>
"""
# The plainest picture: every frame decoded and drawn once decoded.
BARE_JS = """"use strict";
(function () {
  var counts = { received: 0, drawn: 0, dropped: 0, longestQueue: 0 };
  window.__bareFrames = counts;
  function bytes(data) {
    var text = atob(data), out = new Uint8Array(text.length);
    for (var at = 0; at < text.length; at++) out[at] = text.charCodeAt(at);
    return out;
  }
  window.__BRACKMOOR_IPC__.listen("brackmoor-native", function (record) {
    if (!record || record.type !== "browser-surface" || record.action !== "frame") return;
    counts.received += 1;
    counts.longestQueue = Math.max(counts.longestQueue, counts.received - counts.drawn - counts.dropped);
    createImageBitmap(new Blob([bytes(record.data)], { type: "image/jpeg" })).then(function (frame) {
      var canvas = document.getElementById("bare-picture");
      if (canvas.width !== frame.width) canvas.width = frame.width;
      if (canvas.height !== frame.height) canvas.height = frame.height;
      canvas.getContext("2d").drawImage(frame, 0, 0);
      frame.close();
      counts.drawn += 1;
    }, function () {
      counts.dropped += 1;
    });
  });
})();
"""


def write_workspace(data, project):
    workspace = {
        "setupComplete": True,
        "projects": [{"id": "p1", "name": "Site", "path": project, "access": "workspace"}],
        "chats": [{"id": "c1", "projectId": "p1", "title": "Morning", "access": "inherit",
                   "createdAt": "2026-11-01T09:00:00.000Z", "messages": []}],
        "activeChatId": "c1", "activeProjectId": "p1",
    }
    os.makedirs(data, mode=0o700, exist_ok=True)
    os.makedirs(project, exist_ok=True)
    with open(os.path.join(data, "workspace.json"), "w", encoding="utf-8") as handle:
        json.dump(workspace, handle)


def main():
    options = arguments(__doc__, "the Browser panel").parse_args()
    engine, runtime = engine_and_runtime(os.path.abspath(options.build))
    built = os.path.join(runtime, "payload", "frontend")
    with tempfile.TemporaryDirectory(prefix="frontend-browser-bench-") as work:
        frontend = frontend_with_bare_page(built, work, BARE_HTML, BARE_JS)
        data = os.path.join(work, "data")
        write_workspace(data, os.path.join(work, "project"))
        env = dict(os.environ)
        if options.screenshot:
            env["FRONTEND_BROWSER_BENCH_SHOT"] = os.path.abspath(options.screenshot)
        rounds = run_driver("frontend_browser_bench", work, {
            "engine": engine, "runtime": runtime, "frontend": frontend, "data": data, "chromium": chromium(),
            "browserExecutable": BROWSER, "runs": options.runs, "frames": FRAMES, "gapMs": GAP_MS}, env)
    figures = figures_of(rounds)
    print("%d frames %d ms apart a round; %d runs, medians (min-max)" % (FRAMES, GAP_MS, len(rounds)))
    print_table(rounds, figures)
    write_figures(options.json, figures)


if __name__ == "__main__":
    sys.exit(main())
