"""End-to-end tests of the browser's URL policy through the built engine,
run in a private network namespace (private_network.py) so that nothing
can leave the machine: the test method "test:browser-authorize" of builds
with fault injection refuses what the policy blocks, in the words the user
reads, without a name lookup."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import private_network  # noqa: E402

private_network.enter()

from test_core_requests import CoreCase  # noqa: E402

BLOCKED = ("This address is blocked by browser settings ({}). Local development URLs need an exact origin in "
           "Configure \u2192 Browser.")
P1 = 43117


class BrowserAuthorizeTests(CoreCase):
    def test_the_desktops_refusals_name_their_reason(self):
        host = self.booted()
        cases = [
            ("http://app.local/", "private or internal hostnames require exact origin approval"),
            ("ftp://example.com/", "URL protocol is not allowed"),
            ("http://192.168.1.20/", "private, reserved, or non-unicast addresses are blocked"),
            ("http://[::ffff:127.0.0.1]/", "private, reserved, or non-unicast addresses are blocked"),
            (f"http://u:p@127.0.0.1:{P1}/", "credentials embedded in URLs are never allowed"),
        ]
        for url, reason in cases:
            with self.subTest(url=url):
                self.assertEqual(self.refusal(host, "test:browser-authorize", {"url": url}), BLOCKED.format(reason))
        # A loopback origin is granted to the desktop without a question.
        self.assertIsNone(self.value(host, "test:browser-authorize", {"url": f"http://127.0.0.1:{P1}/"}))
        self.assertEqual(self.refusal(host, "test:browser-authorize", {"session": "nope", "url": "http://x/"}),
                         "Unknown browser test session.")
        self.assertEqual([e for e in self.window_events if e["value"].get("type") == "approval"], [])


if __name__ == "__main__":
    unittest.main()
