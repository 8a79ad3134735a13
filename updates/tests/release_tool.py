#!/usr/bin/env python3
"""The update tests' independent publisher: canonical JSON written from
RFC 8785's rules with Python's own json module, keys, signatures and
forgeries made with the openssl program.

  keygen DIR                 DIR/key.pem, DIR/public.pem
  canonical COUNT OUT_DIR    random values from seeds 1 to COUNT:
                             OUT_DIR/input-N.json, OUT_DIR/canonical-N.json
  sign KEY IN OUT            IN holds a JSON array of manifests; OUT the array
                             of signed manifests, each {"payload", "signature"}
  forge KEY IN OUT_DIR       signs the manifest in IN with a small-order R:
                             OUT_DIR/signed.json, canonical.bin, signature.bin
  digest IN                  prints the inventory digest of the file list in IN
  legacy-backup DATA OUT...  a backup of each DATA at the OUT after it, in the
                             legacy format, no database: every folder entry
                             listed in snapshot.json itself
"""
import base64
import hashlib
import json
import os
import random
import shutil
import subprocess
import sys
import tempfile

GROUP_ORDER = 2**252 + 27742317777372353535851937790883648493
SAFE = 2**53 - 1


def utf16_key(text):
    return text.encode("utf-16-be")


def canonical(value):
    if value is None:
        return "null"
    if value is True:
        return "true"
    if value is False:
        return "false"
    if isinstance(value, float):
        raise ValueError("float")
    if isinstance(value, int):
        if abs(value) > SAFE:
            raise ValueError("unsafe integer")
        return str(value)
    if isinstance(value, str):
        return json.dumps(value, ensure_ascii=False)
    if isinstance(value, list):
        return "[" + ",".join(canonical(v) for v in value) + "]"
    keys = sorted(value, key=utf16_key)
    return "{" + ",".join(json.dumps(k, ensure_ascii=False) + ":" + canonical(value[k]) for k in keys) + "}"


def openssl(*args, data=None):
    return subprocess.run(["openssl", *args], input=data, check=True, capture_output=True).stdout


def keygen(folder):
    key = os.path.join(folder, "key.pem")
    openssl("genpkey", "-algorithm", "ed25519", "-out", key)
    openssl("pkey", "-in", key, "-pubout", "-out", os.path.join(folder, "public.pem"))


def sign_bytes(key, message):
    with tempfile.NamedTemporaryFile() as text:
        text.write(message)
        text.flush()
        return openssl("pkeyutl", "-sign", "-rawin", "-inkey", key, "-in", text.name)


def sign(key, source, target):
    with open(source, encoding="utf-8") as f:
        manifests = json.load(f)
    signed = []
    for manifest in manifests:
        signature = sign_bytes(key, canonical(manifest).encode("utf-8"))
        signed.append({"payload": manifest, "signature": base64.b64encode(signature).decode()})
    with open(target, "w", encoding="utf-8") as f:
        json.dump(signed, f, ensure_ascii=False)


def forge(key, source, folder):
    """R = the identity point (small order), S = k*a mod L: a lax verifier
    computes S*B - k*A = identity = R and accepts."""
    with open(source, encoding="utf-8") as f:
        manifest = json.load(f)
    message = canonical(manifest).encode("utf-8")
    seed = openssl("pkey", "-in", key, "-outform", "DER")[-32:]
    public = openssl("pkey", "-in", key, "-pubout", "-outform", "DER")[-32:]
    digest = bytearray(hashlib.sha512(seed).digest()[:32])
    digest[0] &= 248
    digest[31] &= 127
    digest[31] |= 64
    a = int.from_bytes(digest, "little")
    r = bytes([1]) + bytes(31)
    k = int.from_bytes(hashlib.sha512(r + public + message).digest(), "little") % GROUP_ORDER
    s = (k * a) % GROUP_ORDER
    signature = r + s.to_bytes(32, "little")
    with open(os.path.join(folder, "canonical.bin"), "wb") as f:
        f.write(message)
    with open(os.path.join(folder, "signature.bin"), "wb") as f:
        f.write(signature)
    with open(os.path.join(folder, "signed.json"), "w", encoding="utf-8") as f:
        json.dump({"payload": manifest, "signature": base64.b64encode(signature).decode()}, f)


def random_text(rng):
    pieces = ["\uff01", "\U0001f600", "\u00e9", "\u001f", "\u007f", "/", "\\", '"', "\n", "\t",
              "a", "B", "z", "_", "-", "\ue000", "\u0000", "\b", "\f", "\r", "\u2028"]
    return "".join(rng.choice(pieces) for _ in range(rng.randint(0, 6)))


def random_value(rng, depth):
    choice = rng.randint(0, 7 if depth < 5 else 4)
    if choice == 0:
        return None
    if choice == 1:
        return rng.choice([True, False])
    if choice == 2:
        return rng.choice([0, 1, -1, SAFE, -SAFE, rng.randint(-SAFE, SAFE)])
    if choice in (3, 4):
        return random_text(rng)
    if choice == 5:
        return [random_value(rng, depth + 1) for _ in range(rng.randint(0, 4))]
    return {random_text(rng): random_value(rng, depth + 1) for _ in range(rng.randint(0, 6))}


def canonical_cases(count, folder):
    for seed in range(1, int(count) + 1):
        canonical_case(seed, folder)


def canonical_case(seed, folder):
    rng = random.Random(int(seed))
    value = {random_text(rng) + str(i): random_value(rng, 1) for i in range(8)}
    # The input is laid out otherwise: shuffled members, escapes, spaces.
    def shuffled(v):
        if isinstance(v, dict):
            items = list(v.items())
            rng.shuffle(items)
            return {k: shuffled(x) for k, x in items}
        if isinstance(v, list):
            return [shuffled(x) for x in v]
        return v
    with open(os.path.join(folder, "input-%d.json" % seed), "w", encoding="utf-8") as f:
        json.dump(shuffled(value), f, ensure_ascii=True, indent=1)
    with open(os.path.join(folder, "canonical-%d.json" % seed), "w", encoding="utf-8", newline="") as f:
        f.write(canonical(value))


LEGACY_ENTRIES = [
    "workspace.json", "settings.json", "app-lock.json", "subagents.json",
    "project-work.sqlite", "project-work.sqlite-wal", "project-work.sqlite-shm",
    "usage-ledger.sqlite", "usage-ledger.sqlite-wal", "usage-ledger.sqlite-shm",
    "chat-search.sqlite", "chat-search.sqlite-wal", "chat-search.sqlite-shm",
    "vault", "tool-results", "command-jobs", "files", "images", "saved-changes",
    "removed-projects", "Local State", "cloud-storage/connections.enc",
    "cloud-storage/links.json", "pets",
]


def file_record(path):
    with open(path, "rb") as f:
        content = f.read()
    return {"sha256": hashlib.sha256(content).hexdigest(), "bytes": len(content)}


def legacy_backup(data, out):
    os.makedirs(out)
    entries = {}
    for name in LEGACY_ENTRIES:
        source = os.path.join(data, name)
        target = os.path.join(out, name)
        if os.path.isdir(source):
            files, directories = {}, []
            for folder, subfolders, names in os.walk(source):
                relative = os.path.relpath(folder, source)
                for sub in subfolders:
                    directories.append(os.path.normpath(os.path.join(relative, sub)))
                for n in names:
                    files[os.path.normpath(os.path.join(relative, n))] = file_record(os.path.join(folder, n))
            shutil.copytree(source, target)
            entries[name] = {"kind": "directory", "files": files, "directories": sorted(directories)}
        elif os.path.isfile(source):
            os.makedirs(os.path.dirname(target), exist_ok=True)
            shutil.copyfile(source, target)
            entries[name] = dict(kind="file", **file_record(source))
        else:
            entries[name] = None
    with open(os.path.join(out, "snapshot.json"), "w", encoding="utf-8") as f:
        json.dump({"entries": entries}, f, indent=2)


def main(argv):
    command = argv[1]
    if command == "keygen":
        keygen(argv[2])
    elif command == "canonical":
        canonical_cases(argv[2], argv[3])
    elif command == "sign":
        sign(argv[2], argv[3], argv[4])
    elif command == "forge":
        forge(argv[2], argv[3], argv[4])
    elif command == "digest":
        with open(argv[2], encoding="utf-8") as f:
            print(hashlib.sha256(canonical(json.load(f)).encode("utf-8")).hexdigest())
    elif command == "legacy-backup":
        for data, out in zip(argv[2::2], argv[3::2]):
            legacy_backup(data, out)
    else:
        raise SystemExit("unknown command " + command)


if __name__ == "__main__":
    main(sys.argv)
