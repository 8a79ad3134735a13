#!/usr/bin/env python3
"""A "cloud-list" of an FTPS folder of 5,000 files through the built engine,
beside curl listing the same folder of the same server with MLSD, timed in
the same run:

  engine  "cloud-list" of the saved FTP connection's root over the
          JSON-lines bridge, from the request line to its answer: one
          session of its own (connect, AUTH TLS, login, the walk to the
          folder, MLSD over a TLS data connection that resumes the control
          session, QUIT), the entries checked and recorded for the browser
  curl    one `curl --ssl-reqd -X MLSD` of the same folder, from its start
          to its exit

The server is pure-ftpd on 127.0.0.1:2121 (tests/fakes/ftp_servers.py, its
certificate from tests/fakes/make_test_certs.py, which both clients trust).
Each run starts the engine over a fresh data folder, saves the connection,
makes one warm-up listing of each kind, then --rounds counted listings of
each kind in turns; a run's figure is the median of its rounds.

  /usr/bin/python3 bench/cloud_list_bench.py [--build build-rel] [--runs 5] [--rounds 15] [--json FILE]

Runs as root (pure-ftpd chroots its user).
"""
# bench-limit: 600
# bench-goal: cloud-list of 5,000 FTPS entries beside curl's MLSD | engine_list | curl_mlsd | ratio <= 2
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "fakes"))

from ftp_servers import USER, PureFtpd  # noqa: E402
from bench_bridge import BridgeCalls, quit_engine  # noqa: E402
from bench_figures import bench_options, ms_figure, report_figures  # noqa: E402
from make_test_certs import make_test_certs  # noqa: E402

ENTRIES = 5000
PASSWORD = "bench-pw-5e1c"


class Bench(BridgeCalls):
    reply_timeout = 120

    def __init__(self, build, rounds):
        self.engine = os.path.join(build, "engine", "brackmoor_engine")
        self.runtime = os.path.join(build, "dev-runtime")
        self.rounds = rounds

    def listing(self, host, connection):
        started = time.perf_counter()
        listed = self.call(host, "cloud-list", {"id": connection})
        elapsed = time.perf_counter() - started
        if len(listed["entries"]) != ENTRIES:
            raise RuntimeError("the engine listed %d entries" % len(listed["entries"]))
        return elapsed

    def curl(self, ca_file):
        command = ["curl", "--silent", "--show-error", "--fail", "--ssl-reqd", "--cacert", ca_file,
                   "--user", "%s:%s" % (USER, PASSWORD), "-X", "MLSD", "ftp://localhost:2121/"]
        started = time.perf_counter()
        done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        elapsed = time.perf_counter() - started
        if done.returncode != 0:
            raise RuntimeError("curl failed: %s" % done.stderr.decode("utf-8", "replace"))
        lines = [line for line in done.stdout.splitlines() if b"type=file" in line]
        if len(lines) != ENTRIES:
            raise RuntimeError("curl listed %d files" % len(lines))
        return elapsed

    def run(self):
        scratch = tempfile.mkdtemp(prefix="cloud-list-bench-")
        # The server's account finds the served folder below this one.
        os.chmod(scratch, 0o755)
        try:
            certs = os.path.join(scratch, "certs")
            ca_file = make_test_certs(certs)
            share = os.path.join(scratch, "share")
            os.makedirs(share)
            for n in range(ENTRIES):
                with open(os.path.join(share, "file-%05d.txt" % n), "w", encoding="ascii") as handle:
                    handle.write("x")
            with PureFtpd(os.path.join(scratch, "server"), share, PASSWORD, certs):
                data = os.path.join(scratch, "data")
                os.makedirs(data)
                host = self.booted(self.engine, self.runtime, data, {"SSL_CERT_FILE": ca_file})
                try:
                    state = self.call(host, "cloud-save", {
                        "type": "ftp", "name": "Bench", "host": "localhost", "port": 2121, "username": USER,
                        "password": PASSWORD, "secure": True})
                    connection = state["settings"]["cloudProviders"][-1]["id"]
                    self.listing(host, connection)
                    self.curl(ca_file)
                    engine, curl = [], []
                    for _ in range(self.rounds):
                        engine.append(self.listing(host, connection))
                        curl.append(self.curl(ca_file))
                finally:
                    quit_engine(host)
            return statistics.median(engine), statistics.median(curl)
        finally:
            shutil.rmtree(scratch, ignore_errors=True)


def main():
    options = bench_options(__doc__, 15, "listings of each kind in a run")
    bench = Bench(os.path.abspath(options.build), options.rounds)
    runs = [bench.run() for _ in range(options.runs)]
    found = {"engine_list": ms_figure(runs, 0),
             "curl_mlsd": ms_figure(runs, 1)}
    report_figures(found, "engine_list", "curl_mlsd", options.json)


if __name__ == "__main__":
    main()
