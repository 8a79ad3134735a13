#!/usr/bin/env python3
"""The built engine's own resident memory with twelve chats' shared browsers
open and one live surface streaming frames, beside the same engine idle
before its first browser starts, measured in the same run:

  idle       VmRSS of brackmoor_engine (/proc/<pid>/status; the browsers it
             starts are processes of their own and are not counted) once it
             has booted with the "browser" setting (Debian's Chromium through
             tests/browser/chromium-test.sh, a loopback origin admitted), the
             Ollama provider of the strict fake model server saved and twelve
             project chats made, after a second of quiet
  sessions   the same engine's VmRSS after each chat's model navigated its
             shared browser once to the origin's button page (twelve open
             sessions, each with its own browser and proxy), the last chat
             selected and its surface laid out ("shared-browser:layout",
             visible, 800 x 600) and streaming for 10 s, every line read and
             the "frame" events discarded as they come; the figure is the
             largest of the readings taken every 0.25 s while it streams

The last chat's page is the button page with a box that moves, so that its
surface has new frames to send throughout the 10 s (a still page sends
hardly any). Each run starts the engine over a fresh data folder twice, the
first time only to write its settings (as the end-to-end tests do); the
machine's Chromium lock (tests/e2e/chromium_tests.py) is held while it runs.
The figures are the medians of the runs; the goal is on their difference.

  /usr/bin/python3 bench/shared_browser_memory_bench.py [--build build-rel] [--runs 3] [--json FILE]
"""
# bench-limit: 900
# bench-goal: engine RSS, 12 shared browsers and a surface streaming 10 s, beside the idle engine (MiB) | sessions_rss | idle_rss | difference <= 24
# bench-goal: frames read from the surface in its 10 s | frames | - | -
import argparse
import fcntl
import json
import os
import shutil
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
E2E = os.path.join(HERE, "..", "tests", "e2e")
sys.path.insert(0, E2E)
sys.path.insert(0, os.path.join(HERE, "..", "tests", "fakes"))

from chromium_tests import CHROMIUM_LOCK, WRAPPER  # noqa: E402
from engine_host import EngineExited, EngineHost  # noqa: E402
from fake_model import FakeModelServer  # noqa: E402

SESSIONS = 12
STREAM_SECONDS = 10
SAMPLE_SECONDS = 0.25
BOUNDS = {"x": 0, "y": 0, "width": 800, "height": 600}
MOVING_PAGE = (b"<title>T</title><button onclick=\"document.title='clicked'\">Press me</button>"
               b"<div style='width:40px;height:40px;background:#36c;animation:m 1s linear infinite alternate'></div>"
               b"<style>@keyframes m{to{transform:translateX(300px)}}</style>")


def rss_mib(pid):
    """VmRSS of the process in MiB."""
    with open("/proc/%d/status" % pid, encoding="ascii") as handle:
        for line in handle:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    raise RuntimeError("no VmRSS for process %d" % pid)


class Session:
    """One engine over a data folder, driven as the desktop drives it: every
    host request answered as the tests' engine host answers it, and of the
    events only the turns' ends, the shared browsers' states and the count
    of frames kept."""

    def __init__(self, build, data):
        self.host = EngineHost(os.path.join(build, "engine", "brackmoor_engine"), os.path.join(build, "dev-runtime"),
                               data).start()
        self.next_id = 100
        self.finished = []
        self.states = {}
        self.frames = 0
        self.host.send(self.host.bootstrap_message())
        self.host.open_main_window()
        self.value("boot-ready")

    def take(self, message):
        """What the bench keeps of one line that is no awaited result."""
        if message.get("type") == "host":
            self.host.answer_host_request(message)
            return
        if message.get("type") != "event":
            return
        value = message.get("value")
        if not isinstance(value, dict):
            return
        kind = value.get("type")
        if kind == "finished":
            self.finished.append(value.get("chatId"))
        elif kind == "shared-browser":
            self.states[value.get("chat")] = value
        elif kind == "browser-surface" and value.get("action") == "frame":
            self.frames += 1

    def value(self, method, args=None):
        self.next_id += 1
        wanted = self.next_id
        self.host.invoke(wanted, method, args)
        while True:
            message = self.host.read_message(timeout=120)
            if message.get("type") == "result" and message.get("id") == wanted:
                reply = message["value"]
                if not reply.get("ok"):
                    raise RuntimeError("%s failed: %r" % (method, reply))
                return reply["value"]
            self.take(message)

    def mutate(self, operation, value):
        return self.value("mutate", {"operation": operation, "value": value})

    def pump(self, seconds):
        """Reads the engine's lines for `seconds`."""
        deadline = time.monotonic() + seconds
        while (left := deadline - time.monotonic()) > 0:
            try:
                self.take(self.host.read_message(timeout=left))
            except TimeoutError:
                return

    def until_finished(self, chat_id):
        while chat_id not in self.finished:
            self.take(self.host.read_message(timeout=120))

    def rss(self):
        return rss_mib(self.host.proc.pid)

    def quit(self):
        """Quits it as the desktop does, reading what it still writes until its output ends."""
        self.host.send({"type": "app-quit"})
        self.host.close_stdin()
        deadline = time.monotonic() + 60
        try:
            while time.monotonic() < deadline:
                self.host.read_raw_line(timeout=max(0.05, deadline - time.monotonic()))
        except EngineExited:
            pass
        if self.host.wait(timeout=30) != 0:
            raise RuntimeError("the engine failed to quit: %s" % self.host.stderr_text())


def admit_browser(data, origin):
    """The "browser" setting, written with the engine stopped: the tests'
    Chromium wrapper and the origin."""
    path = os.path.join(data, "settings.json")
    with open(path, encoding="utf-8") as handle:
        settings = json.load(handle)
    settings["values"]["browser.executable"] = WRAPPER
    settings["values"]["browser.allowedOrigins"] = [origin]
    with open(path, "w", encoding="utf-8") as handle:
        json.dump(settings, handle)


def full_chats(engine, base_url, scratch, count):
    """The fake server's provider, a "full" project in scratch/site and
    `count` chats of it with "full" access; their ids."""
    state = engine.mutate("provider-save", {
        "kind": "ollama", "protocol": "ollama", "mode": "local", "name": "Ollama", "url": base_url,
        "models": [{"id": "m1", "name": "M1", "tools": True, "contextWindow": 131072}]})
    provider_id = state["providers"][-1]["id"]
    folder = os.path.join(scratch, "site")
    os.makedirs(folder)
    state = engine.mutate("project", {"path": folder, "name": "Site", "access": "full"})
    project_id = next(p["id"] for p in state["projects"] if p["path"] == folder)
    chats = []
    for number in range(count):
        state = engine.mutate("chat-create", {
            "projectId": project_id, "title": "Work %d" % (number + 1), "activate": False,
            "selection": {"providerId": provider_id, "modelId": "m1", "effort": ""}})
        chats.append(state["createdChatId"])
        engine.mutate("chat-settings", {"id": chats[-1], "access": "full"})
    return chats


def one_run(build, scratch, chat_rounds):
    """One engine's figures: (idle MiB, largest streaming MiB, frames read).
    `chat_rounds` is tests/e2e/shared_browser_chat.py: its origin and the
    fake model's rounds."""
    site = chat_rounds.Origin({"/": chat_rounds.BUTTON_PAGE, "/moving": MOVING_PAGE})
    try:
        pages = ["/"] * (SESSIONS - 1) + ["/moving"]
        script = []
        for page in pages:
            navigate = chat_rounds.tool_round("browser_navigate", {"url": site.origin + page})
            script += navigate + chat_rounds.answer_round()
        with FakeModelServer(script) as fake:
            data = os.path.join(scratch, "data")
            first = Session(build, data)
            first.quit()
            admit_browser(data, site.origin)
            engine = Session(build, data)
            try:
                chats = full_chats(engine, fake.base_url, scratch, SESSIONS)
                engine.pump(1)
                idle = engine.rss()

                for chat_id in chats:
                    if engine.value("send", {"chatId": chat_id, "prompt": "open the site"}) != {"started": True}:
                        raise RuntimeError("the turn of %s did not start" % chat_id)
                    engine.until_finished(chat_id)
                for chat_id, page in zip(chats, pages):
                    state = engine.states.get(chat_id, {})
                    if not state.get("open") or state.get("url") != site.origin + page:
                        raise RuntimeError("%s did not open its shared browser: %r" % (chat_id, state))

                engine.mutate("chat-select", chats[-1])
                shown = engine.value("shared-browser:layout", {"chatId": chats[-1], "visible": True, "bounds": BOUNDS})
                if not shown.get("visible"):
                    raise RuntimeError("the surface was not shown: %r" % shown)
                engine.frames = 0
                largest = engine.rss()
                deadline = time.monotonic() + STREAM_SECONDS
                while time.monotonic() < deadline:
                    engine.pump(min(SAMPLE_SECONDS, deadline - time.monotonic()))
                    largest = max(largest, engine.rss())
                frames = engine.frames
                if frames == 0:
                    raise RuntimeError("the surface sent no frame in %d s" % STREAM_SECONDS)
                engine.value("shared-browser:layout", {"chatId": chats[-1], "visible": False})
            finally:
                engine.quit()
            if fake.violations():
                raise RuntimeError("the fake saw violations: %r" % fake.violations())
        return idle, largest, frames
    finally:
        site.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default="build-rel", help="the build folder (default build-rel)")
    parser.add_argument("--runs", type=int, default=3, help="counted runs (default 3)")
    parser.add_argument("--json", help="also write the figures to this file (scripts/bench reads it)")
    options = parser.parse_args()
    build = os.path.abspath(options.build)
    # The end-to-end modules name the engine they drive when they are loaded.
    os.environ.setdefault("BRACKMOOR_ENGINE", os.path.join(build, "engine", "brackmoor_engine"))
    os.environ.setdefault("BRACKMOOR_RUNTIME", os.path.join(build, "dev-runtime"))
    import shared_browser_chat  # noqa: E402

    runs = []
    with open(CHROMIUM_LOCK, "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        for number in range(options.runs):
            scratch = tempfile.mkdtemp(prefix="shared-browser-memory-bench-")
            try:
                runs.append(one_run(build, scratch, shared_browser_chat))
            finally:
                shutil.rmtree(scratch, ignore_errors=True)
            idle, largest, frames = runs[-1]
            print("  run %d: idle %.1f MiB, with the sessions %.1f MiB (+%.1f), %d frames" %
                  (number + 1, idle, largest, largest - idle, frames))
    found = {"idle_rss": {"unit": "MiB", "values": [r[0] for r in runs]},
             "sessions_rss": {"unit": "MiB", "values": [r[1] for r in runs]},
             "frames": {"unit": "", "values": [r[2] for r in runs]}}
    idle = statistics.median(found["idle_rss"]["values"])
    sessions = statistics.median(found["sessions_rss"]["values"])
    print("  median: idle %.1f MiB, with the sessions %.1f MiB, difference %.1f MiB" %
          (idle, sessions, sessions - idle))
    if options.json:
        with open(options.json, "w", encoding="utf-8") as handle:
            json.dump({"figures": found}, handle)


if __name__ == "__main__":
    main()
