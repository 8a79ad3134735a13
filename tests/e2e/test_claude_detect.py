"""End-to-end tests of Claude Code detection through the built engine, with
the real Claude Code program from npm (tests/peers) answering "--version":
the desktop's "native-detect", a refused executable, and the
"native-claude-settings" mutation that detects through the core's own
"core:native-detect" before it stores the setting."""
import json
import os
import unittest

from test_mutations import MutationCase

PEERS = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "peers"))
CLAUDE = os.path.join(PEERS, "node_modules", ".bin", "claude")
FOUND = ("Installed CLI detected. Its authentication, permissions, tools, and context remain managed by "
         "the native CLI.")
NOT_FOUND = ("Install the official Claude Code CLI or choose its executable path. Wrenhollow does not provide a "
             "subscription login or collect Claude credentials.")
NOT_CLAUDE = "Choose the installed claude executable, not a shell or another program."


class ClaudeDetectCase(MutationCase):
    def setUp(self):
        super().setUp()
        self.assertTrue(os.path.exists(CLAUDE), "the npm peers are missing: run scripts/setup")
        self.home = os.path.join(self.tmp, "home")
        os.makedirs(self.home)

    def booted_with_home(self):
        host = self.host(env={"HOME": self.home}).start()
        host.send(host.bootstrap_message())
        host.open_main_window()
        self.assertTrue(self.value(host, "boot-ready")["ready"])
        return host

    def saved_setting(self):
        for name in ("settings.json", "workspace.json"):
            path = os.path.join(self.data, name)
            if not os.path.exists(path):
                continue
            with open(path, encoding="utf-8") as handle:
                saved = json.load(handle)
            setting = saved.get("nativeClaude", saved.get("settings", {}).get("nativeClaude"))
            if setting is not None:
                return setting
        return None


class ClaudeDetectTests(ClaudeDetectCase):
    def test_the_real_program_is_detected_by_its_version_answer(self):
        host = self.booted_with_home()
        self.assertEqual(self.value(host, "native-detect", {"executable": CLAUDE}),
                         {"available": True, "path": CLAUDE, "version": "2.1.328 (Claude Code)", "message": FOUND})

    def test_another_program_is_refused_and_a_missing_one_is_not_found(self):
        host = self.booted_with_home()
        self.assertEqual(self.refusal(host, "native-detect", {"executable": "/usr/bin/node"}), NOT_CLAUDE)
        missing = os.path.join(self.tmp, "nowhere", "claude")
        self.assertEqual(self.value(host, "native-detect", {"executable": missing}),
                         {"available": False, "path": missing, "version": None, "message": NOT_FOUND,
                          "installationUrl": "https://docs.anthropic.com/en/docs/claude-code/setup"})

    def test_turning_the_setting_on_detects_the_program_and_stores_its_path(self):
        host = self.booted_with_home()
        answer = self.mutate(host, "native-claude-settings", {"enabled": True, "executable": CLAUDE})
        self.assertTrue(answer["ok"], answer)
        self.assertEqual(self.saved_setting(), {"enabled": True, "executable": CLAUDE})
        # The desktop's detection now falls back to the saved executable.
        self.assertEqual(self.value(host, "native-detect", {"executable": "   "})["path"], CLAUDE)

        refused = self.mutate(host, "native-claude-settings", {"enabled": True, "executable": "/usr/bin/node"})
        self.assertEqual(refused, {"ok": False, "error": NOT_CLAUDE})
        self.assertEqual(self.saved_setting(), {"enabled": True, "executable": CLAUDE})


if __name__ == "__main__":
    unittest.main()
