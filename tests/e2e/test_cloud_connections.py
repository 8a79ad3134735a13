"""End-to-end tests of the saved cloud connections through the built engine
against real servers: "cloud-status", "cloud-save", "cloud-test",
"cloud-trust", "cloud-list", "cloud-remove", "cloud-delete-plan",
"cloud-delete" and "cloud-upload" with sshd (SFTP, its host key trusted before any password
leaves the engine), pure-ftpd (explicit TLS,
captured on the wire with tshark), vsftpd (no MLSD; in the clear and over
explicit and implicit TLS), proftpd (implicit TLS
on port 990, data connections resuming the control connection's TLS
session) and, for the servers no real one can be made to be, the odd server
of tests/fakes/ftp_odd_server.py.

The module runs in a private network namespace (private_network.py), so
the servers' fixed ports are its own and no address but loopback exists.
The engine trusts the test CA of make_test_certs.py (SSL_CERT_FILE). The
real servers chroot their users, sshd and tshark need root: those tests
skip when the module does not run as the machine's root."""
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
FAKES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fakes")
sys.path.insert(0, FAKES)

import private_network  # noqa: E402

private_network.enter()

import cloud_peers  # noqa: E402
import ftp_odd_server  # noqa: E402
import ftp_servers  # noqa: E402
from cloud_peers import (FTP_PASSWORD, NEEDS_ROOT, WAIT, ConnectionCase, FtpCase, SftpPeer,  # noqa: E402
                         bounded_wait, entry, machine_root, served_folder)

FAILED = "Cloud connection or protocol operation failed."
SFTP_FAILED = "SFTP connection failed. Check credentials and host key."
TOO_LARGE = "Files must be at most 25 MB."
RETEST = "Test the connection again before trusting its host key."
UNOPENED_FOLDER = "Open folders from this connection\u2019s browser."
MISSING = "Invalid or missing cloud connection."
UUID4 = re.compile(r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")
SECRET = "pw-7f3a9c51"
ODD_SERVER = os.path.join(FAKES, "ftp_odd_server.py")

CERTS = None


def setUpModule():
    global CERTS
    CERTS, _ = cloud_peers.set_up_certificates("brackmoor-cloud-connections-")


def tearDownModule():
    cloud_peers.tear_down_certificates()


class LoopbackCapture:
    """tshark on lo for one TCP port (a server listens there), printing each
    packet's payload as it comes. `settle()` sends a marker of its own
    through the port (a NOOP line after the server's greeting) and waits
    until the capture shows it: every packet before it has been seen."""

    def __init__(self, folder, port):
        self.folder = folder
        self.port = port
        self.proc = None
        self.errors_path = os.path.join(folder, "tshark-%d.err" % port)
        self._payload = bytearray()
        self._lock = threading.Lock()
        self._reader = None

    def start(self):
        with open(self.errors_path, "wb") as errors:
            self.proc = subprocess.Popen(
                ["tshark", "-i", "lo", "-f", "tcp port %d" % self.port, "-n", "-l", "-T", "fields",
                 "-e", "tcp.payload"],
                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=errors, start_new_session=True,
                env={**os.environ, "TMPDIR": self.folder})
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        try:
            bounded_wait(lambda: b"Capture started" in self._errors() or self.proc.poll() is not None,
                         "tshark's start")
            if self.proc.poll() is not None:
                raise AssertionError("tshark did not start: " + self._errors().decode(errors="replace"))
            # The capture counts from the first marker it shows.
            self.settle()
        except BaseException:
            self.stop()
            raise
        return self

    def _errors(self):
        with open(self.errors_path, "rb") as errors:
            return errors.read()

    def _read(self):
        for line in self.proc.stdout:
            text = line.strip().replace(b":", b"").replace(b",", b"")
            if text:
                with self._lock:
                    self._payload += bytes.fromhex(text.decode("ascii"))

    def payload(self):
        with self._lock:
            return bytes(self._payload)

    def settle(self):
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline:
            marker = ("NOOP capture-marker-%s\r\n" % os.urandom(8).hex()).encode("ascii")
            with socket.create_connection(("127.0.0.1", self.port), timeout=10) as probe:
                probe.recv(4096)
                probe.sendall(marker)
            # One marker that the capture shows is enough; at its start the
            # first ones may pass before it is live.
            seen = time.monotonic() + 1
            while time.monotonic() < seen:
                if marker in self.payload():
                    return self.payload()
                time.sleep(0.02)
        raise AssertionError("the capture showed none of its markers within %.0f s: %s"
                             % (WAIT, self._errors().decode(errors="replace")))

    def stop(self):
        if self.proc is not None:
            try:
                os.killpg(self.proc.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            self.proc.wait(timeout=10)
            self._reader.join(timeout=10)
            self.proc.stdout.close()
            self.proc = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *_exc):
        self.stop()



class StatusSaveRemoveTests(ConnectionCase):
    def test_status_of_a_fresh_data_folder_and_without_a_master_key(self):
        host = self.booted()
        self.assertEqual(self.value(host, "cloud-status", {}),
                         {"providers": [], "credentialStorageAvailable": True, "connectionsUnavailable": None})
        self.quit(host)
        host = self.started(masterKey=None)
        self.assertEqual(self.value(host, "boot-ready")["ready"], True)
        self.assertEqual(self.value(host, "cloud-status", {}),
                         {"providers": [], "credentialStorageAvailable": False, "connectionsUnavailable": None})
        self.quit(host)

    def test_a_save_answers_the_state_and_keeps_the_password_sealed(self):
        host = self.booted()
        state = self.value(host, "cloud-save", {"type": "sftp", "name": "  Lab  ", "host": "127.0.0.1",
                                                "username": "tester", "password": SECRET, "port": "+2222"})
        self.assertEqual(state, self.value(host, "state"))
        views = state["settings"]["cloudProviders"]
        self.assertEqual(len(views), 1, views)
        self.assertRegex(views[0]["id"], "^%s$" % UUID4.pattern)
        self.assertEqual(views, [{"id": views[0]["id"], "type": "sftp", "name": "Lab", "root": "/",
                                  "host": "127.0.0.1", "username": "tester", "port": 2222, "secure": True,
                                  "fingerprint": "", "credentialConfigured": True}])
        self.assertEqual(self.value(host, "cloud-status", {})["providers"], views)
        with open(os.path.join(self.data, "cloud-storage", "connections.enc"), "rb") as handle:
            self.assertEqual(handle.read(4), b"QMX2")
        self.quit(host)
        for folder, _, names in os.walk(self.data):
            for name in names:
                path = os.path.join(folder, name)
                if os.path.isfile(path) and not os.path.islink(path):
                    with open(path, "rb") as handle:
                        self.assertNotIn(SECRET.encode(), handle.read(), path)

    def test_a_removed_connection_leaves_the_sidebar_and_is_no_longer_found(self):
        host = self.booted()
        lab, _ = self.save(host, {"type": "sftp", "name": "Lab", "host": "127.0.0.1", "username": "tester",
                                  "password": SECRET, "port": 2222})
        # Nothing listens on its port.
        files, files_view = self.save(host, {"type": "ftp", "name": "Files", "host": "localhost",
                                             "username": "u", "password": FTP_PASSWORD, "port": 2199})
        state = self.value(host, "cloud-remove", {"id": lab})
        self.assertEqual(state, self.value(host, "state"))
        self.assertEqual(state["settings"]["cloudProviders"], [files_view])
        self.assertEqual(self.refusal(host, "cloud-list", {"id": lab}), MISSING)
        self.assertEqual(self.refusal(host, "cloud-test", {"id": lab}), MISSING)
        # An id that is no longer saved removes nothing and is no error.
        self.assertEqual(self.value(host, "cloud-remove", {"id": lab})["settings"]["cloudProviders"], [files_view])
        self.assertEqual(self.value(host, "cloud-status", {})["providers"], [files_view])
        # The other connection is still there to be tried.
        self.assertEqual(self.refusal(host, "cloud-test", {"id": files}), FAILED)
        self.quit(host)


@unittest.skipUnless(machine_root(), NEEDS_ROOT)
class SftpTests(SftpPeer, ConnectionCase):
    @classmethod
    def serve(cls, chroot):
        served_folder(chroot, link=True)

    def test_the_host_key_is_trusted_before_any_password_leaves_and_again_once_it_changes(self):
        host = self.booted()
        connection = self.connection(host)
        fingerprint = self.sshd.fingerprint
        self.assertRegex(fingerprint, r"^SHA256:[A-Za-z0-9+/]{43}$")
        logged = len(self.sshd.log_text())
        self.assertEqual(self.value(host, "cloud-test", {"id": connection}),
                         {"ok": False, "needsTrust": True, "fingerprint": fingerprint})
        said = self.sshd_saw_one_more(logged)
        self.assertNotIn("password", said.lower())
        self.assertEqual(self.value(host, "cloud-trust", {"id": connection, "fingerprint": fingerprint}),
                         {"ok": True})
        views = self.value(host, "cloud-status", {})["providers"]
        self.assertEqual([view["fingerprint"] for view in views], [fingerprint])
        logged = len(self.sshd.log_text())
        self.assertEqual(self.value(host, "cloud-test", {"id": connection}), {"ok": True})
        self.assertIn("Accepted password for %s from 127.0.0.1" % self.user, self.sshd_saw_one_more(logged))
        # The observation was used up by the trust.
        self.assertEqual(self.refusal(host, "cloud-trust", {"id": connection, "fingerprint": fingerprint}), RETEST)

        self.sshd.restart(new_host_key=True)
        renewed = self.sshd.fingerprint
        self.assertNotEqual(renewed, fingerprint)
        logged = len(self.sshd.log_text())
        self.assertEqual(self.value(host, "cloud-test", {"id": connection}),
                         {"ok": False, "needsTrust": True, "fingerprint": renewed})
        self.assertNotIn("password", self.sshd_saw_one_more(logged).lower())
        self.assertEqual(self.refusal(host, "cloud-trust", {"id": connection, "fingerprint": fingerprint}), RETEST)
        self.assertEqual(self.value(host, "cloud-trust", {"id": connection, "fingerprint": renewed}), {"ok": True})
        self.assertEqual(self.value(host, "cloud-test", {"id": connection}), {"ok": True})
        self.quit(host)

    def test_the_listing_shows_files_and_folders_and_leaves_links_out(self):
        host = self.booted()
        connection = self.trusted(host)
        listed = self.value(host, "cloud-list", {"id": connection})
        self.assertEqual(listed["folder"], "/")
        sub = os.path.join(self.chroot, "sub")
        self.assertCountEqual(listed["entries"], [entry("/", "a.txt", os.path.join(self.chroot, "a.txt"), False, 5),
                                                  entry("/", "sub", sub, True, os.lstat(sub).st_size)])
        inner = self.value(host, "cloud-list", {"id": connection, "folder": "/sub"})
        self.assertEqual(inner, {"folder": "/sub", "entries": [entry("/sub", "b.txt", os.path.join(sub, "b.txt"),
                                                                     False, 3)]})
        for folder in ("/elsewhere", "/ln"):
            with self.subTest(folder=folder):
                self.assertEqual(self.refusal(host, "cloud-list", {"id": connection, "folder": folder}),
                                 UNOPENED_FOLDER)
        self.quit(host)

    def test_files_are_deleted_in_two_steps_and_a_confirmation_counts_once(self):
        trash, account = self.users_folder("trash")
        for name in ("a.txt", "A.txt", "b.txt"):
            with open(os.path.join(trash, name), "w") as handle:
                handle.write(name)
            os.chown(os.path.join(trash, name), account.pw_uid, account.pw_gid)
        host = self.booted()
        connection = self.trusted(host)
        self.value(host, "cloud-list", {"id": connection})
        listed = self.value(host, "cloud-list", {"id": connection, "folder": "/trash"})
        self.assertCountEqual([item["id"] for item in listed["entries"]], ["/trash/a.txt", "/trash/A.txt", "/trash/b.txt"])
        plan = self.value(host, "cloud-delete-plan", {"id": connection, "fileIds": [
            "/trash/b.txt", "/trash/a.txt", "/trash/A.txt", "/trash/a.txt"]})
        self.assertRegex(plan["token"], r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")
        self.assertEqual(plan, {"token": plan["token"], "names": ["A.txt", "a.txt", "b.txt"], "provider": "Lab"})
        self.assertEqual(self.value(host, "cloud-delete", {"token": plan["token"]}),
                         [{"name": "A.txt", "deleted": True}, {"name": "a.txt", "deleted": True},
                          {"name": "b.txt", "deleted": True}])
        self.assertEqual(os.listdir(trash), [])
        self.assertEqual(self.refusal(host, "cloud-delete", {"token": plan["token"]}),
                         "The delete confirmation expired. Select the files again.")
        self.quit(host)

    def test_files_picked_in_the_dialog_are_uploaded_once_under_their_names(self):
        inbox, _ = self.users_folder("inbox")
        picked = tempfile.mkdtemp(prefix="brackmoor-picked-")
        self.addCleanup(shutil.rmtree, picked, ignore_errors=True)
        notes = os.path.join(picked, "notes.txt")
        with open(notes, "wb") as handle:
            handle.write(b"line one\r\nline two\n" + bytes(range(256)))
        host = self.booted()
        connection = self.trusted(host)
        self.value(host, "cloud-list", {"id": connection})
        upload = {"id": connection, "folder": "/inbox"}
        host.script("dialog-open", {"canceled": False, "filePaths": [notes]})
        self.assertEqual(self.value(host, "cloud-upload", upload), [{"name": "notes.txt", "uploaded": True}])
        dialog = [request for request in self.host_requests if request["method"] == "dialog-open"][-1]
        self.assertEqual(dialog["args"], {"title": "Upload files to cloud storage",
                                          "properties": ["openFile", "multiSelections"]})
        with open(notes, "rb") as mine, open(os.path.join(inbox, "notes.txt"), "rb") as theirs:
            self.assertEqual(mine.read(), theirs.read())
        host.script("dialog-open", {"canceled": False, "filePaths": [notes]})
        self.assertEqual(self.value(host, "cloud-upload", upload),
                         [{"name": "notes.txt", "uploaded": False, "error": "A file with that name already exists."}])
        host.script("dialog-open", {"canceled": False, "filePaths": [notes] * 21})
        self.assertEqual(self.refusal(host, "cloud-upload", upload), "Select up to twenty files.")
        host.script("dialog-open", {"canceled": True})
        self.assertEqual(self.value(host, "cloud-upload", upload), [])
        self.assertEqual(os.listdir(inbox), ["notes.txt"])
        self.quit(host)

    def test_a_wrong_password_and_a_closed_port_fail_alike(self):
        host = self.booted()
        connection = self.trusted(host)
        # The same host and port keep the trusted fingerprint.
        self.connection(host, id=connection, password="not-" + self.password)
        logged = len(self.sshd.log_text())
        self.assertEqual(self.refusal(host, "cloud-test", {"id": connection}), SFTP_FAILED)
        self.assertIn("Failed password for %s from 127.0.0.1" % self.user, self.sshd_saw_one_more(logged))
        self.connection(host, id=connection)
        self.assertEqual(self.value(host, "cloud-test", {"id": connection}), {"ok": True})
        self.sshd.stop()
        try:
            self.assertEqual(self.refusal(host, "cloud-test", {"id": connection}), SFTP_FAILED)
            self.assertEqual(self.refusal(host, "cloud-list", {"id": connection}), SFTP_FAILED)
        finally:
            self.sshd.start()
        self.assertEqual(self.value(host, "cloud-test", {"id": connection}), {"ok": True})
        self.quit(host)


@unittest.skipUnless(machine_root(), NEEDS_ROOT)
class ExplicitTlsTests(FtpCase):
    @classmethod
    def ftp_server(cls):
        return ftp_servers.PureFtpd(os.path.join(cls.folder, "pure-ftpd"), cls.share, FTP_PASSWORD, CERTS)

    def test_a_tested_and_listed_connection_sends_its_password_only_inside_tls(self):
        host = self.booted()
        connection = self.ftp(host, 2121)
        with LoopbackCapture(self.tmp, 2121) as capture:
            self.assertEqual(self.value(host, "cloud-test", {"id": connection}), {"ok": True})
            listed = self.value(host, "cloud-list", {"id": connection})
            wire = capture.settle()
        self.assertEqual(listed["folder"], "/")
        self.assertCountEqual(listed["entries"], self.ftp_entries("/"))
        self.assertEqual(self.value(host, "cloud-list", {"id": connection, "folder": "/sub"}),
                         {"folder": "/sub", "entries": self.ftp_entries("/sub")})
        # Two sessions went through the capture, each in TLS from AUTH on.
        self.assertEqual(wire.count(b"AUTH TLS\r\n"), 2, wire[:2000])
        self.assertNotIn(b"PASS ", wire)
        self.assertNotIn(b"USER ", wire)
        self.quit(host)


@unittest.skipUnless(machine_root(), NEEDS_ROOT)
class UntrustedCertificateTests(FtpCase):
    @classmethod
    def ftp_server(cls):
        return ftp_servers.PureFtpd(os.path.join(cls.folder, "pure-ftpd"), cls.share, FTP_PASSWORD, CERTS,
                                    pair="untrusted")

    def test_a_certificate_of_a_foreign_ca_fails_before_the_user_name_is_sent(self):
        host = self.booted()
        connection = self.ftp(host, 2121)
        with LoopbackCapture(self.tmp, 2121) as capture:
            self.assertEqual(self.refusal(host, "cloud-test", {"id": connection}), FAILED)
            self.assertEqual(self.refusal(host, "cloud-list", {"id": connection}), FAILED)
            wire = capture.settle()
        self.assertEqual(wire.count(b"AUTH TLS\r\n"), 2, wire[:2000])
        self.assertNotIn(b"USER", wire)
        self.assertNotIn(b"PASS", wire)
        self.assert_answers(host)
        self.quit(host)


@unittest.skipUnless(machine_root(), NEEDS_ROOT)
class NoMlsdTests(FtpCase):
    @classmethod
    def ftp_server(cls):
        return ftp_servers.Vsftpd(os.path.join(cls.folder, "vsftpd"), cls.share)

    def test_a_server_without_mlsd_fails_the_test_after_logging_in(self):
        host = self.booted()
        connection = self.ftp(host, 2122, host="127.0.0.1", username="anonymous", secure=False)
        self.assertEqual(self.refusal(host, "cloud-test", {"id": connection}), FAILED)
        self.assertEqual(self.refusal(host, "cloud-list", {"id": connection}), FAILED)
        # It failed at the listing, past the login: the server refused MLSD.
        log = self.server.log_text()
        self.assertIn('"MLSD"', log)
        self.assertIn('"500 Unknown command."', log)
        self.assert_answers(host)
        self.quit(host)


class VsftpdTls:
    """vsftpd over TLS, which the login reaches inside TLS; it knows no
    MLSD either."""
    tls = None

    @classmethod
    def ftp_server(cls):
        return ftp_servers.Vsftpd(os.path.join(cls.folder, "vsftpd"), cls.share, tls=cls.tls, certs=CERTS)

    def test_the_login_goes_inside_tls_and_the_listing_is_refused(self):
        host = self.booted()
        connection = self.ftp(host, self.server.port, username="anonymous")
        self.assertEqual(self.refusal(host, "cloud-test", {"id": connection}), FAILED)
        log = self.server.log_text()
        self.assertNotIn("SSL connection failed", log)
        self.assertIn('"MLSD"', log)
        self.assertIn('"500 Unknown command."', log)
        self.assert_answers(host)
        self.quit(host)


@unittest.skipUnless(machine_root(), NEEDS_ROOT)
class VsftpdExplicitTlsTests(VsftpdTls, FtpCase):
    tls = "explicit"


@unittest.skipUnless(machine_root(), NEEDS_ROOT)
class VsftpdImplicitTlsTests(VsftpdTls, FtpCase):
    tls = "implicit"


@unittest.skipUnless(machine_root(), NEEDS_ROOT)
class ImplicitTlsTests(FtpCase):
    @classmethod
    def ftp_server(cls):
        return ftp_servers.Proftpd(os.path.join(cls.folder, "proftpd"), cls.share, FTP_PASSWORD, CERTS)

    def test_port_990_speaks_tls_from_the_first_byte_and_data_connections_resume_its_session(self):
        self.assertTrue(private_network.inside())
        host = self.booted()
        connection = self.ftp(host, 990)
        self.assertEqual(self.value(host, "cloud-test", {"id": connection}), {"ok": True})
        listed = self.value(host, "cloud-list", {"id": connection})
        self.assertEqual(listed["folder"], "/")
        self.assertCountEqual(listed["entries"], self.ftp_entries("/"))
        tls_log = self.server.tls_log_text()
        self.assertEqual(tls_log.count("TLSOption UseImplicitSSL in effect"), 2, tls_log)
        # proftpd refuses a data connection that does not resume the
        # session; each of the two listings had one and it was resumed.
        self.assertEqual(tls_log.count("client reused TLS session for data connection"), 2, tls_log)
        self.quit(host)


class OddServer:
    """ftp_odd_server.py in one mode, on a port of its own; it ends when its
    input closes."""

    def __init__(self, folder, mode):
        self.transcript_path = os.path.join(folder, "odd-%s.transcript" % mode)
        self.proc = subprocess.Popen(["/usr/bin/python3", ODD_SERVER, mode, "--transcript", self.transcript_path],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        line = self.proc.stdout.readline()
        if not line.strip().isdigit():
            self.stop()
            raise AssertionError("the odd server did not start: %r %r" % (line, self.proc.stderr.read()))
        self.port = int(line)

    def transcript(self):
        try:
            with open(self.transcript_path, encoding="utf-8") as handle:
                return handle.read().splitlines()
        except FileNotFoundError:
            return []

    def stop(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=10)
        self.proc.stdout.close()
        self.proc.stderr.close()


class OddServerTests(ConnectionCase):
    # mode: what the engine answers to cloud-test and to cloud-list.
    CASES = [
        ("plain", None),
        ("multiline-greeting", None),
        ("pasv-other-host", None),
        ("greeting-120", FAILED),
        ("endless-reply", FAILED),
        ("long-reply-line", FAILED),
        ("close-mid-reply", FAILED),
        ("unquoted-pwd", FAILED),
        ("pasv-above-255", FAILED),
        ("finish-451", FAILED),
        ("many-entries", TOO_LARGE),
        ("endless-listing", TOO_LARGE),
        ("long-listing-line", TOO_LARGE),
    ]

    def test_odd_servers_get_their_answers_and_the_engine_keeps_answering(self):
        host = self.booted()
        for mode, refusal in self.CASES:
            with self.subTest(mode=mode):
                server = OddServer(self.tmp, mode)
                try:
                    connection = self.save(host, {"type": "ftp", "name": "Odd " + mode, "host": "127.0.0.1",
                                                  "port": server.port, "username": "tester",
                                                  "password": FTP_PASSWORD, "secure": False})[0]
                    if refusal is None:
                        self.assertEqual(self.value(host, "cloud-test", {"id": connection}), {"ok": True})
                        listed = self.value(host, "cloud-list", {"id": connection})
                        self.assertEqual([(e["id"], e["folder"], e["revision"]) for e in listed["entries"]],
                                         [("/a.txt", False, str(ftp_odd_server.MODIFIED_SECONDS)),
                                          ("/sub", True, str(ftp_odd_server.MODIFIED_SECONDS))])
                    else:
                        self.assertEqual(self.refusal(host, "cloud-test", {"id": connection}), refusal)
                        self.assertEqual(self.refusal(host, "cloud-list", {"id": connection}), refusal)
                    # Both sessions have ended; a failed one without QUIT.
                    bounded_wait(lambda: server.transcript().count("CLOSED") == 2, "the end of both sessions")
                    transcript = server.transcript()
                    self.assertEqual(transcript.count("QUIT"), 2 if refusal is None else 0, transcript)
                    if mode == "endless-listing":
                        # The data connection ended at ABOR, so the server's
                        # send broke off and it answered ABOR while the
                        # client still waited for the answer.
                        self.assertEqual([line for line in transcript if line.startswith(("LISTING", "ABOR"))],
                                         ["LISTING BROKEN OFF", "ABOR", "ABOR ANSWERED"] * 2, transcript)
                    if mode == "pasv-other-host":
                        # The data connections came from the control connection's peer.
                        self.assertEqual(transcript.count("DATA 127.0.0.1"), 2, transcript)
                    self.assertFalse([line for line in transcript if line.startswith("BREACH")], transcript)
                finally:
                    server.stop()
                self.assert_answers(host)
        self.quit(host)


if __name__ == "__main__":
    unittest.main()
