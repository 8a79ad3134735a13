"""The private network namespace of the browser tests (private_network.py):
this module runs inside one, as those tests do, and checks what they rely
on: a namespace of its own with loopback up and nothing else, so that a
connection can reach 127.0.0.1 and ::1 and no other address; and, for the
cloud tests, a namespace whose own hosts file sends the providers' fixed
names to the fake on 127.0.0.1:443 and knows no other name."""
import errno
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
FAKES = os.path.join(os.path.dirname(HERE), "fakes")
sys.path.insert(0, HERE)
sys.path.insert(0, FAKES)

import private_network  # noqa: E402

private_network.enter()

import cloud_provider_server  # noqa: E402
import make_test_certs  # noqa: E402

BOUND = 60
# Run in a namespace of its own made with the providers' names: resolves
# names, reaches the fake with curl and prints what it saw as one JSON line.
_NAMED_HOSTS_CHILD = r"""
import json, os, socket, subprocess, sys
sys.path.insert(0, os.getcwd())
sys.path.insert(0, os.path.join(os.path.dirname(os.getcwd()), "fakes"))
import private_network
import cloud_provider_server as fake
private_network.enter(hosts=fake.HOSTS)
certs = sys.argv[1]
seen = {"inside": private_network.inside(), "mapped": private_network.mapped_hosts(),
        "net": private_network.network_namespace(), "hosts_file": open("/etc/hosts").read()}

def resolve(name):
    try:
        return sorted({info[4][0] for info in socket.getaddrinfo(name, 443, type=socket.SOCK_STREAM)})
    except socket.gaierror as error:
        return "gaierror %d" % error.errno

seen["resolved"] = {name: resolve(name) for name in fake.HOSTS + ("localhost",)}
seen["unresolved"] = {name: resolve(name) for name in ("example.com", "boxcloud.com", "api.dropbox.com",
                                                       "login.microsoftonline.com", "dropboxapi.com")}

def curl(*args):
    done = subprocess.run(["curl", "-sS", "--cacert", os.path.join(certs, "ca.pem"), *args],
                          capture_output=True, text=True, timeout=60)
    return [done.returncode, done.stdout]

with fake.CloudProviderServer(certs) as server:
    server.expect("POST", fake.DROPBOX_API, "/2/users/get_current_account",
                  fake.json_answer({"account_id": "dbid:1"}), headers={"Authorization": "Bearer t"})
    server.expect("GET", fake.BOX_STORAGE, "/d/1", fake.bytes_answer(b"file bytes"),
                  query={"sig": "s"}, headers={"Authorization": None})
    server.expect("GET", fake.BOX_LOOKALIKE, "/d/1", fake.bytes_answer(b"lookalike"))
    seen["port"] = server.port
    seen["curl"] = {
        "dropbox": curl("-X", "POST", "-H", "Authorization: Bearer t",
                        "https://api.dropboxapi.com/2/users/get_current_account"),
        "storage": curl("https://dl.boxcloud.com/d/1?sig=s"),
        "lookalike": curl("https://evil-boxcloud.com/d/1"),
        "unknown": curl("https://www.dropbox.com/"),
        "bare domain": curl("https://boxcloud.com/"),
    }
    seen["requests"] = [[r.method, r.sni, r.host, r.path, r.query] for r in server.requests()]
print(json.dumps(seen))
"""


class PrivateNetworkTest(unittest.TestCase):
    def test_the_namespace_is_new_and_holds_only_loopback(self):
        self.assertTrue(private_network.inside())
        self.assertNotEqual(private_network.network_namespace(), os.environ["BRACKMOOR_PRIVATE_NETWORK_FROM"])
        links = subprocess.run(["ip", "-o", "link", "show"], capture_output=True, text=True, check=True).stdout
        names = [line.split(":")[1].strip() for line in links.splitlines()]
        self.assertEqual(names, ["lo"])
        self.assertIn("UP", links.split("<")[1].split(">")[0].split(","))

    def test_loopback_answers_on_both_families(self):
        for family, host in ((socket.AF_INET, "127.0.0.1"), (socket.AF_INET6, "::1")):
            with self.subTest(host=host), socket.socket(family, socket.SOCK_STREAM) as server:
                server.bind((host, 0))
                server.listen(1)
                with socket.create_connection(server.getsockname()[:2], timeout=10) as client:
                    accepted, _ = server.accept()
                    with accepted:
                        client.sendall(b"ping")
                        self.assertEqual(accepted.recv(4), b"ping")

    def test_no_other_address_is_reachable(self):
        for family, host in ((socket.AF_INET, "192.0.2.1"), (socket.AF_INET, "10.0.0.1"),
                             (socket.AF_INET6, "2001:db8::1")):
            with self.subTest(host=host), socket.socket(family, socket.SOCK_STREAM) as client:
                client.settimeout(10)
                with self.assertRaises(OSError) as refused:
                    client.connect((host, 80))
                self.assertEqual(refused.exception.errno, errno.ENETUNREACH)

    def test_clients_take_ports_above_the_fixed_ones(self):
        with open("/proc/sys/net/ipv4/ip_local_port_range") as handle:
            self.assertEqual(tuple(int(part) for part in handle.read().split()), private_network.EPHEMERAL_PORTS)
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as server:
            server.bind(("127.0.0.1", 0))
            server.listen(1)
            with socket.create_connection(server.getsockname()[:2], timeout=10) as client:
                low, high = private_network.EPHEMERAL_PORTS
                self.assertTrue(low <= client.getsockname()[1] <= high, client.getsockname())

    def test_children_inherit_the_namespace_and_the_mounts_are_private(self):
        child = subprocess.run(["readlink", "/proc/self/ns/net"], capture_output=True, text=True, check=True)
        self.assertEqual(child.stdout.strip(), private_network.network_namespace())
        self.assertNotEqual(private_network.mount_namespace(), os.environ["BRACKMOOR_PRIVATE_MOUNTS_FROM"])


class NamedHostsTest(unittest.TestCase):
    """A namespace made with `enter(hosts=...)`, run as a child of this one
    (itself made without names, as the browser tests make theirs)."""

    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="private-network-hosts-")
        cls.certs = os.path.join(cls.folder, "certs")
        make_test_certs.make_test_certs(cls.certs)
        cloud_provider_server.make_cert(cls.certs)
        with open(private_network.HOSTS_FILE, encoding="utf-8") as before:
            cls.hosts_before = before.read()
        env = {name: value for name, value in os.environ.items() if not name.startswith("BRACKMOOR_PRIVATE_")}
        cls.child = subprocess.run([sys.executable, "-c", _NAMED_HOSTS_CHILD, cls.certs], cwd=HERE, env=env,
                                   capture_output=True, text=True, timeout=BOUND)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.folder, ignore_errors=True)

    def seen(self):
        self.assertEqual(self.child.returncode, 0, self.child.stderr)
        return json.loads(self.child.stdout.splitlines()[-1])

    def test_the_child_runs_in_a_namespace_of_its_own_with_the_names_mapped(self):
        seen = self.seen()
        self.assertTrue(seen["inside"])
        self.assertNotEqual(seen["net"], private_network.network_namespace())
        self.assertEqual(seen["mapped"], list(cloud_provider_server.HOSTS))
        self.assertEqual(seen["hosts_file"], private_network.hosts_file_text(cloud_provider_server.HOSTS))

    def test_the_provider_names_resolve_to_loopback_and_no_other_name_resolves(self):
        seen = self.seen()
        for name in cloud_provider_server.HOSTS:
            with self.subTest(name=name):
                self.assertEqual(seen["resolved"][name], ["127.0.0.1"])
        self.assertEqual(seen["resolved"]["localhost"], ["127.0.0.1", "::1"])
        for name, found in seen["unresolved"].items():
            with self.subTest(name=name):
                self.assertIsInstance(found, str, "%s resolved to %r" % (name, found))
                self.assertTrue(found.startswith("gaierror"))

    def test_curl_trusting_the_test_ca_reaches_the_fake_on_443_and_nothing_else(self):
        seen = self.seen()
        self.assertEqual(seen["port"], 443)
        self.assertEqual(seen["curl"]["dropbox"], [0, '{"account_id":"dbid:1"}'])
        self.assertEqual(seen["curl"]["storage"], [0, "file bytes"])
        self.assertEqual(seen["curl"]["lookalike"], [0, "lookalike"])
        # 6: the host name did not resolve.
        self.assertEqual(seen["curl"]["unknown"], [6, ""])
        self.assertEqual(seen["curl"]["bare domain"], [6, ""])
        self.assertEqual(seen["requests"], [
            ["POST", "api.dropboxapi.com", "api.dropboxapi.com", "/2/users/get_current_account", ""],
            ["GET", "dl.boxcloud.com", "dl.boxcloud.com", "/d/1", "sig=s"],
            ["GET", "evil-boxcloud.com", "evil-boxcloud.com", "/d/1", ""]])

    def test_this_namespace_made_without_names_keeps_the_machines_hosts_file(self):
        self.seen()
        with open(private_network.HOSTS_FILE, encoding="utf-8") as after:
            self.assertEqual(after.read(), self.hosts_before)
        self.assertNotIn("api.dropboxapi.com", self.hosts_before)
        self.assertEqual(private_network.mapped_hosts(), [])
        with self.assertRaises(socket.gaierror):
            socket.getaddrinfo("api.dropboxapi.com", 443)

    def test_names_are_checked_and_a_namespace_is_entered_only_with_its_own_names(self):
        for hosts in (["API.dropboxapi.com"], ["api.dropboxapi.com."], ["a b.example"], ["-a.example"],
                      ["localhost"], ["a..example"], [""], [7], "api.dropboxapi.com"):
            with self.subTest(hosts=hosts):
                with self.assertRaises(private_network.PrivateNetworkError):
                    private_network.hosts_file_text(hosts)
        with self.assertRaises(private_network.PrivateNetworkError) as refused:
            private_network.enter(hosts=["api.dropboxapi.com"])
        self.assertIn("made for the hosts []", str(refused.exception))


if __name__ == "__main__":
    unittest.main()
