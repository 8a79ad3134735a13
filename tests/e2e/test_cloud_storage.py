"""End-to-end tests of cloud storage's foundation through the built engine:
the "cloud-*" host methods entering one layer and one dispatcher, the data
folder's "cloud-storage" opened once (made, its "temporary" emptied without
following a link, an unreadable links.json kept as it is and reported once
to the main window), the argument readers' refusals, the app lock and a
flood of requests."""
import base64
import hashlib
import json
import os
import stat
import time
import unittest

from cryptography.hazmat.primitives.ciphers.aead import AESGCM

from test_chat_turn import ChatTurnCase

LOCKED = "Wrenhollow is locked."
PASSWORD = "cloud lock pw"
RECORDS = "Cloud file records could not be read."
SECURE = "The secure storage host failed."
BUSY = "Cloud storage is busy or closing."
APP_BUSY = "The app is busy. Try this action again shortly."
BRIDGE_BUSY = "The native service is busy. Try this action again shortly."


UNOPENED = {"type": "service-warning",
            "message": "Cloud storage needs attention: The encrypted cloud connections could not be unlocked. "
                       "The original has been retained."}
KEY = bytes(range(32))


def digest(path):
    with open(path, "rb") as handle:
        return hashlib.sha256(handle.read()).hexdigest()


def sealed(document, key=KEY):
    """An envelope sealed here: magic, nonce, tag, ciphertext."""
    nonce = os.urandom(12)
    sealed_bytes = AESGCM(key).encrypt(nonce, document, None)
    return b"QMX2" + nonce + sealed_bytes[-16:] + sealed_bytes[:-16]


# What cloud-status answers while no connection is saved.
NO_CONNECTIONS = {"providers": [], "credentialStorageAvailable": True, "connectionsUnavailable": None}
# And while connections.enc does not open.
UNOPENED_STATUS = {"providers": [], "credentialStorageAvailable": True, "connectionsUnavailable": True}
MISSING = "Invalid or missing cloud connection."


class CloudCase(ChatTurnCase):
    def storage(self, *names):
        return os.path.join(self.data, "cloud-storage", *names)

    def chats(self, host):
        """The project and its two chats: W with "workspace" access, R with "read"."""
        state = self.mutate(host, "project", {"path": self.project_dir, "name": "Site", "access": "workspace"})
        project_id = state["projects"][-1]["id"]
        made = []
        for title, access in (("W", "workspace"), ("R", "read")):
            state = self.mutate(host, "chat-create", {"projectId": project_id, "title": title, "activate": False})
            chat_id = state["createdChatId"]
            self.mutate(host, "chat-settings", {"id": chat_id, "access": access})
            made.append(chat_id)
        return made

    def threads(self, host):
        return len(os.listdir("/proc/%d/task" % host.proc.pid))

    def until_warning(self, host, timeout=10):
        """Reads until a "service-warning" event has come."""
        while not self.warnings():
            message = host.read_message(timeout=timeout)
            if message.get("type") == "host":
                host.answer_host_request(message)
            elif message.get("type") == "event":
                self.window_events.append(message)

    def warnings(self):
        return [e["value"] for e in self.window_events if e["value"].get("type") == "service-warning"]


class AcceptanceTests(CloudCase):
    def test_the_first_call_lays_the_folder_out_and_every_reader_refuses_before_any_handler(self):
        host = self.booted()
        w, r = self.chats(host)
        # 1. Laid out by the first cloud call: the folder and an empty
        # "temporary", both private; no file is made by opening.
        self.assertEqual(self.value(host, "cloud-status", {}), NO_CONNECTIONS)
        for folder in (self.storage(), self.storage("temporary")):
            self.assertEqual(stat.S_IMODE(os.lstat(folder).st_mode), 0o700, folder)
        self.assertEqual(sorted(os.listdir(self.storage())), ["temporary"])
        self.assertEqual(os.listdir(self.storage("temporary")), [])

        # 2. The readers, in front of every handler.
        long_id = "x" * 2049
        rows = [
            ("cloud-list", {"id": ""}, "Missing or invalid id."),
            ("cloud-list", {"id": 5}, "Missing or invalid id."),
            ("cloud-list", {"id": long_id}, "Missing or invalid id."),
            ("cloud-list", {"id": "x" * 2048}, MISSING),
            ("cloud-trust", {"id": "x"}, "Missing or invalid fingerprint."),
            ("cloud-delete", {}, "Missing or invalid token."),
            ("cloud-delete-plan", {"id": "x", "fileIds": "a"}, "Select cloud files first."),
            ("cloud-delete-plan", {"id": "x", "fileIds": ["f%d" % n for n in range(101)]}, "Select up to 100 files."),
            ("cloud-delete-plan", {"id": "x", "fileIds": []}, "Select up to 100 files."),
            ("cloud-delete-plan", {"id": "x", "fileIds": ["a", 7]}, "Invalid cloud file selection."),
            ("cloud-delete-plan", {"id": "x", "fileIds": ["f%d" % n for n in range(100)]},
             "Select a file from the current cloud browser."),
            ("cloud-stage", {"mode": "edit", "id": "x", "fileIds": ["/a"]}, "Choose a project chat first."),
            ("cloud-stage", {"chatId": r, "mode": "edit", "id": "x", "fileIds": ["/a"]},
             "Editing cloud files requires project write access."),
            ("cloud-stage", {"chatId": r, "mode": "reference", "id": "x", "fileIds": ["/a"]},
             "Select a file from the current cloud browser."),
            ("cloud-stage", {"chatId": w, "mode": "edit", "id": "x", "fileIds": ["f%d" % n for n in range(9)]},
             "Select up to 8 files."),
            ("cloud-stage", {"chatId": w, "mode": "edit", "id": "x", "fileIds": ["f%d" % n for n in range(8)]},
             "Select a file from the current cloud browser."),
            ("cloud-publish", {"chatId": r, "id": "x"}, "Publishing cloud edits requires project write access."),
            ("cloud-publish", {"chatId": w, "id": "x"}, "Cloud reference no longer exists."),
            ("cloud-discard-temp", {"chatId": w, "ids": "x"}, "Select cloud files first."),
            ("cloud-link-lookup", {"chatId": w}, "Missing or invalid id."),
            ("cloud-save", {"anything": 1}, "Choose a provider and connection name."),
        ]
        for method, args, text in rows:
            with self.subTest(method=method, args=str(args)[:80]):
                self.assertEqual(self.refusal(host, method, args), text)
        self.assertIs(self.value(host, "cloud-discard-temp", {"chatId": w, "ids": []}), True)
        self.assertIs(self.value(host, "cloud-discard-temp", {"chatId": w}), True)
        # Nothing was written by any of them.
        self.assertEqual(sorted(os.listdir(self.storage())), ["temporary"])
        self.assertEqual(os.listdir(self.storage("temporary")), [])
        self.assertEqual(self.warnings(), [])
        self.quit(host)

    def test_unreadable_links_are_kept_and_reported_once(self):
        os.makedirs(self.storage(), mode=0o700)
        links = self.storage("links.json")
        with open(links, "wb") as handle:
            handle.write(b"[] x")
        before = digest(links)
        # The shell drops an event for a window it has not created: the
        # warning waits while the main window's create request is unanswered.
        host = self.host().start()
        host.send(host.bootstrap_message())
        create = host.read_message(timeout=10)
        self.assertEqual((create.get("type"), create.get("method")), ("host", "window-create"), create)
        with self.assertRaises(TimeoutError):
            host.read_message(timeout=1.5)
        host.answer(create)
        for method in ("window-op", "window-op"):
            message = host.read_message(timeout=10)
            while message.get("type") == "event":
                self.window_events.append(message)
                message = host.read_message(timeout=10)
            self.assertEqual(message.get("method"), method, message)
            host.answer(message)
        self.assertEqual(self.value(host, "boot-ready")["ready"], True)
        for method, args in (("cloud-status", {}), ("cloud-list", {"id": "c"}), ("cloud-status", {})):
            self.assertEqual(self.refusal(host, method, args), RECORDS)
        self.assertEqual(digest(links), before)
        self.assertEqual(self.warnings(), [{"type": "service-warning",
                                            "message": "Cloud storage needs attention: " + RECORDS}])
        self.quit(host)

        with open(links, "wb") as handle:
            handle.write(b"[]\n")
        self.window_events = []
        host = self.booted()
        self.assertEqual(self.value(host, "cloud-status", {}), NO_CONNECTIONS)
        self.assertEqual(self.warnings(), [])
        self.quit(host)

    def test_temporary_is_emptied_without_following_a_link_and_a_linked_temporary_is_refused(self):
        temporary = self.storage("temporary")
        os.makedirs(temporary, mode=0o700)
        outside = os.path.join(self.tmp, "outside")
        os.makedirs(outside)
        sentinel = os.path.join(outside, "sentinel")
        with open(sentinel, "w") as handle:
            handle.write("keep")
        for n in range(3):
            with open(os.path.join(temporary, "copy-%d" % n), "w") as handle:
                handle.write("x" * n)
        deep = temporary
        for n in range(10):
            deep = os.path.join(deep, "level-%d" % n)
        os.makedirs(deep)
        with open(os.path.join(deep, "leaf"), "w") as handle:
            handle.write("leaf")
        os.symlink(outside, os.path.join(temporary, "elsewhere"))
        host = self.booted()
        self.assertEqual(self.value(host, "cloud-status", {}), NO_CONNECTIONS)
        self.assertEqual(os.listdir(temporary), [])
        with open(sentinel) as handle:
            self.assertEqual(handle.read(), "keep")
        self.quit(host)

        os.rmdir(temporary)
        os.symlink(outside, temporary)
        self.window_events = []
        host = self.booted()
        self.assertEqual(self.refusal(host, "cloud-status", {}), SECURE)
        self.assertEqual(os.listdir(outside), ["sentinel"])
        self.assertEqual(self.warnings(), [{"type": "service-warning",
                                            "message": "Cloud storage needs attention: " + SECURE}])
        self.quit(host)

    def test_the_lock_refuses_every_cloud_method_and_empties_temporary(self):
        # Connections that do not open (read once, when the storage opens).
        os.makedirs(self.storage(), mode=0o700)
        with open(self.storage("connections.enc"), "wb") as handle:
            handle.write(b"QMX2" + b"\0" * 40)
        host = self.booted()
        # The start rewrites the sidebar's summary too, and names them.
        self.until_warning(host)
        self.assertEqual(self.warnings(), [UNOPENED])
        self.window_events = []
        self.assertEqual(self.value(host, "cloud-status", {}), UNOPENED_STATUS)
        planted = self.storage("temporary", "reference-copy")
        with open(planted, "w") as handle:
            handle.write("copy")
        self.value(host, "lock-configure", {"password": PASSWORD})
        self.value(host, "lock-now")
        for method in ("cloud-status", "cloud-save", "cloud-remove", "cloud-test", "cloud-trust", "cloud-list",
                       "cloud-delete-plan", "cloud-delete", "cloud-upload", "cloud-stage", "cloud-publish",
                       "cloud-discard-temp", "cloud-link-lookup"):
            with self.subTest(method=method):
                self.assertEqual(self.refusal(host, method, {"id": "x"}), LOCKED)
        self.assertFalse(os.path.exists(planted))

        # Unlocking rewrites the sidebar's summary; connections that do not
        # open are named to the main window.
        self.assertEqual(self.warnings(), [])
        self.assertFalse(self.value(host, "lock-unlock", {"password": PASSWORD})["locked"])
        self.collect(host, set())
        self.until_warning(host)
        self.assertEqual(self.warnings(), [UNOPENED])
        self.quit(host)

    def test_the_start_shows_the_saved_connections_in_the_sidebar_without_their_secrets(self):
        os.makedirs(self.storage(), mode=0o700)
        saved = [{"id": "c1", "type": "ftp", "name": "Files", "root": "/pub", "token": "", "password": "pw-7f3a",
                  "host": "ftp.example.com", "username": "me", "port": 21, "secure": True, "fingerprint": ""},
                 {"id": "c2", "type": "dropbox", "name": "Box", "root": "", "token": "tok-91c2", "password": "",
                  "host": "", "username": "", "port": 0, "secure": True, "fingerprint": ""}]
        with open(self.storage("connections.enc"), "wb") as handle:
            handle.write(sealed(json.dumps(saved).encode()))
        host = self.started(masterKey=base64.b64encode(KEY).decode())
        self.assertEqual(self.value(host, "boot-ready")["ready"], True)
        views = None
        for _ in range(100):
            views = self.value(host, "state")["settings"].get("cloudProviders")
            if views is not None:
                break
            time.sleep(0.05)
        self.assertEqual(views, [
            {"id": "c1", "type": "ftp", "name": "Files", "root": "/pub", "host": "ftp.example.com",
             "username": "me", "port": 21, "secure": True, "fingerprint": "", "credentialConfigured": True},
            {"id": "c2", "type": "dropbox", "name": "Box", "root": "", "host": "", "username": "", "port": 0,
             "secure": True, "fingerprint": "", "credentialConfigured": True}])
        # No file of the data folder but the sealed one holds a secret.
        for folder, _, names in os.walk(self.data):
            for name in names:
                path = os.path.join(folder, name)
                if path == self.storage("connections.enc") or not os.path.isfile(path):
                    continue
                with open(path, "rb") as handle:
                    written = handle.read()
                for secret in (b"pw-7f3a", b"tok-91c2"):
                    self.assertNotIn(secret, written, path)
        self.assertEqual(self.warnings(), [])
        self.quit(host)

    def test_a_flood_is_answered_whole_and_leaves_no_thread_behind(self):
        host = self.booted()
        self.assertEqual(self.value(host, "cloud-status", {}), NO_CONNECTIONS)
        threads = self.threads(host)
        ids = set(range(5000, 5200))
        for request_id in sorted(ids):
            host.invoke(request_id, "cloud-list", {"id": "c"})
        results = self.collect(host, ids)
        # Every one is answered: by the dispatcher, or refused by one of the
        # limits on the way to it.
        answers = {results[i]["error"] if "error" in results[i] else results[i]["value"]["error"] for i in ids}
        self.assertIn(MISSING, answers)
        self.assertLessEqual(answers, {MISSING, BUSY, APP_BUSY, BRIDGE_BUSY}, answers)
        self.assertEqual(self.threads(host), threads)
        self.quit(host)


if __name__ == "__main__":
    unittest.main()
