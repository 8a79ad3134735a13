#!/usr/bin/env python3
"""The update page tests' world: scripts/ui-dev on a baseline runtime
(1.0.0, with a trust key of its own) inside a private network namespace in
which the engine's fixed update origin is the scripted one of
tests/fakes/update_origin.py, serving release 1.0.1 (its notes in Markdown,
a data file large enough that the download's progress is seen), paced so
that the download takes a few seconds.

  updates-harness.py --engine ENGINE --frontend DIR [--data DIR]

Chromium stays outside the namespace: a listening socket made outside
before the namespace is entered is kept across it, and every connection it
takes is carried to the bridge inside, which listens on the same port
number in the namespace's own loopback (so the page's address, its Host and
its Origin are the bridge's own). Prints the bridge's line "Open
http://127.0.0.1:PORT/?token=TOKEN" once it is ready; ends the bridge and
the origin on SIGTERM."""
import argparse
import os
import random
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
REPOSITORY = os.path.normpath(os.path.join(HERE, "..", "..", "..", ".."))
sys.path.insert(0, os.path.join(REPOSITORY, "tests", "e2e"))
sys.path.insert(0, os.path.join(REPOSITORY, "tests", "fakes"))

# The listening socket outside, named to the run inside.
OUTSIDE_FD = "WRENHOLLOW_UPDATES_HARNESS_FD"

if OUTSIDE_FD not in os.environ:
    outside = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    outside.bind(("127.0.0.1", 0))
    outside.listen(64)
    outside.set_inheritable(True)
    os.environ[OUTSIDE_FD] = str(outside.detach())

import private_network  # noqa: E402
import update_origin  # noqa: E402

private_network.enter(hosts=[update_origin.HOST])

import make_test_certs  # noqa: E402
import update_releases as releases  # noqa: E402

VERSION = "1.0.1"
ARCHIVE = VERSION + "-full.zip"
NOTES = """## What is new

- **Faster** start, and the chat list keeps its place.
- A `pet` can be installed from a folder.

<script>alert("not run")</script>
"""
# The archive goes out in pieces of this size, this far apart.
PACE_PIECE = 16 * 1024
PACE_SECONDS = 0.1


def carry(one, other):
    """Copies bytes both ways until either side closes."""
    pair = {one: other, other: one}
    try:
        while True:
            ready, _, _ = select.select(list(pair), [], [], 60)
            for sock in ready:
                data = sock.recv(65536)
                if not data:
                    return
                pair[sock].sendall(data)
    except OSError:
        return
    finally:
        for sock in pair:
            sock.close()


def forward(listener, port, stopping):
    while not stopping.is_set():
        try:
            client, _ = listener.accept()
        except OSError:
            return
        try:
            inner = socket.create_connection(("127.0.0.1", port))
        except OSError:
            client.close()
            continue
        threading.Thread(target=carry, args=(client, inner), daemon=True).start()


def release(baseline):
    """The files of 1.0.1: the small release and a data file that does not compress."""
    files = releases.small_release(baseline, VERSION)
    files["data/backdrop.bin"] = (random.Random(7).randbytes(768 * 1024), False)
    return files


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--engine", required=True)
    parser.add_argument("--frontend", required=True)
    options = parser.parse_args()
    listener = socket.socket(fileno=int(os.environ[OUTSIDE_FD]))
    port = listener.getsockname()[1]
    scratch = tempfile.mkdtemp(prefix="ui-updates-")
    stopping = threading.Event()
    bridge = None
    origin = None

    def stop(*_):
        stopping.set()

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    try:
        certs = os.path.join(scratch, "certs")
        ca = make_test_certs.make_test_certs(certs)
        update_origin.make_cert(certs)
        baseline = releases.make_baseline(options.engine, scratch)
        files = release(baseline)
        served = os.path.join(scratch, "served")
        archive = releases.strict_zip(files)
        releases.publish(served, ARCHIVE, archive)
        signed = releases.sign(baseline.private_key, releases.manifest(
            baseline, VERSION, files, releases.archive_record(ARCHIVE, archive), notes=NOTES))
        releases.publish(served, baseline.manifest_name(), releases.manifest_text(signed))
        origin = update_origin.UpdateOrigin(certs, served).start()
        origin.set_fault(ARCHIVE, "pace", piece=PACE_PIECE, seconds=PACE_SECONDS)
        env = dict(os.environ, SSL_CERT_FILE=ca, HTTPS_PROXY="http://127.0.0.1:9", https_proxy="http://127.0.0.1:9",
                   BRACKMOOR_SKIP_BUILD="1")
        env.pop(OUTSIDE_FD, None)
        bridge = subprocess.Popen(
            ["bash", os.path.join(REPOSITORY, "scripts", "ui-dev"), "--engine", options.engine, "--runtime",
             baseline.root, "--frontend", options.frontend, "--port", str(port)],
            cwd=REPOSITORY, env=env, stdout=subprocess.PIPE, text=True)
        line = bridge.stdout.readline()
        if not line.startswith("Open "):
            raise SystemExit("updates-harness: the bridge ended before it was ready")
        threading.Thread(target=forward, args=(listener, port, stopping), daemon=True).start()
        # Anything more the bridge says on standard output is read and let go.
        threading.Thread(target=bridge.stdout.read, daemon=True).start()
        sys.stdout.write(line)
        sys.stdout.flush()
        while not stopping.wait(0.2):
            if bridge.poll() is not None:
                break
    finally:
        listener.close()
        if bridge is not None and bridge.poll() is None:
            bridge.terminate()
            try:
                bridge.wait(30)
            except subprocess.TimeoutExpired:
                bridge.kill()
        if origin is not None:
            origin.stop()
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
