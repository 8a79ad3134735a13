"""End-to-end tests of the model tool "secret_action" and the desktop's
"vault-test" through the built engine: a chat's model uses the saved
connections of its project's Secrets vault without seeing their passwords,
each of its actions put to the user first, against real peers on loopback:
the HTTPS service of tests/fakes/secret_https_server.py (trusted through
SSL_CERT_FILE = the test CA of make_test_certs.py, and hostile when a case
asks), sshd for SSH commands and SFTP, pure-ftpd with explicit TLS for
FTPS. The strict fake model server scripts the model's calls and shows what
reached the model: never a saved password.

The module runs in a private network namespace (private_network.py), so
the servers' fixed ports are its own. sshd and pure-ftpd need the
machine's root (they make their user and chroot it): those tests skip
without it."""
import hashlib
import json
import os
import pwd
import re
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
FAKES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fakes")
sys.path.insert(0, FAKES)

import private_network  # noqa: E402

private_network.enter()

import ftp_servers  # noqa: E402
import make_test_certs  # noqa: E402
import sshd_server  # noqa: E402
from fake_model import FakeModelServer  # noqa: E402
from secret_https_server import (SecretHttpsServer, close_mid_body, flood, json_answer, redirect, stall,  # noqa: E402
                                 text_answer)
from test_chat_turn import PS, ChatTurnCase, call_line, chat_step, done_line, ndjson_reply, text_line  # noqa: E402
from test_cloud_connections import bounded_wait, machine_root  # noqa: E402
from test_engine_bridge import RUNTIME  # noqa: E402

TOKEN = "tok-51c9e2"
FTP_PASSWORD = "ftp-pw-7d2e0b"
SSHD_PORT = 2222
SFTP_PORT = 2223
FTPS_PORT = 2121
NEEDS_ROOT = "needs the machine's root: sshd makes its user and the servers chroot it"

DESCRIPTION = ("Use a saved project HTTPS, FTPS, SFTP or SSH connection. Every model action requires explicit user "
               "approval, including Full access. Host/password cannot be overridden. Test and explicitly trust new "
               "SSH keys in Secrets. Transfers are project-scoped, up to 512 MiB (256 MiB default); downloads cannot "
               "overwrite files. Purpose notes do not authorize actions.")
DEFINITION = {"name": "secret_action", "description": DESCRIPTION, "parameters": {
    "type": "object",
    "properties": {
        "tag": {"type": "string"},
        "operation": {"type": "string", "enum": ["test", "list", "upload", "download", "request", "exec"]},
        "path": {"type": "string"},
        "localPath": {"type": "string"},
        "method": {"type": "string", "enum": ["GET", "HEAD", "POST", "PUT", "PATCH", "DELETE"]},
        "body": {"type": "string"},
        "contentType": {"type": "string"},
        "command": {"type": "string"},
        "timeoutMs": {"type": "integer", "minimum": 1000, "maximum": 120000},
        "maxBytes": {"type": "integer", "minimum": 1, "maximum": 536870912},
    },
    "required": ["tag", "operation"],
    "additionalProperties": False}}

DECLINED = "Secret action was declined."
REDIRECT = "HTTPS redirect blocked; saved credentials are never forwarded to another URL."
TRANSPORT = "HTTPS transport failed; details are withheld to protect saved credentials and response data."
TIMED_OUT = ("Secret action timed out.", "HTTPS request timed out.")
BYTE_LIMIT = "HTTPS transfer exceeds its configured byte limit."
FILE_TRANSFER = "HTTPS file transfer failed."
NO_OVERWRITE = "Downloads cannot overwrite existing project files or links."
ECHOED = "Downloaded content echoed saved credentials and was not exposed to the project."
READ_ONLY = "Read-only chats cannot run commands, upload or download through Secrets."
TRUST_MESSAGE = ("Verify and explicitly trust this host fingerprint in Project Secrets, then test again. "
                 "No password was sent.")
REMOTE_TEXT = "remote report: 3 items\n"

_module_folder = None
CERTS = None
CA = None


def setUpModule():
    global _module_folder, CERTS, CA
    _module_folder = tempfile.mkdtemp(prefix="brackmoor-secret-actions-")
    # pure-ftpd's user ("nobody") reaches its served folder through here.
    os.chmod(_module_folder, 0o711)
    CERTS = os.path.join(_module_folder, "certs")
    CA = make_test_certs.make_test_certs(CERTS)


def tearDownModule():
    shutil.rmtree(_module_folder, ignore_errors=True)


def action_turn(arguments):
    """The model's rounds of one turn: the secret_action call, then a closing text."""
    return [chat_step(ndjson_reply([call_line("secret_action", arguments), done_line()])), PS,
            chat_step(ndjson_reply([text_line("Done."), done_line()])), PS]


def model_script(*calls):
    return [step for arguments in calls for step in action_turn(arguments)]


def tree(folder):
    """Every name below `folder` (links and hidden files included) with its kind and, for files, their bytes."""
    found = {}
    for parent, folders, files in os.walk(folder):
        for name in folders + files:
            path = os.path.join(parent, name)
            relative = os.path.relpath(path, folder)
            if os.path.islink(path):
                found[relative] = ("link", os.readlink(path))
            elif os.path.isdir(path):
                found[relative] = ("folder", None)
            else:
                with open(path, "rb") as handle:
                    found[relative] = ("file", handle.read())
    return found


def write_file(path, data, mode=0o644):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as handle:
        handle.write(data)
    os.chmod(path, mode)


class SecretCase(ChatTurnCase):
    """An engine that trusts the test CA, project P (folder F, self.project_dir)
    with an "ask" chat and a "read" chat on the fake model server, and the
    turns in which the model makes its scripted secret_action call."""
    read_timeout = 60

    def setUp(self):
        super().setUp()
        os.makedirs(os.path.join(self.project_dir, "in"))
        os.makedirs(os.path.join(self.project_dir, "out"))
        self.model_requests_seen = 0

    def host(self, runtime=RUNTIME, env=None):
        return super().host(runtime, env={"SSL_CERT_FILE": CA, **(env or {})})

    def open_chats(self, fake):
        """The engine, the "ask" chat and the "read" chat of P."""
        host = self.booted()
        ask = self.make_chat(host, fake.base_url)
        self.mutate(host, "chat-settings", {"id": ask, "access": "ask"})
        state = self.value(host, "state")
        selection = next(c for c in state["chats"] if c["id"] == ask)["selection"]
        read = self.mutate(host, "chat-create", {"projectId": self.project_id, "title": "Look", "activate": False,
                                                 "selection": selection})["createdChatId"]
        self.mutate(host, "chat-settings", {"id": read, "access": "read"})
        return host, ask, read

    def save(self, host, entry, project_id=None):
        saved = self.value(host, "vault-save", dict(entry, projectId=project_id or self.project_id))
        return saved["id"]

    def vault_test(self, host, entry_id):
        return self.value(host, "vault-test", {"projectId": self.project_id, "id": entry_id})

    def trust(self, host, entry_id):
        """Tests the SSH or SFTP entry, which asks for trust, and trusts what it saw."""
        tested = self.vault_test(host, entry_id)
        self.assertIs(tested.get("trustRequired"), True, tested)
        self.value(host, "vault-trust", {"projectId": self.project_id, "id": entry_id,
                                         "fingerprint": tested["fingerprint"]})
        return tested["fingerprint"]

    def act(self, host, fake, chat_id, answer):
        """Runs one scripted turn in `chat_id` and answers an approval it asks
        with `answer` (True or False); with None none may be asked (one that
        is asked all the same is declined). Returns the content of the tool
        message the model got next (parsed) and the approval event."""
        content, approval = self.run_turn(host, fake, chat_id, answer)
        self.assert_asked(approval, answer, content)
        return content, approval

    def assert_asked(self, approval, answer, content):
        if answer is None:
            self.assertIsNone(approval, "an approval was asked; the model got %r" % (content,))
        else:
            self.assertIsNotNone(approval, "no approval was asked; the model got %r" % (content,))

    def run_turn(self, host, fake, chat_id, answer):
        """`act` without its check of whether an approval was asked."""
        start = self.model_requests_seen
        self.value(host, "send", {"chatId": chat_id, "prompt": "use the saved connection"})
        event = self.until_event(host, ("approval", "finished"))
        approval = None
        if event["type"] == "approval":
            approval = event
            self.assertEqual(self.value(host, "approval", {"id": event["id"], "accept": bool(answer)}), True)
            event = self.until_event(host, ("finished",))
        self.model_requests_seen = start + 4
        requests = fake.wait_for_requests(self.model_requests_seen)
        tool_message = requests[start + 2].json()["messages"][-1]
        self.assertEqual((tool_message["role"], tool_message.get("tool_name")), ("tool", "secret_action"),
                         tool_message)
        return json.loads(tool_message["content"]), approval

    def output(self, content):
        self.assertNotIn("error", content)
        return content["output"]

    def error(self, content):
        self.assertEqual(list(content), ["error"], content)
        return content["error"]

    def assert_kept_secret(self, fake, *secrets, said_by_model=False):
        """No request to the model and no file of the data folder (saved tool
        results, chats, logs) holds one of `secrets`. When the model itself
        used one in its calls, only what came back to it counts: the tool
        messages and the saved tool results."""
        for request in fake.requests():
            if said_by_model and request.method == "POST":
                seen = json.dumps([m for m in request.json()["messages"] if m["role"] == "tool"]).encode()
            else:
                seen = request.body
            for secret in secrets:
                self.assertNotIn(secret.encode(), seen, request)
        top = os.path.join(self.data, "tool-results") if said_by_model else self.data
        for folder, _, names in os.walk(top):
            for name in names:
                path = os.path.join(folder, name)
                if os.path.isfile(path) and not os.path.islink(path):
                    with open(path, "rb") as handle:
                        data = handle.read()
                    for secret in secrets:
                        self.assertNotIn(secret.encode(), data, path)

    def approvals(self):
        return self.events("approval")


class HttpsTests(SecretCase):
    def api_entry(self, port):
        return {"tag": "api", "type": "https", "host": "localhost", "port": port, "basePath": "/v1/",
                "username": "", "password": TOKEN}

    def test_an_approved_request_sends_the_token_once_and_comes_back_redacted_and_a_declined_one_sends_nothing(self):
        call = {"tag": "api", "operation": "request", "method": "GET", "path": "items"}
        with FakeModelServer(model_script(call, call)) as fake, SecretHttpsServer(CERTS) as web:
            host, ask, _ = self.open_chats(fake)
            self.save(host, self.api_entry(web.port))
            web.expect(json_answer({"echo": TOKEN, "n": 3}))

            content, approval = self.run_turn(host, fake, ask, answer=True)
            offered = [tool["function"] for tool in fake.requests()[0].json()["tools"]
                       if tool["function"]["name"] == "secret_action"]
            self.assertEqual(offered, [DEFINITION])
            self.assertEqual(json.dumps(offered[0], separators=(",", ":")),
                             json.dumps(DEFINITION, separators=(",", ":")))
            self.assert_asked(approval, True, content)
            self.assertEqual((approval["chatId"], approval["title"]), (ask, "Use saved connection: api"))
            self.assertNotIn(TOKEN, json.dumps(approval))
            self.assertEqual(approval["detail"], json.dumps({
                "tag": "api", "type": "https", "host": "localhost", "port": web.port, "operation": "request",
                "remote": "/v1/items", "localPath": None, "method": "GET", "command": None, "body": None,
                "maxBytes": 268435456, "upload": None}, indent=2))
            [request] = web.requests()
            self.assertEqual((request.method, request.path), ("GET", "/v1/items"))
            self.assertEqual(request.header_values("Authorization"), ["Bearer " + TOKEN])
            result = self.output(content)
            self.assertEqual(list(result.items()), [
                ("ok", True), ("status", 200), ("contentType", "application/json"),
                ("bytes", len(json.dumps({"echo": TOKEN, "n": 3}, separators=(",", ":")))),
                ("body", {"echo": "[REDACTED]", "n": 3}), ("tag", "api"), ("type", "https"),
                ("operation", "request")])

            content, approval = self.act(host, fake, ask, answer=False)
            self.assertEqual(approval["title"], "Use saved connection: api")
            self.assertEqual(self.error(content), DECLINED)
            self.assertEqual(len(web.connections()), 1)
            self.quit(host)

        self.assert_kept_secret(fake, TOKEN)

    def test_redirects_foreign_certificates_silence_floods_bad_json_and_broken_downloads(self):
        request = {"tag": "api", "operation": "request", "method": "GET", "path": "items"}
        download = {"tag": "api", "operation": "download", "path": "files/r.bin", "localPath": "in/r.bin"}
        # case: (name, arguments, answer, the error or None for a result, the requests the server sees)
        cases = [
            ("redirect", request, redirect("https://localhost:%d/v1/elsewhere"), REDIRECT, 1),
            ("foreign CA", request, json_answer({"n": 1}, pair="untrusted"), TRANSPORT, 0),
            ("another name", request, json_answer({"n": 1}, pair="other-host"), TRANSPORT, 0),
            ("never answers", dict(request, timeoutMs=1000), stall(), TIMED_OUT, 1),
            ("endless body", request, flood(), BYTE_LIMIT, 1),
            ("invalid JSON", request, text_answer('{"n": 3,'), None, 1),
            ("closed mid-body", download, close_mid_body(4096, 1000), FILE_TRANSFER, 1),
        ]
        with FakeModelServer(model_script(*[arguments for _, arguments, _, _, _ in cases])) as fake, \
                SecretHttpsServer(CERTS) as web:
            host, ask, _ = self.open_chats(fake)
            self.save(host, self.api_entry(web.port))
            for name, _, answer, failure, seen in cases:
                with self.subTest(case=name):
                    if answer["kind"] == "redirect":
                        answer = dict(answer, location=answer["location"] % web.port)
                    before_requests, before_files = len(web.requests()), tree(self.project_dir)
                    connections = len(web.connections())
                    web.expect(answer)
                    content, _ = self.act(host, fake, ask, answer=True)
                    # An answer left untaken would go to the next case's connection.
                    self.assertEqual(web.withdraw(), [], content)
                    self.assertEqual(len(web.connections()), connections + 1)
                    if seen == 0:
                        self.assertEqual(web.connections()[-1].handshake, "failed")
                    self.assertEqual(len(web.requests()), before_requests + seen)
                    if failure is None:
                        result = self.output(content)
                        self.assertEqual((result["ok"], result["status"], result["body"]), (True, 200, '{"n": 3,'))
                    elif isinstance(failure, tuple):
                        self.assertIn(self.error(content), failure)
                    else:
                        self.assertEqual(self.error(content), failure)
                    self.assertEqual(tree(self.project_dir), before_files)
            self.quit(host)
        self.assert_kept_secret(fake, TOKEN)

    def test_the_desktop_test_sends_one_head_without_approval_and_names_its_refusals(self):
        with FakeModelServer([]) as fake, SecretHttpsServer(CERTS) as web:
            host, _, _ = self.open_chats(fake)
            api = self.save(host, self.api_entry(web.port))
            other_folder = os.path.join(self.tmp, "other")
            os.makedirs(other_folder)
            state = self.mutate(host, "project", {"path": other_folder, "name": "Other", "access": "workspace"})
            elsewhere = self.save(host, self.api_entry(web.port), project_id=state["projects"][-1]["id"])

            web.expect(json_answer({"n": 0}))
            tested = self.vault_test(host, api)
            [request] = web.requests()
            self.assertEqual((request.method, request.path), ("HEAD", "/v1/"))
            self.assertEqual(request.header_values("Authorization"), ["Bearer " + TOKEN])
            self.assertEqual((tested["tag"], tested["type"], tested["operation"]), ("api", "https", "test"))
            self.assertNotIn(TOKEN, json.dumps(tested))
            self.assertEqual(self.approvals(), [])

            refusals = [({"projectId": self.project_id, "id": 5}, "Choose a saved secret."),
                        ({"id": 5}, "Choose a project first."),
                        ({"projectId": self.project_id, "id": elsewhere}, "Secret not found in this project.")]
            for args, text in refusals:
                with self.subTest(args=args):
                    self.assertEqual(self.refusal(host, "vault-test", args), text)
            self.assertEqual(len(web.connections()), 1)
            self.quit(host)
        self.assert_kept_secret(fake, TOKEN)


class ReadOnlyTests(SecretCase):
    def test_a_read_chat_cannot_run_upload_or_download_and_is_not_asked(self):
        calls = [{"tag": "box", "operation": "exec", "command": "true"},
                 {"tag": "store", "operation": "upload", "path": "/files/u.bin", "localPath": "out/u.bin"},
                 {"tag": "store", "operation": "download", "path": "/data/r.txt", "localPath": "in/r.txt"}]
        write_file(os.path.join(self.project_dir, "out", "u.bin"), b"local bytes")
        with FakeModelServer(model_script(*calls)) as fake:
            host, _, read = self.open_chats(fake)
            # Nothing listens on these ports: no action may get as far as a connection.
            self.save(host, {"tag": "box", "type": "ssh", "host": "127.0.0.1", "port": 2999, "username": "tester",
                             "password": "pw-ssh-93"})
            self.save(host, {"tag": "store", "type": "sftp", "host": "127.0.0.1", "port": 2998,
                             "username": "tester", "password": "pw-ssh-93"})
            before = tree(self.project_dir)
            for call in calls:
                with self.subTest(operation=call["operation"]):
                    content, _ = self.act(host, fake, read, answer=None)
                    self.assertEqual(self.error(content), READ_ONLY)
            self.assertEqual(self.approvals(), [])
            self.assertEqual(tree(self.project_dir), before)
            self.quit(host)
        self.assert_kept_secret(fake, "pw-ssh-93")


@unittest.skipUnless(machine_root(), NEEDS_ROOT)
class ServerCase(SecretCase):
    """sshd for commands (a shell), sshd for SFTP (the user locked in a
    folder with /data and a writable /files) and pure-ftpd with explicit TLS
    over a folder of the same shape, all for the test user."""

    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="servers-", dir=_module_folder)
        os.chmod(cls.folder, 0o711)
        cls.user, cls.password = sshd_server.ensure_test_user()
        cls.shell_sshd = sshd_server.SshdServer(os.path.join(cls.folder, "sshd-shell"), SSHD_PORT, cls.user)
        cls.addClassCleanup(cls.shell_sshd.stop)
        cls.shell_sshd.start()

        cls.chroot = sshd_server.make_chroot_folder(cls.user)
        cls.addClassCleanup(sshd_server.remove_chroot_folder, cls.chroot)
        cls.fill(cls.chroot, cls.password)
        cls.sftp_sshd = sshd_server.SshdServer(os.path.join(cls.folder, "sshd-sftp"), SFTP_PORT, cls.user,
                                               chroot=cls.chroot)
        cls.addClassCleanup(cls.sftp_sshd.stop)
        cls.sftp_sshd.start()

        cls.share = os.path.join(cls.folder, "share")
        os.makedirs(os.path.join(cls.share, "files"))
        cls.fill(cls.share, FTP_PASSWORD)
        nobody = pwd.getpwnam("nobody")
        os.chown(os.path.join(cls.share, "files"), nobody.pw_uid, nobody.pw_gid)
        cls.ftpd = ftp_servers.PureFtpd(os.path.join(cls.folder, "pure-ftpd"), cls.share, FTP_PASSWORD, CERTS,
                                        port=FTPS_PORT)
        cls.addClassCleanup(cls.ftpd.stop)
        cls.ftpd.start()

    @staticmethod
    def fill(root, password):
        """/data/r.txt, and /data/echo.txt that holds the connection's password."""
        data = os.path.join(root, "data")
        os.makedirs(data, exist_ok=True)
        os.chmod(data, 0o755)
        write_file(os.path.join(data, "r.txt"), REMOTE_TEXT.encode())
        write_file(os.path.join(data, "echo.txt"), ("token=%s\n" % password).encode())

    def sshd_saw_one_more(self, sshd, seen_before):
        """Waits until sshd logged the end of one more connection; what it logged since `seen_before`."""
        bounded_wait(lambda: re.search(r"(Connection closed by|Connection reset by|Disconnected from) "
                                       r"((authenticating |invalid )?user \S+ )?127\.0\.0\.1",
                                       sshd.log_text()[seen_before:]), "sshd's log of the connection's end")
        return sshd.log_text()[seen_before:]


class SshTests(ServerCase):
    def test_the_host_key_is_trusted_before_the_password_goes_and_command_output_comes_back_redacted(self):
        calls = [{"tag": "box", "operation": "exec", "command": "echo %s; exit 3" % self.password},
                 {"tag": "box", "operation": "exec", "command": "kill -9 $$"}]
        with FakeModelServer(model_script(*calls)) as fake:
            host, ask, _ = self.open_chats(fake)
            box = self.save(host, {"tag": "box", "type": "ssh", "host": "127.0.0.1", "port": SSHD_PORT,
                                   "username": self.user, "password": self.password})
            logged = len(self.shell_sshd.log_text())
            tested = self.vault_test(host, box)
            self.assertEqual({key: tested.get(key) for key in ("ok", "trustRequired", "fingerprint",
                                                               "trustedFingerprint", "message", "tag", "type",
                                                               "operation")},
                             {"ok": False, "trustRequired": True, "fingerprint": self.shell_sshd.fingerprint,
                              "trustedFingerprint": None, "message": TRUST_MESSAGE, "tag": "box", "type": "ssh",
                              "operation": "test"})
            self.assertNotIn("password", self.sshd_saw_one_more(self.shell_sshd, logged).lower())
            self.value(host, "vault-trust", {"projectId": self.project_id, "id": box,
                                             "fingerprint": tested["fingerprint"]})

            content, approval = self.act(host, fake, ask, answer=True)
            self.assertEqual(approval["title"], "Use saved connection: box")
            self.assertEqual(json.loads(approval["detail"])["command"], "echo [REDACTED]; exit 3")
            self.assertNotIn(self.password, json.dumps(approval))
            result = self.output(content)
            self.assertEqual((result["stdout"], result["exitCode"], result["signal"]), ("[REDACTED]\n", 3, None))

            content, _ = self.act(host, fake, ask, answer=True)
            result = self.output(content)
            self.assertEqual((result["exitCode"], result["signal"]), (None, "KILL"))
            self.quit(host)
        self.assert_kept_secret(fake, self.password, said_by_model=True)


class TransferTests(ServerCase):
    def transfers(self, entry, root, password):
        """Downloads /data/r.txt to in/r.txt twice, /data/echo.txt (which holds
        the password) once and uploads out/u.bin to /files/u.bin over the
        saved connection `entry` whose server serves the folder `root`."""
        local = os.urandom(200_000)
        write_file(os.path.join(self.project_dir, "out", "u.bin"), local)
        landed = os.path.join(self.project_dir, "in", "r.txt")
        tag = entry["tag"]
        calls = [{"tag": tag, "operation": "download", "path": "/data/r.txt", "localPath": "in/r.txt"},
                 {"tag": tag, "operation": "download", "path": "/data/r.txt", "localPath": "in/r.txt"},
                 {"tag": tag, "operation": "download", "path": "/data/echo.txt", "localPath": "in/echo.txt"},
                 {"tag": tag, "operation": "upload", "path": "/files/u.bin", "localPath": "out/u.bin"}]
        with FakeModelServer(model_script(*calls)) as fake:
            host, ask, _ = self.open_chats(fake)
            entry_id = self.save(host, entry)
            if entry["type"] == "sftp":
                self.assertEqual(self.trust(host, entry_id), self.sftp_sshd.fingerprint)

            content, _ = self.act(host, fake, ask, answer=True)
            result = self.output(content)
            with open(landed, "rb") as handle:
                self.assertEqual(handle.read(), REMOTE_TEXT.encode())
            self.assertEqual((result["localPath"], result["bytes"]), ("in/r.txt", len(REMOTE_TEXT)))
            first = os.lstat(landed)

            # The target is taken before the user is asked.
            before = tree(self.project_dir)
            content, _ = self.act(host, fake, ask, answer=None)
            self.assertEqual(self.error(content), NO_OVERWRITE)
            self.assertEqual((os.lstat(landed).st_ino, os.lstat(landed).st_mtime_ns), (first.st_ino, first.st_mtime_ns))
            self.assertEqual(tree(self.project_dir), before)

            content, _ = self.act(host, fake, ask, answer=True)
            self.assertEqual(self.error(content), ECHOED)
            self.assertEqual(tree(self.project_dir), before)

            content, approval = self.act(host, fake, ask, answer=True)
            self.assertEqual(json.loads(approval["detail"])["upload"],
                             {"bytes": len(local), "sha256": hashlib.sha256(local).hexdigest()})
            self.output(content)
            with open(os.path.join(root, "files", "u.bin"), "rb") as handle:
                self.assertEqual(handle.read(), local)
            self.assertNotIn(password, json.dumps(self.approvals()))
            self.quit(host)
        self.assert_kept_secret(fake, password)

    def test_sftp_downloads_land_once_never_with_the_password_and_uploads_reach_the_server(self):
        self.transfers({"tag": "store", "type": "sftp", "host": "127.0.0.1", "port": SFTP_PORT,
                        "username": self.user, "password": self.password}, self.chroot, self.password)

    def test_ftps_downloads_land_once_never_with_the_password_and_uploads_reach_the_server(self):
        self.transfers({"tag": "files", "type": "ftps", "host": "localhost", "port": FTPS_PORT,
                        "username": ftp_servers.USER, "password": FTP_PASSWORD}, self.share, FTP_PASSWORD)

if __name__ == "__main__":
    unittest.main()
