"""A real FTP server for the FTP client's tests: pyftpdlib on 127.0.0.1 on a
port of its own choosing, which it prints on its first line; it serves one
folder to one user until it is killed.

  pyftpd_peer.py FOLDER USER PASSWORD [PERMISSIONS]

PERMISSIONS are pyftpdlib's letters, all of them by default; without "f"
the user may not rename.
"""
import sys

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer


class BinaryHandler(FTPHandler):
    """Transfers in the image type from the start, as the servers the client
    meets do (pyftpdlib alone starts in ASCII, which refuses SIZE)."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self._current_type = "i"


def main():
    folder, user, password = sys.argv[1:4]
    permissions = sys.argv[4] if len(sys.argv) > 4 else "elradfmw"
    authorizer = DummyAuthorizer()
    authorizer.add_user(user, password, folder, perm=permissions)
    handler = BinaryHandler
    handler.authorizer = authorizer
    handler.banner = "pyftpdlib ready"
    server = FTPServer(("127.0.0.1", 0), handler)
    print(server.address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
