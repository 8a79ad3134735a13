"""Stand-ins for the Codex ("codex") and Claude Code ("claude") programs as
setup detection meets them: a file on the PATH or in a usual folder that is
run once with "--version". A test installs one with

    install(path, "codex", variant="version", record=RECORD)

which writes `path` as a small executable python3 launcher of this module
(mode 0755) with its settings baked in, so that the engine's environment
needs nothing of the test's. Variants:

    version      prints the program's version line and exits 0
                 (codex: "codex-cli 0.46.0", claude: "2.0.14 (Claude Code)")
    text         prints `text` as given (no line feed added) and exits 0
    exit-2       prints the version line and exits 2
    output       prints `size` bytes: the version line, padded with spaces
                 (16,000 is the most a probe takes, 16,001 one byte more)
    colour       the version line inside ESC colour sequences
                 ("\\x1b[32m" ... "\\x1b[0m")
    sleep        prints nothing and sleeps until it is killed
    grandchild   starts a sleeping grandchild in its own process group (its
                 standard streams on /dev/null, so the output ends with the
                 program), then prints the version line and exits 0; the
                 grandchild must be killed with the group

It is strict: started with any argument list other than ["--version"] it
records a violation and exits 3. Each start appends one JSON line to the
record file (when one is given): the arguments, its pid, process group,
session and parent, what its standard streams are, the environment values
a probe must not pass on (ELECTRON_RUN_AS_NODE, NODE_OPTIONS, NODE_PATH),
and the grandchild's pid. `records(path)` reads them back; `MARKER` is in
every command line the fake starts, for a `ps` check that none is left."""
import json
import os
import subprocess
import sys
import time

import fake_launchers

VERSIONS = {"codex": "codex-cli 0.46.0", "claude": "2.0.14 (Claude Code)"}
VARIANTS = ("version", "text", "exit-2", "output", "colour", "sleep", "grandchild")
DROPPED_ENVIRONMENT = ("ELECTRON_RUN_AS_NODE", "NODE_OPTIONS", "NODE_PATH")
MARKER = "brackmoor-fake-version-program"


def install(path, program, variant="version", record=None, text=None, size=None):
    """Writes the launcher at `path` (its folder made as needed); returns `path`."""
    if program not in VERSIONS:
        raise ValueError("no such program: %r" % (program,))
    if variant not in VARIANTS:
        raise ValueError("no such variant: %r" % (variant,))
    settings = {"program": program, "variant": variant, "record": record, "text": text, "size": size}
    return fake_launchers.write_launcher(path, "fake_version_program", MARKER, settings)


def records(path):
    return fake_launchers.read_records(path)


def _stream(number):
    try:
        return os.readlink("/proc/self/fd/%d" % number)
    except OSError:
        return None


def _record(settings, entry):
    if settings.get("record"):
        with open(settings["record"], "a", encoding="utf-8") as handle:
            handle.write(json.dumps(entry) + "\n")


def _write(data):
    sys.stdout.buffer.write(data)
    sys.stdout.buffer.flush()


def main(settings):
    args = sys.argv[1:]
    entry = {"program": settings["program"], "path": os.path.abspath(sys.argv[0]), "variant": settings["variant"],
             "argv": args, "pid": os.getpid(), "pgid": os.getpgid(0), "sid": os.getsid(0), "ppid": os.getppid(),
             "stdin": _stream(0), "stdout": _stream(1), "stderr": _stream(2),
             "environment": {name: os.environ[name] for name in DROPPED_ENVIRONMENT if name in os.environ}}
    if args != ["--version"]:
        _record(settings, dict(entry, violation="started with %r, not ['--version']" % (args,)))
        sys.exit(3)
    line = VERSIONS[settings["program"]]
    variant = settings["variant"]
    if variant == "grandchild":
        child = subprocess.Popen([sys.executable, "-c", "import time\nwhile True: time.sleep(60)", MARKER],
                                 stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        entry["grandchild"] = child.pid
    _record(settings, entry)
    if variant == "sleep":
        while True:
            time.sleep(60)
    if variant == "text":
        _write(settings["text"].encode("utf-8"))
    elif variant == "output":
        data = (line + "\n").encode("ascii")
        _write(data + b" " * (settings["size"] - len(data)))
    elif variant == "colour":
        _write(("\x1b[32m%s\x1b[0m\n" % line).encode("ascii"))
    else:
        _write((line + "\n").encode("ascii"))
    sys.exit(2 if variant == "exit-2" else 0)
