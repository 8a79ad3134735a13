"""End-to-end tests of files that are not what they should be, through the
built engine: a FIFO, a folder or a link to /dev/zero where the engine reads
subagents.json, workspace.json, settings.json, the vault file, a command-job
record, a stored tool result and the model catalogue files. The start, or the
request that reads the file, ends within its bound with that file's own
refusal, and the entry is left exactly as it was. A vault file sealed in a
foreign envelope asks for the original keyring and is kept byte for byte."""
import base64
import hashlib
import json
import os
import unittest
import uuid

from engine_host import EngineHost
from test_core_requests import CoreCase
from test_engine_bridge import ENGINE, FAILED, RUNTIME

# No wait for a line or an exit is longer: a read that blocks on the file
# never answers at all.
BOUND = 5

KINDS = ("fifo", "folder", "link to /dev/zero")

NOT_PRIVATE = "Invalid private storage file."
UNLOCK_ORIGINAL = ("Unlock the original OS keyring to restore saved credentials. Their encrypted values are "
                   "retained.")
SETTINGS_NOTICE = ("settings.json in the data folder is not a regular file. The settings were taken from "
                   "workspace.json.")
SETTINGS_NOT_SAVED = ("settings.json could not be updated. Your changes are saved in workspace.json and settings "
                      "will be rebuilt from it.")


class BoundedHost(EngineHost):
    """The test host whose every wait for a line ends within BOUND."""

    def read_raw_line(self, timeout=BOUND):
        return super().read_raw_line(min(timeout, BOUND))


def plant(path, kind):
    os.makedirs(os.path.dirname(path), mode=0o700, exist_ok=True)
    if kind == "fifo":
        os.mkfifo(path, 0o600)
    elif kind == "folder":
        os.mkdir(path, 0o700)
    else:
        os.symlink("/dev/zero", path)


def entry(path):
    """What an entry is, without following it: any write, replacement, new
    name or new member changes it."""
    st = os.lstat(path)
    seen = (st.st_mode, st.st_dev, st.st_ino, st.st_nlink, st.st_size, st.st_mtime_ns, st.st_ctime_ns)
    if os.path.islink(path):
        return seen + (os.readlink(path),)
    if os.path.isdir(path):
        return seen + (tuple(os.listdir(path)),)
    return seen


class HostileFileCase(CoreCase):
    def host(self, runtime=RUNTIME, env=None):
        host = BoundedHost(ENGINE, runtime, self.data, env=env)
        self.hosts.append(host)
        return host

    def fresh_data(self, *names):
        self.data = os.path.join(self.tmp, "-".join(n.replace(" ", "-").replace("/", "") for n in names))
        os.makedirs(self.data, mode=0o700)

    def quit(self, host):
        host.send({"type": "app-quit"})
        host.close_stdin()
        self.assertEqual(host.wait(), 0, host.stderr_text())

    def each_kind(self, name, body, prepare=None, folder=None):
        """For each kind, in a data folder of its own (made ready by
        `prepare`), plants it at `name` in `folder` (the data folder unless
        named) and runs `body`; the entry must then be as it was."""
        for kind in KINDS:
            with self.subTest(file=name, kind=kind):
                self.fresh_data(name, kind)
                if prepare:
                    prepare()
                path = os.path.join(folder or self.data, name)
                plant(path, kind)
                before = entry(path)
                body(path)
                self.assertEqual(entry(path), before)

    def assert_start_refused(self, text, runtime=RUNTIME):
        host = self.host(runtime).start()
        host.send(host.bootstrap_message())
        self.assertEqual(host.wait(BOUND), 1)
        self.assertEqual(host.stderr_text(), FAILED + text + "\n")


class StartTests(HostileFileCase):
    def test_a_registry_or_a_workspace_that_is_no_regular_file_stops_the_start_with_its_text(self):
        cases = [("subagents.json", "Cannot read subagent registry: Subagent registry is not a regular file."),
                 ("workspace.json", "workspace.json in the data folder is not a regular file.")]
        for name, text in cases:
            self.each_kind(name, lambda path: self.assert_start_refused(text))

    def test_a_catalogue_file_that_is_no_regular_file_stops_the_start_and_a_model_directory_cache_is_passed_over(self):
        runtime = self.copy_runtime()
        data = os.path.join(runtime, "payload", "data")
        os.remove(os.path.join(data, "model-catalog.json"))

        def cleared():
            catalog = os.path.join(data, "model-catalog.json")
            if os.path.isdir(catalog) and not os.path.islink(catalog):
                os.rmdir(catalog)
            elif os.path.lexists(catalog):
                os.remove(catalog)
        self.each_kind("model-catalog.json", lambda path: self.assert_start_refused(NOT_PRIVATE, runtime), cleared,
                       data)

        def passed_over(path):
            host = self.booted()
            self.assertIsInstance(self.value(host, "state")["providers"], list)
            self.quit(host)
        self.each_kind("model-directory-cache.json", passed_over)

    def test_settings_that_are_no_regular_file_are_taken_from_the_workspace_and_never_replaced(self):
        def first_start():
            self.quit(self.booted())
            os.remove(os.path.join(self.data, "settings.json"))

        def passed_over(path):
            self.window_events = []
            host = self.booted()
            self.assertIn(SETTINGS_NOTICE, self.value(host, "state")["storageNotices"])
            # A change is saved: the workspace is written, the settings are not.
            self.value(host, "mutate", {"operation": "project", "value": {
                "path": self.tmp, "name": "Site", "access": "workspace"}})
            errors = [e["value"] for e in self.window_events if e["value"].get("type") == "storage-error"]
            self.assertIn({"type": "storage-error", "saved": True, "message": SETTINGS_NOT_SAVED}, errors)
            self.quit(host)
            self.assertFalse(os.path.lexists(path + ".bak"))
            with open(os.path.join(self.data, "workspace.json"), encoding="utf-8") as handle:
                self.assertEqual([p["name"] for p in json.load(handle)["projects"]], ["Site"])
        self.each_kind("settings.json", passed_over, first_start)


class RequestTests(HostileFileCase):
    def project(self, host):
        state = self.value(host, "mutate", {"operation": "project", "value": {
            "path": self.tmp, "name": "Site", "access": "workspace"}})
        return state["projects"][-1]["id"]

    def test_a_stored_record_that_is_no_regular_file_is_refused_when_asked_for(self):
        record_id = str(uuid.uuid4())
        cases = [("vault", os.path.join("vault", "secrets.v1.enc.json"), NOT_PRIVATE),
                 ("command-stop", os.path.join("command-jobs", record_id + ".json"), "Invalid command record."),
                 ("tool-result", os.path.join("tool-results", record_id + ".json"), "Invalid tool evidence file.")]
        for method, name, text in cases:
            def refused(path, method=method, text=text):
                host = self.booted()
                if method == "vault":
                    project_id = self.project(host)
                    for vault_method, args in (("vault-list", {}), ("vault-save", {
                            "tag": "prod", "type": "ssh", "host": "h", "password": "pw"})):
                        self.assertEqual(self.refusal(host, vault_method, dict(args, projectId=project_id)), text)
                else:
                    chat = self.value(host, "mutate", {"operation": "chat-create", "value": {
                        "projectId": self.project(host), "title": "Work", "activate": False}})
                    self.assertEqual(self.refusal(host, method, {"id": record_id, "chatId": chat["createdChatId"]}),
                                     text)
                self.quit(host)
            self.each_kind(name, refused)

    def test_a_vault_sealed_in_a_foreign_envelope_asks_for_the_original_keyring_and_is_kept(self):
        for name, envelope in (("no magic", b"QMX1" + os.urandom(60)), ("too short", b"QM"),
                               ("chromium form", b"v10" + os.urandom(68))):
            with self.subTest(envelope=name):
                self.fresh_data("foreign", name)
                path = os.path.join(self.data, "vault", "secrets.v1.enc.json")
                os.makedirs(os.path.dirname(path), mode=0o700)
                wrapper = json.dumps({"schema": 1, "encrypted": base64.b64encode(envelope).decode()}).encode()
                with open(path, "wb") as handle:
                    handle.write(wrapper)
                before = entry(path)
                host = self.booted()
                project_id = self.project(host)
                self.assertEqual(self.refusal(host, "vault-list", {"projectId": project_id}), UNLOCK_ORIGINAL)
                self.assertEqual(self.refusal(host, "vault-save", {
                    "projectId": project_id, "tag": "prod", "type": "ssh", "host": "h", "password": "pw"}),
                    UNLOCK_ORIGINAL)
                self.quit(host)
                with open(path, "rb") as handle:
                    self.assertEqual(hashlib.sha256(handle.read()).digest(), hashlib.sha256(wrapper).digest())
                self.assertEqual(entry(path), before)
                self.assertEqual(os.listdir(os.path.dirname(path)), ["secrets.v1.enc.json"])
                self.assertFalse(os.path.lexists(os.path.join(self.data, "Local State")))


if __name__ == "__main__":
    unittest.main()
