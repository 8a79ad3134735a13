"""The start-up sweep of the browser's profile roots through the built
engine: what an earlier run left in browser-sessions/ and
browser-inspector-sessions/ goes as the engine starts, and nothing else,
never through a link. A chat's shared browser, whose model (the strict fake
model server) asks for it with "browser_navigate", starts nothing on a root
that is a link. No browser test method is left. In a private network
namespace (private_network.py)."""
import os
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import private_network  # noqa: E402

private_network.enter()

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fakes"))

from fake_model import FakeModelServer  # noqa: E402
from shared_browser_chat import SharedBrowserCase, answer_round, chromium_pids, listeners_of, tool_round  # noqa: E402
from test_core_requests import CoreCase  # noqa: E402

LINKED_ROOT = "Browser profile storage must be a real private directory, not a link."
RETIRED_METHODS = ["test:browser-sweep", "test:browser-proxy-open", "test:browser-authorize",
                   "test:browser-proxy-close", "test:browser-launch", "test:browser-devtools", "test:browser-close",
                   "test:browser-page"]


def outside_folder(case):
    outside = tempfile.mkdtemp(prefix="brackmoor-outside-")
    case.addCleanup(shutil.rmtree, outside, True)
    with open(os.path.join(outside, "kept"), "w") as handle:
        handle.write("kept")
    return outside


class SweepTests(CoreCase):
    def roots(self):
        return [os.path.join(self.data, name) for name in ("browser-sessions", "browser-inspector-sessions")]

    def outside_folder(self):
        return outside_folder(self)

    def test_only_stale_profile_folders_go_at_start_and_links_are_never_followed(self):
        outside = self.outside_folder()
        os.makedirs(self.data, exist_ok=True)
        for root in self.roots():
            os.mkdir(root, 0o700)
            os.mkdir(os.path.join(root, "brackmoor-browser-old"))
            with open(os.path.join(root, "brackmoor-browser-old", "Preferences"), "w") as handle:
                handle.write("{}")
            with open(os.path.join(root, "brackmoor-browser-file"), "w") as handle:
                handle.write("not a profile")
            os.symlink(outside, os.path.join(root, "brackmoor-browser-link"))
            os.mkdir(os.path.join(root, "brackmoor-browser-"))
            os.mkdir(os.path.join(root, "other"))
        host = self.booted()
        for root in self.roots():
            with self.subTest(root=os.path.basename(root)):
                self.assertEqual(sorted(os.listdir(root)),
                                 ["brackmoor-browser-file", "brackmoor-browser-link", "other"])
                self.assertTrue(os.path.islink(os.path.join(root, "brackmoor-browser-link")))
        self.assertEqual(os.listdir(outside), ["kept"])
        self.quit(host)

    def test_a_link_named_as_a_profile_and_its_target_stay(self):
        outside = self.outside_folder()
        os.makedirs(self.roots()[0], 0o700)
        os.symlink(outside, os.path.join(self.roots()[0], "brackmoor-browser-old"))
        host = self.booted()
        self.assertTrue(os.path.islink(os.path.join(self.roots()[0], "brackmoor-browser-old")))
        self.assertEqual(os.listdir(outside), ["kept"])
        self.quit(host)

    def test_a_root_that_is_a_link_is_left_alone(self):
        outside = self.outside_folder()
        os.mkdir(os.path.join(outside, "brackmoor-browser-old"))
        os.makedirs(self.data, exist_ok=True)
        os.symlink(outside, self.roots()[0])
        host = self.booted()
        self.assertEqual(sorted(os.listdir(outside)), ["brackmoor-browser-old", "kept"])
        self.quit(host)

    def quit(self, host):
        host.send({"type": "app-quit"})
        host.close_stdin()
        self.assertEqual(host.wait(), 0, host.stderr_text())


class LinkedRootTests(SharedBrowserCase):
    def test_a_profile_root_that_is_a_link_starts_no_browser_and_no_proxy(self):
        outside = outside_folder(self)
        script = tool_round("browser_navigate", {"url": self.site.origin + "/"}) + answer_round()
        with FakeModelServer(script) as fake:
            host = self.booted_with_browser()
            shutil.rmtree(self.profile_root(), ignore_errors=True)
            os.symlink(outside, self.profile_root())
            chat = self.browser_chat(host, fake.base_url, "full")
            self.turn(host, chat)
            fake.wait_for_requests(len(script))
            listeners = listeners_of(host.proc.pid)
            running = chromium_pids(outside) + chromium_pids(self.profile_root())
            self.quit(host)
        self.assertEqual(self.tool_results(fake), [{"error": LINKED_ROOT}])
        self.assertEqual(listeners, [])
        self.assertEqual(running, [])
        self.assertEqual(self.events_of("shared-browser"), [])
        self.assertEqual(self.site.requests, [])
        self.assertTrue(os.path.islink(self.profile_root()))
        self.assertEqual(os.listdir(outside), ["kept"])


class RetiredMethodTests(CoreCase):
    def test_no_browser_test_method_is_left(self):
        host = self.booted()
        for name in RETIRED_METHODS:
            with self.subTest(name=name):
                self.assertEqual(self.refusal(host, name, {"session": "s", "url": "http://127.0.0.1:9/"}),
                                 "Unknown Wrenhollow method: " + name)


if __name__ == "__main__":
    unittest.main()
