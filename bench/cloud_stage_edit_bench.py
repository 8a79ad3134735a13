#!/usr/bin/env python3
"""A 25 MiB file staged for Edit from the local sshd through the built
engine, beside OpenSSH's `sftp` fetching the same file from the same server
and `sha256sum` reading the copy, timed in the same run:

  engine  "cloud-stage" {"mode": "edit"} of the listed /big.bin into a
          "workspace" chat over the JSON-lines bridge, from the request line
          to its answer: a session of its own to the saved, trusted SFTP
          connection (connect, handshake, the pinned host key, the
          password, the download), the content's identity (SHA-256), the
          working copy under the project's .brackmoor-cloud, the link among
          the data folder's links, the attachment record, the chat saved
          and the front end's state answered
  sftp    `sftp -b` of one "get /big.bin" with the same user and password
          (given through SSH_ASKPASS) into the same disk's scratch folder,
          then `sha256sum` of the copy, from the first's start to the
          second's exit

The fair baseline is the same bytes over the same protocol from the same
server, written to the same disk and hashed once: what staging must do at
the least. The server is tests/fakes/sshd_server.py's sshd with its user
locked in a chroot holding big.bin (26,214,400 random bytes, the largest
file a staging takes). Each run starts the engine over a fresh data folder
with a project P, its folder F and a "workspace" chat C, saves and trusts
the connection and lists its root once (each staging of the listed file
makes a new link and working copy); then a warm-up of each kind and
--rounds counted ones in turns, each round's working copy removed outside
the timing. A run's figure is the median of its rounds.

  /usr/bin/python3 bench/cloud_stage_edit_bench.py [--build build-rel] [--runs 5] [--rounds 9] [--json FILE]

Runs as root (sshd makes its user and chroots it).
"""
# bench-limit: 600
# bench-goal: 25 MiB staged for Edit from sshd beside sftp get plus sha256sum | engine_stage | sftp_fetch | ratio <= 1.5
import hashlib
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

import sshd_server  # noqa: E402
from bench_bridge import BridgeCalls, quit_engine  # noqa: E402
from bench_figures import bench_options, ms_figure, report_figures  # noqa: E402

FILE_BYTES = 26_214_400
FILE_NAME = "big.bin"
WORKING_FOLDER = ".brackmoor-cloud"


class Bench(BridgeCalls):
    reply_timeout = 120

    def __init__(self, build, rounds):
        self.engine = os.path.join(build, "engine", "brackmoor_engine")
        self.runtime = os.path.join(build, "dev-runtime")
        self.rounds = rounds

    def workspace_chat(self, host, project_dir):
        """The project over `project_dir` and its chat with "workspace" access; the chat's id."""
        state = self.call(host, "mutate", {"operation": "project", "value": {
            "path": project_dir, "name": "Bench", "access": "workspace"}})
        project_id = state["projects"][-1]["id"]
        state = self.call(host, "mutate", {"operation": "chat-create", "value": {
            "projectId": project_id, "title": "Stage", "activate": False}})
        chat_id = state["createdChatId"]
        self.call(host, "mutate", {"operation": "chat-settings", "value": {"id": chat_id, "access": "workspace"}})
        return chat_id

    def trusted_connection(self, host, sshd, password):
        state = self.call(host, "cloud-save", {"type": "sftp", "name": "Bench", "host": "127.0.0.1",
                                               "port": sshd.port, "username": sshd.user, "password": password})
        connection = state["settings"]["cloudProviders"][-1]["id"]
        tested = self.call(host, "cloud-test", {"id": connection})
        if tested.get("fingerprint") != sshd.fingerprint:
            raise RuntimeError("the connection's test answered %r" % tested)
        self.call(host, "cloud-trust", {"id": connection, "fingerprint": tested["fingerprint"]})
        listed = self.call(host, "cloud-list", {"id": connection})
        if [(e["id"], e["size"]) for e in listed["entries"]] != [("/" + FILE_NAME, FILE_BYTES)]:
            raise RuntimeError("the engine listed %r" % listed["entries"])
        return connection

    def staging(self, host, chat_id, connection, project_dir, digest):
        started = time.perf_counter()
        staged = self.call(host, "cloud-stage", {"chatId": chat_id, "mode": "edit", "id": connection,
                                                 "fileIds": ["/" + FILE_NAME]})
        elapsed = time.perf_counter() - started
        records = staged["records"]
        if (len(records) != 1 or records[0]["cloud"]["mode"] != "edit"
                or not records[0].get("workingPath", "").startswith(WORKING_FOLDER + "/")):
            raise RuntimeError("the staging answered %r" % records)
        working = os.path.join(project_dir, records[0]["workingPath"])
        if sha256_of(working) != digest:
            raise RuntimeError("the working copy %s is not the served file" % working)
        # Its folder, .brackmoor-cloud/<link id>, goes outside the timing.
        shutil.rmtree(os.path.dirname(working))
        return elapsed

    def sftp(self, sshd, scratch, digest):
        copy = os.path.join(scratch, "sftp-copy")
        if os.path.exists(copy):
            os.remove(copy)
        env = dict(os.environ, SSH_ASKPASS=os.path.join(scratch, "askpass"), SSH_ASKPASS_REQUIRE="force")
        command = ["sftp", "-q", "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
                   "-o", "BatchMode=no", "-o", "LogLevel=ERROR", "-P", str(sshd.port),
                   "-b", os.path.join(scratch, "batch"), "%s@127.0.0.1" % sshd.user]
        started = time.perf_counter()
        fetched = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.PIPE, env=env, start_new_session=True)
        summed = subprocess.run(["sha256sum", copy], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        elapsed = time.perf_counter() - started
        if fetched.returncode != 0:
            raise RuntimeError("sftp failed: %s" % fetched.stderr.decode("utf-8", "replace"))
        if summed.returncode != 0 or summed.stdout.split()[0].decode("ascii") != digest:
            raise RuntimeError("sha256sum of the copy: %s" % (summed.stdout + summed.stderr).decode("utf-8", "replace"))
        return elapsed

    def run(self, user, password):
        scratch = tempfile.mkdtemp(prefix="cloud-stage-bench-")
        chroot = sshd_server.make_chroot_folder(user)
        try:
            served = os.path.join(chroot, FILE_NAME)
            content = os.urandom(FILE_BYTES)
            digest = hashlib.sha256(content).hexdigest()
            with open(served, "wb") as handle:
                handle.write(content)
            os.chmod(served, 0o644)
            os.rmdir(os.path.join(chroot, "files"))
            with open(os.path.join(scratch, "batch"), "w", encoding="utf-8") as handle:
                handle.write("get /%s %s\n" % (FILE_NAME, os.path.join(scratch, "sftp-copy")))
            with open(os.path.join(scratch, "password"), "w", encoding="utf-8") as handle:
                handle.write(password + "\n")
            askpass = os.path.join(scratch, "askpass")
            with open(askpass, "w", encoding="utf-8") as handle:
                handle.write("#!/bin/sh\nexec cat '%s'\n" % os.path.join(scratch, "password"))
            os.chmod(askpass, 0o700)
            project_dir = os.path.join(scratch, "project")
            os.makedirs(project_dir)
            with sshd_server.SshdServer(os.path.join(scratch, "sshd"), 0, user, chroot=chroot) as sshd:
                data = os.path.join(scratch, "data")
                os.makedirs(data)
                host = self.booted(self.engine, self.runtime, data, {})
                try:
                    chat_id = self.workspace_chat(host, project_dir)
                    connection = self.trusted_connection(host, sshd, password)
                    self.staging(host, chat_id, connection, project_dir, digest)
                    self.sftp(sshd, scratch, digest)
                    engine, sftp = [], []
                    for _ in range(self.rounds):
                        engine.append(self.staging(host, chat_id, connection, project_dir, digest))
                        sftp.append(self.sftp(sshd, scratch, digest))
                finally:
                    quit_engine(host)
            return statistics.median(engine), statistics.median(sftp)
        finally:
            sshd_server.remove_chroot_folder(chroot)
            shutil.rmtree(scratch, ignore_errors=True)


def sha256_of(path):
    with open(path, "rb") as handle:
        return hashlib.file_digest(handle, "sha256").hexdigest()


def main():
    options = bench_options(__doc__, 9, "stagings and fetches in a run")
    bench = Bench(os.path.abspath(options.build), options.rounds)
    user, password = sshd_server.ensure_test_user()
    runs = [bench.run(user, password) for _ in range(options.runs)]
    found = {"engine_stage": ms_figure(runs, 0),
             "sftp_fetch": ms_figure(runs, 1)}
    report_figures(found, "engine_stage", "sftp_fetch", options.json)


if __name__ == "__main__":
    main()
