#!/usr/bin/env python3
"""An approved HTTPS "download" of 64 MiB through the secret_action tool of
the built engine, beside curl fetching the same file from the same server
with the same trust and token, timed in the same run:

  engine  one secret_action "download" of files/big.bin on the saved HTTPS
          connection "api" (https://localhost:PORT/v1/, a bearer token)
          into the project as in/big-N.bin, made by the strict fake model
          in an "ask" chat: from the moment the approval answer goes to the
          engine until the tool's activity ends (the connection, the GET,
          the body written to a private file, its fsync and the file put in
          place). The turn around it (the model's rounds, the approval
          being asked) is not counted.
  curl    one `curl --cacert CA -H "Authorization: Bearer ..." -o FILE` of
          the same address into the same project folder, from its start to
          its exit

The server is a small loopback HTTPS server of this benchmark (the standard
library's http.server behind ssl, the server certificate of
tests/fakes/make_test_certs.py, whose CA the engine trusts through
SSL_CERT_FILE and curl through --cacert). It serves the same 64 MiB of
random bytes, encoded once, to every GET that brings the token, one request
per connection. Both clients' files are checked against them (size and
SHA-256) outside the timing and removed before the next round.

Each run starts the engine over a fresh data folder, saves the connection,
makes one warm-up download of each kind, then --rounds counted downloads of
each kind in turns; a run's figure is the median of its rounds.

  /usr/bin/python3 bench/secret_https_download_bench.py [--build build-rel] [--runs 5] [--rounds 5] [--json FILE]
"""
# bench-limit: 600
# bench-goal: approved 64 MiB HTTPS download into the project beside curl | engine_download | curl_download | ratio <= 1.5
import hashlib
import http.server
import os
import shutil
import socket
import ssl
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from secret_action_session import TOKEN, EngineSession, action_turn, tool_messages  # noqa: E402
from fake_model import FakeModelServer  # noqa: E402
from bench_figures import bench_options, ms_figure, report_figures  # noqa: E402
from make_test_certs import make_test_certs  # noqa: E402

SIZE = 64 * 1024 * 1024
REMOTE = "files/big.bin"


class _FileHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "BenchFiles/1"
    sys_version = ""

    def log_message(self, *_args):
        pass

    def do_GET(self):
        self.close_connection = True
        owner = self.server
        if self.path != "/v1/" + REMOTE or self.headers.get_all("Authorization") != ["Bearer " + TOKEN]:
            owner.refused.append("%s %s" % (self.command, self.path))
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.send_header("Connection", "close")
            self.end_headers()
            return
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(len(owner.payload)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(owner.payload)
        owner.served += 1


class FileServer(http.server.ThreadingHTTPServer):
    """Serves `payload` at /v1/files/big.bin over TLS on 127.0.0.1."""
    daemon_threads = True

    def __init__(self, certs, payload):
        super().__init__(("127.0.0.1", 0), _FileHandler)
        self.payload = payload
        self.served = 0
        self.refused = []
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(os.path.join(certs, "server.pem"), os.path.join(certs, "server.key"))
        self.context = context
        self.port = self.server_address[1]
        self.thread = threading.Thread(target=self.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True)

    def get_request(self):
        sock, address = self.socket.accept()
        return self.context.wrap_socket(sock, server_side=True), address

    def handle_error(self, request, client_address):
        self.refused.append("the answer failed: %s" % (sys.exc_info()[1],))

    def shutdown_request(self, request):
        try:
            request.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        request.close()

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *_exc):
        self.shutdown()
        self.server_close()
        self.thread.join()
        return False


def checked_file(path, digest):
    """Checks that `path` holds the served bytes, then removes it."""
    with open(path, "rb") as handle:
        found = hashlib.sha256(handle.read()).hexdigest()
    os.remove(path)
    if found != digest:
        raise RuntimeError("%s does not hold the served bytes" % path)


class Bench:
    def __init__(self, build, rounds):
        self.build = build
        self.rounds = rounds
        self.payload = os.urandom(SIZE)
        self.digest = hashlib.sha256(self.payload).hexdigest()

    def engine(self, session, chat_id, project_dir, number):
        """One approved download into in/big-N.bin; seconds from the approval answer to the tool's end."""
        _, _, actions = session.run_turn(chat_id)
        [(_, approved, ended, activity)] = actions
        if activity.get("status") != "completed":
            raise RuntimeError("the download failed: %r" % activity)
        checked_file(os.path.join(project_dir, "in", "big-%d.bin" % number), self.digest)
        return ended - approved

    def curl(self, ca_file, port, project_dir, number):
        target = os.path.join(project_dir, "in", "curl-%d.bin" % number)
        command = ["curl", "--silent", "--show-error", "--fail", "--cacert", ca_file,
                   "-H", "Authorization: Bearer " + TOKEN, "-o", target,
                   "https://localhost:%d/v1/%s" % (port, REMOTE)]
        started = time.perf_counter()
        done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        elapsed = time.perf_counter() - started
        if done.returncode != 0:
            raise RuntimeError("curl failed: %s" % done.stderr.decode("utf-8", "replace"))
        checked_file(target, self.digest)
        return elapsed

    def run(self):
        scratch = tempfile.mkdtemp(prefix="secret-download-bench-")
        try:
            certs = os.path.join(scratch, "certs")
            ca_file = make_test_certs(certs)
            project_dir = os.path.join(scratch, "site")
            os.makedirs(os.path.join(project_dir, "in"))
            downloads = 1 + self.rounds
            calls = [[{"tag": "api", "operation": "download", "path": REMOTE, "localPath": "in/big-%d.bin" % n}]
                     for n in range(downloads)]
            script = [step for turn in calls for step in action_turn(turn)]
            data = os.path.join(scratch, "data")
            os.makedirs(data)
            with FileServer(certs, self.payload) as server, FakeModelServer(script) as fake:
                session = EngineSession(self.build, data, ca_file)
                try:
                    project_id, chat_id = session.ask_chat(fake.base_url, project_dir)
                    session.save_https(project_id, server.port)
                    # Warm-up: one of each, not counted.
                    self.engine(session, chat_id, project_dir, 0)
                    self.curl(ca_file, server.port, project_dir, 0)
                    engine, curl = [], []
                    for number in range(1, downloads):
                        engine.append(self.engine(session, chat_id, project_dir, number))
                        curl.append(self.curl(ca_file, server.port, project_dir, number))
                finally:
                    session.quit()
                for number, content in enumerate(tool_messages(fake)):
                    output = content.get("output", {})
                    if (output.get("localPath"), output.get("bytes")) != ("in/big-%d.bin" % number, SIZE):
                        raise RuntimeError("the model got %r" % (content,))
            if server.refused or server.served != 2 * downloads:
                raise RuntimeError("the server served %d and refused %r" % (server.served, server.refused))
            return statistics.median(engine), statistics.median(curl)
        finally:
            shutil.rmtree(scratch, ignore_errors=True)


def main():
    options = bench_options(__doc__, 5, "downloads of each kind in a run")
    bench = Bench(os.path.abspath(options.build), options.rounds)
    runs = []
    for number in range(options.runs):
        runs.append(bench.run())
        print("  run %d: engine %.1f ms, curl %.1f ms" % (number + 1, runs[-1][0] * 1000, runs[-1][1] * 1000),
              flush=True)
    found = {"engine_download": ms_figure(runs, 0),
             "curl_download": ms_figure(runs, 1)}
    report_figures(found, "engine_download", "curl_download", options.json)


if __name__ == "__main__":
    main()
