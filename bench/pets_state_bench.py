#!/usr/bin/env python3
""""pets-state" through the built engine with the runtime's 5 built-in pets
and 32 installed ones, beside python3-pil decoding and previewing the same
37 sheets, timed in the same run:

  engine  "pets-state" over the JSON-lines bridge, from the request line to
          its answer: index.json and each pet.json read and checked, every
          sheet read within its limit, probed, decoded whole, its first cell
          scaled to 96 x 104, encoded as PNG and given as a data URL
  pil     each of the 37 sheet files read, decoded whole by PIL, its first
          192 x 208 cell cropped and scaled to 96 x 104, saved as PNG into
          memory and Base64-encoded

The installed sheets are 1536 x 2288 PNGs of their own colours with a band
of noise, about 1 MB each, so that no two decode alike. Each run starts the
engine over a fresh data folder, installs the 32 pets (untimed), makes one
untimed listing and one untimed baseline, then --rounds counted ones of each
in turns (the side that goes first changing each round); a run's figure is
the median of its rounds.

  /usr/bin/python3 bench/pets_state_bench.py [--build build-rel] [--runs 5] [--rounds 10] [--json FILE]
"""
# bench-limit: 900
# bench-goal: pets-state with 5 built-in and 32 installed pets beside python3-pil previewing the 37 sheets | engine_state | pil_previews | ratio <= 1.5
import base64
import io
import json
import os
import shutil
import statistics
import struct
import sys
import tempfile
import time
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

from PIL import Image  # noqa: E402

from bench_bridge import BridgeCalls, quit_engine  # noqa: E402
from bench_figures import bench_options, ms_figure, report_figures  # noqa: E402

INSTALLED = 32
WIDTH, HEIGHT = 1536, 2288
NOISE_ROWS = 200


def sheet_png(number):
    """A v2 sheet: a colour of its own, with a band of noise across it."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    colour = bytes(((number * 37) % 256, (number * 91) % 256, (number * 53) % 256, 255))
    plain = b"\x00" + colour * WIDTH
    rows = []
    for row in range(HEIGHT):
        if 1000 <= row < 1000 + NOISE_ROWS:
            rows.append(b"\x00" + os.urandom(WIDTH * 4))
        else:
            rows.append(plain)
    header = struct.pack(">IIBBBBB", WIDTH, HEIGHT, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(b"".join(rows), 6)) +
            chunk(b"IEND", b""))


def pil_previews(paths):
    previews = []
    for path in paths:
        with open(path, "rb") as handle:
            data = handle.read()
        with Image.open(io.BytesIO(data)) as sheet:
            sheet.load()
            cell = sheet.convert("RGBA").crop((0, 0, 192, 208)).resize((96, 104), Image.BILINEAR)
        out = io.BytesIO()
        cell.save(out, format="PNG")
        previews.append("data:image/png;base64," + base64.b64encode(out.getvalue()).decode("ascii"))
    return previews


class Bench(BridgeCalls):
    def __init__(self, build, rounds):
        self.engine = os.path.join(build, "engine", "brackmoor_engine")
        self.runtime = os.path.join(build, "dev-runtime")
        self.rounds = rounds

    def listing(self, host):
        started = time.perf_counter()
        pets = self.call(host, "pets-state")["pets"]
        elapsed = time.perf_counter() - started
        if len(pets) != INSTALLED + 5 or any(pet.get("unavailable") for pet in pets):
            raise RuntimeError("the engine listed %r" % [pet.get("key") for pet in pets])
        return elapsed

    def baseline(self, sheets):
        started = time.perf_counter()
        if len(pil_previews(sheets)) != len(sheets):
            raise RuntimeError("PIL missed a sheet")
        return time.perf_counter() - started

    def run(self):
        scratch = tempfile.mkdtemp(prefix="pets-state-bench-")
        try:
            sheets = []
            for number in range(INSTALLED):
                folder = os.path.join(scratch, "pets", "pet-%02d" % number)
                os.makedirs(folder)
                with open(os.path.join(folder, "pet.json"), "w", encoding="utf-8") as handle:
                    json.dump({"id": "bench-%02d" % number, "displayName": "Bench %02d" % number,
                               "spriteVersionNumber": 2, "spritesheetPath": "sheet.png"}, handle)
                with open(os.path.join(folder, "sheet.png"), "wb") as handle:
                    handle.write(sheet_png(number))
            builtin = os.path.join(self.runtime, "payload", "data", "pets")
            for name in sorted(os.listdir(builtin)):
                with open(os.path.join(builtin, name, "pet.json"), encoding="utf-8") as handle:
                    sheets.append(os.path.join(builtin, name, json.load(handle)["spritesheetPath"]))
            host = self.booted(self.engine, self.runtime, os.path.join(scratch, "data"), {})
            try:
                for number in range(INSTALLED):
                    self.call(host, "pets-install", {"path": os.path.join(scratch, "pets", "pet-%02d" % number)})
                installed = os.path.join(scratch, "data", "pets")
                for key in sorted(os.listdir(installed)):
                    if os.path.isdir(os.path.join(installed, key)):
                        sheets.append(os.path.join(installed, key, "spritesheet.png"))
                if len(sheets) != INSTALLED + 5:
                    raise RuntimeError("found %d sheets" % len(sheets))
                self.listing(host)
                self.baseline(sheets)
                engine, pil = [], []
                for number in range(self.rounds):
                    if number % 2:
                        pil.append(self.baseline(sheets))
                        engine.append(self.listing(host))
                    else:
                        engine.append(self.listing(host))
                        pil.append(self.baseline(sheets))
            finally:
                quit_engine(host)
            return statistics.median(engine), statistics.median(pil)
        finally:
            shutil.rmtree(scratch, ignore_errors=True)


def main():
    options = bench_options(__doc__, 10, "listings and baselines in a run")
    bench = Bench(os.path.abspath(options.build), options.rounds)
    runs = [bench.run() for _ in range(options.runs)]
    found = {"engine_state": ms_figure(runs, 0),
             "pil_previews": ms_figure(runs, 1)}
    report_figures(found, "engine_state", "pil_previews", options.json)


if __name__ == "__main__":
    main()
