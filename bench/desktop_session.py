"""What the desktop benchmarks share: a Release build of what they run, a
session bus with an unlocked Secret Service in a home of their own, and an
X server of their own.

A bench calls `run_in_session(main, prepare)` from its entry point: the
first call runs `prepare()` (the build) and starts `dbus-run-session` around
the same script, and inside it `main(display)` runs with the keyring unlocked and an Xvfb
started (its display name as the argument), its output and errors on
descriptors of their own (the bus and the services it starts talk on
standard output and error)."""
import os
import shutil
import signal
import subprocess
import sys
import tempfile

SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
OUTPUT_VARIABLE = "DESKTOP_BENCH_OUTPUT"


def build(folder, targets):
    """Configures `folder` as a Release build without tests, as scripts/bench
    does, when it is none yet, and builds `targets` (CMAKE_BUILD_PARALLEL_LEVEL
    is honoured, else 4 jobs)."""
    quiet = {"stdout": subprocess.DEVNULL, "check": True}
    if not os.path.exists(os.path.join(folder, "build.ninja")):
        subprocess.run(["cmake", "-S", SOURCE, "-B", folder, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                        "-DBRACKMOOR_TESTS=OFF"], **quiet)
    env = dict(os.environ)
    env.setdefault("CMAKE_BUILD_PARALLEL_LEVEL", "4")
    subprocess.run(["cmake", "--build", folder, "--target", *targets], env=env, **quiet)


def start_xvfb():
    """An X server of the bench's own: (its process, its display name)."""
    read, write = os.pipe()
    server = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-screen", "0", "1920x1200x24", "-nolisten", "tcp",
                               "-noreset"], pass_fds=(write,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write)
    with os.fdopen(read, "rb") as handle:
        number = handle.readline().decode().strip()
    if not number:
        raise SystemExit("Xvfb did not start")
    return server, ":" + number


def end(process):
    """Asks `process` (started in a session of its own) to end; kills its
    group when it has not within 30 s."""
    if process.poll() is None:
        process.send_signal(signal.SIGTERM)
    try:
        process.wait(timeout=30)
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        process.wait()


def run_in_session(main, prepare=lambda: None):
    """Runs `prepare()` here, then `main(display)` inside a session bus,
    keyring and X server of the bench's own; exits with the bench's status."""
    channels = os.environ.get(OUTPUT_VARIABLE)
    if channels is None:
        for program in ("dbus-run-session", "gnome-keyring-daemon", "Xvfb"):
            if shutil.which(program) is None:
                raise SystemExit("missing " + program)
        prepare()
        script = os.path.abspath(sys.argv[0])
        with tempfile.TemporaryDirectory(prefix="desktop-bench-home-") as home:
            output, errors = os.dup(1), os.dup(2)
            env = dict(os.environ, HOME=home)
            env[OUTPUT_VARIABLE] = "%d,%d" % (output, errors)
            done = subprocess.run(["dbus-run-session", "--", sys.executable, script, *sys.argv[1:]], env=env,
                                  pass_fds=(output, errors), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        sys.exit(done.returncode)
    output, errors = (int(fd) for fd in channels.split(","))
    sys.stdout = os.fdopen(output, "w", buffering=1)
    sys.stderr = os.fdopen(errors, "w", buffering=1)
    subprocess.run(["gnome-keyring-daemon", "--unlock", "--components=secrets"], input=b"bench",
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
    server, display = start_xvfb()
    try:
        main(display)
    finally:
        server.kill()
        server.wait()
