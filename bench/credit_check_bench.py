#!/usr/bin/env python3
"""One forced OpenRouter credit check through the built engine, beside curl
making the same two requests, timed in the same run against the same
loopback TLS fake (tests/fakes/fake_model_server.py with the test CA):

  engine  "account-limits-refresh" over the JSON-lines bridge, from the
          request line to its answer, with one OpenRouter connection saved
          (API key and management key): GET /api/v1/key and GET
          /api/v1/credits, checked together, and the entry answered
  curl    one curl program asking both addresses in parallel with the same
          headers, from its start to its exit

Each run starts the engine over a fresh data folder and the fake (which
also serves the model directory the engine reads at its start and after the
first save), saves the connection, makes one warm-up check, then --rounds counted checks of each
kind in turns; a run's figure is the median of its rounds.

  /usr/bin/python3 bench/credit_check_bench.py [--build build-rel] [--runs 5] [--rounds 15] [--json FILE]
"""
# bench-limit: 600
# bench-goal: forced credit check beside curl's two requests | engine_check | curl_two_requests | ratio <= 2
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

from fake_model import FakeModelServer, json_reply, step  # noqa: E402
from bench_bridge import BridgeCalls, quit_engine  # noqa: E402
from bench_figures import bench_options, ms_figure, report_figures  # noqa: E402
from make_test_certs import make_test_certs  # noqa: E402

KEY_REPLY = {"data": {"limit": 20, "limit_remaining": 7.5, "limit_reset": "monthly"}}
CREDITS_REPLY = {"data": {"total_credits": 10, "total_usage": 2.5}}
API_KEY = "or-key"
MANAGEMENT_KEY = "or-management"


def credit_script(checks):
    """Both requests of `checks` checks, in any interleaving, after the
    public model directory behind the same base, which the engine reads
    without a key at its start and after the first save (the latter may
    cross the check that save starts), and never during the counted checks."""
    key = step("GET", "/api/v1/key", json_reply(KEY_REPLY),
               headers={"authorization": "Bearer " + API_KEY, "x-title": "Wrenhollow"}, repeat="any")
    credits = step("GET", "/api/v1/credits", json_reply(CREDITS_REPLY),
                   headers={"authorization": "Bearer " + MANAGEMENT_KEY, "x-title": "Wrenhollow"}, repeat="any")
    directory = step("GET", "/api/v1/models", json_reply({"data": []}), absent=["authorization"], repeat="any")
    return [directory, key, credits] * 2 + [key, credits] * (2 * checks + 2)


class Bench(BridgeCalls):
    reply_timeout = 60

    def __init__(self, build, rounds):
        self.engine = os.path.join(build, "engine", "brackmoor_engine")
        self.runtime = os.path.join(build, "dev-runtime")
        self.rounds = rounds

    def check(self, host):
        started = time.perf_counter()
        entries = self.call(host, "account-limits-refresh")
        elapsed = time.perf_counter() - started
        [entry] = entries
        if entry["balance"]["status"] != "known" or entry["balance"]["stale"]:
            raise RuntimeError("the check did not read the balance: %r" % entry)
        return elapsed

    def curl(self, base, ca_file):
        command = ["curl", "--silent", "--show-error", "--fail", "--no-progress-meter", "--cacert", ca_file, "--parallel",
                   "--parallel-immediate", "-H", "x-title: Wrenhollow",
                   "-H", "authorization: Bearer " + API_KEY, base + "/key", "-o", "/dev/null",
                   "--next", "--cacert", ca_file, "-H", "x-title: Wrenhollow",
                   "-H", "authorization: Bearer " + MANAGEMENT_KEY, base + "/credits", "-o", "/dev/null"]
        started = time.perf_counter()
        done = subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        elapsed = time.perf_counter() - started
        if done.returncode != 0:
            raise RuntimeError("curl failed: %s" % done.stderr.decode("utf-8", "replace"))
        return elapsed

    def run(self):
        scratch = tempfile.mkdtemp(prefix="credit-check-bench-")
        try:
            ca_file = make_test_certs(os.path.join(scratch, "certs"))
            fake = FakeModelServer(credit_script(2 * self.rounds + 4), tls=os.path.join(scratch, "certs"))
            fake.start()
            try:
                base = fake.base_url + "/api/v1"
                data = os.path.join(scratch, "data")
                os.makedirs(data)
                host = self.booted(self.engine, self.runtime, data,
                                   {"SSL_CERT_FILE": ca_file, "BRACKMOOR_OPENROUTER_API_BASE": base})
                try:
                    self.call(host, "mutate", {"operation": "provider-save", "value": {
                        "kind": "openrouter", "protocol": "chat", "mode": "cloud", "name": "OR", "url": base,
                        "apiKey": API_KEY, "managementKey": MANAGEMENT_KEY, "models": []}})
                    self.check(host)
                    self.curl(base, ca_file)
                    engine, curl = [], []
                    for _ in range(self.rounds):
                        engine.append(self.check(host))
                        curl.append(self.curl(base, ca_file))
                finally:
                    quit_engine(host)
            finally:
                fake.stop()
            if fake.violations():
                raise RuntimeError("the fake saw violations: %r" % fake.violations())
            return statistics.median(engine), statistics.median(curl)
        finally:
            shutil.rmtree(scratch, ignore_errors=True)


def main():
    options = bench_options(__doc__, 15, "checks of each kind in a run")
    bench = Bench(os.path.abspath(options.build), options.rounds)
    runs = [bench.run() for _ in range(options.runs)]
    found = {"engine_check": ms_figure(runs, 0),
             "curl_two_requests": ms_figure(runs, 1)}
    report_figures(found, "engine_check", "curl_two_requests", options.json)


if __name__ == "__main__":
    main()
