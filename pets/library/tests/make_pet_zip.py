#!/usr/bin/python3
"""Writes a pet ZIP for the library's tests from a JSON description.

    make_pet_zip.py DESCRIPTION.json OUT.zip

The description is {"entries": [...], "patch": {...}}. Each entry has
"name", its content as "text" or "file" (a path), and optionally "method"
(0 stored, 8 deflated, 12 bzip2; folders stored and files deflated by
default), "system" (the
creating system) and "attr" (the external attributes). "patch" changes the
written archive the way a hostile or broken tool would: "encrypt" (names
whose entries get the encryption flag), "bad_crc" (names whose CRC-32 is
changed), "declare" (name to the uncompressed size to declare instead),
"replace" (pairs of hexadecimal byte strings replaced in the whole file).
"""
import json
import struct
import sys
import warnings
import zipfile


def entry_data(entry):
    if "file" in entry:
        with open(entry["file"], "rb") as f:
            return f.read()
    if "zeros" in entry:
        return bytes(entry["zeros"])
    return entry.get("text", "").encode("utf-8")


def write_archive(description, out):
    with zipfile.ZipFile(out, "w") as archive:
        for entry in description["entries"]:
            info = zipfile.ZipInfo(entry["name"], date_time=(2024, 1, 1, 0, 0, 0))
            default = zipfile.ZIP_STORED if entry["name"].endswith("/") else zipfile.ZIP_DEFLATED
            info.compress_type = entry.get("method", default)
            if "system" in entry:
                info.create_system = entry["system"]
            if "attr" in entry:
                info.external_attr = entry["attr"]
            elif entry["name"].endswith("/"):
                info.external_attr = (0o40755 << 16) | 0x10
            else:
                info.external_attr = 0o100644 << 16
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                archive.writestr(info, entry_data(entry))


def patch_archive(data, patch):
    data = bytearray(data)
    at = 0
    while True:
        at = data.find(b"PK\x01\x02", at)
        if at < 0:
            break
        name_length = struct.unpack_from("<H", data, at + 28)[0]
        name = bytes(data[at + 46:at + 46 + name_length]).decode("utf-8", "replace")
        local = struct.unpack_from("<I", data, at + 42)[0]
        if name in patch.get("encrypt", []):
            for flags in (at + 8, local + 6):
                struct.pack_into("<H", data, flags, struct.unpack_from("<H", data, flags)[0] | 1)
        if name in patch.get("bad_crc", []):
            for crc in (at + 16, local + 14):
                struct.pack_into("<I", data, crc, struct.unpack_from("<I", data, crc)[0] ^ 0xFFFFFFFF)
        if name in patch.get("declare", {}):
            for size in (at + 24, local + 22):
                struct.pack_into("<I", data, size, patch["declare"][name])
        at += 46
    data = bytes(data)
    for old, new in patch.get("replace", []):
        data = data.replace(bytes.fromhex(old), bytes.fromhex(new))
    return data


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        description = json.load(f)
    out = sys.argv[2]
    write_archive(description, out)
    if description.get("patch"):
        with open(out, "rb") as f:
            data = patch_archive(f.read(), description["patch"])
        with open(out, "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
