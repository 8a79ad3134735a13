#!/usr/bin/env python3
"""The built front end in the desktop program's real window (WebKitGTK
under an Xvfb of the bench's own, driven through WebKitWebDriver with the
automation switch on, the real engine it starts), each figure beside a
yardstick measured in the same run:

  stream  a 20,000-character answer holding a 500-line code block, in 5,000
          deltas at 200 a second from the scripted model server of
          tests/fakes (the same answer as frontend_stream_bench), sent from
          the composer as a person sends it: the longest gap between two
          animation frames while it streams, from a requestAnimationFrame
          recorder put into the page through the driver (WebKit has no
          long-task entries; goal: none over 100 ms); the yardstick is the
          same answer streamed into the placeholder page in the same window
          (a box holding the prompt, typed as into the composer, and a <pre>
          each delta is appended to), under the same recorder; beside them the
          recorder on the front end's window left idle for as long, and on
          the bare placeholder page idle (the window's and the X server's own
          pace), and the CPU time the program's whole process tree takes
          over each idle window, in cores (the recorder asks for every
          frame, so the window is composited in each: the web view draws in
          software under Xvfb; the CPU at rest is "rest" below)
  long    a chat of 10,000 messages, written into the data folder before the
          start: the time from choosing it in the sidebar to the frame that
          follows its last message's text in the DOM (goal: 300 ms), the
          page's DOM nodes then (goal: under 3,000) and the longest frame gap
          while the transcript is scrolled from its end to its start, nine
          tenths of its height a frame, until its first message is in the DOM
          (goal: 100 ms); the yardsticks are a chat of two messages chosen
          the same way, the nodes with it open, and the bare page's idle gap
  memory  the resident memory of the desktop program's whole process tree
          (brackmoor_live_native, its WebKit web and network processes, the
          engine): the sum of RSS and of PSS (/proc/PID/smaps_rollup) with
          the front end and the 10,000-message chat open, beside the same
          tree showing the placeholder page of a runtime laid out by
          scripts/make_dev_runtime.py without --frontend, on the same data
          folder, its page having made the same "boot-ready" and "state"
          calls and chosen the long chat, whose view carries its messages
          (goal: at most 1.3 times); each the median of eight
          readings half a second apart once the tree's RSS over them stays
          within 2 MiB (after a busy spell the web process gives back what
          the page let go of over some seconds: right after the scroll below
          it holds some 25-65 MiB it no longer uses), at most 30 s after the
          page has settled, with how long that took; and the same split by
          process: the shell, the web process, the network process, the
          engine (and any other process below them)
  rest    the CPU the program's whole process tree takes at rest, the
          driver left alone (goal: at most 0.05 cores): 40 s after the page
          has settled, over 20 s, with the stars as the engine has them by
          default (on) and the window shown, then with the window hidden
          (unmapped, as minimised: goal, what a page drawing nothing takes),
          beside the same window shown on a workspace with the stars off;
          and the X server's CPU meanwhile, apart (bench/desktop_rest.py)

  first   the first screen (the chat with its "Message" box drawn) after a
          reload of the main window, from the page's "boot-ready" answer:
          the page's own User Timing marks ("brackmoor:boot-ready" when
          the answer has come, "brackmoor:first-screen" once the frame
          holding the composer is drawn), on workspaces of 10, 100 and
          300 MB (--sizes; 2,000 chats of 100 messages, as
          large_state_bench.py writes them, the first chat open; goal:
          within 1.5 times the everyday workspace's) beside an everyday
          workspace of the same writer (20 chats of 100 messages, 1 MB) and
          the bench's own data folder above; and the same time in its two parts,
          split at "brackmoor:state-taken" (the first state view read from
          its answer): the view's arrival (the lock's state and the view
          asked for, the engine writing it, the shell carrying it, the
          page's parse of it) and the page's own work after it (taking the
          view, drawing the first frame; goal: 50 ms); beside each, the web
          process's memory (RSS and PSS, read as the memory step reads it)
          with that workspace open after the reload
Each run starts the program afresh on a fresh copy of the data folder, once
with the front end (the stream, the long chat, the memory) and once with the
placeholder (the bare page idle, the memory, then the answer streamed into
it); a warm-up run is not counted; the table gives the medians of the runs.
The long chat's figures are what the page does: they hold whether or not
the transcript keeps only what is in view in the DOM.

  /usr/bin/python3 bench/desktop_frontend_bench.py [--build build-rel] [--runs 3] [--json FILE] [--shots DIR]
      [--only STEP...] [--no-build] [--rest-settle S] [--rest-window S] [--sizes MB...]

builds brackmoor_live_native and the desktop runtime first (a Release
build, configured when the folder has none yet; CMAKE_BUILD_PARALLEL_LEVEL
is honoured, else 4 jobs), unless --no-build runs the folder as it is.
Needs Xvfb, dbus-run-session, gnome-keyring, WebKitWebDriver and xdotool
(scripts/setup installs them)."""

# scripts/bench runs it (bench/README.md):
# bench-limit: 3000
# bench-goal: longest frame gap while streaming, beside a bare page streaming it | stream_longest_gap_ms | bare_stream_longest_gap_ms | <= 100 ms
# bench-goal: choosing the 10,000-message chat to its last message shown | long_chat_shown_ms | short_chat_shown_ms | <= 300 ms
# bench-goal: DOM nodes with the 10,000-message chat open | long_chat_dom_nodes | short_chat_dom_nodes | < 3000
# bench-goal: longest frame gap scrolling it end to start, beside the bare page idle | long_scroll_longest_gap_ms | bare_longest_gap_ms | <= 100 ms
# bench-goal: CPU the program's tree takes idle under the frame recorder, beside the bare page, cores | idle_cores | bare_idle_cores | -
# bench-goal: CPU the program's tree takes at rest, stars on, window shown, beside stars off, cores | rest_cores | rest_off_cores | <= 0.05
# bench-goal: CPU the program's tree takes at rest, stars on, window hidden, beside stars off shown, cores | rest_hidden_cores | rest_off_cores | -
# bench-goal: first screen from the "boot-ready" answer, the bench's own data folder | first_screen_ms | - | <= 200 ms
# bench-goal: first screen from the "boot-ready" answer, 10 MB workspace, beside the everyday one | large_10mb_first_screen_ms | everyday_first_screen_ms | ratio <= 1.5
# bench-goal: first screen from the "boot-ready" answer, 100 MB workspace, beside the everyday one | large_100mb_first_screen_ms | everyday_first_screen_ms | ratio <= 1.5
# bench-goal: first screen from the "boot-ready" answer, 300 MB workspace, beside the everyday one | large_300mb_first_screen_ms | everyday_first_screen_ms | ratio <= 1.5
# bench-goal: of it, the state view's arrival, 300 MB workspace, beside the everyday one | large_300mb_view_arrival_ms | everyday_view_arrival_ms | -
# bench-goal: of it, the page's own work after the view, 300 MB workspace, beside the everyday one | large_300mb_page_work_ms | everyday_page_work_ms | <= 50 ms
# bench-goal: the web process's RSS after the first screen, 300 MB workspace, beside the everyday one, MiB | large_300mb_web_rss_mib | everyday_web_rss_mib | -
# bench-goal: process tree's RSS, front end beside placeholder, MiB | frontend_tree_rss_mib | placeholder_tree_rss_mib | ratio <= 1.3
# bench-goal: process tree's PSS, front end beside placeholder, MiB | frontend_tree_pss_mib | placeholder_tree_pss_mib | ratio <= 1.3
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

from desktop_session import SOURCE, build, end, run_in_session
from desktop_rest import SETTLE_S, WINDOW_S, rest_figures
from process_tree import idle_cores, program_tree
from frontend_stream_bench import DELTA_GAP_MS, DELTAS, MARKER, PROMPT, model_script, start_model, violations

sys.path.insert(0, os.path.join(SOURCE, "shell", "tests"))
import webdriver  # noqa: E402  the W3C WebDriver client of the real window's tests

LONG_MESSAGES = 10_000
LONG_TITLE = "Long chat"
SHORT_TITLE = "Short chat"
STREAM_TITLE = "Streaming"
LONG_LAST = "The last message of the long chat."
LONG_FIRST = "The first message of the long chat."
SHORT_LAST = "The last message of the short chat."
AT = "2026-01-01T00:00:00.000Z"
# Readings of the process tree once the page has settled: the last eight,
# half a second apart, once the tree's RSS over them stays within 2 MiB, or
# once 30 s have gone by.
MEMORY_READINGS = 8
MEMORY_EVERY_S = 0.5
MEMORY_STEADY_MIB = 2.0
MEMORY_SETTLE_BOUND_S = 30
BOUND = 120
# The scroll through 10,000 messages takes thousands of frames: on a loaded
# machine, minutes.
SCROLL_BOUND = 900

# A requestAnimationFrame recorder: the longest gap between two frames' times
# from start() to stop(), and how many frames there were.
RECORDER = """
if (!window.__frameGaps) {
  const gaps = {running: false, last: null, longest: 0, frames: 0};
  const tick = (time) => {
    if (!gaps.running) return;
    if (gaps.last !== null) gaps.longest = Math.max(gaps.longest, time - gaps.last);
    gaps.last = time;
    gaps.frames += 1;
    requestAnimationFrame(tick);
  };
  gaps.start = () => { gaps.running = true; gaps.last = null; gaps.longest = 0; gaps.frames = 0; requestAnimationFrame(tick); };
  gaps.stop = () => { gaps.running = false; return {longest: gaps.longest, frames: gaps.frames}; };
  window.__frameGaps = gaps;
}"""
IDLE = RECORDER + """
const [seconds] = arguments;
window.__frameGaps.start();
await new Promise((done) => setTimeout(done, seconds * 1000));
return window.__frameGaps.stop();"""
STREAM_START = RECORDER + "window.__frameGaps.start(); return true;"
# The streamed answer's end on the page: the marker in the last message, and
# Stop gone; then the recorder's figures.
STREAM_END = """
const [marker, seconds] = arguments;
const deadline = performance.now() + seconds * 1000;
const done = () => {
  const log = document.querySelector('[role="log"][aria-label="Messages"]');
  const last = log && [...log.querySelectorAll('article')].pop();
  const stop = [...document.querySelectorAll('button')].some((b) => b.textContent.trim() === 'Stop' || b.getAttribute('aria-label') === 'Stop');
  return last && last.textContent.includes(marker) && !stop;
};
while (!done()) {
  if (performance.now() > deadline) throw new Error('the answer did not end on the page');
  await new Promise((next) => setTimeout(next, 50));
}
return window.__frameGaps.stop();"""
# The least a page can do with the same answer, on the placeholder page in
# the same window: a box holding the prompt, typed by the driver as into the
# composer, and a <pre> that each "delta" is appended to as it comes; the
# turn started through the bridge, the recorder running until the turn's
# "finished" event with the marker on the page.
BARE_PAGE = """
const box = document.createElement('textarea');
box.setAttribute('aria-label', 'Message');
const pre = document.createElement('pre');
document.body.append(box, pre);
window.__bareStream = {finished: false};
window.__BRACKMOOR_IPC__.listen('brackmoor:event', (event) => {
  if (event && event.type === 'delta' && typeof event.delta === 'string') pre.append(event.delta);
  if (event && event.type === 'finished') window.__bareStream.finished = true;
});
return box;"""
BARE_STREAM = RECORDER + """
const [chatId, prompt, marker, seconds] = arguments;
window.__frameGaps.start();
const sent = await window.__BRACKMOOR_IPC__.invoke('desktop_invoke',
  {channel: 'brackmoor:invoke', method: 'send', args: {chatId, prompt, imageIds: [], fileIds: []}});
if (!sent || sent.ok !== true) throw new Error('send: ' + JSON.stringify(sent));
const deadline = performance.now() + seconds * 1000;
while (!(window.__bareStream.finished && document.querySelector('pre').textContent.includes(marker))) {
  if (performance.now() > deadline) throw new Error('the answer did not end on the bare page');
  await new Promise((next) => setTimeout(next, 50));
}
return window.__frameGaps.stop();"""
# Chooses a chat in the sidebar (a click in the page) and times it to the
# frame after its last message's text is in the DOM; the DOM's nodes then.
CHOOSE = """
const [button, last, seconds] = arguments;
const frame = () => new Promise((next) => requestAnimationFrame(next));
const shown = () => {
  const log = document.querySelector('[role="log"][aria-label="Messages"]');
  const article = log && [...log.querySelectorAll('article')].pop();
  return !!article && article.textContent.includes(last);
};
await frame();
const start = performance.now();
button.click();
const deadline = start + seconds * 1000;
for (;;) {
  await frame();
  if (shown()) break;
  if (performance.now() > deadline) throw new Error('the chosen chat did not show its last message');
}
await frame();
return {ms: performance.now() - start, nodes: document.getElementsByTagName('*').length};"""
# Scrolls the transcript from its end to its start, nine tenths of its
# height a frame, until its top is reached and its first message is in the
# DOM (a transcript that draws only what is in view may grow above).
SCROLL = RECORDER + """
const [first, seconds] = arguments;
const log = document.querySelector('[role="log"][aria-label="Messages"]');
const frame = () => new Promise((next) => requestAnimationFrame(next));
log.scrollTop = log.scrollHeight;
await frame();
await frame();
window.__frameGaps.start();
const deadline = performance.now() + seconds * 1000;
let atTop = 0;
while (atTop < 3) {
  log.scrollTop = Math.max(0, log.scrollTop - log.clientHeight * 0.9);
  await frame();
  atTop = log.scrollTop === 0 && log.textContent.includes(first) ? atTop + 1 : 0;
  if (performance.now() > deadline) throw new Error('the transcript did not scroll to its start');
}
return window.__frameGaps.stop();"""
# The page's bridge, awaited.
CALL = ("const [method, given] = arguments;"
        "const answer = await window.__BRACKMOOR_IPC__.invoke('desktop_invoke',"
        " {channel: 'brackmoor:invoke', method, args: given});"
        "if (!answer || answer.ok !== true) throw new Error(method + ': ' + JSON.stringify(answer));"
        "return true;")
# Runs an async function body in the page; its outcome lands in
# window.__benchStep as {value} or {error}.
START_IN_PAGE = ("window.__benchStep = null;"
                 "(async (...args) => {%s})(...arguments).then("
                 "(value) => { window.__benchStep = {value: value === undefined ? null : value}; },"
                 " (e) => { window.__benchStep = {error: String(e && e.message || e)}; });"
                 "return true;")
# The page's marks of its start, once all three are there: the time from the
# "boot-ready" answer to the first frame drawn with the composer, and its two
# parts, split where the first state view has been read from its answer.
FIRST_SCREEN = """
const [ready] = performance.getEntriesByName('brackmoor:boot-ready');
const [taken] = performance.getEntriesByName('brackmoor:state-taken');
const [screen] = performance.getEntriesByName('brackmoor:first-screen');
if (!ready || !taken || !screen) return null;
return {screen: screen.startTime - ready.startTime, view: taken.startTime - ready.startTime,
        page: screen.startTime - taken.startTime};"""
# The large workspaces of the first screen, in MB (--sizes), and the
# everyday one they stand beside.
LARGE_SIZES = (10, 100, 300)
EVERYDAY_MB = 1
EVERYDAY_CHATS = 20
SETTLED = "return document.readyState === 'complete' && !document.querySelector('[data-state=waiting], [aria-busy=true]')"


def long_chat_messages():
    messages = []
    for number in range(LONG_MESSAGES):
        if number == 0:
            text = LONG_FIRST
        elif number == LONG_MESSAGES - 1:
            text = LONG_LAST
        elif number % 2 == 0:
            text = "Message %d: what about step %d of the plan?" % (number, number // 2)
        else:
            text = "Message %d: step %d is **done**; `make check` passed and the notes are updated." % (number, number // 2)
        messages.append({"id": "l%d" % number, "role": "user" if number % 2 == 0 else "assistant", "content": text,
                         "at": AT, **({} if number % 2 == 0 else {"status": "completed"})})
    return messages


def write_workspace(data, project, model_url):
    """workspace.json of three chats in one project: the chat the stream
    goes to (active), one of two messages and one of 10,000."""
    selection = {"providerId": "ol", "modelId": "m1", "effort": ""}
    provider = {"id": "ol", "kind": "ollama", "protocol": "ollama", "mode": "local", "name": "Ollama",
                "url": model_url, "models": [{"id": "m1", "name": "M1", "tools": True, "contextWindow": 131072}]}
    short = [{"id": "s0", "role": "user", "content": "A short question.", "at": AT},
             {"id": "s1", "role": "assistant", "content": SHORT_LAST, "at": AT, "status": "completed"}]

    def chat(number, title, messages):
        return {"id": "c%d" % number, "projectId": "p1", "title": title, "selection": selection, "access": "inherit",
                "messages": messages, "createdAt": AT}
    workspace = {"setupComplete": True, "selection": selection, "providers": [provider],
                 "assistant": {"name": "Wren"}, "user": {"name": "Ada"},
                 "projects": [{"id": "p1", "name": "Site", "path": project, "access": "workspace"}],
                 "chats": [chat(0, STREAM_TITLE, []), chat(1, SHORT_TITLE, short), chat(2, LONG_TITLE, long_chat_messages())],
                 "activeChatId": "c0", "activeProjectId": "p1"}
    os.makedirs(data, exist_ok=True)
    os.makedirs(project, exist_ok=True)
    with open(os.path.join(data, "workspace.json"), "w", encoding="utf-8") as handle:
        json.dump(workspace, handle, separators=(",", ":"))


# The tree's processes by what they are, as /proc/PID/comm names them (its
# first 15 bytes): the shell, WebKit's web and network processes, the engine.
PROCESS_KINDS = (("shell", "brackmoor_live_"), ("web", "WebKitWebProces"), ("network", "WebKitNetworkPr"),
                 ("engine", "brackmoor_engin"))


def kind_of(name):
    return next((kind for kind, prefix in PROCESS_KINDS if name.startswith(prefix)), "other")


# What each reading keeps of /proc/PID/smaps_rollup: RSS, PSS and the
# private pages (USS), which unlike PSS do not depend on what other programs
# on the machine map of the same libraries.
MEASURES = ("rss", "pss", "uss")


def tree_memory(program):
    """{kind: (RSS, PSS, USS)} in MiB of the program's tree, each kind the
    sum of its processes ("other" for any process of none of them)."""
    split = {}
    for pid in sorted(program_tree(program)):
        try:
            with open("/proc/%d/smaps_rollup" % pid, encoding="utf-8") as handle:
                fields = dict(line.split(":", 1) for line in handle if ":" in line and not line[0].isdigit())
            with open("/proc/%d/comm" % pid, encoding="utf-8") as handle:
                kind = kind_of(handle.read().strip())
        except OSError:
            continue
        kib = lambda *names: sum(int(fields[name].split()[0]) for name in names)  # noqa: E731
        read = (kib("Rss"), kib("Pss"), kib("Private_Clean", "Private_Dirty"))
        split[kind] = tuple(held + value / 1024 for held, value in zip(split.get(kind, (0, 0, 0)), read))
    return split


def settled_memory(program):
    """{"tree_rss_mib", "tree_pss_mib", "tree_uss_mib", "KIND_rss_mib", ...,
    "memory_steady_s"}: the medians of the last readings once the tree's RSS
    has stopped moving, of the whole tree and of each kind of process in it,
    and how long after the call that was."""
    began = time.monotonic()
    readings = []
    while True:
        time.sleep(MEMORY_EVERY_S)
        readings.append(tree_memory(program))
        if len(readings) < MEMORY_READINGS:
            continue
        rss = [sum(split[0] for split in reading.values()) for reading in readings[-MEMORY_READINGS:]]
        if max(rss) - min(rss) <= MEMORY_STEADY_MIB or time.monotonic() - began > MEMORY_SETTLE_BOUND_S:
            break
    steady_s = time.monotonic() - began
    readings = readings[-MEMORY_READINGS:]
    for kind, prefix in PROCESS_KINDS:
        if kind not in readings[-1]:
            raise SystemExit("the process tree lacks %s: %s" % (prefix, sorted(readings[-1])))
    figures = {}
    for kind in [kind for kind, _prefix in PROCESS_KINDS] + ["other"]:
        for at, measure in enumerate(MEASURES):
            figures["%s_%s_mib" % (kind, measure)] = statistics.median(r.get(kind, (0, 0, 0))[at] for r in readings)
    for at, measure in enumerate(MEASURES):
        figures["tree_%s_mib" % measure] = statistics.median(sum(v[at] for v in r.values()) for r in readings)
    figures["memory_steady_s"] = steady_s
    return figures


class Bench:
    def __init__(self, folder, display, work, model_url, sizes=LARGE_SIZES):
        program = os.path.join(folder, "desktop", "brackmoor_live_native")
        runtime = os.path.join(folder, "desktop", "runtime")
        if not os.access(program, os.X_OK) or not os.path.exists(os.path.join(runtime, "native-runtime.json")):
            raise SystemExit("not built: brackmoor_live_native and its runtime (target desktop_runtime)")
        if not os.path.exists(os.path.join(runtime, "payload", "frontend", "assets")):
            raise SystemExit("the desktop runtime holds no built front end")
        self.work = work
        self.model_url = model_url
        self.sizes = sizes
        self.env = dict(os.environ, DISPLAY=display, GDK_BACKEND="x11", NO_AT_BRIDGE="1", LANG="C.UTF-8",
                        BRACKMOOR_TEST_WEBKIT_AUTOMATION="1")
        # The program finds its runtime folder beside its executable's path:
        # a copy of it beside the built runtime, and one beside the
        # placeholder's.
        self.programs = {}
        for kind in ("frontend", "placeholder"):
            app = os.path.join(work, kind)
            os.makedirs(app)
            self.programs[kind] = os.path.join(app, "brackmoor_live_native")
            shutil.copy2(program, self.programs[kind])
        os.symlink(runtime, os.path.join(work, "frontend", "runtime"))
        engine = os.path.join(runtime, "payload", "agent", "brackmoor_engine")
        subprocess.run([sys.executable, os.path.join(SOURCE, "scripts", "make_dev_runtime.py"), "--engine", engine,
                        "--out", os.path.join(work, "placeholder", "runtime"),
                        "--key-dir", os.path.join(folder, "dev-keys"),
                        "--skills", os.path.join(SOURCE, "runtime", "skills"),
                        "--data", os.path.join(SOURCE, "runtime", "data"),
                        "--pets", os.path.join(folder, "bundled-pets")],
                       check=True, stdout=subprocess.DEVNULL)

    def session(self, kind, run, name=None, write=None):
        """The driver and a session on the program of `kind`, on a fresh
        data folder (the bench's own, or what `write(data)` writes), its
        page loaded."""
        folder = os.path.join(self.work, "%s-%d" % (name or kind, run))
        self.last_folder = folder
        data = os.path.join(folder, "data")
        for path in (os.path.join(folder, "home"), os.path.join(folder, "xdg-run")):
            os.makedirs(path, mode=0o700)
        if write:
            write(data)
        else:
            write_workspace(data, os.path.join(folder, "project"), self.model_url)
        env = dict(self.env, BRACKMOOR_DATA_DIR=data, XDG_RUNTIME_DIR=os.path.join(folder, "xdg-run"))
        driver = webdriver.Driver(env, log=os.path.join(folder, "driver.log"))
        try:
            launcher = webdriver.write_launcher(os.path.join(folder, "launch"), self.programs[kind],
                                                os.path.join(folder, "shell.err"))
            session = driver.session(launcher)
            session.wait_for_script("return document.readyState === 'complete'", "the page to load")
        except BaseException:
            driver.stop()
            raise
        return driver, session, folder

    @staticmethod
    def close(driver, session):
        try:
            session.end()
        finally:
            driver.stop()

    @staticmethod
    def settle(session):
        """The composer, once the page has drawn the sidebar and settled."""
        composer = webdriver.wait_until(lambda: session.find_by_name("Message", "textbox"), "the composer")
        webdriver.wait_until(lambda: session.find_by_name(LONG_TITLE, "button"), "the long chat in the sidebar")
        session.wait_for_script(SETTLED, "the page to settle")
        return composer

    def bench_workspace(self, data):
        write_workspace(data, os.path.join(os.path.dirname(data), "project"), self.model_url)

    def run_frontend(self, run, shots):
        figures = {}
        driver, session, _folder = self.session("frontend", run)
        try:
            composer = self.settle(session)
            # The idle window, for as long as the stream lasts.
            idle, cores = idle_cores(self.programs["frontend"], lambda: self.in_page(
                session, IDLE, "the idle window", DELTAS * DELTA_GAP_MS / 1000))
            figures["idle_longest_gap_ms"] = idle["longest"]
            figures["idle_cores"] = cores

            session.send_keys(composer, PROMPT)
            session.execute(STREAM_START)
            session.click(session.find_by_name("Send", "button"))
            streamed = self.in_page(session, STREAM_END, "the stream", MARKER, BOUND)
            figures["stream_longest_gap_ms"] = streamed["longest"]
            figures["stream_frames"] = streamed["frames"]
            if shots:
                session.screenshot(os.path.join(shots, "desktop-frontend-streamed.png"))

            short = self.in_page(session, CHOOSE, "the short chat", session.find_by_name(SHORT_TITLE, "button"),
                                 SHORT_LAST, BOUND)
            figures["short_chat_shown_ms"] = short["ms"]
            figures["short_chat_dom_nodes"] = short["nodes"]
            long = self.in_page(session, CHOOSE, "the long chat", session.find_by_name(LONG_TITLE, "button"),
                                LONG_LAST, BOUND)
            figures["long_chat_shown_ms"] = long["ms"]
            figures["long_chat_dom_nodes"] = long["nodes"]
            session.wait_for_script(SETTLED, "the page to settle", bound=BOUND)
            scrolled = self.in_page(session, SCROLL, "the scroll", LONG_FIRST, SCROLL_BOUND)
            figures["long_scroll_longest_gap_ms"] = scrolled["longest"]
            figures["long_scroll_frames"] = scrolled["frames"]
            if shots:
                session.screenshot(os.path.join(shots, "desktop-frontend-long-chat.png"))
            faults = session.execute("return window.__BRACKMOOR_TEST_PAGE_FAULTS__")
            if faults:
                raise SystemExit("the page reported faults: %s" % json.dumps(faults)[:2000])
            figures.update(("frontend_" + key, value) for key, value in settled_memory(self.programs["frontend"]).items())
        finally:
            self.close(driver, session)
        return figures

    def first_screens(self, run):
        """The first screen after a reload, on the bench's data folder and on
        a workspace of each of the large sizes, with the web process's
        memory once the page has settled."""
        from large_state_bench import write_workspace as write_large
        figures = {}
        workspaces = [("", "first", None),
                      ("everyday_", "everyday", lambda data: write_large(data, EVERYDAY_MB, self.model_url, EVERYDAY_CHATS))]
        workspaces += [
            ("large_%dmb_" % size, "large-%d" % size, lambda data, size=size: write_large(data, size, self.model_url))
            for size in self.sizes]
        for prefix, name, write in workspaces:
            driver, session, folder = self.session("frontend", run, name, write)
            try:
                webdriver.wait_until(lambda: session.find_by_name("Message", "textbox"), "the composer", bound=BOUND)
                session.call("POST", "/refresh", {})
                session.wait_for_script("return document.readyState === 'complete'", "the page to load again")
                marks = webdriver.wait_until(lambda: session.execute(FIRST_SCREEN), "the first screen's marks",
                                             bound=BOUND)
                figures[prefix + "first_screen_ms"] = marks["screen"]
                figures[prefix + "view_arrival_ms"] = marks["view"]
                figures[prefix + "page_work_ms"] = marks["page"]
                memory = settled_memory(self.programs["frontend"])
                figures[prefix + "web_rss_mib"] = memory["web_rss_mib"]
                figures[prefix + "web_pss_mib"] = memory["web_pss_mib"]
            finally:
                self.close(driver, session)
                # A large data folder is not kept past its run.
                if write:
                    shutil.rmtree(folder, ignore_errors=True)
        return figures

    def run_placeholder(self, run):
        driver, session, _folder = self.session("placeholder", run)
        try:
            # What any page does first: the engine's start confirmed and its
            # state read; then the long chat chosen, as on the front end,
            # whose view carries its messages.
            self.in_page(session, CALL, "boot-ready", "boot-ready", {})
            self.in_page(session, CALL, "state", "state", {})
            self.in_page(session, CALL, "chat-select", "mutate", {"operation": "chat-select", "value": "c2"})
            # The same recorder on this bare page, for as long as the stream
            # lasts: what the window and the X server's pace give any page.
            bare, cores = idle_cores(self.programs["placeholder"], lambda: self.in_page(
                session, IDLE, "the bare page", DELTAS * DELTA_GAP_MS / 1000))
            figures = {"placeholder_" + key: value for key, value in settled_memory(self.programs["placeholder"]).items()}
            figures["bare_idle_cores"] = cores
            figures["bare_longest_gap_ms"] = bare["longest"]
            # The same answer streamed into the bare page, after the memory's
            # readings, which stay those of a page that only read the state.
            box = session.execute(BARE_PAGE)
            session.send_keys(box, PROMPT)
            streamed = self.in_page(session, BARE_STREAM, "the bare stream", "c0", PROMPT, MARKER, BOUND)
            figures["bare_stream_longest_gap_ms"] = streamed["longest"]
            figures["bare_stream_frames"] = streamed["frames"]
        finally:
            self.close(driver, session)
        return figures

    @staticmethod
    def value(answer, what):
        if "error" in answer:
            raise SystemExit("%s failed in the page: %s" % (what, answer["error"]))
        return answer["value"]

    @classmethod
    def in_page(cls, session, script, what, *args):
        """The value of an async function body run in the page: started by
        one script, its end awaited by polling the page (the driver's own
        wait for a long script is not relied on)."""
        session.execute(START_IN_PAGE % script, *args)

        def outcome():
            # WebKitWebDriver now and then answers a script with a bare
            # "unknown error" while the page works on: asked again.
            try:
                return session.execute("return window.__benchStep")
            except webdriver.WebDriverError as failure:
                if failure.error == "unknown error" and not failure.message:
                    return None
                raise
        return cls.value(webdriver.wait_until(outcome, what, bound=BOUND + SCROLL_BOUND), what)

    def run(self, run, shots=None, only=None, rest=(SETTLE_S, WINDOW_S)):
        figures = {}
        settle, window = rest
        steps = (("frontend", lambda: self.run_frontend(run, shots)),
                 ("placeholder", lambda: self.run_placeholder(run)),
                 ("large", lambda: self.first_screens(run)),
                 ("rest", lambda: rest_figures(self, run, self.bench_workspace, settle, window)))
        for kind, step in steps:
            if only is not None and kind not in only:
                continue
            try:
                figures.update(step())
            except webdriver.WebDriverError as failure:
                # The program or its page ended under the driver: what it
                # said on its way out.
                errors = os.path.join(getattr(self, "last_folder", self.work), "shell.err")
                said = ""
                if os.path.exists(errors):
                    with open(errors, encoding="utf-8", errors="replace") as handle:
                        said = handle.read()[-3000:]
                raise SystemExit("run %d, the %s: %s\nthe program's standard error:\n%s" % (run, kind, failure, said))
        return figures


STEPS = ("frontend", "placeholder", "large", "rest")


def report(runs):
    def line(label, measure, baseline, unit="", digits=1):
        # A run of some of the steps (--only) has some of the figures.
        if measure not in runs[0]:
            return
        shown = lambda values: "%10.*f%s (%.*f-%.*f)" % (  # noqa: E731
            digits, statistics.median(values), unit, digits, min(values), digits, max(values))
        text = "  %-52s %s" % (label, shown([run[measure] for run in runs]))
        if baseline:
            text += "   beside %s" % shown([run[baseline] for run in runs])
        print(text)
    print("%d runs, medians (min-max)" % len(runs))
    line("longest frame gap while streaming / bare page", "stream_longest_gap_ms", "bare_stream_longest_gap_ms", " ms")
    line("frames drawn while streaming / bare page", "stream_frames", "bare_stream_frames")
    line("longest frame gap idle, front end / bare page", "idle_longest_gap_ms", "bare_longest_gap_ms", " ms")
    line("CPU of the tree idle, frame recorder on, front end / bare", "idle_cores", "bare_idle_cores", digits=2)
    line("CPU at rest, shown, stars on / stars off, cores", "rest_cores", "rest_off_cores", digits=3)
    line("CPU at rest, hidden, stars on / shown, stars off", "rest_hidden_cores", "rest_off_cores", digits=3)
    line("  the X server's, shown, stars on / stars off", "rest_x_cores", "rest_off_x_cores", digits=3)
    line("  the X server's, hidden, stars on / shown, off", "rest_hidden_x_cores", "rest_off_x_cores", digits=3)
    line("10,000-message chat shown / two-message chat", "long_chat_shown_ms", "short_chat_shown_ms", " ms")
    line("DOM nodes with it open / with the short chat", "long_chat_dom_nodes", "short_chat_dom_nodes")
    line("longest frame gap scrolling end to start / bare idle", "long_scroll_longest_gap_ms", "bare_longest_gap_ms", " ms")
    line("frames drawn while scrolling", "long_scroll_frames", None)
    line("first screen after a reload, everyday / bench's data", "everyday_first_screen_ms", "first_screen_ms", " ms")
    line("  of it, the state view's arrival", "everyday_view_arrival_ms", "view_arrival_ms", " ms")
    line("  of it, the page's own work after the view", "everyday_page_work_ms", "page_work_ms", " ms")
    line("  the web process's RSS then / bench's data", "everyday_web_rss_mib", "web_rss_mib", " MiB")
    line("  the web process's PSS then / bench's data", "everyday_web_pss_mib", "web_pss_mib", " MiB")
    for size in sorted({int(key.split("_")[1][:-2]) for key in runs[0] if key.startswith("large_")}):
        prefix = "large_%dmb_" % size
        line("first screen after a reload, %d MB / everyday" % size, prefix + "first_screen_ms",
             "everyday_first_screen_ms", " ms")
        line("  of it, the state view's arrival", prefix + "view_arrival_ms", "everyday_view_arrival_ms", " ms")
        line("  of it, the page's own work after the view", prefix + "page_work_ms", "everyday_page_work_ms", " ms")
        line("  the web process's RSS then / everyday", prefix + "web_rss_mib", "everyday_web_rss_mib", " MiB")
        line("  the web process's PSS then / everyday", prefix + "web_pss_mib", "everyday_web_pss_mib", " MiB")
        if prefix + "first_screen_ms" in runs[0]:
            ratio = (statistics.median(run[prefix + "first_screen_ms"] for run in runs)
                     / statistics.median(run["everyday_first_screen_ms"] for run in runs))
            print("  first screen ratio %.2fx (goal at most 1.5x)" % ratio)
    line("process tree RSS, front end / placeholder", "frontend_tree_rss_mib", "placeholder_tree_rss_mib", " MiB")
    line("process tree PSS, front end / placeholder", "frontend_tree_pss_mib", "placeholder_tree_pss_mib", " MiB")
    line("process tree USS, front end / placeholder", "frontend_tree_uss_mib", "placeholder_tree_uss_mib", " MiB")
    line("  read once steady, after / placeholder", "frontend_memory_steady_s", "placeholder_memory_steady_s", " s")
    for kind, _prefix in PROCESS_KINDS + (("other", ""),):
        for measure in MEASURES:
            key = "%s_%s_mib" % (kind, measure)
            line("  %s %s, front end / placeholder" % (kind, measure.upper()), "frontend_" + key, "placeholder_" + key,
                 " MiB")
    for kind in MEASURES if "frontend_tree_rss_mib" in runs[0] else ():
        ratio = (statistics.median(run["frontend_tree_%s_mib" % kind] for run in runs)
                 / statistics.median(run["placeholder_tree_%s_mib" % kind] for run in runs))
        print("  %s ratio %.2fx%s" % (kind.upper(), ratio, "" if kind == "uss" else " (goal at most 1.3x)"))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default="build-rel", help="the build folder (default build-rel)")
    parser.add_argument("--runs", type=int, default=3, help="counted runs (default 3)")
    parser.add_argument("--json", help="also write the figures to this file (scripts/bench reads it)")
    parser.add_argument("--shots", help="keep screenshots of the window in this folder")
    parser.add_argument("--only", nargs="+", choices=STEPS, help="only these steps (default all: %s)" % " ".join(STEPS))
    parser.add_argument("--no-build", action="store_true",
                        help="run what the build folder holds (desktop/, bundled-pets, dev-keys) without building")
    parser.add_argument("--rest-settle", type=float, default=SETTLE_S,
                        help="seconds at rest before each reading of the CPU at rest (default %d)" % SETTLE_S)
    parser.add_argument("--sizes", type=int, nargs="+", default=list(LARGE_SIZES),
                        help="the large workspaces of the first screen, in MB (default %s)"
                        % " ".join(map(str, LARGE_SIZES)))
    parser.add_argument("--rest-window", type=float, default=WINDOW_S,
                        help="seconds each reading of the CPU at rest lasts (default %d)" % WINDOW_S)
    options = parser.parse_args()
    only = set(options.only or STEPS)
    rest = (options.rest_settle, options.rest_window)
    folder = os.path.abspath(options.build)
    shots = os.path.abspath(options.shots) if options.shots else None

    def bench(display):
        script, _chars, _deltas = model_script()
        if shots:
            os.makedirs(shots, exist_ok=True)
        with tempfile.TemporaryDirectory(prefix="desktop-frontend-bench-") as work:
            model, base_url, record = start_model(work, script)
            try:
                bench = Bench(folder, display, work, base_url, tuple(options.sizes))
                # Warm-up: caches filled, not counted; the rest starts afresh anyway.
                bench.run(0, only=only - {"rest"}, rest=rest)
                runs = [bench.run(number + 1, shots if number == 0 else None, only, rest) for number in range(options.runs)]
            finally:
                end(model)
            wrong = violations(record)
        if wrong:
            raise SystemExit("the model server saw what its script did not announce: %s" % wrong[:3])
        report(runs)
        if options.json:
            found = {key: {"unit": "ms" if key.endswith("_ms") else "", "values": [run[key] for run in runs]}
                     for key in runs[0]}
            with open(options.json, "w", encoding="utf-8") as handle:
                json.dump({"figures": found}, handle)
    run_in_session(bench, (lambda: None) if options.no_build
                   else lambda: build(folder, ["brackmoor_live_native", "desktop_runtime"]))


if __name__ == "__main__":
    main()
