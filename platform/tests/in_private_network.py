#!/usr/bin/env python3
"""Runs a test program inside a private network namespace with loopback
up (tests/e2e/private_network.py), so that the fixed local ports it uses
are held by nobody else on the machine.

    in_private_network.py PROGRAM [ARGUMENT ...]
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "e2e"))

import private_network  # noqa: E402


def main():
    if len(sys.argv) < 2:
        sys.stderr.write("usage: in_private_network.py PROGRAM [ARGUMENT ...]\n")
        return 2
    private_network.enter()
    program = sys.argv[1]
    os.execv(program, sys.argv[1:])


if __name__ == "__main__":
    sys.exit(main())
