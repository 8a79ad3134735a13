"""Releases staged in a data folder's update storage as the engine leaves
them for the shell's next start: the release folder, its staged pointer
signed by the update tests' independent publisher (release_tool.py), and
pending.json once marked. Also writes the active pointer."""
import hashlib
import json
import os
import subprocess
import sys
import tempfile

import runtime_fixture

RELEASE_TOOL = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "updates", "tests",
                            "release_tool.py")


def storage_folder(data):
    """The update storage of the test runtime's family inside `data`."""
    return os.path.join(data, "code-updates", "native-" + runtime_fixture.FAMILY)


def record(data, executable):
    return {"sha256": hashlib.sha256(data).hexdigest(), "bytes": len(data), "executable": executable}


def manifest(version, files, agent):
    """The release manifest with every member the shell's canonical form
    holds, so that the publisher signs the same bytes the shell checks."""
    groups = {"frontend": [], "data": [], "skills": []}
    for path in sorted(files):
        for group in groups:
            if path.startswith(group + "/"):
                groups[group].append(path)
    return {"schema": 2, "kind": "brackmoor-native-update", "version": version,
            "runtimeFamily": runtime_fixture.FAMILY, "hostProtocol": 1, "dataSchema": 1, "platform": "linux",
            "architecture": "x64", "payload": dict(groups, agent=agent),
            "files": {path: record(data, path == agent) for path, data in sorted(files.items())},
            "archive": {"file": "full.zip", "sha256": "a" * 64, "bytes": 22}, "deltas": {}, "notes": None}


def sign(private_key, payload):
    with tempfile.TemporaryDirectory() as work:
        source, target = os.path.join(work, "in.json"), os.path.join(work, "out.json")
        with open(source, "w", encoding="utf-8") as handle:
            json.dump([payload], handle)
        subprocess.run([sys.executable, RELEASE_TOOL, "sign", private_key, source, target], check=True,
                       capture_output=True)
        with open(target, encoding="utf-8") as handle:
            return json.load(handle)[0]


def write_json(path, value):
    os.makedirs(os.path.dirname(path), mode=0o700, exist_ok=True)
    with open(path, "w", encoding="utf-8") as handle:
        json.dump(value, handle, indent=2)
    os.chmod(path, 0o600)


def stage(data, private_key, version, page):
    """A release of `version` with its own front end (`page`) and the
    scripted engine as its agent, staged in `data`; its pointer."""
    storage = storage_folder(data)
    directory = version + "-0b1e6f2a-8d3c-4e1f-9a7b-5c6d7e8f9a0b"
    folder = os.path.join(storage, "releases", directory)
    os.makedirs(os.path.join(folder, "frontend"), mode=0o700)
    os.makedirs(os.path.join(folder, "agent"), mode=0o700)
    with open(os.path.join(folder, "frontend", "index.html"), "w", encoding="utf-8") as handle:
        handle.write(page)
    runtime_fixture.write_fake_engine(os.path.join(folder, "agent", "engine"))
    files = {}
    for path in ("frontend/index.html", "agent/engine"):
        with open(os.path.join(folder, path), "rb") as handle:
            files[path] = handle.read()
    pointer = {"version": version, "directory": directory,
               "manifest": sign(private_key, manifest(version, files, "agent/engine"))}
    write_json(os.path.join(storage, "staged", version + ".json"), pointer)
    return pointer


def mark_pending(data, version):
    write_json(os.path.join(storage_folder(data), "pending.json"), {"version": version})


def make_active(data, pointer):
    write_json(os.path.join(storage_folder(data), "active.json"), pointer)


def read_pointer(data, name):
    """A pointer file of the storage as JSON; None when it is absent."""
    path = os.path.join(storage_folder(data), name)
    if not os.path.exists(path):
        return None
    with open(path, encoding="utf-8") as handle:
        return json.load(handle)
