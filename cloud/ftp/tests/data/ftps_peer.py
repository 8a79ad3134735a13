"""FTPS servers for the FTP client's TLS tests, on 127.0.0.1 on a port of
their own choosing, which they print on their first line:

  ftps_peer.py explicit CERT KEY FOLDER USER PASSWORD
      pyftpdlib with AUTH TLS, TLS required on the control and data
      connections
  ftps_peer.py implicit CERT KEY
      TLS from the first byte, a greeting, QUIT answered with 221
  ftps_peer.py prot-refused CERT KEY
      a plain greeting, AUTH TLS, then PBSZ accepted and PROT refused with
      536; it prints "alert" when the client then closes with a TLS close
      alert, "no-alert" otherwise
"""
import socket
import ssl
import sys


def listener():
    server = socket.socket()
    server.bind(("127.0.0.1", 0))
    server.listen(1)
    print(server.getsockname()[1], flush=True)
    return server


def tls_context(cert, key):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    return context


def lines(stream):
    reader = stream.makefile("rb")
    for line in reader:
        yield line.decode("utf-8", "replace").rstrip("\r\n")


def explicit(cert, key, folder, user, password):
    from pyftpdlib.authorizers import DummyAuthorizer
    from pyftpdlib.handlers import TLS_FTPHandler
    from pyftpdlib.servers import FTPServer

    authorizer = DummyAuthorizer()
    authorizer.add_user(user, password, folder, perm="elradfmw")
    class BinaryTlsHandler(TLS_FTPHandler):
        # The image type from the start, as the servers the client meets use.
        def __init__(self, *args, **kwargs):
            super().__init__(*args, **kwargs)
            self._current_type = "i"

    handler = BinaryTlsHandler
    handler.certfile = cert
    handler.keyfile = key
    handler.tls_control_required = True
    handler.tls_data_required = True
    handler.authorizer = authorizer
    handler.banner = "pyftpdlib TLS ready"
    server = FTPServer(("127.0.0.1", 0), handler)
    print(server.address[1], flush=True)
    server.serve_forever()


def implicit(cert, key):
    server = listener()
    while True:
        plain, _ = server.accept()
        try:
            stream = tls_context(cert, key).wrap_socket(plain, server_side=True)
        except (ssl.SSLError, OSError):
            plain.close()
            continue
        stream.sendall(b"220 implicit ready\r\n")
        for line in lines(stream):
            if line == "QUIT":
                stream.sendall(b"221 bye\r\n")
                break
            stream.sendall(b"502 no\r\n")
        stream.close()


def prot_refused(cert, key):
    server = listener()
    plain, _ = server.accept()
    plain.sendall(b"220 plain greeting\r\n")
    command = plain.recv(100)
    if command != b"AUTH TLS\r\n":
        return
    plain.sendall(b"234 go ahead\r\n")
    stream = tls_context(cert, key).wrap_socket(plain, server_side=True)
    reader = lines(stream)
    if next(reader) != "PBSZ 0":
        return
    stream.sendall(b"200 ok\r\n")
    if next(reader) != "PROT P":
        return
    stream.sendall(b"536 not now\r\n")
    try:
        stream.unwrap()
        print("alert", flush=True)
    except (ssl.SSLError, OSError):
        print("no-alert", flush=True)


def main():
    mode = sys.argv[1]
    if mode == "explicit":
        explicit(*sys.argv[2:7])
    elif mode == "implicit":
        implicit(*sys.argv[2:4])
    elif mode == "prot-refused":
        prot_refused(*sys.argv[2:4])


if __name__ == "__main__":
    main()
