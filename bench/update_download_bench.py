#!/usr/bin/env python3
"""A 200 MiB full update archive downloaded and staged by the built engine
from the update origin, beside python3 fetching the same URL over TLS from
the same origin and `sha256sum` reading the copy, timed in the same run:

  engine  "update-download" over the JSON-lines bridge after a check, from
          the request line until "update-state" answers "ready": the GET
          from the fixed origin, the archive streamed to a partial file
          while it is hashed, its size and SHA-256 proved, the file
          published, read again and proved, every entry inflated (stored
          here: random bytes do not shrink) and proved by CRC-32 and
          SHA-256 while it is written, the folder proved once more against
          the signed files, moved under releases/ and the staged pointer
          written
  python  a python3 process of its own fetching the archive's URL over
          TLS with http.client into the same disk's scratch folder, then
          `sha256sum` of the copy, from the first's start to the second's
          exit

The fair baseline is the same bytes over the same protocol from the same
server, written to the same disk and hashed once: what a download must do
at the least. The origin is tests/fakes/update_origin.py, a program of its
own on 127.0.0.1:443 of a private network namespace whose /etc/hosts maps
the update origin's name there (tests/e2e/private_network.py); both clients
trust the test CA. The baseline runtime (1.0.0) and the signed release
(1.0.1: the small release of tests/fakes/update_releases.py and a
209,715,200-byte data/blob.bin of random bytes, a full archive in the
strict ZIP layout) are made once. Each round starts the engine over a fresh
data folder and checks for the update outside the timing; a warm-up of
each kind, then --rounds counted ones in turns. A run's figure is the
median of its rounds.

  /usr/bin/python3 bench/update_download_bench.py [--build build-rel] [--runs 5] [--rounds 3] [--json FILE]
"""
# bench-limit: 900
# bench-goal: 200 MiB full update archive downloaded and staged beside python3 over TLS plus sha256sum | engine_download | python_fetch | ratio <= 1.5
import hashlib
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "fakes"))

import private_network  # noqa: E402
import update_origin  # noqa: E402

private_network.enter(hosts=[update_origin.HOST])

import update_releases as releases  # noqa: E402
from bench_bridge import BridgeCalls, quit_engine  # noqa: E402
from bench_figures import bench_options, ms_figure, report_figures  # noqa: E402
from make_test_certs import make_test_certs  # noqa: E402

BLOB_BYTES = 209_715_200
VERSION = "1.0.1"
ARCHIVE = VERSION + "-full.zip"
FETCH = r"""
import http.client, ssl, sys
context = ssl.create_default_context(cafile=sys.argv[1])
connection = http.client.HTTPSConnection(sys.argv[2], 443, context=context, timeout=60)
connection.request("GET", sys.argv[3], headers={"cache-control": "no-cache"})
response = connection.getresponse()
if response.status != 200:
    raise SystemExit("HTTP %d" % response.status)
with open(sys.argv[4], "wb") as out:
    while piece := response.read(1 << 20):
        out.write(piece)
"""


class Bench(BridgeCalls):
    reply_timeout = 120

    def __init__(self, build, rounds, scratch):
        self.engine = os.path.join(build, "engine", "brackmoor_engine")
        self.rounds = rounds
        self.scratch = scratch
        self.certs = os.path.join(scratch, "certs")
        self.ca = make_test_certs(self.certs)
        update_origin.make_cert(self.certs)
        self.baseline = releases.make_baseline(self.engine, scratch)
        files = dict(releases.small_release(self.baseline), **{"data/blob.bin": (os.urandom(BLOB_BYTES), False)})
        archive = releases.strict_zip(files, zipfile.ZIP_STORED)
        self.digest = hashlib.sha256(archive).hexdigest()
        self.served = os.path.join(scratch, "served")
        releases.publish(self.served, ARCHIVE, archive)
        signed = releases.sign(self.baseline.private_key, releases.manifest(
            self.baseline, VERSION, files, releases.archive_record(ARCHIVE, archive)))
        releases.publish(self.served, self.baseline.manifest_name(), releases.manifest_text(signed))
        self.env = {"SSL_CERT_FILE": self.ca, "HTTPS_PROXY": "http://127.0.0.1:9"}

    def engine_round(self, number):
        data = os.path.join(self.scratch, "data-%d" % number)
        host = self.booted(self.engine, self.baseline.root, data, self.env)
        try:
            if self.call(host, "update-check", {})["phase"] != "available":
                raise RuntimeError("the check found no update")
            started = time.perf_counter()
            state = self.call(host, "update-download", {})
            while state["phase"] == "downloading":
                time.sleep(0.005)
                state = self.call(host, "update-state")
            elapsed = time.perf_counter() - started
            if state["phase"] != "ready":
                raise RuntimeError("the download ended %r" % state)
        finally:
            quit_engine(host)
        shutil.rmtree(data)
        return elapsed

    def python_round(self):
        copy = os.path.join(self.scratch, "python-copy")
        started = time.perf_counter()
        subprocess.run([sys.executable, "-c", FETCH, self.ca, update_origin.HOST, update_origin.PREFIX + ARCHIVE,
                        copy], check=True)
        summed = subprocess.run(["sha256sum", copy], stdout=subprocess.PIPE, check=True)
        elapsed = time.perf_counter() - started
        if summed.stdout.split()[0].decode("ascii") != self.digest:
            raise RuntimeError("the python copy is not the served archive")
        os.remove(copy)
        return elapsed

    def run(self, rounds_done):
        engine, python = [], []
        with update_origin.OriginProcess(self.certs, self.served, log_path=os.path.join(self.scratch, "log")):
            self.engine_round(rounds_done)
            self.python_round()
            for number in range(self.rounds):
                engine.append(self.engine_round(rounds_done + 1 + number))
                python.append(self.python_round())
        return statistics.median(engine), statistics.median(python)


def main():
    options = bench_options(__doc__, 3, "downloads and fetches in a run")
    scratch = tempfile.mkdtemp(prefix="update-download-bench-")
    try:
        bench = Bench(os.path.abspath(options.build), options.rounds, scratch)
        runs = [bench.run(run * (options.rounds + 1)) for run in range(options.runs)]
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    found = {"engine_download": ms_figure(runs, 0), "python_fetch": ms_figure(runs, 1)}
    report_figures(found, "engine_download", "python_fetch", options.json)


if __name__ == "__main__":
    main()
