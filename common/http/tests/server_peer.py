#!/usr/bin/env python3
"""A raw-socket client for the loopback server's tests (standard library only).

    server_peer.py MODE PORT [ARGS...]

Each mode prints what it saw, one line per step, and exits 0; every wait is
bounded by a socket timeout, so a server that never answers fails the test
with "timeout" instead of hanging it.

The cap, trickle and hammer modes send their requests to PEER_TARGET (default
/echo) with the extra header lines of PEER_HEADERS (one a line) and the body
PEER_BODY, when set: so other servers on this one (the MCP bridge) are
driven by the same steps.
"""
import os
import socket
import sys
import time

BOUND = 30.0
TARGET = os.environ.get("PEER_TARGET", "/echo")
EXTRA = "".join(f"{line}\r\n" for line in os.environ.get("PEER_HEADERS", "").splitlines() if line)
BODY = os.environ.get("PEER_BODY")


def connect(port):
    sock = socket.create_connection(("127.0.0.1", port), timeout=BOUND)
    sock.settimeout(BOUND)
    return sock


def read_reply(sock, buffered=b""):
    """One reply: (status, headers lower-cased, body, rest of the buffer); None at EOF."""
    data = buffered
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            return None
        data += chunk
    head, _, rest = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split(" ")[1])
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers.setdefault(name.strip().lower(), value.strip())
    length = int(headers.get("content-length", "0"))
    while len(rest) < length:
        chunk = sock.recv(65536)
        if not chunk:
            return None
        rest += chunk
    return status, headers, rest[:length], rest[length:]


def end_of(sock):
    """How the server ended the connection: "eof" (a clean close), "reset" or "timeout"."""
    try:
        while True:
            chunk = sock.recv(65536)
            if not chunk:
                return "eof"
    except ConnectionResetError:
        return "reset"
    except socket.timeout:
        return "timeout"


def post(target, body, extra=""):
    return (f"POST {target} HTTP/1.1\r\nHost: x\r\nContent-Length: {len(body)}\r\n{extra}\r\n").encode() + body


def show(reply):
    if reply is None:
        return "eof"
    status, headers, body, _ = reply
    return f"{status} {headers.get('connection', '-')} {body.decode()}"


def mode_keepalive(port, count):
    sock = connect(port)
    rest = b""
    for i in range(int(count)):
        sock.sendall(post("/echo", f"body-{i}".encode()))
        reply = read_reply(sock, rest)
        print(show(reply))
        rest = reply[3] if reply else b""
    # Values as sent: white space after the colon dropped, none at the end.
    sock.sendall(post("/echo", b"raw", "X-Raw: \t a  b \r\n"))
    reply = read_reply(sock, rest)
    print(show(reply))
    rest = reply[3] if reply else b""
    # Two requests in one write: both are answered, in order.
    sock.sendall(post("/echo", b"first") + post("/echo", b"second"))
    reply = read_reply(sock, rest)
    print(show(reply))
    print(show(read_reply(sock, reply[3])))


def mode_refuse(port, size):
    sock = connect(port)
    sock.sendall(post("/refuse", b"x" * int(size)))
    print(show(read_reply(sock)))
    print(end_of(sock))


def mode_limits(port, limit):
    limit = int(limit)
    for size in (limit, limit + 1):
        sock = connect(port)
        sock.sendall(post("/limit", b"a" * size))
        print(f"length {size}: {show(read_reply(sock))}")
        sock.close()
    for size in (limit, limit + 1):
        sock = connect(port)
        half = size // 2
        chunks = f"{half:x}\r\n".encode() + b"b" * half + f"\r\n{size - half:x}\r\n".encode() + b"b" * (size - half)
        head = b"POST /limit HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
        sock.sendall(head + chunks + b"\r\n0\r\n\r\n")
        print(f"chunked {size}: {show(read_reply(sock))}")
        sock.close()


def mode_stall(port):
    sock = connect(port)
    sock.sendall(b"POST /limit HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc")
    print(show(read_reply(sock)))
    print(end_of(sock))


def mode_trickle(port, interval):
    sock = connect(port)
    body = (BODY or "ok").encode()
    head = (f"POST {TARGET} HTTP/1.1\r\nHost: x\r\nContent-Length: {len(body)}\r\n{EXTRA}X-Padding: ").encode()
    head += b"p" * 400 + b"\r\n\r\n" + body
    started = time.monotonic()
    sent = 0
    try:
        for byte in head:
            sock.sendall(bytes([byte]))
            sent += 1
            sock.settimeout(float(interval))
            try:
                if sock.recv(65536) == b"":
                    break
            except socket.timeout:
                pass
    except (BrokenPipeError, ConnectionResetError):
        pass
    sock.settimeout(BOUND)
    ended = end_of(sock) if sent < len(head) else "sent whole head"
    print(f"{ended} after {sent} of {len(head)} bytes, {time.monotonic() - started:.1f} s")


def mode_cap(port, cap):
    cap = int(cap)
    served = []
    for i in range(cap):
        sock = connect(port)
        sock.sendall(post(TARGET, (BODY or f"c{i}").encode(), EXTRA))
        reply = read_reply(sock)
        if reply is None or reply[0] != 200:
            print(f"connection {i} not served")
            return
        served.append(sock)
    print(f"{cap} served")
    over = connect(port)
    print(f"one more: {end_of(over)}")
    # The server ends the first connection itself; once it has, a place is free.
    served[0].sendall(f"GET {TARGET} HTTP/1.1\r\nHost: x\r\n{EXTRA}Connection: close\r\n\r\n".encode())
    print(f"closing one: {show(read_reply(served[0]))} {end_of(served[0])}")
    again = connect(port)
    again.sendall(post(TARGET, (BODY or "again").encode(), EXTRA))
    print(f"next: {show(read_reply(again))}")


def mode_hammer(port, limit):
    """Requests one after another on one connection until it ends: the
    statuses in the order they changed, then how it ended."""
    sock = connect(port)
    seen = []
    rest = b""
    for _ in range(int(limit)):
        try:
            sock.sendall(post(TARGET, (BODY or "hammer").encode(), EXTRA))
            reply = read_reply(sock, rest)
        except (ConnectionResetError, BrokenPipeError):
            reply = "reset"
        if reply is None or reply == "reset":
            print(" ".join(seen + [reply or "eof"]))
            return
        rest = reply[3]
        if not seen or seen[-1] != str(reply[0]):
            seen.append(str(reply[0]))
    print(" ".join(seen + ["limit"]))


def mode_hold(port):
    sock = connect(port)
    sock.sendall(post("/hold", b"{}"))
    print(show(read_reply(sock)))


def mode_connect(port):
    try:
        sock = connect(port)
    except ConnectionRefusedError:
        print("refused")
        return
    print(f"connected: {end_of(sock)}")


def mode_drip(port, count):
    """`count` clients at once, each announcing a body of 1,000 bytes and sending it a
    byte a millisecond; prints how many got each reply (or no reply)."""
    import threading
    results = []
    lock = threading.Lock()

    def one():
        sock = connect(port)
        sock.sendall(b"POST /limit HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n")
        sock.setblocking(False)
        started = time.monotonic()
        reply = b""
        outcome = "no reply"
        while time.monotonic() - started < BOUND:
            try:
                sock.send(b"d")
            except BlockingIOError:
                pass
            except (BrokenPipeError, ConnectionResetError):
                break
            try:
                chunk = sock.recv(65536)
                if not chunk:
                    break
                reply += chunk
            except BlockingIOError:
                pass
            except ConnectionResetError:
                break
            if b"\r\n\r\n" in reply:
                break
            time.sleep(0.001)
        if b"\r\n\r\n" in reply:
            sock.setblocking(True)
            sock.settimeout(BOUND)
            outcome = show(read_reply(sock, reply))
        sock.close()
        with lock:
            results.append(outcome)

    threads = [threading.Thread(target=one) for _ in range(int(count))]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    for outcome in sorted(set(results)):
        print(f"{results.count(outcome)} {outcome}")


MODES = {
    "keepalive": mode_keepalive,
    "refuse": mode_refuse,
    "limits": mode_limits,
    "stall": mode_stall,
    "trickle": mode_trickle,
    "drip": mode_drip,
    "cap": mode_cap,
    "hammer": mode_hammer,
    "hold": mode_hold,
    "connect": mode_connect,
}

if __name__ == "__main__":
    try:
        MODES[sys.argv[1]](int(sys.argv[2]), *sys.argv[3:])
    except socket.timeout:
        print("timeout")
    sys.stdout.flush()
