"""FTPS servers for the FTP client's TLS tests, on 127.0.0.1 on a port of
their own choosing, which they print on their first line:

  ftps_peer.py explicit CERT KEY FOLDER USER PASSWORD
      pyftpdlib with AUTH TLS, TLS required on the control and data
      connections
  ftps_peer.py implicit CERT KEY
      TLS from the first byte, a greeting, QUIT answered with 221
  ftps_peer.py resumed-only explicit|implicit CERT KEY
      a small FTPS server that, as proftpd's default has it, takes a data
      connection only over a TLS session resumed from one the server
      issued, each TLS 1.3 ticket serving once (stateful tickets); any
      user logs in; MLSD lists one file, RETR sends "bytes" (RETR of
      "endless" sends without end, until the client breaks it off), STOR
      takes what comes, ABOR after a transfer is answered 226. It prints
      "resumed" or "refused" for each data connection, "stored N" for each
      STOR's bytes and "broken off" for a send the client ended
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


def resumed_only(mode, cert, key):
    context = tls_context(cert, key)
    # Stateful tickets: the server's cache holds each, and a resumption
    # takes it out.
    context.options |= ssl.OP_NO_TICKET
    server = listener()
    while True:
        plain, _ = server.accept()
        try:
            if mode == "implicit":
                control = context.wrap_socket(plain, server_side=True)
                control.sendall(b"220 resumed-only ready\r\n")
            else:
                plain.sendall(b"220 resumed-only ready\r\n")
                if plain.recv(100) != b"AUTH TLS\r\n":
                    plain.close()
                    continue
                plain.sendall(b"234 go ahead\r\n")
                control = context.wrap_socket(plain, server_side=True)
            resumed_session(context, control)
        except (ssl.SSLError, OSError):
            pass
        plain.close()


def resumed_session(context, control):
    data_listener = None
    for line in lines(control):
        verb = line.split(" ", 1)[0]
        if verb == "QUIT":
            control.sendall(b"221 bye\r\n")
            return
        if verb == "USER":
            control.sendall(b"331 password\r\n")
        elif verb in ("PASS", "TYPE", "PBSZ", "PROT"):
            control.sendall(b"230 in\r\n" if verb == "PASS" else b"200 ok\r\n")
        elif verb == "PWD":
            control.sendall(b'257 "/"\r\n')
        elif verb == "PASV":
            data_listener = socket.socket()
            data_listener.bind(("127.0.0.1", 0))
            data_listener.listen(1)
            port = data_listener.getsockname()[1]
            control.sendall(b"227 Entering Passive Mode (127,0,0,1,%d,%d)\r\n" % (port >> 8, port & 255))
        elif verb in ("MLSD", "RETR", "STOR") and data_listener is not None:
            plain, _ = data_listener.accept()
            data_listener.close()
            data_listener = None
            try:
                data = context.wrap_socket(plain, server_side=True)
            except (ssl.SSLError, OSError):
                plain.close()
                print("refused", flush=True)
                control.sendall(b"425 TLS negotiation failed\r\n")
                continue
            if not data.session_reused:
                print("refused", flush=True)
                data.close()
                control.sendall(b"425 data connection must resume the control connection's TLS session\r\n")
                continue
            print("resumed", flush=True)
            control.sendall(b"150 here\r\n")
            if verb == "STOR":
                stored = 0
                while chunk := data.recv(65536):
                    stored += len(chunk)
                print("stored %d" % stored, flush=True)
            elif line == "RETR endless":
                try:
                    while True:
                        data.sendall(b"e" * 65536)
                except (ssl.SSLError, OSError):
                    print("broken off", flush=True)
                    plain.close()
                    control.sendall(b"426 aborted\r\n")
                    continue
            else:
                data.sendall(b"type=file;size=5; a.txt\r\n" if verb == "MLSD" else b"bytes")
            try:
                data.unwrap()
            except (ssl.SSLError, OSError):
                pass
            data.close()
            control.sendall(b"226 done\r\n")
        elif verb == "ABOR":
            control.sendall(b"226 nothing more\r\n")
        else:
            control.sendall(b"502 no\r\n")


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
    elif mode == "resumed-only":
        resumed_only(*sys.argv[2:5])
    elif mode == "prot-refused":
        prot_refused(*sys.argv[2:4])


if __name__ == "__main__":
    main()
