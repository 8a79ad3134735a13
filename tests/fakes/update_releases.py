#!/usr/bin/env python3
"""Releases for the engine's update tests, made as an independent publisher
makes them: a baseline runtime folder (scripts/make_dev_runtime.py, with a
trust key of its own), release manifests signed with openssl through
updates/tests/release_tool.py (which also forges the small-order
signature), full archives in the strict ZIP layout written by python's
zipfile (or Info-ZIP's `zip -X -D`), and delta archives whose chunks are
named by their SHA-256, with delta records of copy and literal operations
over the baseline's files.

  python3 update_releases.py ENGINE OUT

lays out OUT/runtime (baseline 1.0.0), OUT/keys and, in OUT/origin, the
signed manifest of release 1.0.1 with its full and delta archives, as the
update origin (update_origin.py) serves them."""
import base64
import hashlib
import io
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.normpath(os.path.join(HERE, "..", ".."))
MAKE_RUNTIME = os.path.join(SOURCE, "scripts", "make_dev_runtime.py")
RELEASE_TOOL = os.path.join(SOURCE, "updates", "tests", "release_tool.py")
NATIVE_HELPER = os.path.join(HERE, "fake_native_helper.py")
sys.path.insert(0, os.path.dirname(RELEASE_TOOL))

from release_tool import canonical  # noqa: E402

# What make_dev_runtime.py names its runtime family after.
FAMILY = hashlib.sha256(b"wrenhollow-development-linux-x64").hexdigest()
KIND = "brackmoor-native-update"
GROUPS = ("frontend", "data", "skills")
# Largest chunk a delta archive may carry.
CHUNK_BYTES = 1 << 20
ZIP_TIME = (2026, 12, 1, 10, 0, 0)


def sha256(data):
    return hashlib.sha256(data).hexdigest()


def sha256_of(path):
    with open(path, "rb") as handle:
        return hashlib.file_digest(handle, "sha256").hexdigest()


def version_key(version):
    return tuple(int(part) for part in version.split("."))


# -- the baseline --------------------------------------------------------

class Baseline:
    """A runtime folder: native-runtime.json, payload/ and beside it the
    private half of its trust key."""

    def __init__(self, root, private_key):
        self.root = root
        self.private_key = private_key
        with open(self.descriptor_path(), encoding="utf-8") as handle:
            self.descriptor = json.load(handle)

    @property
    def payload(self):
        return os.path.join(self.root, "payload")

    @property
    def version(self):
        return self.descriptor["baseline_version"]

    @property
    def family(self):
        return self.descriptor["runtimeFamily"]

    def descriptor_path(self):
        return os.path.join(self.root, "native-runtime.json")

    def records(self):
        """The baseline's files as the signed records list them."""
        return {path: file_record(r["sha256"], r["bytes"], r.get("executable", False))
                for path, r in self.descriptor["baseline_files"].items()}

    def inventory_sha256(self):
        return sha256(canonical(self.records()).encode("utf-8"))

    def read(self, path):
        with open(os.path.join(self.payload, path), "rb") as handle:
            return handle.read()

    def manifest_name(self):
        """The name of the manifest the engine asks for: family-named from 0.7.2."""
        if version_key(self.version) >= (0, 7, 2):
            return "linux-x64-%s.json" % self.family
        return "linux-x64.json"

    def storage(self, data):
        """The update storage of this baseline in the data folder `data`."""
        name = "native-" + self.family if version_key(self.version) >= (0, 7, 2) else "native"
        return os.path.join(data, "code-updates", name)

    def write_descriptor(self):
        # Replaced, never written in place: copies made by copy() share the old one.
        made = self.descriptor_path() + ".new"
        with open(made, "w", encoding="utf-8") as handle:
            json.dump(self.descriptor, handle, indent=2)
            handle.write("\n")
        os.replace(made, self.descriptor_path())

    def add_files(self, files):
        """Adds payload files ({path: (bytes, executable)}) to the folder and
        its descriptor."""
        for path, (data, executable) in files.items():
            target = os.path.join(self.payload, path)
            os.makedirs(os.path.dirname(target), exist_ok=True)
            with open(target, "wb") as handle:
                handle.write(data)
            os.chmod(target, 0o755 if executable else 0o644)
            record = {"sha256": sha256(data), "bytes": len(data)}
            if executable:
                record["executable"] = True
            self.descriptor["baseline_files"][path] = record
        self.descriptor["baseline_files"] = dict(sorted(self.descriptor["baseline_files"].items()))
        self.write_descriptor()

    def copy(self, root, version=None):
        """A copy at `root` whose payload files are hard links to these (so
        change one only by replacing it: see replace()); `version` gives the
        copy another baseline version."""
        shutil.copytree(self.root, root, symlinks=True, copy_function=os.link)
        os.remove(os.path.join(root, "native-runtime.json"))
        shutil.copyfile(self.descriptor_path(), os.path.join(root, "native-runtime.json"))
        copied = Baseline(root, self.private_key)
        if version is not None:
            copied.descriptor["baseline_version"] = version
            copied.write_descriptor()
        return copied

    def replace(self, path, data):
        """Puts `data` at payload `path` as a new file, leaving the
        descriptor as it was (the folder no longer matches it)."""
        target = os.path.join(self.payload, path)
        mode = os.stat(target).st_mode & 0o777
        os.remove(target)
        with open(target, "wb") as handle:
            handle.write(data)
        os.chmod(target, mode)


def make_baseline(engine, out, version="1.0.0", native_helper=NATIVE_HELPER):
    """Lays out a runtime folder at `out`/runtime of `version` with the
    engine `engine` as its agent and a trust key of its own in `out`/keys."""
    runtime = os.path.join(out, "runtime")
    keys = os.path.join(out, "keys")
    command = [sys.executable, MAKE_RUNTIME, "--engine", engine, "--out", runtime, "--key-dir", keys,
               "--skills", os.path.join(SOURCE, "runtime", "skills"),
               "--data", os.path.join(SOURCE, "runtime", "data"), "--version", version]
    if native_helper:
        command += ["--native-helper", native_helper]
    subprocess.run(command, check=True, capture_output=True)
    return Baseline(runtime, os.path.join(keys, "dev-update-private.pem"))


# -- records and manifests -----------------------------------------------

def file_record(digest, size, executable):
    return {"sha256": digest, "bytes": size, "executable": bool(executable)}


def records_of(files):
    """{path: (bytes, executable)} as signed file records."""
    return {path: file_record(sha256(data), len(data), executable) for path, (data, executable) in
            sorted(files.items())}


def archive_record(name, data):
    return {"file": name, "sha256": sha256(data), "bytes": len(data)}


def manifest(baseline, version, files, archive=None, delta=None, notes=None, platform="linux",
             architecture="x64", delta_only=False):
    """The release manifest of `files` ({path: (bytes, executable)}, or
    signed records) for `baseline`'s family, with the archive record
    `archive` and `delta` (a Delta) when given. The agent is the one file
    under agent/."""
    records = files if all(isinstance(r, dict) for r in files.values()) else records_of(files)
    groups = {group: sorted(p for p in records if p.startswith(group + "/")) for group in GROUPS}
    agents = [p for p in records if p.startswith("agent/")]
    payload = dict(groups, agent=agents[0] if agents else None)
    value = {"schema": 2, "kind": KIND, "version": version, "runtimeFamily": baseline.family,
             "hostProtocol": baseline.descriptor["hostProtocol"], "dataSchema": baseline.descriptor["dataSchema"],
             "platform": platform, "architecture": architecture, "payload": payload,
             "files": dict(sorted(records.items())), "deltas": {}, "notes": notes}
    if archive is not None:
        value["archive"] = archive
    if delta is not None:
        value["deltas"] = delta.records
        value["delta_archive"] = {"base": {"version": baseline.version,
                                           "inventory_sha256": delta.base_inventory or baseline.inventory_sha256()},
                                  "archive": delta.archive,
                                  "chunks": {name: {"sha256": name, "bytes": len(data)}
                                             for name, data in sorted(delta.chunks.items())}}
    if delta_only:
        value["deltaOnly"] = True
    return value


def sign(private_key, *manifests):
    """Each manifest signed with `private_key` by the publisher (openssl)."""
    with tempfile.TemporaryDirectory() as work:
        source, target = os.path.join(work, "in.json"), os.path.join(work, "out.json")
        with open(source, "w", encoding="utf-8") as handle:
            json.dump(list(manifests), handle)
        subprocess.run([sys.executable, RELEASE_TOOL, "sign", private_key, source, target], check=True,
                       capture_output=True)
        with open(target, encoding="utf-8") as handle:
            signed = json.load(handle)
    return signed if len(signed) != 1 else signed[0]


def forge(private_key, value):
    """`value` with the small-order forgery of a signature by `private_key`'s
    public half: OpenSSL's check accepts it, a strict one refuses it."""
    with tempfile.TemporaryDirectory() as work:
        source = os.path.join(work, "in.json")
        with open(source, "w", encoding="utf-8") as handle:
            json.dump(value, handle)
        subprocess.run([sys.executable, RELEASE_TOOL, "forge", private_key, source, work], check=True,
                       capture_output=True)
        with open(os.path.join(work, "signed.json"), encoding="utf-8") as handle:
            return json.load(handle)


def flip_signature_bit(signed, bit=81):
    """The signed manifest with one bit of its signature flipped."""
    raw = bytearray(base64.b64decode(signed["signature"]))
    raw[bit // 8] ^= 1 << (bit % 8)
    return dict(signed, signature=base64.b64encode(bytes(raw)).decode("ascii"))


def manifest_text(signed):
    return json.dumps(signed, ensure_ascii=False).encode("utf-8")


# -- strict ZIP archives ---------------------------------------------------

def _info(name, executable, method):
    info = zipfile.ZipInfo(name, date_time=ZIP_TIME)
    info.create_system = 3
    info.external_attr = (0o100755 if executable else 0o100644) << 16
    info.compress_type = method
    return info


def strict_zip(files, method=zipfile.ZIP_DEFLATED):
    """`files` ({name: (bytes, executable)}, or {name: bytes}) as a ZIP in
    the strict layout, written by python's zipfile: no extra fields, no
    comment, no data descriptors, in name order."""
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w") as archive:
        for name, value in sorted(files.items()):
            data, executable = value if isinstance(value, tuple) else (value, False)
            archive.writestr(_info(name, executable, method), data)
    return out.getvalue()


def info_zip(files):
    """The same files written by Info-ZIP: `zip -X -D` (no extra fields, no
    folder entries) of a folder holding them with their modes."""
    with tempfile.TemporaryDirectory() as work:
        tree = os.path.join(work, "tree")
        for name, (data, executable) in files.items():
            target = os.path.join(tree, name)
            os.makedirs(os.path.dirname(target), exist_ok=True)
            with open(target, "wb") as handle:
                handle.write(data)
            os.chmod(target, 0o755 if executable else 0o644)
        out = os.path.join(work, "out.zip")
        subprocess.run(["zip", "-X", "-D", "-q", out, *sorted(files)], cwd=tree, check=True)
        with open(out, "rb") as handle:
            return handle.read()


def zip_with_extra_field(files):
    """A ZIP whose first entry carries an extended-timestamp extra field."""
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w") as archive:
        for index, (name, (data, executable)) in enumerate(sorted(files.items())):
            info = _info(name, executable, zipfile.ZIP_DEFLATED)
            if index == 0:
                info.extra = struct.pack("<HHBI", 0x5455, 5, 1, 1796119200)
            archive.writestr(info, data)
    return out.getvalue()


def zip_with_comment(files, comment=b"made by the update tests"):
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w") as archive:
        archive.comment = comment
        for name, (data, executable) in sorted(files.items()):
            archive.writestr(_info(name, executable, zipfile.ZIP_DEFLATED), data)
    return out.getvalue()


class _Unseekable:
    """A stream zipfile cannot seek in, so it flags data descriptors."""

    def __init__(self):
        self.buffer = io.BytesIO()

    def write(self, data):
        return self.buffer.write(data)

    def flush(self):
        pass


def zip_with_descriptors(files):
    """A ZIP written as a stream: every entry has the data-descriptor flag
    and a descriptor after its data."""
    out = _Unseekable()
    with zipfile.ZipFile(out, "w") as archive:
        for name, (data, executable) in sorted(files.items()):
            archive.writestr(_info(name, executable, zipfile.ZIP_DEFLATED), data)
    return out.buffer.getvalue()


def zip_with_stray_byte(files):
    """A strict ZIP with one byte between its first and second entries (the
    central directory's offsets moved to match)."""
    data = strict_zip(files)
    entries = sorted(zipfile.ZipFile(io.BytesIO(data)).infolist(), key=lambda i: i.header_offset)
    if len(entries) < 2:
        raise ValueError("a stray byte between entries needs two of them")
    at = entries[1].header_offset
    moved = bytearray(data[:at] + b"\0" + data[at:])
    end = len(moved) - 22
    directory_size, directory_offset = struct.unpack_from("<II", moved, end + 12)
    directory_offset += 1
    struct.pack_into("<I", moved, end + 16, directory_offset)
    position = directory_offset
    while position < directory_offset + directory_size:
        name_length, extra_length, comment_length = struct.unpack_from("<HHH", moved, position + 28)
        (offset,) = struct.unpack_from("<I", moved, position + 42)
        if offset >= at:
            struct.pack_into("<I", moved, position + 42, offset + 1)
        position += 46 + name_length + extra_length + comment_length
    return bytes(moved)


# -- deltas --------------------------------------------------------------

def copy_op(offset, length):
    return {"kind": "copy", "offset": offset, "length": length}


def literal_op(chunk, offset, length):
    return {"kind": "literal", "chunk": chunk, "offset": offset, "length": length}


class Delta:
    """The delta of a release over a base: its records, its chunks (name to
    bytes) and, once archived, its archive's bytes and record."""

    def __init__(self):
        self.records = {}
        self.chunks = {}
        self.archive = None
        self.archive_bytes = None
        self.base_inventory = None

    def chunk(self, data, name=None):
        """Adds a chunk (at most CHUNK_BYTES); its name, the SHA-256 of
        `data` unless `name` is given."""
        if not 0 < len(data) <= CHUNK_BYTES:
            raise ValueError("a chunk holds 1 to %d bytes" % CHUNK_BYTES)
        name = name or sha256(data)
        self.chunks[name] = data
        return name

    def literals(self, data):
        """Literal operations carrying `data` in new chunks."""
        return [literal_op(self.chunk(data[at:at + CHUNK_BYTES]), 0, len(data[at:at + CHUNK_BYTES]))
                for at in range(0, len(data), CHUNK_BYTES)]

    def record(self, path, base, target, operations):
        """The record rebuilding `target` (bytes) at `path` from `base`
        (bytes, or None for a file new in the release)."""
        value = {"target_sha256": sha256(target), "target_bytes": len(target), "operations": operations}
        if base is not None:
            value["base_sha256"] = sha256(base)
            value["base_bytes"] = len(base)
        self.records[path] = value
        return value

    def diff(self, path, base, target):
        """A record copying the common front and end of `base` and carrying
        the middle as literals."""
        front = 0
        if base is not None:
            limit = min(len(base), len(target))
            while front < limit and base[front] == target[front]:
                front += 1
            end = 0
            while end < limit - front and base[len(base) - 1 - end] == target[len(target) - 1 - end]:
                end += 1
        else:
            end = 0
        operations = [copy_op(0, front)] if front else []
        operations += self.literals(target[front:len(target) - end])
        if end:
            operations.append(copy_op(len(base) - end, end))
        return self.record(path, base, target, operations)

    def archive_as(self, name, method=zipfile.ZIP_STORED, data=None):
        """Writes the delta archive `name` (its chunks by name, or `data`
        as given); its bytes."""
        self.archive_bytes = data if data is not None else strict_zip(self.chunks, method)
        self.archive = archive_record(name, self.archive_bytes)
        return self.archive_bytes


def delta_over(baseline, files, base_files=None):
    """The delta of `files` ({path: (bytes, executable)}) over the baseline:
    unchanged files carry no record, changed ones copy what they share with
    the baseline's file, new ones are literals."""
    base_files = base_files if base_files is not None else baseline.records()
    delta = Delta()
    for path, (data, executable) in sorted(files.items()):
        base = baseline.read(path) if path in base_files else None
        if base == data and base_files[path]["executable"] == executable:
            continue
        delta.diff(path, base, data)
    return delta


# -- the release the tests use ------------------------------------------

AGENT = b"#!/bin/sh\n# The 1.0.1 agent of the update tests: never started by them.\nexit 0\n"
NOTES_FILE = b'{"release": "1.0.1", "changes": ["a new front page"]}\n'


def small_release(baseline, version="1.0.1"):
    """The files of a small release over `baseline` (a few KiB): its front
    page changed in the middle, one skill unchanged, a new data file and a
    new agent program."""
    page = baseline.read("frontend/index.html")
    changed = page.replace(b"<title>Wrenhollow</title>", ("<title>Wrenhollow %s</title>" % version).encode("ascii"))
    if changed == page:
        raise ValueError("the baseline's front page has no title to change")
    skill = next(p for p in sorted(baseline.records()) if p.startswith("skills/"))
    return {"frontend/index.html": (changed, False), skill: (baseline.read(skill), False),
            "data/release-notes.json": (NOTES_FILE, False), "agent/engine": (AGENT, True)}


def publish(folder, name, data):
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as handle:
        handle.write(data)
    return os.path.join(folder, name)


def main(argv):
    if len(argv) != 3:
        raise SystemExit(__doc__)
    engine, out = argv[1], os.path.abspath(argv[2])
    baseline = make_baseline(engine, out)
    files = small_release(baseline)
    full = strict_zip(files)
    delta = delta_over(baseline, files)
    delta.archive_as("1.0.1-delta.zip")
    signed = sign(baseline.private_key, manifest(baseline, "1.0.1", files, archive_record("1.0.1-full.zip", full),
                                                 delta, notes="n"))
    origin = os.path.join(out, "origin")
    publish(origin, "1.0.1-full.zip", full)
    publish(origin, "1.0.1-delta.zip", delta.archive_bytes)
    publish(origin, baseline.manifest_name(), manifest_text(signed))
    print(os.path.join(origin, baseline.manifest_name()))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
