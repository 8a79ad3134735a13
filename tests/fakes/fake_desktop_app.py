"""A stand-in for a desktop application the engine starts from a desktop
entry (an editor for open-with, a browser for a sign-in page): it records
how it was started and exits. A test installs one with

    install(path, record=RECORD)

which writes `path` as an executable python3 launcher of this module (mode
0755), the record file baked in, so that the application's arguments stay
exactly what the engine passed. Each start appends one JSON line to the
record: the arguments after the program, its pid, session, process group and
parent, its working folder, what its standard streams are, and the
environment values a launch must not pass on (ELECTRON_RUN_AS_NODE,
NODE_OPTIONS). `records(path)` reads them back and `wait_for_records(path,
count)` waits until that many starts have been recorded."""
import json
import os
import sys
import time

import fake_launchers

DROPPED_ENVIRONMENT = ("ELECTRON_RUN_AS_NODE", "NODE_OPTIONS")
MARKER = "brackmoor-fake-desktop-app"


def install(path, record):
    return fake_launchers.write_launcher(path, "fake_desktop_app", MARKER, record)


def records(path):
    return fake_launchers.read_records(path)


def wait_for_records(path, count, bound=10):
    deadline = time.monotonic() + bound
    while len(found := records(path)) < count:
        if time.monotonic() > deadline:
            raise AssertionError("%d starts recorded in %s, not %d, within %s s" % (len(found), path, count, bound))
        time.sleep(0.02)
    return found


def _stream(number):
    try:
        return os.readlink("/proc/self/fd/%d" % number)
    except OSError:
        return None


def main(record):
    entry = {"path": os.path.abspath(sys.argv[0]), "argv": sys.argv[1:], "pid": os.getpid(), "sid": os.getsid(0),
             "pgid": os.getpgid(0), "ppid": os.getppid(), "cwd": os.getcwd(),
             "stdin": _stream(0), "stdout": _stream(1), "stderr": _stream(2),
             "environment": {name: os.environ[name] for name in DROPPED_ENVIRONMENT if name in os.environ}}
    # One write of one line: two starts at once never interleave.
    descriptor = os.open(record, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o600)
    try:
        os.write(descriptor, (json.dumps(entry) + "\n").encode("utf-8"))
    finally:
        os.close(descriptor)
