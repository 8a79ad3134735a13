"""The start-up sweep of the browser's profile roots through the built
engine ("test:browser-sweep", a test method of builds with fault
injection): what an earlier run left in browser-sessions/ goes, and nothing
else, never through a link."""
import os
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from test_core_requests import CoreCase  # noqa: E402

WRAPPER = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "browser", "chromium-test.sh")


class SweepTests(CoreCase):
    def roots(self):
        return [os.path.join(self.data, name) for name in ("browser-sessions", "browser-inspector-sessions")]

    def outside_folder(self):
        outside = tempfile.mkdtemp(prefix="brackmoor-outside-")
        self.addCleanup(shutil.rmtree, outside, True)
        with open(os.path.join(outside, "kept"), "w") as handle:
            handle.write("kept")
        return outside

    def test_only_stale_profile_folders_go_and_links_are_never_followed(self):
        host = self.booted()
        outside = self.outside_folder()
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
        self.assertEqual(self.value(host, "test:browser-sweep"), None)
        for root in self.roots():
            with self.subTest(root=os.path.basename(root)):
                self.assertEqual(sorted(os.listdir(root)),
                                 ["brackmoor-browser-file", "brackmoor-browser-link", "other"])
                self.assertTrue(os.path.islink(os.path.join(root, "brackmoor-browser-link")))
        self.assertEqual(os.listdir(outside), ["kept"])

    def test_a_root_that_is_a_link_is_left_alone(self):
        host = self.booted()
        outside = self.outside_folder()
        os.mkdir(os.path.join(outside, "brackmoor-browser-old"))
        os.symlink(outside, self.roots()[0])
        self.assertEqual(self.value(host, "test:browser-sweep"), None)
        self.assertEqual(sorted(os.listdir(outside)), ["brackmoor-browser-old", "kept"])
        # A launch refuses that root before anything starts.
        refusal = self.refusal(host, "test:browser-launch", {"root": "browser-sessions", "executable": WRAPPER})
        self.assertEqual(refusal, "browser executable could not be started: "
                                  "Browser profile storage must be a real private directory, not a link.")
        self.assertEqual(sorted(os.listdir(outside)), ["brackmoor-browser-old", "kept"])


if __name__ == "__main__":
    unittest.main()
