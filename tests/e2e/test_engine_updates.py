"""End-to-end tests of the engine's self-update through the built engine:
"update-check" fetches and verifies the signed manifest of this platform
from the fixed update origin, "update-download" fetches the delta or the
full archive, proves every byte and stages a release folder, and
"update-install" marks it pending and asks the shell to relaunch. The
engine keeps its fixed origin: the module runs in a private network
namespace whose own /etc/hosts maps the origin's name to loopback, where
the strict fake origin of tests/fakes/update_origin.py answers on port 443
with a certificate of the test CA, trusted through SSL_CERT_FILE, and
HTTPS_PROXY names a dead port. The baseline runtime (1.0.0, with a trust
key of its own) and the releases come from tests/fakes/update_releases.py,
whose manifests the update tests' independent publisher signs."""
import fcntl
import hashlib
import json
import os
import random
import re
import shutil
import sys
import tempfile
import time
import unittest
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "fakes"))

import private_network  # noqa: E402
import update_origin  # noqa: E402

private_network.enter(hosts=[update_origin.HOST])

import make_test_certs  # noqa: E402
import update_releases as releases  # noqa: E402
from engine_host import HOLD, EngineExited, bounded_wait  # noqa: E402
from fake_model import FakeModelServer  # noqa: E402
from test_chat_turn import PS, ChatTurnCase, chat_step, done_line, ndjson_reply, text_line  # noqa: E402
from test_command_jobs import turn_script  # noqa: E402
from test_engine_bridge import ENGINE  # noqa: E402
from kill_loops import KillLoopCase  # noqa: E402

VERSION = "1.0.1"
FULL_NAME = VERSION + "-full.zip"
DELTA_NAME = VERSION + "-delta.zip"
NOT_CHECKED = "Check for an available update first."
UNTRUSTED = "signature is missing or not trusted"
INCOMPATIBLE = "update is incompatible with this immutable runtime; install the full runtime"
ALREADY_RUNNING = "An update operation is already running."
ACTIVE_WORK = "Finish or stop active work before installing an update."
INSTALLING = "An update is being installed. Wait for the app to restart."
EXCEEDS = "network error: download exceeds signed size"
TOO_LARGE = "invalid update metadata: signed manifest exceeds size limit"
MANIFEST_LIMIT = 2_097_152
PENDING = b'{\n  "version": "1.0.1"\n}\n'
RELEASE_FOLDER = re.compile(r"1\.0\.1-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")
STORES = ("project-work.sqlite", "usage-ledger.sqlite", "chat-search.sqlite")
_module_folder = None
CERTS = None
CA = None
BASELINE = None
FILES = None
FULL = None


def setUpModule():
    global _module_folder, CERTS, CA, BASELINE, FILES, FULL
    _module_folder = tempfile.mkdtemp(prefix="brackmoor-engine-updates-")
    CERTS = os.path.join(_module_folder, "certs")
    CA = make_test_certs.make_test_certs(CERTS)
    update_origin.make_cert(CERTS)
    BASELINE = releases.make_baseline(ENGINE, _module_folder)
    FILES = releases.small_release(BASELINE)
    FULL = releases.strict_zip(FILES)


def tearDownModule():
    shutil.rmtree(_module_folder, ignore_errors=True)


def full_manifest(baseline=None, archive=None, **fields):
    """The signed 1.0.1 manifest with the full archive (notes "n")."""
    baseline = baseline or BASELINE
    return releases.sign(baseline.private_key, releases.manifest(
        baseline, VERSION, FILES, releases.archive_record(FULL_NAME, FULL if archive is None else archive),
        notes="n", **fields))


def delta_of(files=None):
    delta = releases.delta_over(BASELINE, files or FILES)
    delta.archive_as(DELTA_NAME)
    return delta


def available(total):
    return {"phase": "available", "installedVersion": "1.0.0", "availableVersion": VERSION, "updateKind": "code",
            "automaticInstallAvailable": True, "progress": 0, "bytesDownloaded": 0, "totalBytes": total,
            "notes": "n", "error": None}


class UpdateCase(ChatTurnCase):
    def setUp(self):
        super().setUp()
        self.runtime = BASELINE.root
        self.baseline = BASELINE
        self.served = os.path.join(self.tmp, "served")
        os.makedirs(self.served)
        self.origin = None

    def host(self, runtime=None, env=None):
        return super().host(runtime or self.runtime, env={"SSL_CERT_FILE": CA, "HTTPS_PROXY": "http://127.0.0.1:9",
                                                          "https_proxy": "http://127.0.0.1:9", **(env or {})})

    def start_origin(self):
        """The origin over the served folder, stopped (and its violations
        raised) when the test ends."""
        self.origin = update_origin.UpdateOrigin(CERTS, self.served).start()
        self.addCleanup(self.stop_origin, self.origin)
        return self.origin

    def stop_origin(self, origin):
        origin.stop()
        origin.assert_clean()

    def serve(self, name, data):
        releases.publish(self.served, name, data)
        return update_origin.PREFIX + name

    def serve_manifest(self, signed, baseline=None):
        text = signed if isinstance(signed, bytes) else releases.manifest_text(signed)
        return self.serve((baseline or self.baseline).manifest_name(), text)

    def storage(self, *names):
        return os.path.join(self.baseline.storage(self.data), *names)

    def listing(self, *names):
        folder = self.storage(*names)
        return sorted(os.listdir(folder)) if os.path.isdir(folder) else []

    def until_phase(self, host, phases, bound=60):
        """Asks "update-state" until its phase is one of `phases`; the state."""
        deadline = time.monotonic() + bound
        while True:
            state = self.value(host, "update-state")
            if state["phase"] in phases:
                return state
            if time.monotonic() > deadline:
                self.fail("the update stayed %r for %d s" % (state, bound))
            time.sleep(0.05)

    def downloaded(self, host):
        """"update-download" answered at once with "downloading"; the state it ended in."""
        self.assertEqual(self.value(host, "update-download", {})["phase"], "downloading")
        return self.until_phase(host, ("ready", "error", "available"))

    def assert_failed(self, host, state, text):
        self.assertEqual((state["phase"], state["error"]), ("error", text), state)
        self.assertEqual(self.value(host, "update-state")["error"], text)

    def assert_storage_clean(self, releases_before=()):
        """Nothing of a failed download stays: no partial or published
        archive, nothing being staged, no new release or staged pointer."""
        self.assertEqual(self.listing("downloads"), [])
        self.assertEqual(self.listing("staging"), [])
        self.assertEqual(self.listing("releases"), sorted(releases_before))
        self.assertEqual(len(self.listing("staged")), len(releases_before))
        self.assertFalse(os.path.exists(self.storage("pending.json")))

    def assert_staged(self, signed, files=None):
        """releases/ holds one 1.0.1 folder with exactly the signed files
        and their modes, staged/1.0.1.json names it, downloads/ is empty;
        the folder's name."""
        files = files or FILES
        folders = self.listing("releases")
        self.assertEqual(len(folders), 1, folders)
        self.assertRegex(folders[0], RELEASE_FOLDER)
        root = self.storage("releases", folders[0])
        found = {}
        for folder, subfolders, names in os.walk(root):
            for name in subfolders:
                self.assertFalse(os.path.islink(os.path.join(folder, name)), name)
            for name in names:
                path = os.path.join(folder, name)
                self.assertTrue(os.path.isfile(path) and not os.path.islink(path), path)
                with open(path, "rb") as handle:
                    found[os.path.relpath(path, root)] = (hashlib.sha256(handle.read()).hexdigest(),
                                                          os.stat(path).st_mode & 0o777)
        self.assertEqual(found, {path: (hashlib.sha256(data).hexdigest(), 0o755 if executable else 0o644)
                                 for path, (data, executable) in files.items()})
        with open(self.storage("staged", VERSION + ".json"), encoding="utf-8") as handle:
            pointer = json.load(handle)
        self.assertEqual((pointer["version"], pointer["directory"]), (VERSION, folders[0]))
        self.assertEqual(pointer["manifest"], signed)
        self.assertEqual(self.listing("staged"), [VERSION + ".json"])
        self.assertEqual(self.listing("downloads"), [])
        self.assertEqual(self.listing("staging"), [])
        return folders[0]


class CheckTests(UpdateCase):
    def test_an_available_release_is_reported_after_one_plain_get(self):
        origin = self.start_origin()
        path = self.serve_manifest(full_manifest())
        host = self.booted()
        self.assertEqual(self.value(host, "update-check", {}), available(len(FULL)))
        self.assertEqual(self.value(host, "update-state"), available(len(FULL)))
        requests = origin.requests()
        self.assertEqual([(r.method, r.path) for r in requests], [("GET", path)])
        self.assertEqual(requests[0].header_values("cache-control"), ["no-cache"])
        self.assertEqual(requests[0].header_values("Referer"), [])
        self.quit(host)

    def test_refused_manifests_and_origin_answers_end_in_the_error_phase(self):
        origin = self.start_origin()
        base = releases.manifest(BASELINE, VERSION, FILES, releases.archive_record(FULL_NAME, FULL), notes="n")
        signed = releases.sign(BASELINE.private_key, base)
        arm = releases.sign(BASELINE.private_key, dict(base, architecture="arm64"))
        text = releases.manifest_text(signed).decode("utf-8")
        duplicated = text[:-1] + ', "signature": ' + json.dumps(signed["signature"]) + "}"
        name = BASELINE.manifest_name()
        cases = [
            ("a flipped signature bit", releases.flip_signature_bit(signed), None, UNTRUSTED),
            ("the small-order forgery", releases.forge(BASELINE.private_key, base), None, UNTRUSTED),
            ("a signed arm64 release", arm, None, INCOMPATIBLE),
            ("a redirect", signed, dict(kind="status", status=302, headers=[
                ["Location", "https://updates.wrenhollow.app/updates/native/elsewhere.json"]]),
             "network error: server returned HTTP 302"),
            ("a missing manifest", signed, dict(kind="status", status=404), "network error: server returned HTTP 404"),
            ("a flood past 2 MiB", signed, dict(kind="flood"), TOO_LARGE),
            ("a length above 2 MiB announced", signed, dict(kind="wrong-length", delta=MANIFEST_LIMIT), TOO_LARGE),
        ]
        host = self.booted()
        for label, manifest, fault, expected in cases:
            with self.subTest(label):
                origin.clear_faults()
                if fault:
                    origin.set_fault(name, **fault)
                self.serve_manifest(manifest)
                before = len(origin.requests())
                self.assertEqual(self.refusal(host, "update-check", {}), expected)
                self.assertEqual(self.value(host, "update-state")["phase"], "error")
                self.assertEqual(self.value(host, "update-state")["error"], expected)
                # Nothing is followed or retried.
                self.assertEqual(len(origin.requests()), before + 1)
        origin.clear_faults()
        # The reader's own text, where it found the fault, after the kind's.
        for label, body, ending in [
                ("invalid JSON", text[:-2].encode("utf-8"), r" at line 1 column \d+"),
                ("a duplicate key", duplicated.encode("utf-8"),
                 re.escape("duplicate field `signature` at line 1 column %d" % (len(text) + 2)))]:
            with self.subTest(label):
                self.serve_manifest(body)
                error = self.refusal(host, "update-check", {})
                self.assertRegex(error, "^invalid update metadata: .*" + ending + "$")
                self.assertEqual(self.value(host, "update-state")["error"], error)
        with self.subTest("a stopped origin"):
            origin.stop()
            error = self.refusal(host, "update-check", {})
            self.assertTrue(error.startswith("network error: "), error)
            self.assertNotIn("updates/native", error)
            self.assertEqual(self.value(host, "update-state")["error"], error)
        self.quit(host)

    def test_a_baseline_below_0_7_2_asks_for_the_manifest_without_its_family(self):
        old = BASELINE.copy(os.path.join(self.tmp, "old-runtime"), version="0.7.1")
        self.runtime = old.root
        self.baseline = old
        self.assertEqual(old.manifest_name(), "linux-x64.json")
        origin = self.start_origin()
        path = self.serve_manifest(full_manifest(old), old)
        host = self.booted()
        state = self.value(host, "update-check", {})
        self.assertEqual((state["phase"], state["installedVersion"], state["availableVersion"]),
                         ("available", "0.7.1", VERSION))
        self.assertEqual(origin.paths(), [path])
        self.quit(host)

    def test_a_manifest_body_that_stalls_ends_at_the_body_deadline(self):
        self.read_timeout = 90
        origin = self.start_origin()
        self.serve_manifest(full_manifest())
        origin.set_fault(BASELINE.manifest_name(), "stall", after=200)
        host = self.booted()
        began = time.monotonic()
        self.assertEqual(self.refusal(host, "update-check", {}), "network error: timed out waiting for response body")
        self.assertGreaterEqual(time.monotonic() - began, 29)
        self.assertEqual(self.value(host, "update-state")["phase"], "error")
        self.quit(host)


class DownloadTests(UpdateCase):
    def test_a_download_before_any_check_is_refused(self):
        host = self.booted()
        self.assertEqual(self.refusal(host, "update-download", {}), NOT_CHECKED)
        self.quit(host)

    def test_the_full_archive_is_downloaded_proved_and_staged(self):
        origin = self.start_origin()
        signed = full_manifest()
        self.serve_manifest(signed)
        archive = self.serve(FULL_NAME, FULL)
        host = self.booted()
        self.value(host, "update-check", {})
        state = self.downloaded(host)
        self.assertEqual((state["phase"], state["progress"], state["bytesDownloaded"], state["totalBytes"]),
                         ("ready", 100, len(FULL), len(FULL)), state)
        self.assert_staged(signed)
        self.assertEqual(origin.paths()[1:], [archive])
        self.quit(host)

    def test_other_faithful_writers_and_a_close_delimited_body_are_staged(self):
        cases = [("Info-ZIP zip -X -D", releases.info_zip(FILES), None),
                 ("stored entries", releases.strict_zip(FILES, releases.zipfile.ZIP_STORED), None),
                 ("no Content-Length", FULL, "no-length")]
        for label, archive, fault in cases:
            with self.subTest(label):
                self.data = os.path.join(self.tmp, "data-" + str(cases.index((label, archive, fault))))
                self.served = self.data + "-served"
                os.makedirs(self.served)
                origin = self.start_origin()
                signed = full_manifest(archive=archive)
                self.serve_manifest(signed)
                self.serve(FULL_NAME, archive)
                if fault:
                    origin.set_fault(FULL_NAME, fault)
                host = self.booted()
                self.value(host, "update-check", {})
                self.assertEqual(self.downloaded(host)["phase"], "ready", label)
                self.assert_staged(signed)
                self.quit(host)
                self.stop_origin(origin)

    def test_hostile_archives_and_origins_leave_nothing_behind(self):
        files = FILES
        delta = delta_of()
        # A chunk stored under a name that is a SHA-256 text but not its content's.
        wrong = releases.Delta()
        for path, record in delta.records.items():
            wrong.records[path] = json.loads(json.dumps(record))
        content = next(iter(delta.chunks.values()))
        wrong.chunks = dict(delta.chunks)
        del wrong.chunks[releases.sha256(content)]
        misnamed = hashlib.sha256(b"another chunk").hexdigest()
        wrong.chunks[misnamed] = content
        for record in wrong.records.values():
            for operation in record["operations"]:
                if operation.get("chunk") == releases.sha256(content):
                    operation["chunk"] = misnamed
        wrong.archive_as(DELTA_NAME)
        cases = [
            ("one extra byte, close-delimited", FULL, None, "extra-byte", EXCEEDS),
            ("one extra byte, announced", FULL, None, "extra-byte-announced",
             "network error: download length does not match signed metadata"),
            ("a flood past the signed size", FULL, None, "flood", EXCEEDS),
            ("a Content-Length one short", FULL, None, "wrong-length",
             "network error: download length does not match signed metadata"),
            ("a redirect", FULL, None, "status", "network error: server returned HTTP 302"),
            ("an extra field", releases.zip_with_extra_field(files), None, None,
             "unsafe archive: ZIP64/extra/comment fields are not accepted"),
            ("an archive comment", releases.zip_with_comment(files), None, None,
             "unsafe archive: multi-disk or missing ZIP end record"),
            ("data descriptors", releases.zip_with_descriptors(files), None, None,
             "unsafe archive: unsupported flags, disk, or compression"),
            ("a stray byte between entries", releases.zip_with_stray_byte(files), None, None,
             "unsafe archive: overlapping entries or unexpected data between ZIP records"),
            ("a chunk named by a wrong hash", FULL, wrong, None, "unsafe archive: delta chunk verification failed"),
        ]
        origin = self.start_origin()
        host = self.booted()
        for label, archive, with_delta, fault, expected in cases:
            with self.subTest(label):
                origin.clear_faults()
                signed = releases.sign(BASELINE.private_key, releases.manifest(
                    BASELINE, VERSION, files, releases.archive_record(FULL_NAME, archive), with_delta, notes="n"))
                self.serve_manifest(signed)
                self.serve(FULL_NAME, archive)
                if with_delta:
                    self.serve(DELTA_NAME, with_delta.archive_bytes)
                if fault == "status":
                    origin.set_fault(FULL_NAME, "status", status=302,
                                     headers=[["Location", "https://updates.wrenhollow.app/updates/native/x.zip"]])
                elif fault == "extra-byte-announced":
                    origin.set_fault(FULL_NAME, "extra-byte", announce=True)
                elif fault:
                    origin.set_fault(FULL_NAME, fault)
                self.value(host, "update-check", {})
                self.assert_failed(host, self.downloaded(host), expected)
                self.assert_storage_clean()
        self.quit(host)

    def test_an_origin_that_closes_halfway_fails_the_download(self):
        origin = self.start_origin()
        self.serve_manifest(full_manifest())
        self.serve(FULL_NAME, FULL)
        origin.set_fault(FULL_NAME, "close-half")
        host = self.booted()
        self.value(host, "update-check", {})
        state = self.downloaded(host)
        self.assertEqual(state["phase"], "error", state)
        self.assertTrue(state["error"].startswith("network error: "), state)
        self.assert_storage_clean()
        self.quit(host)

    def test_a_second_check_during_a_download_is_refused_and_a_cancel_restores_the_state(self):
        origin = self.start_origin()
        self.serve_manifest(full_manifest())
        archive = self.serve(FULL_NAME, FULL)
        origin.set_fault(FULL_NAME, "pace", piece=256, seconds=0.5)
        host = self.booted()
        checked = self.value(host, "update-check", {})
        self.assertEqual(self.value(host, "update-download", {})["phase"], "downloading")
        origin.wait_for_sent(archive, 256)
        self.assertEqual(self.refusal(host, "update-check", {}), "invalid update metadata: " + ALREADY_RUNNING)
        self.assertEqual(self.value(host, "update-state")["phase"], "downloading")
        began = time.monotonic()
        self.call(host, "update-cancel", {})
        state = self.until_phase(host, ("available", "error", "ready"), bound=5)
        self.assertLess(time.monotonic() - began, 2)
        self.assertEqual(state, checked)
        self.assertEqual(self.listing("downloads"), [])
        self.assertEqual(self.listing("releases"), [])
        self.quit(host)


class DeltaTests(UpdateCase):
    def test_a_delta_over_the_baseline_is_fetched_alone_and_rebuilt(self):
        origin = self.start_origin()
        delta = delta_of()
        signed = releases.sign(BASELINE.private_key, releases.manifest(
            BASELINE, VERSION, FILES, releases.archive_record(FULL_NAME, FULL), delta, notes="n"))
        manifest = self.serve_manifest(signed)
        self.serve(FULL_NAME, FULL)
        delta_path = self.serve(DELTA_NAME, delta.archive_bytes)
        host = self.booted()
        self.assertEqual(self.value(host, "update-check", {}), available(len(delta.archive_bytes)))
        state = self.downloaded(host)
        self.assertEqual((state["phase"], state["progress"], state["totalBytes"]),
                         ("ready", 100, len(delta.archive_bytes)), state)
        self.assert_staged(signed)
        self.assertEqual(origin.paths(), [manifest, delta_path])
        self.quit(host)

    def test_a_base_changed_while_the_delta_downloads_falls_back_to_the_full_archive(self):
        own = BASELINE.copy(os.path.join(self.tmp, "runtime"))
        self.runtime = own.root
        origin = self.start_origin()
        delta = delta_of()
        signed = releases.sign(BASELINE.private_key, releases.manifest(
            BASELINE, VERSION, FILES, releases.archive_record(FULL_NAME, FULL), delta, notes="n"))
        manifest = self.serve_manifest(signed)
        full = self.serve(FULL_NAME, FULL)
        delta_path = self.serve(DELTA_NAME, delta.archive_bytes)
        origin.set_fault(DELTA_NAME, "pace", piece=128, seconds=0.2)
        host = self.booted()
        self.value(host, "update-check", {})
        self.assertEqual(self.value(host, "update-download", {})["phase"], "downloading")
        # The delta was chosen and is on its way: one byte of a base file it copies from changes, its size kept.
        origin.wait_for_sent(delta_path, 1)
        page = bytearray(own.read("frontend/index.html"))
        page[-2] ^= 0x20
        own.replace("frontend/index.html", bytes(page))
        state = self.until_phase(host, ("ready", "error", "available"))
        self.assertEqual(state["phase"], "ready", state)
        self.assert_staged(signed)
        self.assertEqual(origin.paths(), [manifest, delta_path, full])
        self.quit(host)


class InstallTests(UpdateCase):
    def staged_host(self):
        self.start_origin()
        self.signed = full_manifest()
        self.serve_manifest(self.signed)
        self.serve(FULL_NAME, FULL)
        host = self.booted()
        self.value(host, "update-check", {})
        self.assertEqual(self.downloaded(host)["phase"], "ready")
        return host

    def test_the_install_marks_the_release_pending_and_asks_for_a_relaunch_last(self):
        host = self.staged_host()
        folder = self.assert_staged(self.signed)
        host.script("relaunch", HOLD)
        host.invoke(900, "update-install", {})
        relaunch = self.until_host_request(host, "relaunch")
        self.assertEqual(relaunch.get("args", {}), {})
        # pending.json is written before the relaunch is asked; requests meanwhile wait for the restart.
        with open(self.storage("pending.json"), "rb") as handle:
            self.assertEqual(handle.read(), PENDING)
        self.assertEqual(self.refusal(host, "chat-search", {"chatId": "missing", "query": "x"}), INSTALLING)
        self.assertEqual(self.refusal(host, "update-check", {}), INSTALLING)
        host.answer(relaunch, value=None)
        self.assertEqual(self.collect(host, {900})[900]["value"], {"ok": True, "value": {"relaunch": True,
                                                                                          "quit": True}})
        self.assertEqual(self.listing("releases"), [folder])

    def test_a_changed_staged_file_is_refused_and_nothing_is_pending(self):
        host = self.staged_host()
        folder = self.assert_staged(self.signed)
        path = self.storage("releases", folder, "frontend", "index.html")
        with open(path, "r+b") as handle:
            first = handle.read(1)
            handle.seek(0)
            handle.write(bytes([first[0] ^ 0x01]))
        error = self.refusal(host, "update-install", {})
        self.assertTrue(error.startswith("invalid update metadata: file hash mismatch: "), error)
        self.assertTrue(error.endswith("frontend/index.html"), error)
        self.assertFalse(os.path.exists(self.storage("pending.json")))
        self.assertEqual([r for r in self.host_requests if r.get("method") == "relaunch"], [])
        self.quit(host)

    def test_an_install_while_a_turn_runs_is_refused(self):
        script = [chat_step(ndjson_reply([text_line("Wait"), done_line()], delays=[0, 3000])), PS]
        with FakeModelServer(script) as fake:
            host = self.staged_host()
            chat_id = self.make_chat(host, fake.base_url)
            self.assertEqual(self.value(host, "send", {"chatId": chat_id, "prompt": "take your time"}),
                             {"started": True})
            self.until_event(host, ("delta",))
            self.assertEqual(self.refusal(host, "update-install", {}), ACTIVE_WORK)
            self.assertFalse(os.path.exists(self.storage("pending.json")))
            self.until_event(host, ("finished",))
            fake.wait_for_requests(2)
            self.quit(host)

    def until_host_request(self, host, method, bound=30):
        """Reads until the engine's host request `method` (held by the
        script); the request."""
        deadline = time.monotonic() + bound
        while time.monotonic() < deadline:
            for request in host.held:
                if request.get("method") == method:
                    host.held.remove(request)
                    return request
            message = host.read_message(timeout=bound)
            if message.get("type") == "host":
                self.host_requests.append(message)
                host.answer_host_request(message)
            elif message.get("type") == "event":
                self.window_events.append(message)
            elif message.get("type") == "result":
                self.fail("a result came before the host request %r: %r" % (method, message))
        self.fail("no host request %r within %d s" % (method, bound))


class QuitTests(UpdateCase):
    def test_a_quit_during_a_download_ends_the_download_the_jobs_and_the_stores(self):
        origin = self.start_origin()
        self.serve_manifest(full_manifest())
        archive = self.serve(FULL_NAME, FULL)
        origin.set_fault(FULL_NAME, "pace", piece=256, seconds=0.5)
        calls = [("run_command", {"command": "sleep 30", "yield_ms": 0})]
        with FakeModelServer(turn_script(calls)) as fake:
            host = self.booted()
            self.chat_id = self.make_chat(host, fake.base_url)
            self.mutate(host, "project", {"id": self.project_id, "path": self.project_dir, "name": "Site",
                                          "access": "full"})
            self.value(host, "send", {"chatId": self.chat_id, "prompt": "run it"})
            self.until_event(host, ("finished",))
            fake.wait_for_requests(4)
        job = self.value(host, "command-list", {"chatId": self.chat_id})[0]
        self.assertEqual(job["status"], "running")
        self.assertEqual(len(sleepers(self.project_dir)), 1)
        self.value(host, "update-check", {})
        self.assertEqual(self.value(host, "update-download", {})["phase"], "downloading")
        origin.wait_for_sent(archive, 256)
        # The origin's first bytes may be on their way before the engine names its file.
        bounded_wait(lambda: len([n for n in self.listing("downloads") if n.endswith(".part")]) == 1,
                     "the download's one .part file")

        began = time.monotonic()
        host.send({"type": "app-quit"})
        host.close_stdin()
        drain(host, bound=10)
        self.assertEqual(host.wait(timeout=10), 0, host.stderr_text())
        self.assertLess(time.monotonic() - began, 5)
        self.assertEqual(self.listing("downloads"), [])
        for store in STORES:
            wal = os.path.join(self.data, store + "-wal")
            with self.subTest(store=store):
                self.assertTrue(not os.path.exists(wal) or os.path.getsize(wal) == 0, wal)
        self.assertEqual(sleepers(self.project_dir), [])
        with open(os.path.join(self.data, "command-jobs", job["id"] + ".json"), encoding="utf-8") as handle:
            self.assertNotEqual(json.load(handle)["status"], "running")


def hold_like_a_live_download(path, data=b"arriving"):
    """A file held the way a live download or write of another engine holds
    its own (a shared flock on an open descriptor); the open file, to close."""
    handle = open(path, "wb")
    handle.write(data)
    handle.flush()
    fcntl.flock(handle.fileno(), fcntl.LOCK_SH)
    return handle


class KillTests(KillLoopCase, UpdateCase):
    """The engine killed (SIGKILL) while it downloads or stages an update,
    then started again on the same data folder: the start takes what the
    killed run left, keeps what a pointer names and what a live download
    holds, and a later download is staged whole."""

    def restarted(self, host):
        """Kills `host` if it still runs, lets go of its pipes, and starts
        the engine again on the same data folder."""
        self.finish(host)
        return self.booted()

    def test_a_download_killed_midway_leaves_no_partial_file_after_the_next_start(self):
        origin = self.start_origin()
        signed = full_manifest()
        self.serve_manifest(signed)
        archive = self.serve(FULL_NAME, FULL)
        origin.set_fault(FULL_NAME, "pace", piece=256, seconds=0.5, times=1)
        host = self.booted()
        self.value(host, "update-check", {})
        self.assertEqual(self.value(host, "update-download", {})["phase"], "downloading")
        origin.wait_for_sent(archive, 256)
        # The origin's first bytes may be on their way before the engine names its file.
        bounded_wait(lambda: len([n for n in self.listing("downloads") if n.endswith(".part")]) == 1,
                     "the download's one .part file")
        host.kill()
        left = self.listing("downloads")
        self.assertEqual(len(left), 1, left)
        self.assertRegex(left[0], r"^\.1\.0\.1-full-[0-9a-f-]{36}\.part$")
        # Another engine's live download, and a name of no download, stay.
        live = ".1.0.1-full-%s.part" % "0b1e6f2a-8d3c-4e1f-9a7b-5c6d7e8f9a0b"
        held = hold_like_a_live_download(self.storage("downloads", live))
        self.addCleanup(held.close)
        with open(self.storage("downloads", "notes.zip"), "wb") as handle:
            handle.write(b"not a download")
        # The temporary files of pointers' writes: taken unless held.
        dead_pointer = ".active.json.%s.tmp" % "1b1e6f2a-8d3c-4e1f-9a7b-5c6d7e8f9a0b"
        dead_staged = ".1.0.1.json.%s.tmp" % "2b1e6f2a-8d3c-4e1f-9a7b-5c6d7e8f9a0b"
        live_pointer = ".pending.json.%s.tmp" % "3b1e6f2a-8d3c-4e1f-9a7b-5c6d7e8f9a0b"
        for path in (self.storage(dead_pointer), self.storage("staged", dead_staged)):
            with open(path, "wb") as handle:
                handle.write(b"{")
        held_pointer = hold_like_a_live_download(self.storage(live_pointer), b"{")
        self.addCleanup(held_pointer.close)

        host = self.restarted(host)
        self.assertEqual(self.listing("downloads"), [live, "notes.zip"])
        self.assertFalse(os.path.exists(self.storage(dead_pointer)))
        self.assertEqual(self.listing("staged"), [])
        self.assertTrue(os.path.exists(self.storage(live_pointer)))
        self.value(host, "update-check", {})
        self.assertEqual(self.downloaded(host)["phase"], "ready")
        self.assertEqual(self.listing("downloads"), [live, "notes.zip"])
        self.quit(host)

    def test_a_staging_killed_at_random_moments_leaves_nothing_and_a_staged_release_stays(self):
        files = dict(FILES)
        # Large enough that its staging takes a while to land a kill in.
        files["data/filler.bin"] = (random.Random(7).randbytes(24 * 1024 * 1024), False)
        archive = releases.strict_zip(files, method=zipfile.ZIP_STORED)
        signed = releases.sign(BASELINE.private_key, releases.manifest(
            BASELINE, VERSION, files, releases.archive_record(FULL_NAME, archive), notes="n"))
        self.start_origin()
        self.serve_manifest(signed)
        self.serve(FULL_NAME, archive)
        rng = random.Random(203)
        host = self.booted()
        staging = self.storage("staging")
        killed_in_staging = 0
        staged_whole = False
        for trial in range(4):
            with self.subTest(trial=trial):
                self.value(host, "update-check", {})
                self.assertEqual(self.value(host, "update-download", {})["phase"], "downloading")
                deadline = time.monotonic() + 60
                while not os.listdir(staging) and host.proc.poll() is None and time.monotonic() < deadline:
                    pass
                # The first kill lands as the staging folder appears, so
                # that at least one lands inside the staging however fast
                # this machine stages; the others at random moments after.
                if trial:
                    time.sleep(rng.uniform(0, 0.05))
                host.kill()
                staged_folder = self.listing("staging")
                if staged_folder:
                    killed_in_staging += 1
                    # The published archive is held while it is staged.
                    self.assertEqual(len([n for n in self.listing("downloads") if n.endswith(".zip")]), 1,
                                     self.listing("downloads"))
                host = self.restarted(host)
                if not staged_folder and self.listing("staged"):
                    # The kill came after the staging ended: the release
                    # staged whole is kept, and there is nothing left to kill.
                    staged_whole = True
                    break
                self.assert_storage_clean()
        self.assertGreater(killed_in_staging, 0)
        # A release staged whole stays across a kill: its pointer names it.
        if not staged_whole:
            self.value(host, "update-check", {})
            self.assertEqual(self.downloaded(host)["phase"], "ready")
        folder = self.assert_staged(signed, files)
        host = self.restarted(host)
        self.assertEqual(self.assert_staged(signed, files), folder)
        self.quit(host)


def drain(host, bound):
    """Reads the engine's lines until its output ends."""
    deadline = time.monotonic() + bound
    while True:
        try:
            message = host.read_message(timeout=max(0.1, deadline - time.monotonic()))
        except EngineExited:
            return
        if message.get("type") == "host":
            host.answer_host_request(message)


def sleepers(folder):
    """The `sleep 30` processes working in `folder`."""
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as handle:
                command = handle.read()
            cwd = os.readlink("/proc/%s/cwd" % pid)
            with open("/proc/%s/stat" % pid, encoding="ascii") as handle:
                state = handle.read().rsplit(")", 1)[1].split()[0]
        except OSError:
            continue
        if command == b"sleep\x0030\x00" and cwd == os.path.realpath(folder) and state != "Z":
            found.append(int(pid))
    return found


if __name__ == "__main__":
    unittest.main()
