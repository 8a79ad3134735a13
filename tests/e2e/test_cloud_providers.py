"""End-to-end tests of the HTTP cloud drivers through the built engine:
saved Dropbox and Box connections are tested, browsed and staged into a
project chat against the strict provider fake of
tests/fakes/cloud_provider_server.py, which also plays the storage hosts
Box's downloads are redirected to and the hostile answers a provider may
give. The engine keeps its fixed provider hosts: the module runs in a
private network namespace whose own /etc/hosts maps those names to
loopback, where the fake answers on port 443 with a certificate of the
test CA, which the engine trusts through SSL_CERT_FILE."""
import json
import os
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fakes"))

import private_network  # noqa: E402
import cloud_provider_server as fake  # noqa: E402

private_network.enter(hosts=fake.HOSTS)

import make_test_certs  # noqa: E402
from cloud_peers import bounded_wait  # noqa: E402
from test_chat_turn import ChatTurnCase  # noqa: E402
from test_engine_bridge import RUNTIME  # noqa: E402

TOKEN = "tok-dbx-4c1e"
BOX_TOKEN = "tok-box-91d2"
LIMIT = 26_214_400
TOO_LARGE = "Files must be at most 25 MB."
UNDECODABLE = "The cloud response could not be decoded."
UNSUPPORTED_REDIRECT = "Cloud download redirected to an unsupported host."
BOX_LISTING = "/2.0/folders/0/items"
BOX_LISTING_QUERY = "limit=1000&usemarker=true&fields=id,name,type,size,etag,modified_at"
_module_folder = None
CERTS = None
CA = None


def setUpModule():
    global _module_folder, CERTS, CA
    _module_folder = tempfile.mkdtemp(prefix="brackmoor-cloud-providers-")
    CERTS = os.path.join(_module_folder, "certs")
    CA = make_test_certs.make_test_certs(CERTS)
    fake.make_cert(CERTS)


def tearDownModule():
    shutil.rmtree(_module_folder, ignore_errors=True)


def dropbox_file(name, rev, size=3):
    return {".tag": "file", "name": name, "id": "id:" + name, "path_lower": "/" + name.lower(),
            "path_display": "/" + name, "size": size, "rev": rev, "server_modified": "2026-12-01T10:00:00Z"}


def dropbox_folder(name):
    return {".tag": "folder", "name": name, "id": "id:" + name, "path_lower": "/" + name.lower(),
            "path_display": "/" + name}


def box_file(file_id, name, size):
    return {"type": "file", "id": file_id, "name": name, "size": size, "etag": "0",
            "modified_at": "2026-12-01T10:00:00-08:00"}


class ProviderCase(ChatTurnCase):
    def host(self, runtime=RUNTIME, env=None):
        return super().host(runtime, env={"SSL_CERT_FILE": CA, **(env or {})})

    def save(self, host, args):
        state = self.value(host, "cloud-save", args)
        return [view for view in state["settings"]["cloudProviders"] if view["name"] == args["name"]][0]["id"]

    def project_chat(self, host):
        """A chat of the project with "workspace" access (its model is never asked)."""
        chat_id = self.make_chat(host, "http://127.0.0.1:9")
        self.project_folder = os.path.realpath(self.project_dir)
        return chat_id

    def temporary(self, *names):
        return os.path.join(self.data, "cloud-storage", "temporary", *names)

    def links(self):
        path = os.path.join(self.data, "cloud-storage", "links.json")
        if not os.path.exists(path):
            return []
        with open(path, encoding="utf-8") as handle:
            return json.load(handle)

    def stage(self, host, chat_id, connection, mode, file_ids):
        return self.call(host, "cloud-stage", {"chatId": chat_id, "mode": mode, "id": connection,
                                               "fileIds": file_ids})["value"]

    def assert_nothing_staged(self):
        self.assertEqual(self.links(), [])
        self.assertEqual(os.listdir(self.temporary()), [])
        working = os.path.join(self.project_folder, ".brackmoor-cloud")
        self.assertEqual([name for _, _, names in os.walk(working) for name in names], [])

    def quit(self, host):
        host.send({"type": "app-quit"})
        host.close_stdin()
        self.assertEqual(host.wait(), 0, host.stderr_text())


class DropboxTests(ProviderCase):
    def test_a_folder_is_listed_page_by_page_with_the_token_folders_first(self):
        host = self.booted()
        connection = self.save(host, {"type": "dropbox", "name": "Box", "token": TOKEN})
        bearer = {"Authorization": "Bearer " + TOKEN}
        with fake.CloudProviderServer(CERTS) as server:
            first = server.expect("POST", fake.DROPBOX_API, "/2/files/list_folder",
                                  fake.json_answer(fake.dropbox_page([dropbox_folder("b"), dropbox_file("a.txt", "r1")],
                                                                     "cursor-1", True)),
                                  headers=bearer)
            server.expect("POST", fake.DROPBOX_API, "/2/files/list_folder/continue",
                          fake.json_answer(fake.dropbox_page([dropbox_folder("A"), dropbox_file("B.txt", "r2")],
                                                             "cursor-2", False)),
                          headers=bearer, json_body={"cursor": "cursor-1"})
            listed = self.value(host, "cloud-list", {"id": connection})
            self.assertEqual([entry["name"] for entry in listed["entries"]], ["A", "b", "a.txt", "B.txt"])
            self.assertEqual(first.requests[0].body, b'{"path":"","limit":1000}')
        # A token the provider refuses: the user is told to update it.
        with fake.CloudProviderServer(CERTS) as server:
            server.expect("POST", fake.DROPBOX_API, "/2/files/list_folder", fake.status_answer(401))
            self.assertEqual(self.refusal(host, "cloud-test", {"id": connection}),
                             "Your cloud token expired or is invalid. Update it in Cloud Storage settings.")
        self.quit(host)

    def test_a_listing_the_app_lock_stops_answers_with_the_lock(self):
        host = self.booted()
        connection = self.save(host, {"type": "dropbox", "name": "Box", "token": TOKEN})
        self.value(host, "lock-configure", {"password": "cloud lock pw"})
        with fake.CloudProviderServer(CERTS) as server:
            server.expect("POST", fake.DROPBOX_API, "/2/files/list_folder", fake.stall())
            host.invoke(901, "cloud-list", {"id": connection})
            bounded_wait(server.requests, "the stalled listing's request", timeout=30)
            host.invoke(902, "lock-now")
            answers = self.collect(host, {901, 902})
            self.assertEqual(answers[901]["value"], {"ok": False, "error": "Wrenhollow is locked."})
            self.assertTrue(answers[902]["value"]["ok"], answers[902])
        self.quit(host)

    def test_a_download_names_its_path_in_a_header_of_ascii_json(self):
        # Each file, its listed path, and the header that names it: every
        # letter past ASCII escaped, one above U+FFFF as its surrogate pair.
        files = [("\u00dcn\u00efcode.txt", "caf\u00e9 au lait\n", '{"path":"/\\u00fcn\\u00efcode.txt"}'),
                 ("\U0001f3b5 notes.txt", "la la\n", '{"path":"/\\ud83c\\udfb5 notes.txt"}')]
        host = self.booted()
        chat_id = self.project_chat(host)
        connection = self.save(host, {"type": "dropbox", "name": "Box", "token": TOKEN})
        with fake.CloudProviderServer(CERTS) as server:
            server.expect("POST", fake.DROPBOX_API, "/2/files/list_folder",
                          fake.json_answer(fake.dropbox_page(
                              [dropbox_file(name, "r%d" % n, len(text.encode())) for n, (name, text, _) in
                               enumerate(files)], "cursor-1", False)))
            downloads = [server.expect("POST", fake.DROPBOX_CONTENT, "/2/files/download",
                                       fake.bytes_answer(text.encode("utf-8")),
                                       headers={"Authorization": "Bearer " + TOKEN, "Dropbox-API-Arg": arg})
                         for _, text, arg in files]
            listed = self.value(host, "cloud-list", {"id": connection})
            ids = [entry["id"] for entry in listed["entries"]]
            self.assertEqual(ids, ["/" + name.lower() for name, _, _ in files])
            staged = self.stage(host, chat_id, connection, "reference", ids)
            self.assertTrue(staged["ok"], staged)
            records = staged["value"]["records"]
            self.assertEqual([(r["name"], r["readOnly"]) for r in records], [(name, True) for name, _, _ in files])
            for record, (_, text, _) in zip(records, files):
                with open(self.temporary(record["id"]), "rb") as handle:
                    self.assertEqual(handle.read(), text.encode("utf-8"))
            # The exact header text as it came over the wire.
            for download, (_, _, arg) in zip(downloads, files):
                self.assertEqual(download.requests[0].header("dropbox-api-arg"), arg)
        self.quit(host)


class BoxTests(ProviderCase):
    """Box's downloads answer 302 to a host of its download domain; the
    engine follows one such redirect, without the token."""

    def box(self, host):
        return self.save(host, {"type": "box", "name": "Files", "token": BOX_TOKEN})

    def expect_listing(self, server, entries, answer=None):
        return server.expect("GET", fake.BOX_API, BOX_LISTING, answer or fake.json_answer({"entries": entries}),
                             query=BOX_LISTING_QUERY, headers={"Authorization": "Bearer " + BOX_TOKEN})

    def expect_content(self, server, file_id, answer, times=1):
        return server.expect("GET", fake.BOX_API, "/2.0/files/%s/content" % file_id, answer,
                             headers={"Authorization": "Bearer " + BOX_TOKEN}, times=times)

    def test_a_redirected_download_carries_no_token_and_only_goes_under_the_download_domain(self):
        text = b"quarterly figures\n"
        host = self.booted()
        chat_id = self.project_chat(host)
        connection = self.box(host)
        with fake.CloudProviderServer(CERTS) as server:
            self.expect_listing(server, [box_file("101", "report.txt", len(text)),
                                         box_file("102", "lure.txt", len(text)),
                                         box_file("103", "loop.txt", len(text))])
            # Staged alone, then first of two in each refused request.
            self.expect_content(server, "101", fake.redirect("https://%s/d/101?sig=a1" % fake.BOX_STORAGE), times=3)
            stored = server.expect("GET", fake.BOX_STORAGE, "/d/101", fake.bytes_answer(text),
                                   query="sig=a1", headers={"Authorization": None}, times=3)
            self.expect_content(server, "102", fake.redirect("https://%s/d/102" % fake.BOX_LOOKALIKE))
            # The storage host redirects again: that answer is final.
            self.expect_content(server, "103", fake.redirect("https://%s/d/103" % fake.BOX_STORAGE))
            again = server.expect("GET", fake.BOX_STORAGE, "/d/103",
                                  fake.redirect("https://%s/d/103" % fake.BOX_STORAGE),
                                  headers={"Authorization": None})
            self.assertEqual([e["id"] for e in self.value(host, "cloud-list", {"id": connection})["entries"]],
                             ["103", "102", "101"])  # by name: loop, lure, report

            staged = self.stage(host, chat_id, connection, "reference", ["101"])
            self.assertTrue(staged["ok"], staged)
            record = staged["value"]["records"][0]
            with open(self.temporary(record["id"]), "rb") as handle:
                self.assertEqual(handle.read(), text)
            redirected = stored.requests[0]
            self.assertIsNone(redirected.header("authorization"))
            for file_id, error in (("102", UNSUPPORTED_REDIRECT),
                                   ("103", "Cloud request failed (302). Check this token\u2019s permissions and "
                                           "the selected file.")):
                with self.subTest(file_id=file_id):
                    self.assertEqual(self.stage(host, chat_id, connection, "reference", ["101", file_id]),
                                     {"ok": False, "error": error})
            self.assertEqual(server.requests(host=fake.BOX_LOOKALIKE), [])
            self.assertEqual(len(again.requests), 1)
            # Only the first staging holds: its link and its copy.
            self.assertEqual([link["id"] for link in self.links()], [record["id"]])
            self.assertEqual(os.listdir(self.temporary()), [record["id"]])
        self.quit(host)

    def test_hostile_answers_get_their_errors_and_leave_nothing_staged(self):
        # What the listing answers, and what cloud-list then says.
        listings = [
            ("invalid JSON", fake.text_answer('{"entries": [}'), UNDECODABLE),
            ("duplicate keys", fake.text_answer('{"entries": [], "entries": []}'), UNDECODABLE),
            ("nested deeper than 128", fake.text_answer('{"entries": [], "x": ' + "[" * 200 + "]" * 200 + "}"),
             UNDECODABLE),
            ("a flood", fake.flood(), TOO_LARGE),
            ("a chunked flood", fake.flood(chunked=True), TOO_LARGE),
            ("an announced length past the limit", fake.oversized(LIMIT + 1), TOO_LARGE),
        ]
        # What a download of a file listed small answers (and the storage
        # host it redirects to), and what the Edit staging then says.
        downloads = [
            ("a flood", fake.flood(), None, TOO_LARGE),
            ("a chunked flood", fake.flood(chunked=True), None, TOO_LARGE),
            ("an announced length past the limit", fake.oversized(LIMIT + 1), None, TOO_LARGE),
            ("a redirect to a storage host that floods", fake.redirect("https://%s/d/flood" % fake.BOX_STORAGE),
             fake.flood(), TOO_LARGE),
            ("a redirect to a storage host that announces too much",
             fake.redirect("https://%s/d/flood" % fake.BOX_STORAGE), fake.oversized(LIMIT + 1), TOO_LARGE),
        ]
        host = self.booted()
        chat_id = self.project_chat(host)
        connection = self.box(host)
        for label, answer, error in listings:
            with self.subTest(listing=label):
                with fake.CloudProviderServer(CERTS) as server:
                    self.expect_listing(server, None, answer)
                    self.assertEqual(self.refusal(host, "cloud-list", {"id": connection}), error)
        files = [box_file("2%02d" % n, "file-%d.bin" % n, 10) for n in range(len(downloads))]
        with fake.CloudProviderServer(CERTS) as server:
            self.expect_listing(server, files)
            self.value(host, "cloud-list", {"id": connection})
        for (label, answer, storage_answer, error), listed in zip(downloads, files):
            with self.subTest(download=label):
                with fake.CloudProviderServer(CERTS) as server:
                    self.expect_content(server, listed["id"], answer)
                    if storage_answer is not None:
                        server.expect("GET", fake.BOX_STORAGE, "/d/flood", storage_answer,
                                      headers={"Authorization": None})
                    self.assertEqual(self.stage(host, chat_id, connection, "edit", [listed["id"]]),
                                     {"ok": False, "error": error})
                self.assert_nothing_staged()
        # Exactly the limit is a whole answer.
        with fake.CloudProviderServer(CERTS) as server:
            self.expect_content(server, files[0]["id"], fake.oversized(LIMIT))
            staged = self.stage(host, chat_id, connection, "edit", [files[0]["id"]])
            self.assertTrue(staged["ok"], staged)
        working_copy = os.path.join(self.project_folder, staged["value"]["records"][0]["workingPath"])
        self.assertEqual(os.path.getsize(working_copy), LIMIT)
        self.quit(host)


if __name__ == "__main__":
    unittest.main()
