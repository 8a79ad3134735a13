"""End-to-end tests of the "mutate" command through the built engine: the
main paths of the mutation families, their saves, and that a provider key
never reaches the disk in clear."""
import json
import os
import unittest

from test_core_requests import CoreCase


class MutationCase(CoreCase):
    def mutate(self, host, operation, value):
        return self.call(host, "mutate", {"operation": operation, "value": value})["value"]

    def saved_workspace(self):
        with open(os.path.join(self.data, "workspace.json"), encoding="utf-8") as handle:
            return json.load(handle)

    def saved_text(self):
        with open(os.path.join(self.data, "workspace.json"), encoding="utf-8") as handle:
            text = handle.read()
        with open(os.path.join(self.data, "settings.json"), encoding="utf-8") as handle:
            return text + handle.read()


class MutateTests(MutationCase):
    def test_projects_and_chats_are_created_saved_and_answered_with_the_state(self):
        host = self.booted()
        folder = os.path.join(self.tmp, "site")
        os.makedirs(folder)
        answer = self.mutate(host, "project", {"path": " " + folder + " ", "name": "Site", "access": "workspace"})
        self.assertTrue(answer["ok"], answer)
        project = answer["value"]["projects"][-1]
        self.assertEqual((project["name"], project["path"], project["access"]),
                         ("Site", os.path.realpath(folder), "workspace"))

        created = self.mutate(host, "chat-create", {"projectId": project["id"], "title": " Plan ", "activate": False})
        self.assertTrue(created["ok"], created)
        chat_id = created["value"]["createdChatId"]
        saved = self.saved_workspace()
        self.assertIn(project["id"], [p["id"] for p in saved["projects"]])
        self.assertEqual([c["title"] for c in saved["chats"] if c["id"] == chat_id], ["Plan"])

    def test_refusals_keep_their_sentences_and_change_nothing(self):
        host = self.booted()
        before = self.value(host, "state")
        cases = [
            ("no-such-operation", {}, "Unknown setting."),
            ("chat-create", {"activate": "yes"}, "Chat activation must be true or false."),
            ("chat-create", {}, "Add a project first."),
            ("project", {"path": "", "name": "X", "access": "ask"}, "Project folder is required (maximum 4096 characters)."),
        ]
        for operation, value, text in cases:
            with self.subTest(operation=operation, value=value):
                self.assertEqual(self.mutate(host, operation, value), {"ok": False, "error": text})
        after = self.value(host, "state")
        self.assertEqual(before["projects"], after["projects"])
        self.assertEqual(before["chats"], after["chats"])

    def test_a_locked_app_refuses_every_mutation(self):
        host = self.booted()
        self.value(host, "lock-configure", {"password": "correct horse"})
        self.value(host, "lock-now")
        self.assertEqual(self.mutate(host, "setup", {}), {"ok": False, "error": "Wrenhollow is locked."})

    def test_skills_are_added_from_their_markdown(self):
        host = self.booted()
        answer = self.mutate(host, "skill-add", {"content": "---\nname: Tidy\ndescription: Keeps it tidy\n---\nTidy up."})
        self.assertTrue(answer["ok"], answer)
        skill = answer["value"]["skills"][-1]
        self.assertEqual((skill["name"], skill["description"], skill["builtin"]), ("Tidy", "Keeps it tidy", False))


class ProviderKeyTests(MutationCase):
    # A new provider: the id it is given is its own.
    PROVIDER = {"kind": "ollama", "name": "Home", "url": "http://localhost:11434",
                "models": [{"id": "m1", "name": "M1"}]}

    def save_provider(self, host, key):
        return self.mutate(host, "provider-save", dict(self.PROVIDER, apiKey=key))

    def test_a_key_is_stored_protected_with_the_protection_key(self):
        host = self.booted()
        answer = self.save_provider(host, "sk-secret-one")
        self.assertTrue(answer["ok"], answer)
        self.assertEqual(answer["value"]["providers"][-1]["name"], "Home")
        provider = self.saved_workspace()["providers"][-1]
        self.assertIn("encryptedKey", provider)
        self.assertNotIn("sk-secret-one", self.saved_text())
        self.assertNotIn("apiKey", provider)

    def test_without_a_protection_key_the_key_stays_in_memory_only(self):
        host = self.started(masterKey=None)
        self.assertEqual(self.value(host, "boot-ready")["ready"], True)
        answer = self.save_provider(host, "sk-secret-two")
        self.assertTrue(answer["ok"], answer)
        provider = self.saved_workspace()["providers"][-1]
        self.assertNotIn("encryptedKey", provider)
        self.assertNotIn("sk-secret-two", self.saved_text())


if __name__ == "__main__":
    unittest.main()
