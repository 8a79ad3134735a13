#!/usr/bin/env python3
"""What the desktop program adds to a page's calls to the engine, beside
the engine alone answering the same lines, timed in the same run:

  invoke  a page's "lock-state" call through `__BRACKMOOR_IPC__.invoke`
          (page -> shell -> engine -> page), timed in the page over rounds
          of 1,000 sequential calls; the yardstick is the same invoke line
          fed to the engine by engine_page_calls_bench (goal: the shell
          adds at most 1 ms per call at the median)
  image   a page's fetch of a saved image of 1 MiB through
          "brackmoor-image", timed in the page over rounds of 50
          sequential fetches; the yardstick is the engine answering the
          same "asset" line (goal: at most 3 times its time); the same
          file fetched as a front-end file through "brackmoor", with no
          engine, is printed for scale

Each run lays out a data folder holding the image, starts the real shell
with the real engine (a copy of the built runtime folder whose front end is
the bench's page) in an X server, session bus and keyring of the bench's
own, and runs engine_page_calls_bench for the yardsticks. The page times
its rounds after a warm-up and posts its figures to a listener of the
bench's own on the loopback address. A run's figure is the median of its
rounds; one warm-up run, then --runs counted ones; the medians of the runs
are printed with the ratio.

How a fetch is timed (--measure; both schemes alike):
  element  (the default) a fresh <img> element of the page itself, not
           shown, timed from the assignment of its address to its load
           event: the fetch through the scheme and the reading of the
           picture's header, no frame and no drawing. A document keeps an
           image it has loaded, so each fetch names a saved image of its own
           (the same picture and size, its padding numbered) and the
           front-end file takes a query of its own each time.
  frame    a fresh document in a frame (on the app origin) per fetch, its <img>
           timed by the frame from its own start: also the frame's
           creation, the load of its document through "brackmoor" and
           its script.

  /usr/bin/python3 bench/page_bridge_bench.py [--build build-rel] [--runs 5] [--rounds 7] [--measure element]
                                             [--json FILE]

builds what it runs first (a Release build, configured when the folder has
none yet; CMAKE_BUILD_PARALLEL_LEVEL is honoured, else 4 jobs). Needs Xvfb,
dbus-run-session and gnome-keyring (scripts/setup installs them).
"""

# scripts/bench runs it (bench/README.md):
# bench-limit: 900
# bench-goal: "lock-state" from a page beside the engine alone | shell_call | engine_call | difference <= 1 ms
# bench-goal: 1 MiB saved image from a page beside the engine | shell_fetch | engine_fetch | ratio <= 3
# bench-goal: the same file as a front-end file, no engine | file_fetch | - | -
import argparse
import hashlib
import http.server
import json
import os
import queue
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import zlib

from desktop_session import SOURCE, build, end, run_in_session

sys.path.insert(0, os.path.join(SOURCE, "shell", "tests"))
from runtime_fixture import file_record  # noqa: E402  the descriptor's record of a file

BOUND = 300
CALLS = 1000
FETCHES = 50
IMAGE_BYTES = 1 << 20

PAGE = """<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>page bridge bench</title></head>
<body><p id="state">running</p>
<script>
(async function () {
  const ipc = window.__BRACKMOOR_IPC__;
  const ROUNDS = %(rounds)d, CALLS = %(calls)d, FETCHES = %(fetches)d;
  const IMAGE_SIDE = %(image_side)d, MEASURE = "%(measure)s";
  // The figures go to the bench's listener (a plain text body: no preflight).
  function report(result) {
    fetch("%(address)s", {method: "POST", mode: "no-cors", body: JSON.stringify(result)});
    document.getElementById("state").textContent = "done";
  }
  // The engine's answer: {"ok", "value"} or {"ok": false, "error"}.
  function lockState() {
    return ipc.invoke("desktop_invoke", {channel: "brackmoor:invoke", method: "lock-state"}).then(function (answer) {
      if (!answer.ok || typeof answer.value.locked !== "boolean")
        throw new Error("lock-state answered " + JSON.stringify(answer));
    });
  }
  // A fetch of the image as the front end makes it, by an <img>: its time
  // and the picture's width as read.
  let fetches = 0;
  function fetchByElement(address) {
    return new Promise(function (resolve) {
      const image = new Image();
      const started = performance.now();
      function done() { resolve({ms: performance.now() - started, width: image.naturalWidth}); }
      image.onload = done;
      image.onerror = done;
      image.src = address;
    });
  }
  // A document loads an address once, so here each fetch is made by a
  // fresh frame (on the app origin), which times it from its own start
  // and posts the time.
  let frame = null, fetched = null;
  window.addEventListener("message", function (event) { if (fetched) fetched(event.data); });
  function fetchByFrame(address) {
    if (!frame) frame = document.body.appendChild(document.createElement("iframe"));
    return new Promise(function (resolve) {
      fetched = resolve;
      frame.src = "brackmoor://localhost/frame.html?" + fetches + "&" + encodeURIComponent(address);
    });
  }
  async function fetchImage(address) {
    ++fetches;
    const answer = await (MEASURE === "frame" ? fetchByFrame : fetchByElement)(address);
    if (answer.width !== IMAGE_SIDE) throw new Error(address + " did not load (" + answer.width + ")");
    return answer.ms;
  }
  // Milliseconds per call over each round of `count` sequential calls,
  // timed here or, when `call` answers its own time, summed from those.
  async function rounds(count, call) {
    for (let i = 0; i < count / 10; ++i) await call();
    const each = [];
    for (let round = 0; round < ROUNDS; ++round) {
      const started = performance.now();
      let own = 0;
      for (let i = 0; i < count; ++i) own += (await call()) || 0;
      each.push((own || performance.now() - started) / count);
    }
    return each;
  }
  try {
    const boot = await ipc.invoke("desktop_invoke", {channel: "brackmoor:invoke", method: "boot-ready"});
    if (!boot.ok || !boot.value.ready) throw new Error("the start was not confirmed: " + JSON.stringify(boot));
    const invoke = await rounds(CALLS, lockState);
    // A document keeps an image it has loaded however it is answered, so in
    // one document each fetch names a saved image of its own.
    const IMAGES = %(images)s;
    let saved = 0;
    const image = await rounds(FETCHES, function () {
      return fetchImage("brackmoor-image://saved/" + IMAGES[saved++ %% IMAGES.length]);
    });
    // A query of its own each time: a front-end file may be kept by the cache.
    const file = await rounds(FETCHES, function () { return fetchImage("brackmoor://localhost/image.png?" + (fetches + 1)); });
    report({invoke: invoke, image: image, file: file});
  } catch (error) {
    report({error: String(error && error.message || error)});
  }
})();
</script></body></html>
"""
FRAME = """<!doctype html>
<html lang="en"><head><meta charset="utf-8"></head><body><script>
const started = performance.now();
const image = new Image();
function done() { parent.postMessage({ms: performance.now() - started, width: image.naturalWidth}, "*"); }
image.onload = done;
image.onerror = done;
image.src = decodeURIComponent(location.search.split("&")[1]);
</script></body></html>
"""
IMAGE_SIDE = 590


class FigureListener:
    """A listener on the loopback address that takes the page's figures."""

    def __init__(self):
        self.figures = queue.Queue()
        figures = self.figures

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
                self.send_response(204)
                self.end_headers()
                figures.put(body)

            def log_message(self, *_):
                pass
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.address = "http://127.0.0.1:%d/figures" % self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def next(self, process):
        """The next figures posted, while `process` runs, within BOUND."""
        for _ in range(BOUND * 5):
            try:
                return json.loads(self.figures.get(timeout=0.2))
            except queue.Empty:
                if process.poll() is not None:
                    raise SystemExit("the shell ended (%d) before the page reported" % process.returncode)
        raise SystemExit("the page reported nothing within %d s" % BOUND)


def saved_image():
    """A PNG of IMAGE_SIDE x IMAGE_SIDE random pixels padded to exactly
    IMAGE_BYTES with a private chunk: incompressible, as a photo is."""
    rows = b"".join(b"\0" + os.urandom(IMAGE_SIDE * 3) for _ in range(IMAGE_SIDE))
    head = b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", struct.pack(">IIBBBBB", IMAGE_SIDE, IMAGE_SIDE, 8, 2, 0, 0, 0))
    body = png_chunk(b"IDAT", zlib.compress(rows, 1)) + png_chunk(b"IEND", b"")
    padding = IMAGE_BYTES - len(head) - len(body) - 12
    if padding < 0:
        raise SystemExit("the image is over its size")
    return head + png_chunk(b"pdNg", b"\0" * padding) + body


def png_chunk(kind, body):
    return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))


def image_variant(image, number):
    """`image` (from saved_image) with `number` in its padding chunk: the
    same picture and size under a name of its own."""
    start = 8 + 25  # the signature and the IHDR chunk
    length = struct.unpack(">I", image[start:start + 4])[0]
    padding = struct.pack(">Q", number) + b"\0" * (length - 8)
    return image[:start] + png_chunk(b"pdNg", padding) + image[start + 12 + length:]


def image_name(image):
    return hashlib.sha256(image).hexdigest() + ".png"


class Bench:
    def __init__(self, folder, display, work, rounds, measure="element"):
        self.baseline = os.path.join(folder, "bench", "engine_page_calls_bench")
        shell = os.path.join(folder, "desktop", "brackmoor_live_native")
        runtime = os.path.join(folder, "desktop", "runtime")
        for program in (self.baseline, shell):
            if not os.access(program, os.X_OK):
                raise SystemExit("not built: " + program)
        if not os.path.exists(os.path.join(runtime, "native-runtime.json")):
            raise SystemExit("not built: the desktop runtime (target desktop_runtime)")
        self.work = work
        self.rounds = rounds
        self.measure = measure
        self.listener = FigureListener()
        self.env = dict(os.environ, DISPLAY=display, GDK_BACKEND="x11", NO_AT_BRIDGE="1", LANG="C.UTF-8")
        self.image = saved_image()
        # Timed by a fresh element each, a run's fetches (warm-up and rounds)
        # name images of their own; by a fresh frame each, all the one image.
        count = FETCHES // 10 + rounds * FETCHES if measure == "element" else 1
        self.images = [image_variant(self.image, number) for number in range(count)]
        # The shell finds its runtime folder beside its executable: a copy of
        # both, the front end replaced by the bench's page.
        app = os.path.join(work, "app")
        os.makedirs(app)
        self.shell = os.path.join(app, "brackmoor_live_native")
        shutil.copy2(shell, self.shell)
        self.runtime = os.path.join(app, "runtime")
        shutil.copytree(runtime, self.runtime, symlinks=False)
        self.write_page()

    def write_page(self):
        frontend = os.path.join(self.runtime, "payload", "frontend")
        pages = {"index.html": PAGE % {"rounds": self.rounds, "calls": CALLS, "fetches": FETCHES,
                                       "image_side": IMAGE_SIDE, "measure": self.measure,
                                       "images": json.dumps([image_name(image) for image in self.images]),
                                       "address": self.listener.address},
                 "frame.html": FRAME}
        descriptor_path = os.path.join(self.runtime, "native-runtime.json")
        with open(descriptor_path, encoding="utf-8") as handle:
            descriptor = json.load(handle)
        pages["image.png"] = self.image
        for name, content in pages.items():
            with open(os.path.join(frontend, name), "wb") as handle:
                handle.write(content if isinstance(content, bytes) else content.encode("utf-8"))
            descriptor["baseline_files"]["frontend/" + name] = file_record(os.path.join(frontend, name))
        with open(descriptor_path, "w", encoding="utf-8") as handle:
            json.dump(descriptor, handle, indent=2)
            handle.write("\n")

    def run_baseline(self):
        """The engine alone: its medians per call and per fetch, in ms."""
        done = subprocess.run([self.baseline, "--benchmark_repetitions=%d" % self.rounds,
                               "--benchmark_report_aggregates_only=true", "--benchmark_format=json"],
                              env=self.env, capture_output=True, check=True, timeout=BOUND)
        medians = {}
        for entry in json.loads(done.stdout)["benchmarks"]:
            if entry.get("aggregate_name") == "median":
                scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0}[entry["time_unit"]]
                medians[entry["run_name"].split("/")[0]] = entry["real_time"] * scale
        return medians["BM_EngineLockStateCall"], medians["BM_EngineSavedImageAsset"]

    def run_shell(self):
        """The page's rounds through the shell: (ms per call, ms per fetch)."""
        with tempfile.TemporaryDirectory(prefix="page-bridge-bench-", dir=self.work) as run:
            home, data = os.path.join(run, "home"), os.path.join(run, "data")
            for folder in (home, os.path.join(run, "xdg-run")):
                os.makedirs(folder, mode=0o700)
            images = os.path.join(data, "saved-changes", "images")
            os.makedirs(images, mode=0o700)
            os.chmod(data, 0o700)
            for image in self.images:
                with open(os.open(os.path.join(images, image_name(image)), os.O_WRONLY | os.O_CREAT, 0o600), "wb") as out:
                    out.write(image)
            env = dict(self.env, HOME=home, XDG_RUNTIME_DIR=os.path.join(run, "xdg-run"), BRACKMOOR_DATA_DIR=data,
                       XDG_CONFIG_HOME=os.path.join(home, ".config"),
                       XDG_DATA_HOME=os.path.join(home, ".local", "share"))
            process = subprocess.Popen([self.shell], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                       start_new_session=True)
            try:
                figures = self.listener.next(process)
            finally:
                end(process)
        if "error" in figures:
            raise SystemExit("the page failed: " + figures["error"])
        return tuple(statistics.median(figures[key]) for key in ("invoke", "image", "file"))

    def run(self):
        engine_call, engine_fetch = self.run_baseline()
        shell_call, shell_fetch, file_fetch = self.run_shell()
        return {"shell_call": shell_call, "engine_call": engine_call, "shell_fetch": shell_fetch,
                "engine_fetch": engine_fetch, "file_fetch": file_fetch}


def report(runs, rounds, measure):
    m = statistics.median

    def figure(key):
        values = [run[key] for run in runs]
        return m(values), min(values), max(values)
    print("runs: %d, each the median of %d rounds; image fetches timed by %s; medians of the runs (min-max), ms"
          % (len(runs), rounds, "a fresh frame each" if measure == "frame" else "a fresh <img> element each"))
    for index, run in enumerate(runs, 1):
        print("  run %d: invoke %.3f vs %.3f, image %.2f vs %.2f (front-end file %.2f)"
              % (index, run["shell_call"], run["engine_call"], run["shell_fetch"], run["engine_fetch"],
                 run["file_fetch"]))
    shell_call, engine_call = figure("shell_call"), figure("engine_call")
    shell_fetch, engine_fetch = figure("shell_fetch"), figure("engine_fetch")
    print('invoke "lock-state", per call over %d sequential calls: shell %.3f ms (%.3f-%.3f), engine alone '
          '%.3f ms (%.3f-%.3f); shell adds %.3f ms (goal at most 1 ms), ratio %.2fx'
          % (CALLS, *shell_call, *engine_call, shell_call[0] - engine_call[0], shell_call[0] / engine_call[0]))
    print('"brackmoor-image" 1 MiB saved image, per fetch over %d sequential fetches: shell %.2f ms (%.2f-%.2f), '
          'engine alone %.2f ms (%.2f-%.2f); ratio %.2fx (goal at most 3x)'
          % (FETCHES, *shell_fetch, *engine_fetch, shell_fetch[0] / engine_fetch[0]))
    print('  for scale, the same file as a front-end file through "brackmoor" (no engine): %.2f ms (%.2f-%.2f)'
          % figure("file_fetch"))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default="build-rel", help="the build folder (default build-rel)")
    parser.add_argument("--runs", type=int, default=5, help="counted runs (default 5)")
    parser.add_argument("--rounds", type=int, default=7, help="timed rounds in each run (default 7, at least 2)")
    parser.add_argument("--measure", choices=("element", "frame"), default="element",
                        help="how an image fetch is timed (default element; see the header)")
    parser.add_argument("--json", help="also write the figures to this file (scripts/bench reads it)")
    options = parser.parse_args()
    if options.rounds < 2:
        parser.error("--rounds must be at least 2: the yardsticks are medians of repetitions")
    folder = os.path.abspath(options.build)

    def bench(display):
        with tempfile.TemporaryDirectory(prefix="page-bridge-bench-") as work:
            bench = Bench(folder, display, work, options.rounds, options.measure)
            bench.run()  # warm-up: caches filled, not counted
            runs = [bench.run() for _ in range(options.runs)]
            report(runs, options.rounds, options.measure)
            if options.json:
                # Each figure's value in every run, in ms.
                found = {key: {"unit": "ms", "values": [run[key] for run in runs]} for key in runs[0]}
                with open(options.json, "w", encoding="utf-8") as handle:
                    json.dump({"figures": found}, handle)
    run_in_session(bench, lambda: build(folder, ["brackmoor_live_native", "desktop_runtime",
                                                 "engine_page_calls_bench"]))


if __name__ == "__main__":
    main()
