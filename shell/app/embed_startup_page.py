#!/usr/bin/env python3
"""Writes the C++ table of the start-up page's files, each compressed by
the brotli program: embed_startup_page.py BROTLI OUTPUT.cpp FILE..."""
import os
import subprocess
import sys

MIME = {".html": "text/html", ".css": "text/css", ".png": "image/png"}


def main():
    brotli, output, files = sys.argv[1], sys.argv[2], sys.argv[3:]
    lines = ['#include "shell/app/startup_page.h"', "", "namespace brackmoor::shell {", "",
             "namespace {", ""]
    entries = []
    for index, path in enumerate(files):
        packed = subprocess.run([brotli, "-c", "-q", "11", path], check=True, capture_output=True).stdout
        lines.append("constexpr unsigned char kFile%d[] = {" % index)
        for start in range(0, len(packed), 20):
            lines.append("  " + ",".join(str(b) for b in packed[start:start + 20]) + ",")
        lines.append("};")
        name = os.path.basename(path)
        entries.append('  {"/%s", "%s", {kFile%d, sizeof kFile%d}},' % (name, MIME[os.path.splitext(name)[1]],
                                                                       index, index))
    lines += ["", "}  // namespace", "",
              "const StartupPageFile kStartupPageFiles[%d] = {" % len(files)] + entries + ["};", "",
              "}  // namespace brackmoor::shell", ""]
    text = "\n".join(lines)
    if not os.path.exists(output) or open(output).read() != text:
        with open(output, "w") as handle:
            handle.write(text)


main()
