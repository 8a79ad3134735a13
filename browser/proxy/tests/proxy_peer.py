"""Peers of the local proxy's tests, each on 127.0.0.1 at a port the system
picks, printed as the first line of output. Every request an origin
receives is reported as one JSON line on stdout, so a test can tell what
reached it and what did not.

  proxy_peer.py origin      an HTTP/1.1 origin (paths below)
  proxy_peer.py echo        a raw TCP echo (tunnel target)
  proxy_peer.py sink        a TCP server that never reads (tunnel target)
  proxy_peer.py tls         the HTTP/1.1 origin over TLS, with a fresh
                            self-signed certificate for 127.0.0.1 (openssl)
  proxy_peer.py websocket   a WebSocket echo (python3-websockets)
  proxy_peer.py ws-client PROXY_PORT AUTH TARGET_URL
                            opens TARGET_URL through the proxy as a browser
                            does (CONNECT), sends one message, prints the echo

Origin paths: /echo (the request line and fields as the body), /bytes?n=N
(N bytes with Content-Length), /chunked?n=N (N bytes chunked), /upload
(reads the whole body, answers its length), /mirror (answers the body it
received, chunked when it came chunked, else with its length), /hang (never answers),
/silent?ms=N (says nothing for N ms, then closes), /drip?ms=N (starts
an answer head, then adds one byte to it every millisecond for N ms and
closes), /cut (announces 1000
bytes, sends 10, closes), /pause (announces 20 bytes, sends 10, the other
10 after 35 s), /processing (an interim 102 every 10 s, never a final
answer), /bad101 and /huge101 (a broken answer to
a WebSocket upgrade), /ws101 (a valid 101 and one echoed frame, by hand),
/ws101split (the same with its Connection field given twice).
"""

import asyncio
import base64
import hashlib
import json
import socket
import os
import socketserver
import ssl
import subprocess
import sys
import tempfile
import threading

GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
PIECE = b"x" * 65536


def report(entry):
    sys.stdout.write(json.dumps(entry) + "\n")
    sys.stdout.flush()


def read_head(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        byte = conn.recv(1)
        if not byte:
            return None, b""
        data += byte
    head, _, rest = data.partition(b"\r\n\r\n")
    return head.decode("latin-1"), rest


def send_bytes(conn, n, chunked):
    left = n
    while left > 0:
        piece = PIECE[: min(left, len(PIECE))]
        if chunked:
            conn.sendall(b"%x\r\n" % len(piece) + piece + b"\r\n")
        else:
            conn.sendall(piece)
        left -= len(piece)
    if chunked:
        conn.sendall(b"0\r\n\r\n")


def read_body(conn, fields, kept=None):
    """The body's length; its bytes are appended to `kept` when given."""
    length = fields.get("content-length")
    total = 0
    if length is not None:
        left = int(length)
        while left > 0:
            data = conn.recv(min(left, 65536))
            if not data:
                break
            total += len(data)
            left -= len(data)
            if kept is not None:
                kept += data
        return total
    if fields.get("transfer-encoding", "").lower().endswith("chunked"):
        reader = conn.makefile("rb")
        while True:
            size = int(reader.readline().split(b";")[0], 16)
            if size == 0:
                while reader.readline() not in (b"\r\n", b""):
                    pass
                return total
            data = reader.read(size)
            total += len(data)
            if kept is not None:
                kept += data
            reader.readline()
    return total


class Origin(socketserver.BaseRequestHandler):
    def handle(self):
        conn = self.request
        head, _ = read_head(conn)
        if head is None:
            return
        lines = head.split("\r\n")
        fields = {}
        pairs = []
        for line in lines[1:]:
            name, _, value = line.partition(":")
            fields[name.strip().lower()] = value.strip()
            pairs.append([name, value.strip()])
        method, target, _ = lines[0].split(" ", 2)
        path, _, query = target.partition("?")
        if fields.get("expect", "").lower() == "100-continue":
            conn.sendall(b"HTTP/1.1 100 Continue\r\n\r\n")
        entry = {"line": lines[0], "headers": pairs}
        if path == "/hang":
            report(entry)
            threading.Event().wait()
        if path == "/silent":
            # Reads the request, says nothing for ms milliseconds, closes.
            report(entry)
            threading.Event().wait(int(query[3:]) / 1000 if query.startswith("ms=") else 0)
            conn.close()
            return
        if path == "/drip":
            # Starts an answer head and never ends it: one more byte of a
            # field every millisecond for ms milliseconds, then closes.
            report(entry)
            ms = int(query[3:]) if query.startswith("ms=") else 0
            try:
                conn.sendall(b"HTTP/1.1 200 OK\r\nx-drip: ")
                for _ in range(ms):
                    conn.sendall(b"d")
                    threading.Event().wait(0.001)
            except OSError:
                pass
            conn.close()
            return
        if path == "/processing":
            report(entry)
            while True:
                conn.sendall(b"HTTP/1.1 102 Processing\r\n\r\n")
                threading.Event().wait(10)
        received = bytearray()
        body_length = read_body(conn, fields, received if path == "/mirror" else None)
        entry["body"] = body_length
        report(entry)
        n = int(query[2:]) if query.startswith("n=") else 0
        if path == "/echo":
            body = head.encode("latin-1")
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nX-Origin: yes\r\n"
                         b"Connection: close, X-Hop\r\nX-Hop: drop\r\nKeep-Alive: timeout=5\r\n\r\n" % len(body) + body)
        elif path == "/bytes":
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % n)
            send_bytes(conn, n, False)
        elif path == "/chunked":
            conn.sendall(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n")
            send_bytes(conn, n, True)
        elif path == "/mirror":
            if "transfer-encoding" in fields:
                conn.sendall(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n")
                for at in range(0, len(received), 70000):
                    piece = bytes(received[at:at + 70000])
                    conn.sendall(b"%x\r\n" % len(piece) + piece + b"\r\n")
                conn.sendall(b"0\r\n\r\n")
            else:
                conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(received) + bytes(received))
        elif path == "/upload":
            body = b"%d" % body_length
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(body) + body)
        elif path == "/cut":
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + b"y" * 10)
        elif path == "/status204":
            conn.sendall(b"HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\n")
        elif path == "/bad101":
            conn.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\nrelayed?")
            threading.Event().wait(5)
        elif path == "/huge101":
            conn.sendall(b"HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                         + b"X-Long: " + b"a" * 40000 + b"\r\n\r\n")
            threading.Event().wait(5)
        elif path == "/pause":
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 20\r\n\r\n" + b"p" * 10)
            threading.Event().wait(35)
            conn.sendall(b"q" * 10)
        elif path in ("/ws101", "/ws101split"):
            key = fields.get("sec-websocket-key", "")
            accept = base64.b64encode(hashlib.sha1((key + GUID).encode()).digest())
            connection = b"Connection: keep-alive\r\nConnection: Upgrade" if path == "/ws101split" else b"Connection: Upgrade"
            conn.sendall(b"HTTP/1.1 101 Switching Protocols\r\n" + connection + b"\r\nUpgrade: websocket\r\n"
                         b"Sec-WebSocket-Accept: " + accept + b"\r\n\r\n")
            data = conn.recv(65536)
            conn.sendall(data)
            threading.Event().wait(5)
        conn.close()


class Echo(socketserver.BaseRequestHandler):
    def handle(self):
        report({"echo": "connected"})
        while True:
            data = self.request.recv(65536)
            if not data:
                break
            self.request.sendall(data)
        self.request.shutdown(socket.SHUT_WR)


class Sink(socketserver.BaseRequestHandler):
    def handle(self):
        report({"sink": "connected"})
        threading.Event().wait()


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 128


def serve(handler, context=None):
    server = Server(("127.0.0.1", 0), handler)
    if context is not None:
        # The handshake runs in each request's own thread, on its first read.
        server.socket = context.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)
    print(server.server_address[1], flush=True)
    server.serve_forever()


def tls_context():
    """A server context over a self-signed certificate for 127.0.0.1, made
    in a folder that goes when the context is loaded."""
    with tempfile.TemporaryDirectory(prefix="proxy-peer-") as folder:
        key, cert = os.path.join(folder, "key.pem"), os.path.join(folder, "cert.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                        "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", key, "-out", cert],
                       check=True, capture_output=True, timeout=60)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
    return context


async def websocket_origin():
    import websockets

    async def echo(ws, *rest):
        async for message in ws:
            await ws.send(message)

    async with websockets.serve(echo, "127.0.0.1", 0) as server:
        print(server.sockets[0].getsockname()[1], flush=True)
        await asyncio.Future()


async def websocket_client(proxy_port, auth, url):
    import websockets

    host_port = url.split("/")[2]
    sock = socket.create_connection(("127.0.0.1", proxy_port))
    sock.sendall(("CONNECT %s HTTP/1.1\r\nHost: %s\r\nProxy-Authorization: %s\r\n\r\n"
                  % (host_port, host_port, auth)).encode())
    head, _ = read_head(sock)
    status = (head or "").split("\r\n")[0]
    print(status, flush=True)
    if not status.startswith("HTTP/1.1 200"):
        return
    sock.setblocking(False)
    async with websockets.connect(url, sock=sock) as ws:
        await ws.send("through the tunnel")
        print(await ws.recv(), flush=True)


def main():
    mode = sys.argv[1]
    if mode == "origin":
        serve(Origin)
    elif mode == "echo":
        serve(Echo)
    elif mode == "sink":
        serve(Sink)
    elif mode == "tls":
        serve(Origin, tls_context())
    elif mode == "websocket":
        asyncio.run(websocket_origin())
    elif mode == "ws-client":
        asyncio.run(websocket_client(int(sys.argv[2]), sys.argv[3], sys.argv[4]))


if __name__ == "__main__":
    main()
