"""Real FTP servers for the cloud connection tests, each started on
127.0.0.1 from a configuration written into the test's own folder and
stopped by its process id. Standard library only; run as root (the servers
chroot their users and drop to an unprivileged account).

  PureFtpd  pure-ftpd (Debian's package) on port 2121 in the foreground:
            explicit TLS required before login (--tls=2), MLSD. Its one
            user "u" is a virtual user of a PureDB file that pure-pw makes
            in the folder from a password file written there, working as
            the system account "nobody" and chrooted into the served
            folder. `pair` names the certificate
            pair of make_test_certs.py that it presents ("server", or
            "untrusted" for the pair of the CA nobody trusts); pure-ftpd
            takes the certificate and its key as one PEM file (--certfile).
  Vsftpd    vsftpd on port 2122 without TLS, which knows no MLSD. It lets
            "anonymous" in at once (230 to USER, no password asked),
            working as the system account "daemon" and chrooted into the
            served folder.
  Proftpd   proftpd with mod_tls: implicit TLS on port 990 (TLSOptions
            UseImplicitSSL), or with implicit=False explicit TLS on port
            2124 (AUTH TLS required before login); as its default has
            it, data connections only over a TLS session resumed from
            the control connection's. Its one user "u" comes from an
            AuthUserFile in the folder, working as "nobody" and chrooted
            into the served folder (which proftpd finds as that user:
            every folder above it must let others search it).

Port 990 is opened only in a network namespace whose one interface is
loopback (tests/e2e/private_network.py makes one).

vsftpd and proftpd run from the folders that scripts/setup unpacked their
packages into (PEERS), since Debian lets only one FTP server be installed.

Each waits, bounded, until its own process listens on its port; a server
that exits or does not listen in time raises FtpServerError with its log.
`stop()` ends the server's process group (it runs in a session of its own,
whose id is its process id) and waits for it."""
import grp
import os
import pwd
import signal
import socket
import subprocess
import time

PEERS = "/opt/brackmoor-ftp-peers"
VSFTPD = os.path.join(PEERS, "vsftpd", "usr", "sbin", "vsftpd")
PROFTPD = os.path.join(PEERS, "proftpd", "usr", "sbin", "proftpd")
PROFTPD_MODULES = os.path.join(PEERS, "proftpd", "usr", "lib", "proftpd")
START_TIMEOUT = 15.0
STOP_TIMEOUT = 10.0
USER = "u"


class FtpServerError(Exception):
    pass


def _listening_inodes(port):
    """The inodes of the sockets listening on 127.0.0.1:`port`."""
    wanted = "0100007F:%04X" % port
    inodes = set()
    with open("/proc/net/tcp", encoding="ascii") as table:
        next(table)
        for row in table:
            fields = row.split()
            if fields[1] == wanted and fields[3] == "0A":
                inodes.add(fields[9])
    return inodes


def _socket_inodes(pid):
    """The inodes of the sockets that process `pid` holds."""
    inodes = set()
    folder = "/proc/%d/fd" % pid
    try:
        names = os.listdir(folder)
    except OSError:
        return inodes
    for name in names:
        try:
            target = os.readlink(os.path.join(folder, name))
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[len("socket:["):-1])
    return inodes


def _crypt_hash(password):
    """A SHA-512 crypt(3) hash of `password` (openssl reads it from its input)."""
    hashed = subprocess.run(["openssl", "passwd", "-6", "-stdin"], input=password + "\n", capture_output=True,
                            text=True, timeout=30)
    if hashed.returncode != 0:
        raise FtpServerError("openssl passwd failed: " + hashed.stderr)
    return hashed.stdout.strip()


def loopback_only():
    """Whether this process's network namespace has no interface but lo."""
    return [name for _, name in socket.if_nameindex()] == ["lo"]


class _FtpServer:
    name = "ftp server"

    def __init__(self, folder, share, port):
        self.folder = os.path.abspath(folder)
        self.share = os.path.abspath(share)
        self.port = port
        self.proc = None
        self.output_path = os.path.join(self.folder, self.name + ".out")

    # -- what each server adds --------------------------------------------
    def prepare(self):
        """Writes the server's configuration; returns its command line."""
        raise NotImplementedError

    def log_paths(self):
        """The server's own log files, beside its output."""
        return []

    # -- the process ------------------------------------------------------
    def start(self):
        os.makedirs(self.folder, exist_ok=True)
        # The users work as other accounts inside the served folder.
        os.chmod(self.share, 0o755)
        argv = self.prepare()
        with open(self.output_path, "ab") as output:
            self.proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=output, stderr=subprocess.STDOUT,
                                         cwd=self.folder, start_new_session=True)
        deadline = time.monotonic() + START_TIMEOUT
        while True:
            status = self.proc.poll()
            if status is not None:
                self.proc = None
                raise FtpServerError("%s exited with status %d before listening on 127.0.0.1:%d; its log:\n%s"
                                     % (self.name, status, self.port, self.log_text()))
            if _listening_inodes(self.port) & _socket_inodes(self.proc.pid):
                return self
            if time.monotonic() > deadline:
                self.stop()
                raise FtpServerError("%s did not listen on 127.0.0.1:%d within %.0f s; its log:\n%s"
                                     % (self.name, self.port, START_TIMEOUT, self.log_text()))
            time.sleep(0.02)

    def stop(self):
        if self.proc is None:
            return
        proc, self.proc = self.proc, None
        # The server and the session processes it forked share its group.
        try:
            os.killpg(proc.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        try:
            proc.wait(timeout=STOP_TIMEOUT)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait(timeout=STOP_TIMEOUT)

    def __enter__(self):
        return self.start()

    def __exit__(self, *_exc):
        self.stop()

    def log_text(self):
        parts = []
        for path in [self.output_path, *self.log_paths()]:
            try:
                with open(path, encoding="utf-8", errors="replace") as handle:
                    parts.append("== %s\n%s" % (os.path.basename(path), handle.read()))
            except FileNotFoundError:
                parts.append("== %s (not written)" % os.path.basename(path))
        return "\n".join(parts)

    def _write(self, name, text, mode=0o600):
        path = os.path.join(self.folder, name)
        with open(path, "w", encoding="utf-8") as handle:
            handle.write(text)
        os.chmod(path, mode)
        return path


class PureFtpd(_FtpServer):
    name = "pure-ftpd"

    def __init__(self, folder, share, password, certs, pair="server", port=2121):
        super().__init__(folder, share, port)
        self.password = password
        self.certs = os.path.abspath(certs)
        self.pair = pair

    def prepare(self):
        # The certificate and its key in one file, as pure-ftpd reads them.
        with open(os.path.join(self.certs, self.pair + ".pem"), encoding="ascii") as cert, \
                open(os.path.join(self.certs, self.pair + ".key"), encoding="ascii") as key:
            bundle = self._write("pure-ftpd-%s.pem" % self.pair, cert.read() + key.read())
        # The user's line as pure-pw writes it, but with a SHA-512 crypt
        # hash: pure-pw's own (argon2) costs seconds at every login.
        nobody = pwd.getpwnam("nobody")
        passwd = self._write("pureftpd.passwd", "%s:%s:%d:%d::%s/./::::::::::::\n" % (
            USER, _crypt_hash(self.password), nobody.pw_uid, nobody.pw_gid, self.share))
        database = os.path.join(self.folder, "pureftpd.pdb")
        made = subprocess.run(["pure-pw", "mkdb", database, "-f", passwd], capture_output=True, text=True,
                              timeout=60)
        if made.returncode != 0:
            raise FtpServerError("pure-pw mkdb failed: " + made.stdout + made.stderr)
        return ["pure-ftpd", "--bind", "127.0.0.1,%d" % self.port, "--login", "puredb:" + database,
                "--tls", "2", "--certfile", bundle, "--noanonymous", "--chrooteveryone", "--dontresolve",
                "--ipv4only", "--verboselog"]


class Vsftpd(_FtpServer):
    name = "vsftpd"

    def __init__(self, folder, share, tls=None, certs=None):
        super().__init__(folder, share, {None: 2122, "explicit": 2123, "implicit": 990}[tls])
        self.tls = tls
        self.certs = os.path.abspath(certs) if certs else None
        self.log_path = os.path.join(self.folder, "vsftpd.log")

    def log_paths(self):
        return [self.log_path]

    def prepare(self):
        if not os.access(VSFTPD, os.X_OK):
            raise FtpServerError("vsftpd is not unpacked at %s: run scripts/setup" % VSFTPD)
        empty = os.path.join(self.folder, "vsftpd-empty")
        os.makedirs(empty, exist_ok=True)
        os.chmod(empty, 0o755)
        config = self._write("vsftpd.conf", "\n".join([
            "listen=YES", "listen_ipv6=NO", "listen_address=127.0.0.1", "listen_port=%d" % self.port,
            "background=NO",
            # Anonymous only, read-only, chrooted into the share; "daemon"
            # has a home that exists, which vsftpd enters first.
            "anonymous_enable=YES", "no_anon_password=YES", "anon_root=" + self.share, "ftp_username=daemon",
            "local_enable=NO", "write_enable=NO",
            *(self.tls_lines() if self.tls else ["ssl_enable=NO"]), "pasv_enable=YES",
            "secure_chroot_dir=" + empty,
            # The sandboxes of newer kernels' features are not for a test's
            # container: plain processes.
            "seccomp_sandbox=NO", "isolate=NO", "isolate_network=NO",
            "syslog_enable=NO", "xferlog_enable=YES", "xferlog_std_format=NO", "log_ftp_protocol=YES",
            "vsftpd_log_file=" + self.log_path, ""]))
        return [VSFTPD, config]

    def tls_lines(self):
        # Anonymous logins and their data over TLS only; require_ssl_reuse
        # keeps its default, and vsftpd's own cipher default (3DES) is one
        # that OpenSSL 3 no longer offers.
        return ["ssl_enable=YES", "allow_anon_ssl=YES", "force_anon_logins_ssl=YES", "force_anon_data_ssl=YES",
                "rsa_cert_file=" + os.path.join(self.certs, "server.pem"),
                "rsa_private_key_file=" + os.path.join(self.certs, "server.key"), "ssl_ciphers=HIGH",
                "implicit_ssl=%s" % ("YES" if self.tls == "implicit" else "NO")]


class Proftpd(_FtpServer):
    name = "proftpd"

    def __init__(self, folder, share, password, certs, implicit=True):
        super().__init__(folder, share, 990 if implicit else 2124)
        self.implicit = implicit
        self.password = password
        self.certs = os.path.abspath(certs)
        self.system_log = os.path.join(self.folder, "proftpd.log")
        self.tls_log = os.path.join(self.folder, "proftpd-tls.log")

    def log_paths(self):
        return [self.system_log, self.tls_log]

    def tls_log_text(self):
        try:
            with open(self.tls_log, encoding="utf-8", errors="replace") as handle:
                return handle.read()
        except FileNotFoundError:
            return ""

    def prepare(self):
        if not os.access(PROFTPD, os.X_OK) or not os.path.exists(os.path.join(PROFTPD_MODULES, "mod_tls.so")):
            raise FtpServerError("proftpd and its mod_tls are not unpacked under %s: run scripts/setup" % PEERS)
        if not loopback_only():
            raise FtpServerError("proftpd opens port %d only in a network namespace of loopback alone "
                                 "(tests/e2e/private_network.py)" % self.port)
        # proftpd looks for the user's home as the user, before its chroot.
        folder = self.share
        while folder != "/":
            folder = os.path.dirname(folder)
            if not os.stat(folder).st_mode & 0o001:
                raise FtpServerError("proftpd's user reaches %s only when every folder above it lets others "
                                     "search it: %s does not" % (self.share, folder))
        nobody = pwd.getpwnam("nobody")
        users = self._write("proftpd.passwd", "%s:%s:%d:%d::%s:/bin/false\n" % (
            USER, _crypt_hash(self.password), nobody.pw_uid, nobody.pw_gid, self.share))
        config = self._write("proftpd.conf", "\n".join([
            "ServerType standalone", 'ServerName "Wrenhollow test proftpd"', "UseIPv6 off",
            "DefaultAddress 127.0.0.1", "SocketBindTight on", "Port %d" % self.port,
            "User nobody", "Group %s" % grp.getgrgid(nobody.pw_gid).gr_name,
            "PidFile " + os.path.join(self.folder, "proftpd.pid"),
            "ScoreboardFile " + os.path.join(self.folder, "proftpd.scoreboard"),
            "DelayTable none", "WtmpLog off", "UseReverseDNS off", "TransferLog none",
            "SystemLog " + self.system_log,
            "AuthOrder mod_auth_file.c", "AuthUserFile " + users, "RequireValidShell off", "DefaultRoot ~",
            # A publish renames its upload over the file, which proftpd's
            # own default refuses (Debian's configuration allows it).
            "AllowOverwrite on",
            "<IfModule mod_dso.c>", "  ModulePath " + PROFTPD_MODULES, "  LoadModule mod_tls.c", "</IfModule>",
            "TLSEngine on", "TLSLog " + self.tls_log, "TLSProtocol TLSv1.2 TLSv1.3", "TLSRequired on",
            "TLSECCertificateFile " + os.path.join(self.certs, "server.pem"),
            "TLSECCertificateKeyFile " + os.path.join(self.certs, "server.key"),
            "TLSVerifyClient off",
            # The default options keep the data connections' demand for a
            # resumed session.
            *(["TLSOptions UseImplicitSSL"] if self.implicit else []), ""]))
        return [PROFTPD, "--nodaemon", "--config", config]

