#!/usr/bin/env python3
"""The desktop's own browser operations through the built engine's lines,
beside the same work done directly by a plain program, in the same run:

  preview    "browser-preview" {"chatId", "url"} of the origin's button page,
             from the request line to its answer line (the chat's inspector
             opens a tab, observes it, captures it, stores the PNG as an
             image of the chat and appends the capture message; the answer
             carries the image and the chat's new state)
  direct     bench/desktop_browser_peer.cpp on a browser of its own, launched
             as the engine launches one over the same wrapper and origin:
             open_page, observe_page and capture_page_screenshot of the page
             automation, then one media::import_image of that PNG through
             the same image helper, called in its own process
  input      200 "shared-browser:input" text events ("x") into the shown
             surface of a chat whose shared browser shows the button page,
             one request after the other, their total
  state      200 "shared-browser:state" round trips of the same chat, the
             bridge's own cost of a request
  dispatch   200 dispatch_surface_input calls of the same text by the plain
             program into its own selected page, shown as the engine shows
             the chat's (the viewport emulated at the surface's size, a
             screencast running and its frames taken), each on a request
             line of its own as the engine's inputs come, the calls' own
             times added up (the pipe's round trip is the bridge's, which
             "state" has)
  back_to_back
             the same 200 calls one straight after the other in one request,
             their total; for comparison only

Between two requests the engine, the plain program and their browsers go
idle, and a call that starts from idle pays the wake-ups of both processes,
more than the call made straight after the last one. So the baseline's
calls are paced as the engine's are, and "back_to_back" shows the gap. Both
sides first type WARM_INPUTS times: a browser's first few hundred inputs
are slower than the rest.

The engine's own controller lives in the engine, so the plain calls cannot
run on that very controller: they run on one launched the same way in a
process beside it, the nearest form that times both. The rounds alternate
between the sides, the side that goes first changing each round. A chat's
inspector holds at most twelve tabs, so the previews are spread over several
chats (one untimed preview each first, which starts its browser), and the
plain program starts its browser afresh, untimed, before it would pass the
same limit. Each run starts the engine over a fresh data folder twice, the
first time only to write its settings (as the end-to-end tests do); the
machine's Chromium lock (tests/e2e/chromium_tests.py) is held throughout.
A run's figures are the medians of its rounds; the table takes the medians
of the runs.

The preview's goal, at most 1.3 times the direct calls plus 10 ms, has no
form of its own in the goal lines: "allowed" is that bound, and the second
line bounds the preview's median by it (ratio <= 1).

  /usr/bin/python3 bench/desktop_browser_operations_bench.py [--build build-rel] [--runs 3] [--json FILE]
"""
# bench-limit: 900
# bench-goal: browser-preview of the button page beside open_page, observe_page, screenshot and import_image | preview | direct | -
# bench-goal: browser-preview within 1.3 times the direct calls plus 10 ms | preview | allowed | ratio <= 1
# bench-goal: 200 shared-browser:input text events beside 200 shared-browser:state plus 200 dispatch_surface_input | input | state_and_dispatch | ratio <= 1.25
# bench-goal: of that baseline, 200 shared-browser:state round trips | state | - | -
# bench-goal: of that baseline, 200 direct dispatch_surface_input calls | dispatch | - | -
# bench-goal: the same 200 calls back to back, for comparison | back_to_back | - | -
import argparse
import fcntl
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(SOURCE, "tests", "e2e"))
sys.path.insert(0, os.path.join(SOURCE, "tests", "fakes"))

from chromium_tests import CHROMIUM_LOCK  # noqa: E402
from fake_model import FakeModelServer  # noqa: E402
from shared_browser_memory_bench import Session, admit_browser, full_chats  # noqa: E402

PREVIEW_CHATS = 3
PREVIEWS_PER_CHAT = 9  # timed, after one untimed: ten tabs of the twelve
INPUTS = 200
INPUT_ROUNDS = 8
WARM_INPUTS = 600
BOUNDS = {"x": 0, "y": 0, "width": 800, "height": 600}


class Peer:
    """bench/desktop_browser_peer on its own browser: one line a request,
    its answer in nanoseconds."""

    def __init__(self, build, data, url):
        program = os.path.join(build, "bench", "desktop_browser_peer")
        shell = os.path.join(build, "dev-runtime", "brackmoor_live_native")
        self.proc = subprocess.Popen([program, shell, data, url], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     text=True, start_new_session=True)
        first = self.proc.stdout.readline().strip()
        if first != "ready":
            raise RuntimeError("desktop_browser_peer did not start: %r" % first)

    def ms(self, request):
        self.proc.stdin.write(request + "\n")
        self.proc.stdin.flush()
        line = self.proc.stdout.readline().strip()
        if not line or line.startswith("error"):
            raise RuntimeError("desktop_browser_peer %s: %r" % (request, line))
        return int(line) / 1e6

    def close(self):
        try:
            self.proc.stdin.write("quit\n")
            self.proc.stdin.close()
            self.proc.wait(timeout=60)
        except (OSError, subprocess.TimeoutExpired):
            self.proc.kill()
            self.proc.wait()


def timed_ms(call):
    started = time.perf_counter()
    call()
    return (time.perf_counter() - started) * 1e3


def alternate(first, second, round_number):
    """Both calls, the first going first in even rounds; their results in that order."""
    if round_number % 2 == 0:
        a = first()
        return a, second()
    b = second()
    return first(), b


def preview_rounds(engine, peer, chats, url):
    """The medians (preview, direct) in ms."""
    preview_ms, direct_ms = [], []

    def preview(chat_id):
        # An answer with chat effects comes with the state they made.
        answer = engine.value("browser-preview", {"chatId": chat_id, "url": url})["value"]
        if answer.get("title") != "T" or not answer.get("image", "").startswith("data:image/png;base64,"):
            raise RuntimeError("browser-preview answered %r" % {k: answer.get(k) for k in ("title", "url")})

    number = 0
    for chat_id in chats:
        preview(chat_id)
        peer.ms("preview")
        for _ in range(PREVIEWS_PER_CHAT):
            ours, plain = alternate(lambda: timed_ms(lambda: preview(chat_id)), lambda: peer.ms("preview"), number)
            preview_ms.append(ours)
            direct_ms.append(plain)
            number += 1
    return statistics.median(preview_ms), statistics.median(direct_ms)


def input_rounds(engine, peer, chat_id):
    """The medians (input, state, dispatch, back_to_back) of 200 each, in ms."""
    text = {"chatId": chat_id, "input": {"type": "text", "text": "x"}}
    chat = {"chatId": chat_id}

    def inputs(count):
        for _ in range(count):
            if engine.value("shared-browser:input", text) is not None:
                raise RuntimeError("shared-browser:input answered a value")

    def states(count):
        for _ in range(count):
            if not engine.value("shared-browser:state", chat).get("visible"):
                raise RuntimeError("the chat's surface is not shown")

    def dispatches(count):
        return sum(peer.ms("input 1") for _ in range(count))

    inputs(WARM_INPUTS)
    states(WARM_INPUTS)
    dispatches(WARM_INPUTS)
    input_ms, state_ms, dispatch_ms, back_to_back_ms = [], [], [], []
    sides = [lambda: input_ms.append(timed_ms(lambda: inputs(INPUTS))),
             lambda: state_ms.append(timed_ms(lambda: states(INPUTS))),
             lambda: dispatch_ms.append(dispatches(INPUTS)),
             lambda: back_to_back_ms.append(peer.ms("input %d" % INPUTS))]
    for number in range(INPUT_ROUNDS):
        for side in sides[number % 4:] + sides[:number % 4]:
            side()
    return (statistics.median(input_ms), statistics.median(state_ms), statistics.median(dispatch_ms),
            statistics.median(back_to_back_ms))


def one_run(build, scratch, chat_rounds):
    """One engine's figures: preview, direct, input, state, dispatch, back_to_back (ms)."""
    site = chat_rounds.Origin({"/": chat_rounds.BUTTON_PAGE})
    peer = None
    try:
        url = site.origin + "/"
        with FakeModelServer([]) as fake:
            data = os.path.join(scratch, "data")
            first = Session(build, data)
            first.quit()
            admit_browser(data, site.origin)
            engine = Session(build, data)
            try:
                chats = full_chats(engine, fake.base_url, scratch, PREVIEW_CHATS + 1)
                peer_data = os.path.join(scratch, "peer")
                os.makedirs(peer_data)
                peer = Peer(build, peer_data, url)

                preview, direct = preview_rounds(engine, peer, chats[:PREVIEW_CHATS], url)

                shown_chat = chats[-1]
                engine.mutate("chat-select", shown_chat)
                navigated = engine.value("shared-browser:navigate", {"chatId": shown_chat, "url": url})
                if navigated.get("title") != "T":
                    raise RuntimeError("the shared browser did not show the button page: %r" % navigated)
                shown = engine.value("shared-browser:layout", {"chatId": shown_chat, "visible": True,
                                                               "bounds": BOUNDS})
                if not shown.get("visible"):
                    raise RuntimeError("the surface was not shown: %r" % shown)
                peer.ms("live %d %d" % (BOUNDS["width"], BOUNDS["height"]))
                typed, state_ms, dispatch, back_to_back = input_rounds(engine, peer, shown_chat)
                engine.value("shared-browser:layout", {"chatId": shown_chat, "visible": False})
            finally:
                engine.quit()
            if fake.violations():
                raise RuntimeError("the fake saw violations: %r" % fake.violations())
        return preview, direct, typed, state_ms, dispatch, back_to_back
    finally:
        if peer:
            peer.close()
        site.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default="build-rel", help="the build folder (default build-rel)")
    parser.add_argument("--runs", type=int, default=3, help="counted runs (default 3)")
    parser.add_argument("--json", help="also write the figures to this file (scripts/bench reads it)")
    options = parser.parse_args()
    build = os.path.abspath(options.build)
    # The plain program is no engine target: built here when it is missing or stale.
    subprocess.run(["cmake", "--build", build, "--target", "desktop_browser_peer"], check=True, stdout=sys.stderr)
    # The end-to-end modules name the engine they drive when they are loaded.
    os.environ.setdefault("BRACKMOOR_ENGINE", os.path.join(build, "engine", "brackmoor_engine"))
    os.environ.setdefault("BRACKMOOR_RUNTIME", os.path.join(build, "dev-runtime"))
    import shared_browser_chat  # noqa: E402

    names = ["preview", "direct", "input", "state", "dispatch", "back_to_back"]
    runs = []
    with open(CHROMIUM_LOCK, "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        for number in range(options.runs):
            scratch = tempfile.mkdtemp(prefix="desktop-browser-bench-")
            try:
                runs.append(dict(zip(names, one_run(build, scratch, shared_browser_chat))))
            finally:
                shutil.rmtree(scratch, ignore_errors=True)
            got = runs[-1]
            print("  run %d: preview %.1f ms beside %.1f ms; 200 inputs %.1f ms beside 200 states %.1f ms"
                  " + 200 dispatches %.1f ms (back to back %.1f ms)" % ((number + 1,) + tuple(got[n] for n in names)))
    found = {name: {"unit": "ms", "values": [r[name] for r in runs]} for name in names}
    found["allowed"] = {"unit": "ms", "values": [1.3 * r["direct"] + 10 for r in runs]}
    found["state_and_dispatch"] = {"unit": "ms", "values": [r["state"] + r["dispatch"] for r in runs]}
    medians = {name: statistics.median(figure["values"]) for name, figure in found.items()}
    print("  median: preview %.1f ms (allowed %.1f ms); input %.1f ms beside %.1f ms (ratio %.2f)" %
          (medians["preview"], medians["allowed"], medians["input"], medians["state_and_dispatch"],
           medians["input"] / medians["state_and_dispatch"]))
    if options.json:
        with open(options.json, "w", encoding="utf-8") as handle:
            json.dump({"figures": found}, handle)


if __name__ == "__main__":
    main()
