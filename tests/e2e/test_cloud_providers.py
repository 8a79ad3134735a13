"""End-to-end tests of the HTTP cloud drivers through the built engine:
a saved Dropbox connection is tested and browsed against the strict
provider fake of tests/fakes/cloud_provider_server.py. The engine keeps its
fixed provider hosts: the module runs in a private network namespace whose
own /etc/hosts maps those names to loopback, where the fake answers on port
443 with a certificate of the test CA, which the engine trusts through
SSL_CERT_FILE."""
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
from test_core_requests import CoreCase  # noqa: E402
from test_engine_bridge import RUNTIME  # noqa: E402

TOKEN = "tok-dbx-4c1e"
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


def dropbox_file(name, rev):
    return {".tag": "file", "name": name, "id": "id:" + name, "path_lower": "/" + name.lower(),
            "path_display": "/" + name, "size": 3, "rev": rev, "server_modified": "2026-12-01T10:00:00Z"}


def dropbox_folder(name):
    return {".tag": "folder", "name": name, "id": "id:" + name, "path_lower": "/" + name.lower(),
            "path_display": "/" + name}


class DropboxTests(CoreCase):
    def host(self, runtime=RUNTIME, env=None):
        return super().host(runtime, env={"SSL_CERT_FILE": CA, **(env or {})})

    def save(self, host):
        state = self.value(host, "cloud-save", {"type": "dropbox", "name": "Box", "token": TOKEN})
        return [view for view in state["settings"]["cloudProviders"] if view["name"] == "Box"][0]["id"]

    def test_a_folder_is_listed_page_by_page_with_the_token_folders_first(self):
        host = self.booted()
        connection = self.save(host)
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
        host.send({"type": "app-quit"})
        host.close_stdin()
        self.assertEqual(host.wait(), 0, host.stderr_text())


if __name__ == "__main__":
    unittest.main()
