#!/usr/bin/env python3
""""setup-detect" through the built engine with a local Ollama answering and
no Codex or Claude Code program installed, beside python3's http.client
fetching the same two Ollama endpoints, timed in the same run:

  engine  "setup-detect" over the JSON-lines bridge, from the request line
          to its answer: the four probes at once (Ollama's "/api/tags" then
          "/api/ps", Zeredazad's refused connection, the program search over
          an empty home folder and PATH), the recommendations written
  python  GET /api/tags and GET /api/ps with http.client, one connection
          each, sending the same request bytes as the engine, each answer
          read whole and parsed as JSON

The Ollama server is the strict fake of tests/fakes/fake_local_services.py
on 127.0.0.1:11434 of a private network namespace
(tests/e2e/private_network.py), where nothing listens on 10100. Each run
starts the engine over a fresh data folder with HOME, PATH and XDG_DATA_HOME
in empty folders of its own, makes one untimed detection and one untimed
pair of fetches, then --rounds counted ones of each in turns (the side that
goes first changing each round); a run's figure is the median of its rounds.

The goal, at most 3 times the two fetches plus 20 ms, has no form of its own
in the goal lines: "allowed" is that bound for each run, and the second goal
bounds the detection's median by it (ratio <= 1).

  /usr/bin/python3 bench/setup_detect_bench.py [--build build-rel] [--runs 5] [--rounds 20] [--json FILE]
"""
# bench-limit: 600
# bench-goal: setup-detect with Ollama answering and no programs beside http.client's two requests | engine_detect | python_fetch | -
# bench-goal: setup-detect within 3 times the two requests plus 20 ms | engine_detect | allowed | ratio <= 1
import http.client
import json
import os
import shutil
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "fakes"))

import private_network  # noqa: E402

private_network.enter()

from bench_bridge import BridgeCalls, quit_engine  # noqa: E402
from bench_figures import bench_options, ms_figure, report_figures  # noqa: E402
from fake_local_services import OLLAMA_PORT, LocalService, json_answer  # noqa: E402

TAGS = {"models": [{"name": "llama3:8b", "size": 4661224676, "digest": "365c0bd3c000", "details": {
    "format": "gguf", "family": "llama", "parameter_size": "8.0B", "quantization_level": "Q4_0"}}]}
RUNNING = {"models": []}


class Bench(BridgeCalls):
    def __init__(self, build, rounds):
        self.engine = os.path.join(build, "engine", "brackmoor_engine")
        self.runtime = os.path.join(build, "dev-runtime")
        self.rounds = rounds

    def detection(self, host):
        started = time.perf_counter()
        found = self.call(host, "setup-detect", {})
        elapsed = time.perf_counter() - started
        ollama = found["recommendations"][1]
        if ollama["status"] != "ready" or [r["status"] for r in found["recommendations"]].count("not-found") != 3:
            raise RuntimeError("the detection found %r" % (found,))
        return elapsed

    def python_fetch(self):
        started = time.perf_counter()
        answers = []
        for path in ("/api/tags", "/api/ps"):
            connection = http.client.HTTPConnection("127.0.0.1", OLLAMA_PORT)
            connection.putrequest("GET", path, skip_host=True, skip_accept_encoding=True)
            connection.putheader("Host", "127.0.0.1:%d" % OLLAMA_PORT)
            connection.putheader("Accept", "application/json")
            connection.putheader("Connection", "close")
            connection.endheaders()
            answer = connection.getresponse()
            answers.append(json.loads(answer.read()))
            connection.close()
        elapsed = time.perf_counter() - started
        if answers != [TAGS, RUNNING]:
            raise RuntimeError("http.client read %r" % (answers,))
        return elapsed

    def run(self):
        scratch = tempfile.mkdtemp(prefix="setup-detect-bench-")
        try:
            folders = {name: os.path.join(scratch, name) for name in ("home", "bin", "xdg", "data")}
            for folder in folders.values():
                os.makedirs(folder)
            env = {"HOME": folders["home"], "PATH": folders["bin"], "XDG_DATA_HOME": folders["xdg"]}
            with LocalService("ollama", {"/api/tags": json_answer(TAGS), "/api/ps": json_answer(RUNNING)}):
                host = self.booted(self.engine, self.runtime, folders["data"], env)
                try:
                    self.detection(host)
                    self.python_fetch()
                    engine, python = [], []
                    for number in range(self.rounds):
                        if number % 2:
                            python.append(self.python_fetch())
                            engine.append(self.detection(host))
                        else:
                            engine.append(self.detection(host))
                            python.append(self.python_fetch())
                finally:
                    quit_engine(host)
            return statistics.median(engine), statistics.median(python)
        finally:
            shutil.rmtree(scratch, ignore_errors=True)


def main():
    options = bench_options(__doc__, 20, "detections and fetches in a run")
    bench = Bench(os.path.abspath(options.build), options.rounds)
    runs = [bench.run() for _ in range(options.runs)]
    found = {"engine_detect": ms_figure(runs, 0),
             "python_fetch": ms_figure(runs, 1),
             "allowed": {"unit": "ms", "values": [3 * r[1] * 1000 + 20 for r in runs]}}
    report_figures(found, "engine_detect", "python_fetch", options.json)
    print("  within 3x + 20 ms: %.2f of the bound" % (statistics.median(found["engine_detect"]["values"])
                                                    / statistics.median(found["allowed"]["values"])))


if __name__ == "__main__":
    main()
