#!/usr/bin/env python3
"""The built engine's peak resident memory while it downloads and stages a
delta update of 200 MiB over a 200 MiB baseline, beside the same engine's
idle figure, measured from /proc in the same run:

  idle     VmRSS of brackmoor_engine (/proc/<pid>/status) once it has
           booted over a fresh data folder and checked for the update, after
           a second of quiet
  staging  VmHWM of the same engine (its peak, reset to the idle figure
           through /proc/<pid>/clear_refs just before) once "update-state"
           answers "ready" after "update-download": the delta archive
           streamed to disk and proved, its 200 chunks proved, then the
           release rebuilt file by file from the baseline's files and the
           chunks, each file proved and written, the folder proved against
           the signed files and staged; the readings of VmRSS taken every
           20 ms meanwhile are its floor should the reset be refused

The baseline runtime (1.0.0) carries data/blob.bin, 209,715,200 random
bytes. Release 1.0.1 ("deltaOnly", the small release of
tests/fakes/update_releases.py besides) rebuilds data/blob.bin as 100 MiB
copied from the base in 1 MiB runs taken in another order, between them
100 MiB of new bytes, and adds data/fresh.bin, 100 MiB of new bytes: 200
chunks of 1 MiB, stored, in a delta archive of about 200 MiB. The origin is
tests/fakes/update_origin.py on 127.0.0.1:443 of a private network
namespace (tests/e2e/private_network.py), trusted through the test CA.
Each run is one engine over a fresh data folder; the figures are the
medians of the runs and the goal is on their difference.

  /usr/bin/python3 bench/update_delta_memory_bench.py [--build build-rel] [--runs 3] [--json FILE]
"""
# bench-limit: 900
# bench-goal: engine peak RSS staging a 200 MiB delta over a 200 MiB baseline, beside the idle engine (MiB) | staging_rss | idle_rss | difference <= 64
import argparse
import json
import os
import shutil
import statistics
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "fakes"))

import private_network  # noqa: E402
import update_origin  # noqa: E402

private_network.enter(hosts=[update_origin.HOST])

import update_releases as releases  # noqa: E402
from bench_bridge import BridgeCalls, quit_engine  # noqa: E402
from make_test_certs import make_test_certs  # noqa: E402

MIB = 1 << 20
BASE_MIB = 200
VERSION = "1.0.1"
ARCHIVE = VERSION + "-delta.zip"


def status_mib(pid, field):
    with open("/proc/%d/status" % pid, encoding="ascii") as handle:
        for line in handle:
            if line.startswith(field + ":"):
                return int(line.split()[1]) / 1024
    raise RuntimeError("no %s for process %d" % (field, pid))


def make_release(baseline):
    """The files of 1.0.1 and their delta over `baseline`, whose
    data/blob.bin is the 200 MiB base."""
    base = baseline.read("data/blob.bin")
    delta = releases.Delta()
    blob, operations = bytearray(), []
    for run in range(BASE_MIB // 2):
        # Every other MiB of the base, from its back half first.
        offset = ((run * 2 + BASE_MIB // 2) % BASE_MIB) * MIB
        operations.append(releases.copy_op(offset, MIB))
        blob += base[offset:offset + MIB]
        fresh = os.urandom(MIB)
        operations += delta.literals(fresh)
        blob += fresh
    blob = bytes(blob)
    delta.record("data/blob.bin", base, blob, operations)
    fresh = os.urandom(100 * MIB)
    delta.record("data/fresh.bin", None, fresh, delta.literals(fresh))
    files = releases.small_release(baseline)
    small = releases.delta_over(baseline, files)
    delta.records.update(small.records)
    delta.chunks.update(small.chunks)
    files.update({"data/blob.bin": (blob, False), "data/fresh.bin": (fresh, False)})
    delta.archive_as(ARCHIVE)
    return files, delta


class Bench(BridgeCalls):
    reply_timeout = 300

    def __init__(self, build, scratch):
        self.engine = os.path.join(build, "engine", "brackmoor_engine")
        self.scratch = scratch
        self.certs = os.path.join(scratch, "certs")
        self.ca = make_test_certs(self.certs)
        update_origin.make_cert(self.certs)
        self.baseline = releases.make_baseline(self.engine, scratch)
        self.baseline.add_files({"data/blob.bin": (os.urandom(BASE_MIB * MIB), False)})
        files, delta = make_release(self.baseline)
        self.served = os.path.join(scratch, "served")
        releases.publish(self.served, ARCHIVE, delta.archive_bytes)
        signed = releases.sign(self.baseline.private_key, releases.manifest(
            self.baseline, VERSION, files, delta=delta, delta_only=True))
        releases.publish(self.served, self.baseline.manifest_name(), releases.manifest_text(signed))
        self.env = {"SSL_CERT_FILE": self.ca, "HTTPS_PROXY": "http://127.0.0.1:9"}

    def run(self, number):
        data = os.path.join(self.scratch, "data-%d" % number)
        log = os.path.join(self.scratch, "log-%d" % number)
        with update_origin.OriginProcess(self.certs, self.served, log_path=log) as origin:
            host = self.booted(self.engine, self.baseline.root, data, self.env)
            try:
                state = self.call(host, "update-check", {})
                if state["phase"] != "available" or state["totalBytes"] != os.path.getsize(
                        os.path.join(self.served, ARCHIVE)):
                    raise RuntimeError("the check answered %r" % state)
                time.sleep(1)
                pid = host.proc.pid
                idle = status_mib(pid, "VmRSS")
                try:
                    with open("/proc/%d/clear_refs" % pid, "w", encoding="ascii") as handle:
                        handle.write("5")
                    reset = True
                except OSError:
                    reset = False
                sampled = [idle]
                stop = threading.Event()

                def sample():
                    while not stop.wait(0.02):
                        try:
                            sampled.append(status_mib(pid, "VmRSS"))
                        except (OSError, RuntimeError):
                            return

                sampler = threading.Thread(target=sample, daemon=True)
                sampler.start()
                try:
                    state = self.call(host, "update-download", {})
                    while state["phase"] == "downloading":
                        time.sleep(0.05)
                        state = self.call(host, "update-state")
                finally:
                    stop.set()
                    sampler.join()
                if state["phase"] != "ready":
                    raise RuntimeError("the download ended %r" % state)
                peak = max(sampled)
                if reset:
                    peak = max(peak, status_mib(pid, "VmHWM"))
            finally:
                quit_engine(host)
            fetched = [r["path"] for r in origin.requests()][1:]
            if fetched != [update_origin.PREFIX + ARCHIVE]:
                raise RuntimeError("the engine fetched %r, not the delta alone" % fetched)
        shutil.rmtree(data, ignore_errors=True)
        return idle, peak


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default="build-rel", help="the build folder (default build-rel)")
    parser.add_argument("--runs", type=int, default=3, help="counted runs (default 3)")
    parser.add_argument("--json", help="also write the figures to this file (scripts/bench reads it)")
    options = parser.parse_args()
    scratch = tempfile.mkdtemp(prefix="update-delta-memory-bench-")
    try:
        bench = Bench(os.path.abspath(options.build), scratch)
        runs = [bench.run(number) for number in range(options.runs)]
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    found = {"idle_rss": {"unit": "MiB", "values": [run[0] for run in runs]},
             "staging_rss": {"unit": "MiB", "values": [run[1] for run in runs]}}
    idle = statistics.median(found["idle_rss"]["values"])
    staging = statistics.median(found["staging_rss"]["values"])
    print("  median: idle %.1f MiB, staging %.1f MiB, difference %.1f MiB" % (idle, staging, staging - idle))
    if options.json:
        with open(options.json, "w", encoding="utf-8") as handle:
            json.dump({"figures": found}, handle)


if __name__ == "__main__":
    main()
