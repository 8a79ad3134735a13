"""A real FTP server for the FTP client's tests: pyftpdlib on 127.0.0.1 on a
port of its own choosing, which it prints on its first line; it serves one
folder to one user until it is killed.

  pyftpd_peer.py FOLDER USER PASSWORD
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
    authorizer = DummyAuthorizer()
    authorizer.add_user(user, password, folder, perm="elradfmw")
    handler = BinaryHandler
    handler.authorizer = authorizer
    handler.banner = "pyftpdlib ready"
    server = FTPServer(("127.0.0.1", 0), handler)
    print(server.address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
