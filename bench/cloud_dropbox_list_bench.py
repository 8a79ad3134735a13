#!/usr/bin/env python3
"""A "cloud-list" of a Dropbox folder of 100,000 entries over 100 pages
through the built engine, beside python3's http.client fetching the same
100 pages from the same server, timed in the same run:

  engine  "cloud-list" of the saved Dropbox connection's root over the
          JSON-lines bridge, from the request line to its answer: the
          list_folder page and 99 list_folder/continue pages from the
          provider's fixed host, each answer decoded and mapped, the entries
          sorted, recorded for the browser and answered
  python  the same 100 POSTs over TLS with http.client, a connection of its
          own for each, each answer read whole and parsed as JSON

The server is tests/fakes/cloud_provider_server.py on 127.0.0.1:443 of a
private network namespace whose own /etc/hosts maps the provider's names
there (tests/e2e/private_network.py); both clients trust the test CA. Each
run starts the engine over a fresh data folder, saves the connection, makes
one warm-up listing of each kind, then --rounds counted listings of each
kind in turns; a run's figure is the median of its rounds.

  /usr/bin/python3 bench/cloud_dropbox_list_bench.py [--build build-rel] [--runs 5] [--rounds 5] [--json FILE]
"""
# bench-limit: 600
# bench-goal: cloud-list of a 100-page Dropbox folder beside http.client | engine_list | python_pages | ratio <= 2
import http.client
import json
import os
import shutil
import ssl
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "fakes"))

import private_network  # noqa: E402
import cloud_provider_server as fake  # noqa: E402

private_network.enter(hosts=fake.HOSTS)

from bench_bridge import BridgeCalls, quit_engine  # noqa: E402
from bench_figures import bench_options, ms_figure, report_figures  # noqa: E402
from make_test_certs import make_test_certs  # noqa: E402

PAGES = 100
PER_PAGE = 1000
TOKEN = "bench-dbx-7a2f"


def page_of(number):
    entries = [{".tag": "file", "name": "f-%03d-%04d.txt" % (number, n), "id": "id:%d-%d" % (number, n),
                "path_lower": "/f-%03d-%04d.txt" % (number, n), "path_display": "/f-%03d-%04d.txt" % (number, n),
                "size": 1, "rev": "r%d" % n, "server_modified": "2026-12-01T10:00:00Z"} for n in range(PER_PAGE)]
    return fake.dropbox_page(entries, "c%d" % (number + 1), number + 1 < PAGES)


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
        if len(listed["entries"]) != PAGES * PER_PAGE:
            raise RuntimeError("the engine listed %d entries" % len(listed["entries"]))
        return elapsed

    def python_pages(self, ca_file):
        context = ssl.create_default_context(cafile=ca_file)
        started = time.perf_counter()
        count = 0
        for number in range(PAGES):
            path, body = (("/2/files/list_folder", {"path": "", "limit": PER_PAGE}) if number == 0 else
                          ("/2/files/list_folder/continue", {"cursor": "c%d" % number}))
            connection = http.client.HTTPSConnection(fake.DROPBOX_API, 443, context=context)
            connection.request("POST", path, body=json.dumps(body, separators=(",", ":")),
                               headers={"Authorization": "Bearer " + TOKEN, "Content-Type": "application/json"})
            answer = connection.getresponse()
            count += len(json.loads(answer.read())["entries"])
            connection.close()
        elapsed = time.perf_counter() - started
        if count != PAGES * PER_PAGE:
            raise RuntimeError("http.client read %d entries" % count)
        return elapsed

    def run(self):
        scratch = tempfile.mkdtemp(prefix="cloud-dropbox-bench-")
        try:
            certs = os.path.join(scratch, "certs")
            ca_file = make_test_certs(certs)
            fake.make_cert(certs)
            with fake.CloudProviderServer(certs) as server:
                server.expect("POST", fake.DROPBOX_API, "/2/files/list_folder", fake.json_answer(page_of(0)),
                              json_body={"path": "", "limit": PER_PAGE}, times=None)
                for number in range(1, PAGES):
                    server.expect("POST", fake.DROPBOX_API, "/2/files/list_folder/continue",
                                  fake.json_answer(page_of(number)), json_body={"cursor": "c%d" % number}, times=None)
                data = os.path.join(scratch, "data")
                os.makedirs(data)
                host = self.booted(self.engine, self.runtime, data, {"SSL_CERT_FILE": ca_file})
                try:
                    state = self.call(host, "cloud-save", {"type": "dropbox", "name": "Bench", "token": TOKEN})
                    connection = state["settings"]["cloudProviders"][-1]["id"]
                    self.listing(host, connection)
                    self.python_pages(ca_file)
                    engine, python = [], []
                    for _ in range(self.rounds):
                        engine.append(self.listing(host, connection))
                        python.append(self.python_pages(ca_file))
                finally:
                    quit_engine(host)
            return statistics.median(engine), statistics.median(python)
        finally:
            shutil.rmtree(scratch, ignore_errors=True)


def main():
    options = bench_options(__doc__, 5, "listings of each kind in a run")
    bench = Bench(os.path.abspath(options.build), options.rounds)
    runs = [bench.run() for _ in range(options.runs)]
    found = {"engine_list": ms_figure(runs, 0),
             "python_pages": ms_figure(runs, 1)}
    report_figures(found, "engine_list", "python_pages", options.json)


if __name__ == "__main__":
    main()
