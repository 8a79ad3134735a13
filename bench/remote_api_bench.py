#!/usr/bin/env python3
"""The remote access server's HTTP API through the built engine, beside a
bare Boost.Beast server (bench/remote_bare_server.cpp) answering the same
requests with the same bytes, in the same run:

  status      2,000 GET /api/v1/status with a bearer token, one after the
              other on one kept-alive connection: the median round trip
  chats       64 clients, each on its kept-alive connection, 200 GET
              /api/v1/chats/C?limit=50 each (the newest 50 messages of the
              fixture's chat of 120): requests answered a second
  rss         the engine's resident memory at its largest during "chats",
              beside the same before it

The bare server reads each request whole and answers it with a body of the
engine's own reply to it, its connections laid out on threads as the
engine's server lays them out (one event loop a thread, as many threads as
the cores up to four, remote/server/remote_server.cpp), so what the ratio
shows is the engine's guard, authentication, routing, backend call and reply
building. Both are driven by the same python3 clients: one raw
socket for the round trips, and for the 64 clients 8 processes of 8 asyncio
connections (one process would measure its own interpreter). The sides
alternate, the one going first changing each run.

The remote access server is the product engine's own, over the data
folder's workspace, driven through the tests' peers
(tests/e2e/remote_access_peers.py) without their fault-injection switches;
the build named is configured (Release) the first time.

  /usr/bin/python3 bench/remote_api_bench.py [--build build-rel] [--runs 3] [--json FILE]
"""
# bench-limit: 1800
# bench-goal: GET /api/v1/status round trip with a bearer, kept alive, beside the bare server | status | bare_status | ratio <= 2
# bench-goal: 64 clients x 200 GET /api/v1/chats/C?limit=50, requests a second beside the bare server | chats | bare_chats | ratio >= 0.5
# bench-goal: engine RSS during those requests beside before them (MiB) | chats_rss | idle_rss | difference <= 32
import argparse
import asyncio
import json
import multiprocessing
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(SOURCE, "tests", "e2e"))

from remote_access_peers import C, RemoteEngine, free_port, rss_kib, write_workspace  # noqa: E402

ROUND_TRIPS = 2000
WARM_TRIPS = 200
PROCESSES = 8
CLIENTS_PER_PROCESS = 8
REQUESTS_PER_CLIENT = 200
# The engine's remote server serves its connections on as many threads.
SERVING_THREADS = 4
CHATS_TARGET = "/api/v1/chats/%s?limit=50" % C


def say(text):
    sys.stderr.write(text + "\n")
    sys.stderr.flush()


def prepared_build(build):
    """A Release build with its engine, runtime and bare server built."""
    if not os.path.exists(os.path.join(build, "build.ninja")):
        subprocess.run(["cmake", "-S", SOURCE, "-B", build, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release"],
                       check=True, stdout=sys.stderr)
    subprocess.run(["cmake", "--build", build, "--target", "brackmoor_engine", "dev_runtime", "remote_bare_server"],
                   check=True, stdout=sys.stderr)
    return build


def request(target, token, port):
    return ("GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nAuthorization: Bearer %s\r\n\r\n" % (target, port, token)).encode()


def read_reply(sock, pending):
    """One reply from a kept-alive socket: (status, body, bytes left over)."""
    while (end := pending.find(b"\r\n\r\n")) < 0:
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionError("the server closed the connection")
        pending += chunk
    head = pending[:end].decode("latin-1")
    length = 0
    for line in head.split("\r\n")[1:]:
        name, _, value = line.partition(":")
        if name.lower() == "content-length":
            length = int(value)
    total = end + 4 + length
    while len(pending) < total:
        chunk = sock.recv(max(65536, total - len(pending)))
        if not chunk:
            raise ConnectionError("the server closed the connection")
        pending += chunk
    return int(head.split()[1]), pending[end + 4:total], pending[total:]


def round_trips(port, raw, count):
    """The median of `count` round trips on one connection, in microseconds."""
    times = []
    with socket.create_connection(("127.0.0.1", port), timeout=30) as sock:
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        pending = b""
        for _ in range(count):
            started = time.perf_counter_ns()
            sock.sendall(raw)
            status, _, pending = read_reply(sock, pending)
            times.append(time.perf_counter_ns() - started)
            if status != 200:
                raise RuntimeError("a round trip was answered %d" % status)
    return statistics.median(times) / 1000


async def client(port, raw, count):
    reader, writer = await asyncio.open_connection("127.0.0.1", port)
    served = 0
    try:
        for _ in range(count):
            writer.write(raw)
            head = await reader.readuntil(b"\r\n\r\n")
            length = 0
            for line in head.split(b"\r\n")[1:]:
                name, _, value = line.partition(b":")
                if name.lower() == b"content-length":
                    length = int(value)
            await reader.readexactly(length)
            served += head.startswith(b"HTTP/1.1 200 ")
    finally:
        writer.close()
    return served


def client_process(port, raw, ready, go, results):
    async def all_clients():
        return await asyncio.gather(*[client(port, raw, REQUESTS_PER_CLIENT) for _ in range(CLIENTS_PER_PROCESS)])
    ready.release()
    go.wait()
    results.put(sum(asyncio.run(all_clients())))


def concurrent_requests(port, raw, engine_pid=None):
    """64 clients x 200 requests: (requests a second, largest RSS in MiB seen meanwhile)."""
    context = multiprocessing.get_context("spawn")
    ready, go, results = context.Semaphore(0), context.Event(), context.Queue()
    workers = [context.Process(target=client_process, args=(port, raw, ready, go, results))
               for _ in range(PROCESSES)]
    for worker in workers:
        worker.start()
    for _ in workers:
        ready.acquire()
    largest = [rss_kib(engine_pid) if engine_pid else 0]
    sampling = threading.Event()

    def sample():
        while not sampling.wait(0.02):
            largest[0] = max(largest[0], rss_kib(engine_pid))
    sampler = threading.Thread(target=sample, daemon=True)
    if engine_pid:
        sampler.start()
    started = time.perf_counter()
    go.set()
    served = sum(results.get(timeout=600) for _ in workers)
    elapsed = time.perf_counter() - started
    sampling.set()
    for worker in workers:
        worker.join(60)
    expected = PROCESSES * CLIENTS_PER_PROCESS * REQUESTS_PER_CLIENT
    if served != expected:
        raise RuntimeError("%d of %d requests were answered 200" % (served, expected))
    if engine_pid:
        sampler.join(10)
        largest[0] = max(largest[0], rss_kib(engine_pid))
    return expected / elapsed, largest[0] / 1024


class BareServer:
    def __init__(self, build, body, folder):
        path = os.path.join(folder, "body-%d" % len(body))
        with open(path, "wb") as handle:
            handle.write(body)
        threads = str(min(os.cpu_count() or 1, SERVING_THREADS))
        self.proc = subprocess.Popen([os.path.join(build, "bench", "remote_bare_server"), path, threads],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.port = int(self.proc.stdout.readline())

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=30)


def one_run(build, scratch, engine_first):
    """One run's figures, by name."""
    data = os.path.join(scratch, "data")
    write_workspace(data, os.path.join(scratch, "projects"))
    engine = RemoteEngine(os.path.join(build, "engine", "brackmoor_engine"), os.path.join(build, "dev-runtime"),
                          data).start(fixture=False)
    try:
        port = free_port()
        engine.configure(port)
        token = engine.token(["chats:read"])["token"]
        bodies = {}
        for name, target in (("status", "/api/v1/status"), ("chats", CHATS_TARGET)):
            with socket.create_connection(("127.0.0.1", port), timeout=30) as sock:
                sock.sendall(request(target, token, port))
                status, bodies[name], _ = read_reply(sock, b"")
                if status != 200:
                    raise RuntimeError("GET for %s answered %d: %r" % (name, status, bodies[name]))
        bare_status = BareServer(build, bodies["status"], scratch)
        bare_chats = BareServer(build, bodies["chats"], scratch)
        try:
            found = {}
            sides = [("engine", port, engine.pid), ("bare", None, None)]
            for side, side_port, pid in (sides if engine_first else sides[::-1]):
                prefix = "" if side == "engine" else "bare_"
                status_port = side_port or bare_status.port
                chats_port = side_port or bare_chats.port
                raw_status = request("/api/v1/status", token, status_port)
                raw_chats = request(CHATS_TARGET, token, chats_port)
                round_trips(status_port, raw_status, WARM_TRIPS)
                found[prefix + "status"] = round_trips(status_port, raw_status, ROUND_TRIPS)
                round_trips(chats_port, raw_chats, WARM_TRIPS)
                if pid:
                    found["idle_rss"] = rss_kib(pid) / 1024
                found[prefix + "chats"], largest = concurrent_requests(chats_port, raw_chats, pid)
                if pid:
                    found["chats_rss"] = largest
            return found
        finally:
            bare_status.close()
            bare_chats.close()
    finally:
        engine.quit()


UNITS = {"status": "us", "bare_status": "us", "chats": "", "bare_chats": "", "idle_rss": "MiB", "chats_rss": "MiB"}


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default="build-rel", help="the build folder (default build-rel)")
    parser.add_argument("--runs", type=int, default=3, help="counted runs (default 3)")
    parser.add_argument("--json", help="also write the figures to this file (scripts/bench reads it)")
    options = parser.parse_args()
    build = prepared_build(os.path.abspath(options.build))
    runs = []
    for number in range(options.runs):
        scratch = tempfile.mkdtemp(prefix="remote-api-bench-")
        try:
            runs.append(one_run(build, scratch, engine_first=number % 2 == 0))
        finally:
            shutil.rmtree(scratch, ignore_errors=True)
        run = runs[-1]
        say("  run %d: status %.0f us (bare %.0f us), chats %.0f/s (bare %.0f/s), RSS %.1f -> %.1f MiB" %
            (number + 1, run["status"], run["bare_status"], run["chats"], run["bare_chats"], run["idle_rss"],
             run["chats_rss"]))
    found = {name: {"unit": unit, "values": [run[name] for run in runs]} for name, unit in UNITS.items()}
    medians = {name: statistics.median(figure["values"]) for name, figure in found.items()}
    say("  median: status %.0f us beside %.0f us (%.2fx); chats %.0f/s beside %.0f/s (%.2fx); RSS +%.1f MiB" %
        (medians["status"], medians["bare_status"], medians["status"] / medians["bare_status"], medians["chats"],
         medians["bare_chats"], medians["chats"] / medians["bare_chats"], medians["chats_rss"] - medians["idle_rss"]))
    if options.json:
        with open(options.json, "w", encoding="utf-8") as handle:
            json.dump({"figures": found}, handle)


if __name__ == "__main__":
    main()
