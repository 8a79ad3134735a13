"""What the strict HTTPS fakes share (cloud_provider_server.py,
update_origin.py, secret_https_server.py): the standard library's
http.server behind ssl on 127.0.0.1, each connection's TLS handshake made on
the connection's own thread, a client that went away taken for one of the
cases and not for a fault, and a stop that ends every open connection.

A fake derives from HttpsFake, names its handler (a HttpsHandler) and
answers the connection hooks: accept_tls() wraps an accepted socket with
the context it chooses and notes the connection; handshake_failed(),
handshake_passed() (False ends the connection unserved), closed(),
open_sockets() and stopped() say the rest, and violation() takes a fault
of the handler."""
import http.server
import os
import select
import socket
import ssl
import sys
import threading
import time

from strict_fake import StrictFake


def server_context(certs, name):
    """The server side's context over `certs`/`name`.pem and .key (a folder
    of make_test_certs.py), TLS 1.2 at the least."""
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.minimum_version = ssl.TLSVersion.TLSv1_2
    context.load_cert_chain(os.path.join(certs, name + ".pem"), os.path.join(certs, name + ".key"))
    return context


class HttpsHandler(http.server.BaseHTTPRequestHandler):
    """A fake's handler: every method of METHODS (None: any) goes to
    _serve()."""
    protocol_version = "HTTP/1.1"
    sys_version = ""
    METHODS = None

    def log_message(self, *_args):
        pass

    def __getattr__(self, name):
        if name.startswith("do_") and (self.METHODS is None or name[3:] in self.METHODS):
            return self._serve
        raise AttributeError(name)

    def hold(self, look_seconds, seconds=None):
        """Sends nothing for `seconds` (None: until the fake stops), looking
        at the client and at the stop every `look_seconds`. True when the
        time passed; False when the client left or the fake stopped first,
        and the connection then ends."""
        deadline = None if seconds is None else time.monotonic() + float(seconds)
        while not self.server.owner.stopping.is_set():
            left = look_seconds if deadline is None else min(look_seconds, deadline - time.monotonic())
            if left <= 0:
                return True
            ready, _, _ = select.select([self.connection], [], [], left)
            if ready:
                try:
                    if not self.connection.recv(4096):
                        break
                except (OSError, ssl.SSLError):
                    break
        self.close_connection = True
        return False


class _TlsServer(http.server.ThreadingHTTPServer):
    allow_reuse_address = True

    def __init__(self, owner):
        self.owner = owner
        # Waiting for every connection's thread at the stop keeps the record whole.
        self.daemon_threads = not owner.WAIT_FOR_CONNECTIONS
        self.block_on_close = owner.WAIT_FOR_CONNECTIONS
        super().__init__(("127.0.0.1", owner.requested_port), owner.HANDLER)

    def get_request(self):
        sock, address = self.socket.accept()
        return self.owner.accept_tls(sock), address

    def finish_request(self, request, client_address):
        request.settimeout(self.owner.READ_TIMEOUT_SECONDS)
        try:
            request.do_handshake()
        except (OSError, ssl.SSLError):
            self.owner.handshake_failed(request)
            return
        if self.owner.handshake_passed(request):
            super().finish_request(request, client_address)

    def handle_error(self, request, client_address):
        # A client that went away mid-answer is one of the cases, not a fault.
        kind = sys.exc_info()[0]
        if kind is not None and not issubclass(kind, (OSError, ssl.SSLError)):
            self.owner.violation("the handler failed: %s" % (sys.exc_info()[1],))

    def shutdown_request(self, request):
        self.owner.closed(request)
        try:
            request.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        request.close()


class HttpsFake(StrictFake):
    """A strict HTTPS fake on 127.0.0.1:`port` (0: a port of the system's
    choosing, in `port` once started)."""
    HANDLER = HttpsHandler
    READ_TIMEOUT_SECONDS = 30
    WAIT_FOR_CONNECTIONS = True

    def __init__(self, port):
        self.requested_port = port
        self.stopping = threading.Event()
        self._server = None
        self._thread = None
        self.port = None

    # -- the connection hooks -----------------------------------------------
    def accept_tls(self, sock):
        """`sock` wrapped for the server side with its handshake not yet made."""
        raise NotImplementedError

    def handshake_failed(self, sock):
        pass

    def handshake_passed(self, sock):
        return True

    def closed(self, sock):
        pass

    def open_sockets(self):
        """The connections a stop ends: those kept alive for a next request."""
        return []

    def stopped(self):
        """Runs once the server stopped and every connection ended."""

    # -- process -----------------------------------------------------------
    def start(self):
        self.stopping.clear()
        self._server = _TlsServer(self)
        self.port = self._server.server_address[1]
        self._thread = threading.Thread(target=self._server.serve_forever, kwargs={"poll_interval": 0.05},
                                        daemon=True)
        self._thread.start()
        return self

    def stop(self):
        """Stops listening, ends every open connection, then stopped()."""
        if self._server is None:
            return
        self.stopping.set()
        self._server.shutdown()
        for sock in self.open_sockets():
            try:
                sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        self._server.server_close()
        self._thread.join()
        self._server = None
        self.stopped()
