#!/usr/bin/env python3
"""A real OpenSSH server on 127.0.0.1 for the SFTP tests: /usr/sbin/sshd run
in the foreground from a configuration written into a folder of the test's
own, with a fresh ed25519 host key, password logins for one local user and
the internal SFTP server.

As a module:

    name, password = ensure_test_user()           # as root
    with SshdServer(folder, port, name) as server:
        server.port, server.fingerprint, server.log_text()
        server.restart(new_host_key=True)

As a script (run with /usr/bin/python3):

    sshd_server.py --folder F --port P [--chroot DIR] [--sftp-options OPTIONS]

ensures the test user, starts the server and prints one JSON line,
{"port", "user", "password", "fingerprint", "log", "sftpLog"}, once it
listens. It then runs until its standard input ends or it gets SIGTERM,
and stops the server. Two lines it reads on standard input restart the
server on the same port (the sessions open then end): "restart" with the
same host key, "rekey" with a new one; each is answered with a fresh JSON
line.

Port 0 lets the server take a free port of its own (the JSON line and
`port` tell which): a port chosen here can be taken by another test before
sshd binds it, so a start on a chosen port that fails to bind is made
again on another, at most five times.

The test user: one password per user at a time is what sshd checks, and
every ensure_test_user call sets a new one. So that parallel tests do not
change each other's password, the user belongs to the first process that
ensures it until that process ends (an flock on
/run/brackmoor-sftp/<name>.lock); another process's call waits for it. A
process that holds the user must not wait for a second process to ensure
it (start one script per user at a time from one test).

The chroot folder: sshd's ChrootDirectory requires the folder and every
folder above it to be owned by root and writable by nobody else, which
rules out anything below /tmp (mode 1777). make_chroot_folder() makes one
below /run (root's, mode 0755), mode 0755, with a folder "files" in it
that the test user owns and may write; remove it with remove_chroot_folder.
"""
import argparse
import atexit
import fcntl
import json
import os
import pwd
import secrets
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

DEFAULT_USER = "brackmoor-sftp"
SSHD = "/usr/sbin/sshd"
SSH_KEYGEN = "/usr/bin/ssh-keygen"
SFTP_SERVER = "/usr/lib/openssh/sftp-server"
# sshd's privilege separation folder; it refuses to start without it.
PRIVSEP_FOLDER = "/run/sshd"
LOCK_FOLDER = "/run/brackmoor-sftp"
HOST_KEY = "ssh_host_ed25519_key"
CONFIG = "sshd_config"
LOG = "sshd.log"
SFTP_LOG = "sftp.log"
PID_FILE = "sshd.pid"
START_SECONDS = 15
STOP_SECONDS = 10
CHOSEN_PORT_ATTEMPTS = 5

# The locks of the users this process holds, by name; kept open until it ends.
_held_users = {}


class SshdError(RuntimeError):
    """sshd or its set-up failed; the text says why (with sshd's log)."""


def _require_root(what):
    if os.geteuid() != 0:
        raise PermissionError(f"{what} needs root (the effective user is {os.geteuid()})")


def _run(argv, stdin_text=None):
    done = subprocess.run(argv, input=stdin_text, text=True, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, check=False)
    if done.returncode != 0:
        # Never the input: it may hold a password.
        raise SshdError(f"{argv[0]} failed with status {done.returncode}: {done.stdout.strip()}")
    return done.stdout


def _hold_user(name):
    if name in _held_users:
        return
    os.makedirs(LOCK_FOLDER, mode=0o755, exist_ok=True)
    lock = open(os.path.join(LOCK_FOLDER, name + ".lock"), "a")  # noqa: SIM115 (held until exit)
    fcntl.flock(lock, fcntl.LOCK_EX)
    _held_users[name] = lock
    # Let go of it, closed, when the process ends.
    atexit.register(lock.close)


def ensure_test_user(name=DEFAULT_USER):
    """Makes the local user `name` when it is missing (a home folder, shell
    /bin/sh) and gives it a new random password; returns (name, password).
    Needs root. The user is this process's until it ends (see the module's
    text)."""
    _require_root("ensure_test_user")
    _hold_user(name)
    try:
        pwd.getpwnam(name)
    except KeyError:
        _run(["useradd", "--create-home", "--shell", "/bin/sh", name])
    password = secrets.token_urlsafe(18)
    _run(["chpasswd"], stdin_text=f"{name}:{password}\n")
    return name, password


def make_chroot_folder(user=DEFAULT_USER):
    """A folder for ChrootDirectory below /run (root's, 0755), and in it
    "files", owned by `user`; returns the folder's path."""
    _require_root("make_chroot_folder")
    folder = tempfile.mkdtemp(prefix="brackmoor-sftp-chroot-", dir="/run")
    os.chmod(folder, 0o755)
    files = os.path.join(folder, "files")
    os.mkdir(files, 0o755)
    entry = pwd.getpwnam(user)
    os.chown(files, entry.pw_uid, entry.pw_gid)
    return folder


def remove_chroot_folder(folder):
    shutil.rmtree(folder, ignore_errors=True)


def _free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def _process_facts():
    """{pid: (parent pid, state)} of every process."""
    facts = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat", encoding="ascii", errors="replace") as stat:
                # The command may hold spaces and parentheses: the fields follow the last ")".
                fields = stat.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        facts[int(name)] = (int(fields[1]), fields[0])
    return facts


def _descendants(pid):
    facts = _process_facts()
    found, todo = [], [pid]
    while todo:
        parent = todo.pop()
        children = [child for child, (ppid, _) in facts.items() if ppid == parent]
        found += children
        todo += children
    return found


def _end_processes(pids):
    """SIGTERM to `pids`, SIGKILL to those left after a grace; returns once
    none runs (a zombie counts as ended: its parent is not this process)."""
    def running():
        facts = _process_facts()
        return [pid for pid in pids if pid in facts and facts[pid][1] != "Z"]

    for how in (signal.SIGTERM, signal.SIGKILL):
        for pid in running():
            try:
                os.kill(pid, how)
            except ProcessLookupError:
                pass
        deadline = time.monotonic() + STOP_SECONDS
        while running() and time.monotonic() < deadline:
            time.sleep(0.02)
        if not running():
            return


def _check_chroot(folder):
    path = os.path.realpath(folder)
    while True:
        info = os.stat(path)
        if info.st_uid != 0 or info.st_mode & 0o022:
            raise SshdError(f"ChrootDirectory {folder}: {path} must be root's and writable by nobody else"
                            " (make_chroot_folder makes one)")
        if path == "/":
            return
        path = os.path.dirname(path)


class SshdServer:
    """sshd on 127.0.0.1:`port` (0: a free one) for password logins of
    `user`, its files in `folder`; with `chroot`, the user is locked in that
    folder and gets nothing but SFTP. `sftp_options` are options of the
    SFTP server (sftp-server(8)), such as "-P posix-rename" for a request it
    refuses or "-l DEBUG3" for a log line per request. Given them, a server
    without `chroot` runs OpenSSH's sftp-server program instead of the one
    built into sshd, which logs nowhere the test can read: its log goes to
    sftp.log in `folder` (`sftp_log_text`), and `folder` becomes passable by
    the user. With `chroot` they go to the built-in server (the program
    is not inside the chroot), and nothing is logged."""

    def __init__(self, folder, port, user, chroot=None, sftp_options=""):
        self.folder = os.path.abspath(folder)
        self.port = port
        self.user = user
        self.chroot = chroot
        self.sftp_options = sftp_options
        self._choose_port = port == 0
        self._process = None

    @property
    def host_key(self):
        return os.path.join(self.folder, HOST_KEY)

    @property
    def log_path(self):
        return os.path.join(self.folder, LOG)

    @property
    def fingerprint(self):
        """The host key's SHA-256 fingerprint as ssh-keygen prints it: "SHA256:" and 43 Base64 characters."""
        listed = _run([SSH_KEYGEN, "-l", "-f", self.host_key + ".pub", "-E", "sha256"])
        return listed.split()[1]

    def log_text(self):
        try:
            with open(self.log_path, encoding="utf-8", errors="replace") as log:
                return log.read()
        except FileNotFoundError:
            return ""

    def _make_host_key(self):
        for path in (self.host_key, self.host_key + ".pub"):
            if os.path.exists(path):
                os.remove(path)
        _run([SSH_KEYGEN, "-q", "-t", "ed25519", "-N", "", "-C", "brackmoor-test", "-f", self.host_key])

    @property
    def sftp_log_path(self):
        return os.path.join(self.folder, SFTP_LOG)

    def sftp_log_text(self):
        try:
            with open(self.sftp_log_path, encoding="utf-8", errors="replace") as log:
                return log.read()
        except FileNotFoundError:
            return ""

    def _sftp_command(self):
        if not self.sftp_options:
            return "internal-sftp"
        if self.chroot is not None:
            return f"internal-sftp {self.sftp_options}"
        # The user's shell runs the subsystem's command, as the user: the
        # log is the user's, in a folder it may pass.
        os.chmod(self.folder, 0o711)
        entry = pwd.getpwnam(self.user)
        with open(self.sftp_log_path, "a", encoding="utf-8"):
            pass
        os.chown(self.sftp_log_path, entry.pw_uid, entry.pw_gid)
        os.chmod(self.sftp_log_path, 0o600)
        return f"{SFTP_SERVER} -e {self.sftp_options} 2>>{self.sftp_log_path}"

    def _write_config(self):
        lines = [
            f"HostKey {self.host_key}",
            "ListenAddress 127.0.0.1",
            "PasswordAuthentication yes",
            "KbdInteractiveAuthentication no",
            "PubkeyAuthentication no",
            "PermitEmptyPasswords no",
            "UsePAM no",
            "LogLevel VERBOSE",
            "AuthorizedKeysFile none",
            f"Subsystem sftp {self._sftp_command()}",
            f"PidFile {os.path.join(self.folder, PID_FILE)}",
            f"AllowUsers {self.user}",
            "StrictModes no",
        ]
        if self.chroot is not None:
            _check_chroot(self.chroot)
            lines += [f"ChrootDirectory {os.path.abspath(self.chroot)}", f"ForceCommand {self._sftp_command()}"]
        with open(os.path.join(self.folder, CONFIG), "w", encoding="utf-8") as config:
            config.write("\n".join(lines) + "\n")

    def start(self):
        _require_root("sshd")
        if self._process is not None:
            raise SshdError("sshd is already running")
        os.makedirs(self.folder, exist_ok=True)
        os.makedirs(PRIVSEP_FOLDER, mode=0o755, exist_ok=True)
        if not os.path.exists(self.host_key):
            self._make_host_key()
        self._write_config()
        attempts = CHOSEN_PORT_ATTEMPTS if self._choose_port else 1
        for attempt in range(attempts):
            if self._choose_port:
                self.port = _free_port()
            if self._start_once(last=attempt == attempts - 1):
                return self
        return self

    def _start_once(self, last):
        log_start = len(self.log_text())
        self._process = subprocess.Popen(
            [SSHD, "-D", "-e", "-f", os.path.join(self.folder, CONFIG), "-p", str(self.port), "-E", self.log_path],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
        # sshd says so once its socket listens.
        listening = f"Server listening on 127.0.0.1 port {self.port}."
        deadline = time.monotonic() + START_SECONDS
        while time.monotonic() < deadline:
            said = self.log_text()[log_start:]
            if listening in said:
                return True
            if self._process.poll() is not None:
                self._process = None
                if not last and "Bind to port" in said:
                    return False
                raise SshdError(f"sshd ended before it listened on port {self.port}; its log:\n{said}")
            time.sleep(0.02)
        self.stop()
        raise SshdError(f"sshd did not listen on port {self.port} within {START_SECONDS} s; its log:\n"
                        f"{self.log_text()[log_start:]}")

    def stop(self):
        """Ends sshd and the sessions it serves (SIGTERM, SIGKILL after a
        grace) and waits until they are gone, so that nothing writes into
        the folder afterwards."""
        process, self._process = self._process, None
        if process is None:
            return
        # Each session runs in processes of its own below sshd, which outlive it.
        sessions = _descendants(process.pid)
        try:
            process.terminate()
            process.wait(STOP_SECONDS)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
        _end_processes(sessions)

    def restart(self, new_host_key):
        """Stops sshd and starts it again on the same port, with a new host key when asked."""
        self.stop()
        if new_host_key:
            self._make_host_key()
        self._choose_port = False
        return self.start()

    def __enter__(self):
        return self.start()

    def __exit__(self, *_):
        self.stop()


def _announce(server, password):
    print(json.dumps({"port": server.port, "user": server.user, "password": password,
                      "fingerprint": server.fingerprint, "log": server.log_path,
                      "sftpLog": server.sftp_log_path}), flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n", 1)[0])
    parser.add_argument("--folder", required=True, help="where sshd's configuration, host key and log go")
    parser.add_argument("--port", required=True, type=int, help="the port on 127.0.0.1; 0 for a free one")
    parser.add_argument("--chroot", help="lock the user in this folder (root's, writable by nobody else)")
    parser.add_argument("--sftp-options", default="", help="options of the SFTP server, as one text")
    parser.add_argument("--user", default=DEFAULT_USER,
                        help="the local user to log in as; a test of its own picks its own, so it never"
                             " waits for another test that holds the common one")
    args = parser.parse_args()

    def on_term(*_):
        raise SystemExit(0)

    signal.signal(signal.SIGTERM, on_term)
    user, password = ensure_test_user(args.user)
    server = SshdServer(args.folder, args.port, user, args.chroot, args.sftp_options)
    try:
        server.start()
        _announce(server, password)
        for line in sys.stdin:
            asked = line.strip()
            if asked in ("restart", "rekey"):
                server.restart(new_host_key=asked == "rekey")
                _announce(server, password)
    finally:
        server.stop()


if __name__ == "__main__":
    try:
        main()
    except SshdError as failure:
        print(failure, file=sys.stderr)
        sys.exit(1)
