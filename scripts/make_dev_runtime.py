#!/usr/bin/env python3
"""Lays out a development runtime folder: native-runtime.json and payload/
with its groups, the engine as the baseline agent, an update trust key
made for development builds (the private half stays beside the folder,
never inside it), and, when asked for, beside them brackmoor_live_native,
the stand-in for the shell's executable that serves the engine's helper
modes."""
import argparse
import hashlib
import json
import os
import shlex
import shutil
import subprocess
import sys

GROUPS = ["frontend", "data", "skills", "agent", "host", "trust"]
# The frontend group of a runtime made without the built front end (the
# tests' own runtimes, whose engines show no window): a page that only names
# the program.
BARE_INDEX_HTML = """<!doctype html>
<html lang="en">
<head><meta charset="utf-8"><title>Wrenhollow</title></head>
<body></body>
</html>
"""


def sha256_file(path):
    digest = hashlib.sha256()
    with open(path, "rb") as handle:
        for chunk in iter(lambda: handle.read(1 << 16), b""):
            digest.update(chunk)
    return digest.hexdigest()


def ensure_dev_key(key_dir):
    """The development key pair, made once per build folder. Two runtime
    folders can be laid out at the same time: the private key is made under
    a name of this process's own and linked into place only if none is there
    yet, and the public half is written the same way and renamed over, so
    both folders get the one complete key."""
    private = os.path.join(key_dir, "dev-update-private.pem")
    public = os.path.join(key_dir, "dev-update-public.pem")
    os.makedirs(key_dir, exist_ok=True)
    own = ".%d" % os.getpid()
    if not os.path.exists(private):
        made = private + own
        subprocess.run(["openssl", "genpkey", "-algorithm", "ed25519", "-out", made], check=True)
        os.chmod(made, 0o600)
        try:
            os.link(made, private)
        except FileExistsError:
            pass
        finally:
            os.remove(made)
    derived = public + own
    subprocess.run(["openssl", "pkey", "-in", private, "-pubout", "-out", derived], check=True)
    os.replace(derived, public)
    return public


def lay_out_ocr(root, tesseract, tessdata):
    """The packaged text recognition: bin/tesseract, a wrapper that runs the
    installed program by its absolute path, and the English language data
    copied into tessdata/. Without an installed tesseract the folder stays
    empty and images are stored without their text."""
    model = os.path.join(tessdata, "eng.traineddata")
    if not (os.path.isfile(tesseract) and os.path.isfile(model)):
        return
    os.makedirs(os.path.join(root, "bin"), exist_ok=True)
    os.makedirs(os.path.join(root, "tessdata"), exist_ok=True)
    wrapper = os.path.join(root, "bin", "tesseract")
    with open(wrapper, "w", encoding="utf-8") as handle:
        handle.write("#!/bin/sh\nexec %s \"$@\"\n" % shlex.quote(tesseract))
    os.chmod(wrapper, 0o755)
    shutil.copyfile(model, os.path.join(root, "tessdata", "eng.traineddata"))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--engine", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--key-dir", required=True)
    parser.add_argument("--skills", required=True, help="folder of the built-in skills (*.md)")
    parser.add_argument("--data", required=True,
                        help="folder of the runtime's own data files (the model catalogue and default directory)")
    parser.add_argument("--pets",
                        help="folder of the built-in pets (one folder per pet, see make_bundled_pets.py), "
                             "copied into the data group's pets")
    parser.add_argument("--frontend",
                        help="the built front end (scripts/frontend-build's folder), copied as the frontend "
                             "group; without it the group holds a bare page")
    parser.add_argument("--remote-ui",
                        help="folder of the remote access page (index.html, script.js, styles.css), copied "
                             "into the frontend group's src/remote-ui")
    parser.add_argument("--native-helper",
                        help="the program installed beside the folder as the shell's executable (its helper "
                             "modes); left out when the real shell finds the folder beside itself")
    parser.add_argument("--tesseract", default="/usr/bin/tesseract",
                        help="the installed tesseract that the packaged text recognition's wrapper runs")
    parser.add_argument("--tessdata", default="/usr/share/tesseract-ocr/5/tessdata",
                        help="the installed language data, of which eng.traineddata is copied in")
    parser.add_argument("--version", default="0.9.2")
    args = parser.parse_args()

    out = os.path.abspath(args.out)
    payload = os.path.join(out, "payload")
    if os.path.isdir(payload):
        shutil.rmtree(payload)
    for group in GROUPS:
        os.makedirs(os.path.join(payload, group), exist_ok=True)

    if args.frontend:
        shutil.copytree(args.frontend, os.path.join(payload, "frontend"), dirs_exist_ok=True)
    else:
        with open(os.path.join(payload, "frontend", "index.html"), "w", encoding="utf-8") as handle:
            handle.write(BARE_INDEX_HTML)
    if args.remote_ui:
        remote_ui = os.path.join(payload, "frontend", "src", "remote-ui")
        os.makedirs(remote_ui, exist_ok=True)
        for name in ("index.html", "script.js", "styles.css"):
            shutil.copyfile(os.path.join(args.remote_ui, name), os.path.join(remote_ui, name))
    agent = os.path.join(payload, "agent", "brackmoor_engine")
    shutil.copy2(args.engine, agent)
    os.chmod(agent, 0o755)
    shutil.copy2(ensure_dev_key(args.key_dir), os.path.join(payload, "trust", "update-public.pem"))
    for name in sorted(os.listdir(args.skills)):
        if name.endswith(".md"):
            shutil.copy2(os.path.join(args.skills, name), os.path.join(payload, "skills", name))

    for name in sorted(os.listdir(args.data)):
        if name.endswith(".json"):
            shutil.copy2(os.path.join(args.data, name), os.path.join(payload, "data", name))
    if args.pets:
        shutil.copytree(args.pets, os.path.join(payload, "data", "pets"))

    lay_out_ocr(os.path.join(payload, "host", "ocr"), args.tesseract, args.tessdata)

    if args.native_helper:
        native = os.path.join(out, "brackmoor_live_native")
        shutil.copyfile(args.native_helper, native)
        os.chmod(native, 0o755)

    files = {}
    for root, _dirs, names in os.walk(payload):
        for name in names:
            path = os.path.join(root, name)
            relative = os.path.relpath(path, payload).replace(os.sep, "/")
            record = {"sha256": sha256_file(path), "bytes": os.path.getsize(path)}
            if os.access(path, os.X_OK):
                record["executable"] = True
            files[relative] = record

    descriptor = {
        "baseline_version": args.version,
        "runtimeFamily": hashlib.sha256(b"wrenhollow-development-linux-x64").hexdigest(),
        "hostProtocol": 1,
        "dataSchema": 1,
        "platform": "linux",
        "architecture": "x64",
        "baselineAgent": "agent/brackmoor_engine",
        "baseline_files": dict(sorted(files.items())),
    }
    with open(os.path.join(out, "native-runtime.json"), "w", encoding="utf-8") as handle:
        json.dump(descriptor, handle, indent=2)
        handle.write("\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
