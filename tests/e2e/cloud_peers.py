"""The real servers of the cloud connection tests and what the tests share
around them: the test CA the engine trusts (SSL_CERT_FILE), the engine's
case that saves and calls connections, sshd serving a chrooted user over
SFTP and an FTP server over a served folder, each set up once per class.

A module that uses them enters its private network namespace
(private_network.enter()) before importing this one, and calls
set_up_certificates() in its setUpModule and tear_down_certificates() in
its tearDownModule."""
import os
import pwd
import re
import shutil
import tempfile
import time

import ftp_servers
import make_test_certs
import sshd_server
from engine_host import bounded_wait  # noqa: F401 (the cloud tests take it from here)
from test_core_requests import CoreCase
from test_engine_bridge import RUNTIME

FTP_PASSWORD = "ftp-pw-51c0"
SSHD_PORT = 2222
WAIT = 15.0

_module_folder = None
CERTS = None
CA = None


def machine_root():
    """Root of the machine itself, not the mapped root of a user namespace."""
    if os.geteuid() != 0:
        return False
    with open("/proc/self/uid_map", encoding="ascii") as mapping:
        return mapping.read().split()[:3] == ["0", "0", "4294967295"]


NEEDS_ROOT = "needs the machine's root: the servers chroot their users, sshd makes its user, tshark captures"


def set_up_certificates(prefix):
    """Makes the test CA and the servers' pairs in a folder of the module's
    own; returns (the certificate folder, the CA's file)."""
    global _module_folder, CERTS, CA
    _module_folder = tempfile.mkdtemp(prefix=prefix)
    os.chmod(_module_folder, 0o711)
    CERTS = os.path.join(_module_folder, "certs")
    CA = make_test_certs.make_test_certs(CERTS)
    os.chmod(CERTS, 0o755)
    return CERTS, CA


def tear_down_certificates():
    shutil.rmtree(_module_folder, ignore_errors=True)


def mtime(path):
    """The modification time in whole seconds, as `stat -c %Y` shows it."""
    return str(os.lstat(path).st_mtime_ns // 1_000_000_000)


def entry(folder, name, path, is_folder, size):
    """The cloud entry a listing of `folder` gives for the local `path`."""
    joined = folder.rstrip("/") + "/" + name
    return {"id": joined, "name": name, "folder": is_folder, "size": size, "revision": mtime(path),
            "etag": "", "mime": "", "modified": "", "parent": folder}


def served_folder(base, link):
    """A folder as the servers serve it: a.txt (5 bytes), sub/ with b.txt
    (3 bytes) and, with `link`, a link ln to a.txt; readable by every
    account. (pure-ftpd and proftpd list the link with a type of their own
    system, OS.unix=slink:… and OS.unix=symlink, which the listing leaves
    out as it does any link.)"""
    os.makedirs(os.path.join(base, "sub"))
    for name, text in (("a.txt", "hello"), (os.path.join("sub", "b.txt"), "bee")):
        with open(os.path.join(base, name), "w", encoding="ascii") as handle:
            handle.write(text)
        os.chmod(os.path.join(base, name), 0o644)
    os.chmod(os.path.join(base, "sub"), 0o755)
    os.chmod(base, 0o755)
    if link:
        os.symlink("a.txt", os.path.join(base, "ln"))
    return base


class ConnectionCase(CoreCase):
    """An engine that trusts the test CA, and the calls of the six methods."""
    read_timeout = 40

    def setUp(self):
        super().setUp()
        # proftpd and sshd's user look for their folders as other accounts.
        os.chmod(self.tmp, 0o711)

    def host(self, runtime=RUNTIME, env=None):
        return super().host(runtime, env={"SSL_CERT_FILE": CA, **(env or {})})

    def save(self, host, args):
        """Saves a connection; returns its id and the summary the sidebar shows."""
        state = self.value(host, "cloud-save", args)
        saved = state["settings"]["cloudProviders"]
        matching = [view for view in saved if view["name"] == args["name"].strip()]
        self.assertEqual(len(matching), 1, saved)
        return matching[0]["id"], matching[0]

    def quit(self, host):
        host.send({"type": "app-quit"})
        host.close_stdin()
        self.assertEqual(host.wait(), 0, host.stderr_text())

    def assert_answers(self, host):
        """The engine still answers its ordinary requests."""
        self.assertEqual(self.value(host, "cloud-status", {})["credentialStorageAvailable"], True)


class SftpPeer:
    """For a ConnectionCase: sshd on SSHD_PORT for the test user, chrooted
    into a folder of root's that `serve(chroot)` fills, its SFTP server
    given `sftp_options`; the connection "Lab" to it."""
    sftp_options = ""

    @classmethod
    def serve(cls, chroot):
        """Fills the user's root (its "files" folder is gone)."""

    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="brackmoor-sshd-")
        cls.addClassCleanup(shutil.rmtree, cls.folder, ignore_errors=True)
        cls.user, cls.password = sshd_server.ensure_test_user()
        # The user's root, as sshd's ChrootDirectory wants it: root's all
        # the way up; the files in it are root's too, readable by the user.
        cls.chroot = sshd_server.make_chroot_folder(cls.user)
        cls.addClassCleanup(sshd_server.remove_chroot_folder, cls.chroot)
        os.rmdir(os.path.join(cls.chroot, "files"))
        cls.serve(cls.chroot)
        cls.sshd = sshd_server.SshdServer(cls.folder, SSHD_PORT, cls.user, chroot=cls.chroot,
                                          sftp_options=cls.sftp_options)
        cls.addClassCleanup(cls.sshd.stop)
        cls.sshd.start()

    def connection(self, host, **changes):
        args = {"type": "sftp", "name": "Lab", "host": "127.0.0.1", "username": self.user,
                "password": self.password, "port": SSHD_PORT, **changes}
        return self.save(host, args)[0]

    def sshd_saw_one_more(self, seen_before):
        """Waits until sshd logged the end of one more connection; returns
        what it logged since `seen_before` (a length of its log)."""
        bounded_wait(lambda: re.search(r"(Connection closed by|Connection reset by|Disconnected from) "
                                       r"((authenticating |invalid )?user \S+ )?127\.0\.0\.1",
                                       self.sshd.log_text()[seen_before:]), "sshd's log of the connection's end")
        return self.sshd.log_text()[seen_before:]

    def trusted(self, host):
        connection = self.connection(host)
        tested = self.value(host, "cloud-test", {"id": connection})
        self.assertEqual(tested, {"ok": False, "needsTrust": True, "fingerprint": self.sshd.fingerprint})
        self.assertEqual(self.value(host, "cloud-trust", {"id": connection, "fingerprint": tested["fingerprint"]}),
                         {"ok": True})
        return connection

    def users_folder(self, name):
        """A folder of the user's own in the served root (the chroot itself is root's)."""
        made = os.path.join(self.chroot, name)
        os.mkdir(made)
        self.addCleanup(shutil.rmtree, made, ignore_errors=True)
        account = pwd.getpwnam(self.user)
        os.chown(made, account.pw_uid, account.pw_gid)
        return made, account


class FtpCase(ConnectionCase):
    def ftp(self, engine, port, **changes):
        args = {"type": "ftp", "name": "F", "host": "localhost", "port": port, "username": ftp_servers.USER,
                "password": FTP_PASSWORD, "secure": True, **changes}
        return self.save(engine, args)[0]

    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="brackmoor-ftp-")
        cls.addClassCleanup(shutil.rmtree, cls.folder, ignore_errors=True)
        os.chmod(cls.folder, 0o711)
        cls.share = served_folder(os.path.join(cls.folder, "share"), link=True)
        cls.server = cls.ftp_server()
        cls.addClassCleanup(cls.server.stop)
        cls.server.start()

    @classmethod
    def ftp_server(cls):
        """The class's server over cls.share, not started yet."""
        raise NotImplementedError

    def ftp_entries(self, folder):
        """The listing an FTP server gives of the served folder's root or
        sub (a folder carries no size)."""
        if folder == "/":
            return [entry("/", "a.txt", os.path.join(self.share, "a.txt"), False, 5),
                    entry("/", "sub", os.path.join(self.share, "sub"), True, 0)]
        return [entry("/sub", "b.txt", os.path.join(self.share, "sub", "b.txt"), False, 3)]
