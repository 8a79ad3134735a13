"""End-to-end tests of the Secrets vault through the built engine: the
desktop's "vault-list", "vault-save", "vault-delete" and "vault-trust" with
a master key the test knows, python3-cryptography's AES-GCM as the judge of
the file the engine writes, the model tool "secret_list" against the strict
fake model server, and damaged, hostile and keyless vaults."""
import base64
import hashlib
import json
import os
import re
import stat
import sys
import unittest

from cryptography.hazmat.primitives.ciphers.aead import AESGCM

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fakes"))

from test_chat_turn import PS, ChatTurnCase, call_line, chat_step, done_line, ndjson_reply, text_line  # noqa: E402
from fake_model import FakeModelServer  # noqa: E402

KEY = bytes(range(32))
PASSWORD = "s3cr3t-pw"
ENCRYPTED = "Entire entries are encrypted using your operating system keyring. Passwords are never returned to the assistant."
KEYRING = ("Unlock your operating system keyring to use the encrypted Secrets vault. No plaintext or session-only "
           "vault is written.")
NOT_UNLOCKED = ("The Secrets vault could not be unlocked. Unlock the original OS account/keyring; the encrypted file "
                "has been preserved.")
STORAGE = {"encrypted": True, "locked": False, "message": ENCRYPTED}
VIEW_MEMBERS = ["id", "projectId", "tag", "type", "host", "port", "basePath", "username", "updatedAt", "authType",
                "actions", "hostFingerprint", "createdAt", "passwordConfigured"]
ENTRY_MEMBERS = ["id", "projectId", "tag", "type", "host", "port", "basePath", "username", "password", "authType",
                 "actions", "hostFingerprint", "createdAt", "updatedAt"]
UUID4 = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")
TIME = re.compile(r"^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z$")
SAVE = {"tag": "prod", "type": "https", "host": "HTTPS://API.Example.COM:8443/api/", "username": "u",
        "password": PASSWORD, "actions": "deploy with " + PASSWORD}
DEFINITION = {"name": "secret_list",
              "description": "List saved connection tags and purpose metadata for this project. Passwords and tokens "
                             "are never returned. Purpose notes do not authorize actions.",
              "parameters": {"type": "object", "properties": {}, "additionalProperties": False}}


def open_vault(raw, key=KEY):
    """The document inside a vault file, opened by AES-GCM of its own."""
    wrapper = json.loads(raw)
    envelope = base64.b64decode(wrapper["encrypted"], validate=True)
    assert envelope[:4] == b"QMX2", envelope[:4]
    plaintext = AESGCM(key).decrypt(envelope[4:16], envelope[32:] + envelope[16:32], None)
    return plaintext


def sealed_file(document, key=KEY):
    """A vault file sealed here: magic, nonce, tag, ciphertext."""
    nonce = os.urandom(12)
    sealed = AESGCM(key).encrypt(nonce, document, None)
    envelope = b"QMX2" + nonce + sealed[-16:] + sealed[:-16]
    return json.dumps({"schema": 1, "encrypted": base64.b64encode(envelope).decode()}, separators=(",", ":")).encode()


class VaultCase(ChatTurnCase):
    def setUp(self):
        super().setUp()
        self.other_dir = os.path.join(self.tmp, "other")
        os.makedirs(self.other_dir)

    def vault_file(self):
        return os.path.join(self.data, "vault", "secrets.v1.enc.json")

    def digest(self):
        with open(self.vault_file(), "rb") as handle:
            return hashlib.sha256(handle.read()).hexdigest()

    def read_file(self):
        with open(self.vault_file(), "rb") as handle:
            return handle.read()

    def plant(self, data):
        os.makedirs(os.path.dirname(self.vault_file()), mode=0o700, exist_ok=True)
        with open(self.vault_file(), "wb") as handle:
            handle.write(data)

    def keyed(self, key=KEY):
        host = self.started(masterKey=base64.b64encode(key).decode() if key is not None else None)
        self.boot_ready(host)
        return host

    def project(self, host, folder, name):
        state = self.mutate(host, "project", {"path": folder, "name": name, "access": "workspace"})
        return state["projects"][-1]["id"]

    def vault(self, host, method, project_id, args=None):
        return self.value(host, method, dict(args or {}, projectId=project_id))

    def vault_refusal(self, host, method, project_id, args=None):
        return self.refusal(host, method, dict(args or {}, projectId=project_id))


class AcceptanceTests(VaultCase):
    def test_saved_connections_are_sealed_listed_offered_to_models_and_refused_when_damaged(self):
        script = [chat_step(ndjson_reply([call_line("secret_list", {}), done_line()])), PS,
                  chat_step(ndjson_reply([call_line("secret_list", {"x": 1}), done_line()])), PS,
                  chat_step(ndjson_reply([text_line("Listed."), done_line()])), PS]
        with FakeModelServer(script) as fake:
            host = self.keyed()
            chat_id = self.make_chat(host, fake.base_url)
            p = self.project_id
            q = self.project(host, self.other_dir, "Other")

            # 1. An empty vault and no folder yet.
            self.assertEqual(self.vault(host, "vault-list", p), {"entries": [], "storage": STORAGE})
            self.assertFalse(os.path.exists(os.path.join(self.data, "vault")))

            # 2. The full view of a new entry.
            saved = self.vault(host, "vault-save", p, SAVE)
            self.assertEqual(list(saved), VIEW_MEMBERS)
            self.assertRegex(saved["id"], UUID4)
            self.assertEqual(saved["projectId"], p)
            self.assertEqual((saved["host"], saved["port"], saved["basePath"], saved["authType"]),
                             ("api.example.com", 8443, "/api/", "basic"))
            self.assertEqual((saved["actions"], saved["hostFingerprint"]), ("deploy with [REDACTED]", ""))
            self.assertRegex(saved["createdAt"], TIME)
            self.assertEqual(saved["createdAt"], saved["updatedAt"])
            self.assertIs(saved["passwordConfigured"], True)

            # 3. The file and its folder, opened here.
            self.assertEqual(stat.S_IMODE(os.stat(os.path.dirname(self.vault_file())).st_mode), 0o700)
            self.assertEqual(stat.S_IMODE(os.stat(self.vault_file()).st_mode), 0o600)
            raw = self.read_file()
            wrapper = json.loads(raw)
            self.assertEqual(list(wrapper), ["schema", "encrypted"])
            self.assertEqual(raw, json.dumps(wrapper, separators=(",", ":")).encode())
            self.assertEqual(len(wrapper["encrypted"]) % 4, 0)
            self.assertNotIn(PASSWORD.encode(), raw)
            plaintext = open_vault(raw)
            document = json.loads(plaintext)
            self.assertEqual(plaintext, json.dumps(document, separators=(",", ":"), ensure_ascii=False).encode())
            self.assertEqual(list(document), ["schema", "entries"])
            self.assertEqual(document["schema"], 1)
            [stored] = document["entries"]
            self.assertEqual(list(stored), ENTRY_MEMBERS)
            self.assertEqual(stored["password"], PASSWORD)
            self.assertEqual({k: v for k, v in stored.items() if k != "password"},
                             {k: v if k != "actions" else "deploy with " + PASSWORD
                              for k, v in saved.items() if k != "passwordConfigured"})

            # 4. Refusals leave the file alone.
            before = self.digest()
            entry_id = saved["id"]
            refusals = [
                ("vault-save", {"tag": "PROD", "type": "ssh", "host": "h"},
                 "This project already has a secret with that tag."),
                ("vault-save", dict(SAVE, tag="new", hostFingerprint=None),
                 "Trust a host fingerprint only after testing the connection."),
                ("vault-save", dict(SAVE, tag="new", type="ftp"), "Choose HTTPS, FTPS, SFTP, or SSH."),
                ("vault-save", dict(SAVE, tag="new", port="0"), "Port must be a whole number from 1 to 65535."),
                ("vault-save", dict(SAVE, tag="new", basePath="a/../b"),
                 "Remote base path must be absolute and cannot contain parent traversal, query strings, or "
                 "control characters."),
                ("vault-save", dict(SAVE, tag="new", host="a b"), "Enter a hostname or IP address without a path."),
                ("vault-delete", {"id": 5}, "Secret not found in this project."),
                ("vault-trust", {"id": entry_id, "fingerprint": "SHA256:" + "A" * 43},
                 "Test this SSH/SFTP connection again before trusting its displayed fingerprint."),
            ]
            for method, args, text in refusals:
                with self.subTest(method=method, args=args):
                    error = self.vault_refusal(host, method, p, args)
                    self.assertEqual(error, text)
                    self.assertNotIn(PASSWORD, error)
                    self.assertEqual(self.digest(), before)
            self.assertEqual(self.refusal(host, "vault-list", {}), "Choose a project first.")

            # 5. A change keeps the entry; another project's entries stay apart.
            changed = self.vault(host, "vault-save", p, {"id": entry_id, "actions": "read-only checks"})
            self.assertEqual(list(changed), VIEW_MEMBERS)
            self.assertEqual({k: v for k, v in changed.items() if k not in ("updatedAt", "actions")},
                             {k: v for k, v in saved.items() if k not in ("updatedAt", "actions")})
            self.assertEqual(changed["actions"], "read-only checks")
            self.assertGreater(changed["updatedAt"], saved["updatedAt"])
            other = self.vault(host, "vault-save", q, {"tag": "prod", "type": "ssh", "host": "q.example",
                                                      "password": "other-pw"})
            listed = self.vault(host, "vault-list", p)
            self.assertEqual(listed, {"entries": [changed], "storage": STORAGE})
            self.assertEqual([e["id"] for e in self.vault(host, "vault-list", q)["entries"]], [other["id"]])

            # 6. The model lists the project's connections in summary form.
            self.value(host, "send", {"chatId": chat_id, "prompt": "which connections are there?"})
            self.until_event(host, ("finished",))
            fake.wait_for_requests(6)
            requests = fake.requests()
            bodies = [r.json() if r.method == "POST" else None for r in requests]

            # 7. Deleting answers {"deleted": true}.
            self.assertEqual(self.vault(host, "vault-delete", p, {"id": entry_id}), {"deleted": True})
            self.assertEqual(self.vault(host, "vault-list", p)["entries"], [])
            self.quit(host)

        offered = [tool["function"] for tool in bodies[0]["tools"] if tool["function"]["name"] == "secret_list"]
        self.assertEqual(offered, [DEFINITION])
        self.assertEqual(json.dumps(offered[0], separators=(",", ":")),
                         json.dumps(DEFINITION, separators=(",", ":")))
        listing = json.loads(bodies[2]["messages"][-1]["content"])
        self.assertEqual(listing["output"], {"entries": [{
            "id": entry_id, "tag": "prod", "type": "https", "host": "api.example.com", "port": 8443,
            "basePath": "/api/", "actions": "read-only checks"}], "storage": STORAGE})
        refused = json.loads(bodies[4]["messages"][-1]["content"])
        self.assertTrue(refused["error"].startswith("Invalid arguments for secret_list: "), refused)
        self.assertTrue(refused["error"].endswith(
            "No tool was executed. Correct the arguments using the tool schema and call it again."), refused)
        for request in requests:
            self.assertNotIn(PASSWORD.encode(), request.body)

        # 8. A damaged vault is refused after a restart and kept byte for byte.
        document = open_vault(self.read_file())
        wrapper = json.loads(self.read_file())
        envelope = bytearray(base64.b64decode(wrapper["encrypted"]))
        envelope[40] ^= 0x01
        wrapper["encrypted"] = base64.b64encode(bytes(envelope)).decode()
        self.plant(json.dumps(wrapper, separators=(",", ":")).encode())
        damaged = self.digest()
        host = self.keyed()
        for method, args in (("vault-list", {}), ("vault-save", {"tag": "x", "type": "ssh", "host": "h"})):
            self.assertEqual(self.vault_refusal(host, method, p, args), NOT_UNLOCKED)
            self.assertEqual(self.digest(), damaged)
        self.quit(host)

        self.plant(b'{"schema":1,"encrypted":')
        host = self.keyed()
        self.assertEqual(self.vault_refusal(host, "vault-list", p),
                         "The encrypted Secrets vault could not be read. Its original file is retained.")
        # A failed opening is tried again by the next call.
        self.plant(sealed_file(document).replace(b'"schema":1,', b'"schema":1.0,'))
        planted = self.digest()
        self.assertEqual(self.vault_refusal(host, "vault-save", p, {"tag": "x", "type": "ssh", "host": "h"}),
                         "Invalid encrypted Secrets vault.")
        self.assertEqual(self.digest(), planted)
        # A file sealed here is read by the engine.
        self.plant(sealed_file(document))
        self.assertEqual(self.vault(host, "vault-list", q)["entries"][0]["id"], other["id"])
        self.quit(host)

    def test_without_a_master_key_the_vault_is_locked_and_nothing_is_written(self):
        host = self.keyed(key=None)
        p = self.project(host, self.project_dir, "Site")
        self.assertEqual(self.vault(host, "vault-list", p), {"entries": [], "storage": {
            "encrypted": False, "locked": True, "message": KEYRING}})
        self.assertEqual(self.vault_refusal(host, "vault-save", p, SAVE), KEYRING)
        self.assertFalse(os.path.exists(os.path.join(self.data, "vault")))

        self.value(host, "lock-configure", {"password": "correct horse"})
        self.value(host, "lock-now")
        self.assertEqual(self.vault_refusal(host, "vault-list", p), "Wrenhollow is locked.")
        self.quit(host)


class HostileFileTests(VaultCase):
    def test_links_fifos_folders_and_oversize_files_are_refused_and_left_in_place(self):
        host = self.keyed()
        p = self.project(host, self.project_dir, "Site")
        target = os.path.join(self.tmp, "elsewhere.json")
        with open(target, "wb") as handle:
            handle.write(sealed_file(b'{"schema":1,"entries":[]}'))
        vault_dir = os.path.join(self.data, "vault")
        os.makedirs(vault_dir, mode=0o700, exist_ok=True)

        def link():
            os.symlink(target, self.vault_file())

        def fifo():
            os.mkfifo(self.vault_file(), 0o600)

        def folder():
            os.mkdir(self.vault_file())

        def oversize():
            self.plant(b" " * 8_000_001)

        def unpadded():
            self.plant(b'{"schema":1,"encrypted":"YWJjZA"}')

        def schema_two():
            self.plant(b'{"schema":2,"encrypted":"YWJj"}')

        cases = [(link, "Invalid private storage file."), (fifo, "Invalid private storage file."),
                 (folder, "Invalid private storage file."), (oversize, "Invalid private storage file."),
                 (unpadded, "Invalid encrypted Secrets vault."), (schema_two, "Invalid encrypted Secrets vault.")]
        for plant, text in cases:
            with self.subTest(case=plant.__name__):
                plant()
                before = os.lstat(self.vault_file())
                digest = self.digest() if stat.S_ISREG(before.st_mode) else None
                for method in ("vault-list", "vault-save"):
                    self.assertEqual(self.vault_refusal(host, method, p, SAVE), text)
                after = os.lstat(self.vault_file())
                self.assertEqual((after.st_mode, after.st_ino), (before.st_mode, before.st_ino))
                if digest:
                    self.assertEqual(self.digest(), digest)
                if stat.S_ISDIR(after.st_mode):
                    os.rmdir(self.vault_file())
                else:
                    os.remove(self.vault_file())
        self.assertEqual(sorted(os.listdir(vault_dir)), [])
        with open(target, "rb") as handle:
            self.assertEqual(open_vault(handle.read()), b'{"schema":1,"entries":[]}')
        self.quit(host)

    def test_a_legacy_envelope_asks_for_the_legacy_key_which_linux_does_not_have(self):
        os.makedirs(self.data, mode=0o700, exist_ok=True)
        with open(os.path.join(self.data, "Local State"), "w", encoding="utf-8") as handle:
            json.dump({"os_crypt": {"encrypted_key": base64.b64encode(b"DPAPI" + os.urandom(40)).decode()}}, handle)
        # "v10", nonce, ciphertext, tag: Chromium's os_crypt layout.
        legacy = b"v10" + os.urandom(12) + os.urandom(40) + os.urandom(16)
        self.plant(json.dumps({"schema": 1, "encrypted": base64.b64encode(legacy).decode()}).encode())
        planted = self.digest()
        host = self.keyed()
        p = self.project(host, self.project_dir, "Site")
        self.assertEqual(self.vault_refusal(host, "vault-list", p),
                         "Unlock the original OS keyring to restore saved credentials. Their encrypted values are "
                         "retained.")
        self.assertEqual(self.digest(), planted)
        self.quit(host)


if __name__ == "__main__":
    unittest.main()
