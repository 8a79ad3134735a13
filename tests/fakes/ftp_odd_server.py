#!/usr/bin/env python3
"""A strict FTP server on a socket for the odd and hostile servers that no
real server can be made to be. Standard library only.

  ftp_odd_server.py MODE [--transcript PATH]

It binds 127.0.0.1 only, on a port of the system's choosing, and prints
that port alone on its first line. It serves one control connection after
another (each on a thread of its own) until its standard input ends, which
is how it leaves with the test that started it. Any user name and password
log in.

A well-behaved session (mode "plain") greets with 220, answers USER with
331 and PASS with 230, CWD with 250, PWD with 257 "/", TYPE with 200, PASV
with 227 and the address of a data listener on 127.0.0.1, SIZE with 213,
DELE with 250, QUIT with 221 (then closes), and runs MLSD, RETR and STOR
over the data connection: it waits for the client's connection first, then
answers 150, moves the data and closes, then answers 226 (426 when the
client broke the data connection off). ABOR outside a transfer answers 226.
The folder holds one file, LISTED_FILE ("a.txt" of FILE_BYTES), and one
folder "sub"; MLSD lists them after the folder's own cdir and pdir lines,
as pure-ftpd does, all modified at MODIFIED.

Modes, each one departure from that session:

  plain              none
  multiline-greeting the greeting is three lines: 220-Welcome, 220-Second,
                     220 Ready
  greeting-120       the greeting is "120 Ready in 5 minutes" and nothing
                     follows; the server then only listens
  unquoted-pwd       PWD answers 257 / without quotes
  endless-reply      the greeting is 220-Welcome followed by continuation
                     lines that never reach a final line: it writes them
                     until the client leaves or ENDLESS_BYTES went out
  long-reply-line    the greeting's one line is LONG_LINE bytes, CR LF
                     included
  long-listing-line  MLSD sends one entry line of LONG_LINE bytes, CR LF
                     included
  lying-size         SIZE of a.txt answers 213 5, RETR of it sends
                     OVERSIZE bytes
  finish-451         every transfer ends with "451 Local error in
                     processing" instead of 226
  pasv-above-255     PASV answers (127,0,0,1,256,10)
  pasv-other-host    PASV names OTHER_HOST with the data listener's real
                     port; the listener itself is on 127.0.0.1, so only a
                     client that connects to the control connection's peer
                     reaches it
  many-entries       MLSD lists MANY_ENTRIES files (f00001 … f10001)
  endless-listing    MLSD lists files without end, until the client breaks
                     the data connection off or ENDLESS_BYTES went out, as
                     a folder of millions would; only then is ABOR read
                     and answered, as servers that send on the session's
                     one thread do. The transcript says how the listing
                     ended ("LISTING BROKEN OFF" or "LISTING SENT") and
                     whether the client was still there for the answer to
                     ABOR ("ABOR ANSWERED" or "ABOR AFTER THE CLIENT LEFT")
  close-mid-reply    USER is answered with the first line of a multi-line
                     331 reply, then the connection is closed
  silent-mid-reply   USER is answered with the first line of a multi-line
                     331 reply, then nothing more: the connection stays open
                     and unanswered until the client closes it
  stalled-listing    MLSD sends the folder's first line over the data
                     connection, then nothing more: the data connection
                     stays open until the client closes it
  closed-folder      STOR of any name but LISTED_FILE is refused with 553
                     before a data connection is taken: the folder takes no
                     new names, its file may be written

Strictness: every command must be one line ended by CR LF, of at most 512
bytes, made of printable ASCII; before PASS only USER, PASS, QUIT, AUTH and
FEAT are served (530 otherwise, 503 for PASS before USER); a command the
session does not know is answered 502. A breach of the line rules closes
the connection. Each command received goes to the transcript (the PASS
argument as "PASS ***"), as does each data connection with its peer's
address ("DATA 127.0.0.1") and each connection's end ("CLOSED"), one line
each; the transcript file is appended to and flushed line by line.
"""
import os
import select
import socket
import sys
import threading

MODES = ("plain", "multiline-greeting", "greeting-120", "unquoted-pwd", "endless-reply", "long-reply-line",
         "long-listing-line", "lying-size", "finish-451", "pasv-above-255", "pasv-other-host", "many-entries", "endless-listing",
         "close-mid-reply", "silent-mid-reply", "stalled-listing", "closed-folder")

LISTED_FILE = "a.txt"
FILE_BYTES = b"hello"
MODIFIED = "20240102030405"
# 2024-01-02 03:04:05 UTC in seconds since 1970.
MODIFIED_SECONDS = 1704164645
LONG_LINE = 65537
OVERSIZE = 26214401
MANY_ENTRIES = 10001
ENDLESS_BYTES = 64 << 20
OTHER_HOST = "192.0.2.1"
MAX_COMMAND = 512
DATA_WAIT = 20.0
# A session that neither reads nor writes for this long is closed.
SESSION_IDLE = 60.0


class Breach(Exception):
    pass


class Transcript:
    def __init__(self, path):
        self._handle = open(path, "a", encoding="utf-8") if path else None
        self._lock = threading.Lock()

    def write(self, line):
        if self._handle is None:
            return
        with self._lock:
            self._handle.write(line + "\n")
            self._handle.flush()


def listing(mode):
    """The MLSD lines of the folder, as bytes."""
    lines = [f"type=cdir;modify={MODIFIED}; .", f"type=pdir;modify={MODIFIED}; ..",
             f"type=file;size={len(FILE_BYTES)};modify={MODIFIED}; {LISTED_FILE}",
             f"type=dir;modify={MODIFIED}; sub"]
    if mode == "many-entries":
        lines = [f"type=file;size=1;modify={MODIFIED}; f{n:05d}" for n in range(1, MANY_ENTRIES + 1)]
    data = b"".join(line.encode("ascii") + b"\r\n" for line in lines)
    if mode == "long-listing-line":
        head = f"type=file;size=1;modify={MODIFIED}; ".encode("ascii")
        data += head + b"n" * (LONG_LINE - len(head) - 2) + b"\r\n"
    return data


class Session:
    def __init__(self, connection, mode, transcript):
        self.sock = connection
        self.mode = mode
        self.transcript = transcript
        self.buffer = b""
        self.user = None
        self.logged_in = False
        self.data_listener = None

    # -- the control connection -------------------------------------------
    def reply(self, text):
        self.sock.sendall(text.encode("ascii") + b"\r\n")

    def read_command(self):
        """The next command line without its CR LF, or None at the end."""
        while b"\r\n" not in self.buffer:
            if len(self.buffer) > MAX_COMMAND or b"\n" in self.buffer:
                raise Breach("a command line not ended by CR LF or longer than %d bytes" % MAX_COMMAND)
            chunk = self.sock.recv(4096)
            if not chunk:
                if self.buffer:
                    raise Breach("the connection ended inside a command line")
                return None
            self.buffer += chunk
        line, self.buffer = self.buffer.split(b"\r\n", 1)
        if len(line) + 2 > MAX_COMMAND:
            raise Breach("a command line longer than %d bytes" % MAX_COMMAND)
        if any(byte < 0x20 or byte > 0x7e for byte in line):
            raise Breach("a command line with a byte that is not printable ASCII")
        return line.decode("ascii")

    def greet(self):
        if self.mode == "multiline-greeting":
            self.sock.sendall(b"220-Welcome\r\n220-Second\r\n220 Ready\r\n")
        elif self.mode == "greeting-120":
            self.reply("120 Ready in 5 minutes")
            return False
        elif self.mode == "endless-reply":
            self.sock.sendall(b"220-Welcome\r\n")
            line = b"220-and more of the same\r\n" * 256
            sent = 0
            while sent < ENDLESS_BYTES:
                self.sock.sendall(line)
                sent += len(line)
            return False
        elif self.mode == "long-reply-line":
            self.sock.sendall(b"220 " + b"w" * (LONG_LINE - 6) + b"\r\n")
        else:
            self.reply("220 Odd server ready")
        return True

    def run(self):
        try:
            if self.greet():
                while (line := self.read_command()) is not None:
                    if not self.serve(line):
                        break
            else:
                # Nothing more is said: wait for the client to leave.
                while self.sock.recv(4096):
                    pass
        except Breach as breach:
            self.transcript.write("BREACH " + str(breach))
        except OSError:
            pass
        finally:
            self.close_data_listener()
            self.sock.close()
            self.transcript.write("CLOSED")

    def serve(self, line):
        verb, _, argument = line.partition(" ")
        verb = verb.upper()
        self.transcript.write("PASS ***" if verb == "PASS" else line)
        if verb == "QUIT":
            self.reply("221 Goodbye")
            return False
        if verb == "USER":
            return self.on_user(argument)
        if verb == "PASS":
            if self.user is None:
                self.reply("503 Login with USER first")
            else:
                self.logged_in = True
                self.reply("230 Logged in")
            return True
        if verb in ("AUTH", "FEAT"):
            self.reply("502 Not implemented")
            return True
        if not self.logged_in:
            self.reply("530 Please login with USER and PASS")
            return True
        handler = getattr(self, "on_" + verb.lower(), None) if verb.isalpha() else None
        if handler is None:
            self.reply("502 Command not implemented")
            return True
        handler(argument)
        return True

    def on_user(self, argument):
        if self.mode in ("close-mid-reply", "silent-mid-reply"):
            self.sock.sendall(b"331-Password required for " + argument.encode("ascii") + b"\r\n")
            if self.mode == "close-mid-reply":
                return False
            while self.sock.recv(4096):
                pass
            return False
        self.user = argument
        self.logged_in = False
        self.reply("331 Password required")
        return True

    # -- simple commands --------------------------------------------------
    def on_cwd(self, argument):
        self.reply("250 Directory changed" if argument in ("/", "sub", "/sub") else "550 No such folder")

    def on_pwd(self, _argument):
        self.reply("257 /" if self.mode == "unquoted-pwd" else '257 "/" is the current directory')

    def on_type(self, argument):
        self.reply("200 Type set" if argument in ("I", "A") else "504 Type not supported")

    def on_noop(self, _argument):
        self.reply("200 OK")

    def on_size(self, argument):
        if argument != LISTED_FILE:
            self.reply("550 No such file")
        else:
            self.reply("213 %d" % len(FILE_BYTES))

    def on_dele(self, argument):
        self.reply("250 Deleted" if argument == LISTED_FILE else "550 No such file")

    def on_abor(self, _argument):
        if self.mode == "endless-listing":
            # A client that left closed its end: the control connection
            # reads as ended.
            readable, _, _ = select.select([self.sock], [], [], 0)
            left = bool(readable) and self.sock.recv(1, socket.MSG_PEEK) == b""
            self.transcript.write("ABOR AFTER THE CLIENT LEFT" if left else "ABOR ANSWERED")
        self.reply("226 Nothing to abort")

    # -- data connections -------------------------------------------------
    def close_data_listener(self):
        if self.data_listener is not None:
            self.data_listener.close()
            self.data_listener = None

    def on_pasv(self, _argument):
        self.close_data_listener()
        if self.mode == "pasv-above-255":
            self.reply("227 Entering Passive Mode (127,0,0,1,256,10)")
            return
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        listener.settimeout(DATA_WAIT)
        self.data_listener = listener
        port = listener.getsockname()[1]
        host = OTHER_HOST if self.mode == "pasv-other-host" else "127.0.0.1"
        self.reply("227 Entering Passive Mode (%s,%d,%d)" % (host.replace(".", ","), port >> 8, port & 255))

    def accept_data(self):
        """The client's data connection, or None (answered 425) when none came."""
        if self.data_listener is None:
            self.reply("425 Use PASV first")
            return None
        try:
            connection, peer = self.data_listener.accept()
        except OSError:
            self.reply("425 No data connection")
            return None
        finally:
            self.close_data_listener()
        self.transcript.write("DATA " + peer[0])
        connection.settimeout(DATA_WAIT)
        return connection

    def finish(self):
        self.reply("451 Local error in processing" if self.mode == "finish-451" else "226 Transfer complete")

    def send_data(self, data):
        connection = self.accept_data()
        if connection is None:
            return
        self.reply("150 Opening data connection")
        try:
            connection.sendall(data)
        except OSError:
            connection.close()
            self.reply("426 Connection closed; transfer aborted")
            return
        connection.close()
        self.finish()

    def send_file(self, size):
        connection = self.accept_data()
        if connection is None:
            return
        self.reply("150 Opening data connection")
        piece = b"z" * 65536
        try:
            left = size
            while left > 0:
                connection.sendall(piece[:left])
                left -= min(left, len(piece))
        except OSError:
            connection.close()
            self.reply("426 Connection closed; transfer aborted")
            return
        connection.close()
        self.finish()

    def on_mlsd(self, argument):
        if argument:
            self.reply("501 This server lists the current folder only")
            return
        if self.mode == "stalled-listing":
            self.stall_listing()
            return
        if self.mode == "endless-listing":
            self.endless_listing()
            return
        self.send_data(listing(self.mode))

    def endless_listing(self):
        connection = self.accept_data()
        if connection is None:
            return
        self.reply("150 Opening data connection")
        # A client that keeps the data connection open without reading it
        # holds this send longer than it waits for an answer to ABOR.
        connection.settimeout(SESSION_IDLE)
        lines = b"".join(f"type=file;size=1;modify={MODIFIED}; f{n:07d}\r\n".encode("ascii") for n in range(1000))
        sent = 0
        try:
            while sent < ENDLESS_BYTES:
                connection.sendall(lines)
                sent += len(lines)
        except OSError:
            connection.close()
            self.transcript.write("LISTING BROKEN OFF")
            self.reply("426 Connection closed; transfer aborted")
            return
        connection.close()
        self.transcript.write("LISTING SENT")
        self.finish()

    def stall_listing(self):
        connection = self.accept_data()
        if connection is None:
            return
        self.reply("150 Opening data connection")
        try:
            connection.sendall(listing(self.mode).split(b"\r\n")[0] + b"\r\n")
            # Until the client goes (or the idle bound passes).
            connection.settimeout(SESSION_IDLE)
            while connection.recv(4096):
                pass
        except OSError:
            pass
        connection.close()

    def on_retr(self, argument):
        if argument != LISTED_FILE:
            self.reply("550 No such file")
        elif self.mode == "lying-size":
            self.send_file(OVERSIZE)
        else:
            self.send_data(FILE_BYTES)

    def on_stor(self, argument):
        if self.mode == "closed-folder" and argument != LISTED_FILE:
            # As servers do, the passive listener stays until the next PASV:
            # a client that connects after sending STOR is not refused.
            self.reply("553 Could not create file")
            return
        connection = self.accept_data()
        if connection is None:
            return
        self.reply("150 Ready for the data")
        received = 0
        try:
            while chunk := connection.recv(65536):
                received += len(chunk)
        except OSError:
            connection.close()
            self.reply("426 Connection closed; transfer aborted")
            return
        connection.close()
        self.transcript.write("STORED %d" % received)
        self.finish()


def serve(listener, mode, transcript):
    while True:
        try:
            connection, _ = listener.accept()
        except OSError:
            return
        connection.settimeout(SESSION_IDLE)
        session = Session(connection, mode, transcript)
        threading.Thread(target=session.run, name="odd-ftp-session", daemon=True).start()


def main(argv):
    arguments = argv[1:]
    transcript_path = None
    if len(arguments) == 3 and arguments[1] == "--transcript":
        transcript_path = arguments[2]
        arguments = arguments[:1]
    if len(arguments) != 1 or arguments[0] not in MODES:
        print("usage: ftp_odd_server.py MODE [--transcript PATH]; modes: " + ", ".join(MODES), file=sys.stderr)
        return 2
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    print(listener.getsockname()[1], flush=True)
    threading.Thread(target=serve, args=(listener, arguments[0], Transcript(transcript_path)),
                     name="odd-ftp-accept", daemon=True).start()
    # The test's end closes this input; the sessions go with the process.
    while sys.stdin.buffer.read(65536):
        pass
    os._exit(0)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
