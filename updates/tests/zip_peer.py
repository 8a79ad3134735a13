"""Python's zipfile as an independent reader and writer of update archives.

  zip_peer.py write OUT (stored|deflated) NAME FILE [NAME FILE ...]
      writes OUT with one regular-file entry per NAME (no extra fields, no
      comments) holding the bytes of FILE.
  zip_peer.py list ARCHIVE
      checks every entry's data (CRC-32) and prints one line per entry in
      central directory order: the name in hex (UTF-8), the local header
      offset, CRC-32, compressed size, uncompressed size and method.
"""

import sys
import zipfile

METHODS = {"stored": zipfile.ZIP_STORED, "deflated": zipfile.ZIP_DEFLATED}


def write(out, method, pairs):
    with zipfile.ZipFile(out, "w") as archive:
        for name, source in pairs:
            info = zipfile.ZipInfo(name, date_time=(2024, 1, 1, 0, 0, 0))
            info.compress_type = METHODS[method]
            info.external_attr = 0o100644 << 16
            with open(source, "rb") as data:
                archive.writestr(info, data.read())


def list_entries(path):
    with zipfile.ZipFile(path) as archive:
        bad = archive.testzip()
        if bad is not None:
            sys.stderr.write("bad entry: %s\n" % bad)
            return 1
        lines = []
        for info in archive.infolist():
            lines.append(
                "%s %d %d %d %d %d\n"
                % (
                    info.filename.encode("utf-8").hex(),
                    info.header_offset,
                    info.CRC,
                    info.compress_size,
                    info.file_size,
                    info.compress_type,
                )
            )
        sys.stdout.write("".join(lines))
    return 0


def main(argv):
    if len(argv) >= 3 and argv[1] == "list":
        return list_entries(argv[2])
    if len(argv) >= 4 and argv[1] == "write" and len(argv) % 2 == 0:
        write(argv[2], argv[3], list(zip(argv[4::2], argv[5::2])))
        return 0
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
