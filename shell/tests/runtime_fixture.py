"""A runtime folder for the shell's start-up tests: its descriptor, a fresh
trust key, a front end, and the scripted engine (fake_engine.py) as its
agent."""
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
VERSION = "0.9.2"
# The installed runtime's family: names the update storage folder and must
# match every release staged for it.
FAMILY = hashlib.sha256(b"shell-start-tests").hexdigest()
PLAIN_PAGE = "<!doctype html><title>Wrenhollow</title>\n"


def file_record(path):
    with open(path, "rb") as handle:
        data = handle.read()
    record = {"sha256": hashlib.sha256(data).hexdigest(), "bytes": len(data)}
    if os.access(path, os.X_OK):
        record["executable"] = True
    return record


def write_fake_engine(path):
    """The scripted engine as an agent program at `path` (0755)."""
    # The interpreter named in full: the engine may start without PATH.
    with open(os.path.join(HERE, "fake_engine.py"), encoding="utf-8") as source:
        text = source.read().split("\n", 1)[1]
    with open(path, "w", encoding="utf-8") as handle:
        handle.write("#!%s\n%s" % (sys.executable, text))
    os.chmod(path, 0o755)


def make_runtime(runtime, private_key, platform="linux", key="ed25519", agent=True, descriptor=True,
                 page=PLAIN_PAGE, frontend=None):
    """Lays out `runtime` afresh; the trust key's private half goes to
    `private_key`, outside the runtime. The front end is `frontend`, a
    folder copied whole, or else one index.html holding `page`."""
    payload = os.path.join(runtime, "payload")
    shutil.rmtree(runtime, ignore_errors=True)
    for group in ("agent", "trust"):
        os.makedirs(os.path.join(payload, group))
    if frontend:
        shutil.copytree(frontend, os.path.join(payload, "frontend"))
    else:
        os.makedirs(os.path.join(payload, "frontend"))
        with open(os.path.join(payload, "frontend", "index.html"), "w") as handle:
            handle.write(page)
    if agent:
        write_fake_engine(os.path.join(payload, "agent", "engine"))
    algorithm = ["-algorithm", "ed25519"] if key == "ed25519" else ["-algorithm", "rsa",
                                                                     "-pkeyopt", "rsa_keygen_bits:1024"]
    subprocess.run(["openssl", "genpkey", *algorithm, "-out", private_key], check=True, capture_output=True)
    subprocess.run(["openssl", "pkey", "-in", private_key, "-pubout", "-out",
                    os.path.join(payload, "trust", "update-public.pem")], check=True, capture_output=True)
    files = {}
    for root, _dirs, names in os.walk(payload):
        for name in names:
            path = os.path.join(root, name)
            files[os.path.relpath(path, payload)] = file_record(path)
    document = {"baseline_version": VERSION,
                "runtimeFamily": FAMILY,
                "hostProtocol": 1, "dataSchema": 1, "platform": platform, "architecture": "x64",
                "baselineAgent": "agent/engine", "baseline_files": dict(sorted(files.items()))}
    if descriptor:
        with open(os.path.join(runtime, "native-runtime.json"), "w") as handle:
            json.dump(document, handle, indent=2)


class StartFolders(unittest.TestCase):
    """A scratch folder per test: the program copied into app/ with the
    runtime beside it (found beside the program's real path), a home, a
    private runtime folder, and the paths of the data folder, the trace and
    the engine's log. Subclasses name the program to copy."""
    PROGRAM = None
    PROGRAM_NAME = None

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="shell-start-")
        self.addCleanup(shutil.rmtree, self.work, ignore_errors=True)
        self.app = os.path.join(self.work, "app")
        os.makedirs(self.app)
        self.program = os.path.join(self.app, self.PROGRAM_NAME)
        shutil.copy2(self.PROGRAM, self.program)
        self.runtime = os.path.join(self.app, "runtime")
        self.make_runtime()
        for name in ("home", "run"):
            os.makedirs(os.path.join(self.work, name), mode=0o700)
        self.data = os.path.join(self.work, "data")
        self.trace = os.path.join(self.work, "trace")
        self.engine_log = os.path.join(self.work, "engine.log")

    def make_runtime(self, **options):
        make_runtime(self.runtime, os.path.join(self.work, "key.pem"), **options)
