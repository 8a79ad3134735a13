"""The private network namespace of the browser tests (private_network.py):
this module runs inside one, as those tests do, and checks what they rely
on: a namespace of its own with loopback up and nothing else, so that a
connection can reach 127.0.0.1 and ::1 and no other address."""
import errno
import os
import socket
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import private_network  # noqa: E402

private_network.enter()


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

    def test_children_inherit_the_namespace_and_the_mounts_are_private(self):
        child = subprocess.run(["readlink", "/proc/self/ns/net"], capture_output=True, text=True, check=True)
        self.assertEqual(child.stdout.strip(), private_network.network_namespace())
        self.assertNotEqual(private_network.mount_namespace(), os.environ["BRACKMOOR_PRIVATE_MOUNTS_FROM"])


if __name__ == "__main__":
    unittest.main()
