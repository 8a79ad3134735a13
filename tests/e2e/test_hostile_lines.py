"""End-to-end tests of bridge lines built to exhaust the parser: each ends
the session as any malformed line does, and leaves the workspace as it was.
In the sanitized build a fault on the parser's error path ends the engine
with a report instead."""
import os
import sqlite3
import time
import unittest

from test_core_requests import CoreCase

# A request's envelope, so that keys, strings and numbers are on the
# parser's stack when it gives up.
ENVELOPE = b'{"type":"invoke","id":7,"window":"main","channel":"brackmoor:invoke","method":"mutate","args":'
DEPTH = 200_000
HOSTILE_LINES = [
    ("nested arrays", ENVELOPE + b"[" * DEPTH + b"]" * DEPTH + b"}"),
    ("nested objects", ENVELOPE + b'{"a":' * DEPTH + b"0" + b"}" * DEPTH + b"}"),
    ("unterminated string", ENVELOPE + b'"' + b"x" * (8 << 20)),
]


def saved_files(data):
    """The data folder's saved files by path, the log aside: each file's
    bytes, and for a database the SQL text of its content (a clean close
    moves the journal into the database file; -wal and -shm are its journal)."""
    files = {}
    for root, _, names in os.walk(data):
        for name in names:
            path = os.path.join(root, name)
            relative = os.path.relpath(path, data)
            if relative.startswith("logs" + os.sep) or name.endswith(("-wal", "-shm")):
                continue
            if name.endswith(".sqlite"):
                connection = sqlite3.connect("file:%s?mode=ro" % path, uri=True)
                try:
                    files[relative] = "\n".join(connection.iterdump())
                finally:
                    connection.close()
            else:
                with open(path, "rb") as handle:
                    files[relative] = handle.read()
    return files


class HostileLineTests(CoreCase):
    def mutate(self, host, operation, value):
        answer = self.call(host, "mutate", {"operation": operation, "value": value})["value"]
        self.assertTrue(answer["ok"], answer)
        return answer["value"]

    def test_hostile_lines_end_the_session_as_malformed_and_keep_the_workspace(self):
        for name, line in HOSTILE_LINES:
            with self.subTest(line=name):
                self.data = os.path.join(self.tmp, name.replace(" ", "-"))
                host = self.booted()
                folder = os.path.join(self.data + "-project")
                os.makedirs(folder)
                project = self.mutate(host, "project", {"path": folder, "name": "Site", "access": "workspace"})
                chat = self.mutate(host, "chat-create", {"projectId": project["projects"][-1]["id"],
                                                         "title": "Plan", "activate": True})["chats"][-1]["id"]
                # The chat is saved within the save throttle; the close would write it otherwise.
                workspace = os.path.join(self.data, "workspace.json")
                deadline = time.monotonic() + 10
                while chat.encode() not in open(workspace, "rb").read() and time.monotonic() < deadline:
                    time.sleep(0.05)
                before = saved_files(self.data)
                self.assertIn("workspace.json", before)

                host.send_raw(line + b"\n")
                self.assertEqual(host.wait(timeout=120), 0)
                self.assertEqual(host.stderr_text(), "")
                self.assertEqual(self.events(host)[-2:], [("session-end", "host-malformed"),
                                                          ("engine-exit", "normal")])
                after = saved_files(self.data)
                # Every close writes the subagent registry and the workspace once more: a session
                # without jobs leaves an empty registry, and the backup becomes the saved workspace.
                self.assertEqual(after.pop("subagents.json", None), b'{"version":1,"jobs":[]}')
                self.assertEqual(after.pop("workspace.json.bak", None), before["workspace.json"])
                before.pop("workspace.json.bak", None)
                self.assertEqual(after, before)


if __name__ == "__main__":
    unittest.main()
