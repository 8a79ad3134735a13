#!/usr/bin/env python3
"""pure-ftpd for the tests of the FTPS secret actions: the server of
tests/fakes/ftp_servers.py (explicit TLS required before login, MLSD, the
one user "u" working as "nobody" chrooted into the served folder), on a
free port of 127.0.0.1, with listings of up to 20,000 entries.

  pure_ftpd_peer.py FOLDER SHARE PASSWORD CERTS

It prints the port once the server listens, then runs until its standard
input ends, and stops the server before it leaves. A port taken by another
test between its choice and the server's bind is chosen again, at most
five times."""
import os
import socket
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "..", "tests", "fakes"))
import ftp_servers  # noqa: E402

ATTEMPTS = 5
# pure-ftpd lists at most 2,000 entries of a folder by default.
MOST_LISTED = "20000:8"


class ListingPureFtpd(ftp_servers.PureFtpd):
    def prepare(self):
        return super().prepare() + ["--limitrecursion", MOST_LISTED]


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def main():
    folder, share, password, certs = sys.argv[1:5]
    for attempt in range(ATTEMPTS):
        server = ListingPureFtpd(folder, share, password, certs, port=free_port())
        try:
            server.start()
            break
        except ftp_servers.FtpServerError:
            if attempt == ATTEMPTS - 1:
                raise
    try:
        print(server.port, flush=True)
        sys.stdin.read()
    finally:
        server.stop()


if __name__ == "__main__":
    main()
