#!/usr/bin/env python3
"""How fast the desktop program shows its first window, and how much memory
it holds once "main" shows, beside two yardsticks built in bench/ and timed
in the same run:

  floor      startup_floor: a bare GTK window (printed for scale)
  reference  startup_reference: GTK + WebKit showing the start-up page's
             four files from memory at 460 x 360 (goals: the shell at most
             1.2 times its time to the first window and its peak memory)

Each run starts the three programs in turn in an X server of the bench's own,
with a Secret Service on a session bus of its own; a window counts as shown
when a listener on the root window sees its MapNotify. The shell runs with
the real engine (the runtime folder beside it), so the same start also gives
the time to "main" (the first window other than the 460 x 360 start-up
window) and the shell's VmHWM at that moment; the reference's VmHWM is read
once its page has loaded. WebKit's own processes are printed beside each.
One warm-up run, then --runs counted ones; medians.

  /usr/bin/python3 bench/desktop_start_bench.py [--build build-rel] [--runs 10] [--json FILE]

builds what it runs first (a Release build, configured when the folder has
none yet; CMAKE_BUILD_PARALLEL_LEVEL is honoured, else 4 jobs).

Needs Xvfb, python3-xlib (run with /usr/bin/python3), dbus-run-session and
gnome-keyring (scripts/setup installs them).
"""

# scripts/bench runs it (bench/README.md):
# bench-limit: 900
# bench-goal: first window, shell beside reference | shell_shown | reference_shown | ratio <= 1.2
# bench-goal: peak memory, shell beside reference | shell_peak | reference_peak | ratio <= 1.2
# bench-goal: first window, bare GTK window | floor_shown | - | -
# bench-goal: "main" shown with the real engine | shell_main | - | -
import argparse
import json
import os
import queue
import select
import statistics
import subprocess
import tempfile
import threading
import time

from Xlib import X
from Xlib import display as xdisplay
from Xlib import error as xerror

from desktop_session import build, end, run_in_session

BOUND = 120
START_UP_SIZE = (460, 360)


class MapListener:
    """Every top-level window mapped on the display: (seconds on the
    monotonic clock when seen, width, height)."""

    def __init__(self, name):
        self.connection = xdisplay.Display(name)
        root = self.connection.screen().root
        root.change_attributes(event_mask=X.SubstructureNotifyMask)
        self.connection.sync()
        self.maps = queue.Queue()
        threading.Thread(target=self.listen, daemon=True).start()

    def listen(self):
        while True:
            try:
                event = self.connection.next_event()
            except (xerror.ConnectionClosedError, OSError):
                return  # the server has gone: the bench is over
            if event.type != X.MapNotify or event.override:
                continue
            seen = time.monotonic()
            try:
                geometry = event.window.get_geometry()
                size = (geometry.width, geometry.height)
            except xerror.XError:
                size = None  # gone already
            self.maps.put((seen, size))

    def drain(self):
        while not self.maps.empty():
            self.maps.get_nowait()

    def next_map(self, what, accept=lambda size: True):
        deadline = time.monotonic() + BOUND
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise SystemExit("no window shown: " + what)
            try:
                seen, size = self.maps.get(timeout=left)
            except queue.Empty:
                continue
            if size is not None and accept(size):
                return seen


def status_kib(pid, field):
    with open("/proc/%d/status" % pid) as handle:
        for line in handle:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def webkit_peak_kib(parent):
    """The summed VmHWM of the WebKit processes started by `parent`."""
    total = 0
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as handle:
                stat = handle.read()
            name = stat[stat.index("(") + 1:stat.rindex(")")]
            ppid = int(stat[stat.rindex(")") + 2:].split()[1])
            if ppid == parent and name.startswith("WebKit"):
                total += status_kib(int(entry), "VmHWM")
        except (OSError, ValueError):
            continue
    return total


class Bench:
    def __init__(self, build, display, listener):
        self.floor = os.path.join(build, "bench", "startup_floor")
        self.reference = os.path.join(build, "bench", "startup_reference")
        self.shell = os.path.join(build, "desktop", "brackmoor_live_native")
        for program in (self.floor, self.reference, self.shell):
            if not os.access(program, os.X_OK):
                raise SystemExit("not built: " + program)
        if not os.path.exists(os.path.join(build, "desktop", "runtime", "native-runtime.json")):
            raise SystemExit("not built: the desktop runtime (target desktop_runtime)")
        self.listener = listener
        self.env = dict(os.environ, DISPLAY=display, GDK_BACKEND="x11", NO_AT_BRIDGE="1", LANG="C.UTF-8")

    def launch(self, argv, env=None, stdout=subprocess.DEVNULL):
        self.listener.drain()
        began = time.monotonic()
        process = subprocess.Popen(argv, env=env or self.env, stdout=stdout, stderr=subprocess.DEVNULL,
                                   start_new_session=True)
        return began, process

    def run_floor(self):
        began, process = self.launch([self.floor])
        try:
            return self.listener.next_map("floor") - began
        finally:
            end(process)

    def run_reference(self):
        began, process = self.launch([self.reference], stdout=subprocess.PIPE)
        try:
            shown = self.listener.next_map("reference") - began
            ready, _, _ = select.select([process.stdout], [], [], BOUND)
            if not ready or process.stdout.readline() != b"loaded\n":
                raise SystemExit("the reference did not load its page")
            return shown, status_kib(process.pid, "VmHWM"), webkit_peak_kib(process.pid)
        finally:
            end(process)

    def run_shell(self):
        with tempfile.TemporaryDirectory(prefix="desktop-start-bench-") as work:
            for name in ("home", "run"):
                os.makedirs(os.path.join(work, name), mode=0o700)
            env = dict(self.env, HOME=os.path.join(work, "home"), XDG_RUNTIME_DIR=os.path.join(work, "run"),
                       BRACKMOOR_DATA_DIR=os.path.join(work, "data"))
            began, process = self.launch([self.shell], env=env)
            try:
                first = self.listener.next_map("the shell's first window") - began
                main = self.listener.next_map('"main"', lambda size: size != START_UP_SIZE) - began
                return first, main, status_kib(process.pid, "VmHWM"), webkit_peak_kib(process.pid)
            finally:
                end(process)

    def round(self):
        floor = self.run_floor()
        reference = self.run_reference()
        shell = self.run_shell()
        return floor, reference, shell


def figures(rounds):
    """Each figure's value in every run, with its unit."""
    def of(unit, values):
        return {"unit": unit, "values": values}
    return {
        "floor_shown": of("ms", [r[0] * 1000 for r in rounds]),
        "reference_shown": of("ms", [r[1][0] * 1000 for r in rounds]),
        "shell_shown": of("ms", [r[2][0] * 1000 for r in rounds]),
        "shell_main": of("ms", [r[2][1] * 1000 for r in rounds]),
        "reference_peak": of("MiB", [r[1][1] / 1024 for r in rounds]),
        "reference_webkit_peak": of("MiB", [r[1][2] / 1024 for r in rounds]),
        "shell_peak": of("MiB", [r[2][2] / 1024 for r in rounds]),
        "shell_webkit_peak": of("MiB", [r[2][3] / 1024 for r in rounds]),
    }


def report(found, runs):
    m = statistics.median
    print("runs: %d; medians (min-max)" % runs)

    def row(label, key):
        values = found[key]["values"]
        print("  %-44s %8.1f %s  (%.1f-%.1f)" % (label, m(values), found[key]["unit"], min(values), max(values)))

    def ratio(ours, theirs):
        return m(found[ours]["values"]) / m(found[theirs]["values"])
    print("first window shown")
    row("floor: bare GTK window", "floor_shown")
    row("reference: GTK + WebKit start-up page", "reference_shown")
    row("shell: start-up window", "shell_shown")
    print("  shell / reference: %.2fx (goal at most 1.2x)" % ratio("shell_shown", "reference_shown"))
    row('shell: "main" with the real engine', "shell_main")
    print("peak memory (VmHWM)")
    row("reference, page loaded", "reference_peak")
    row("  its WebKit processes", "reference_webkit_peak")
    row('shell, "main" shown', "shell_peak")
    row("  its WebKit processes", "shell_webkit_peak")
    print("  shell / reference: %.2fx (goal at most 1.2x)" % ratio("shell_peak", "reference_peak"))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default="build-rel", help="the build folder (default build-rel)")
    parser.add_argument("--runs", type=int, default=10, help="counted runs (default 10)")
    parser.add_argument("--json", help="also write the figures to this file (scripts/bench reads it)")
    options = parser.parse_args()
    folder = os.path.abspath(options.build)

    def bench(display):
        bench = Bench(folder, display, MapListener(display))
        bench.round()  # warm-up: caches filled, not counted
        found = figures([bench.round() for _ in range(options.runs)])
        report(found, options.runs)
        if options.json:
            with open(options.json, "w", encoding="utf-8") as handle:
                json.dump({"figures": found}, handle)
    run_in_session(bench, lambda: build(folder, ["brackmoor_live_native", "desktop_runtime", "startup_floor",
                                                 "startup_reference"]))


if __name__ == "__main__":
    main()
