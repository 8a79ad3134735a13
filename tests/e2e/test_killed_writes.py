"""End-to-end tests of what killed writes leave in the data folder: the
engine killed (SIGKILL) at random moments while its saves run back to back
and started again on the same data folder. The start takes every temporary
file of the writers' naming that no live write holds, in the data folder and
in the folders below it; a file a live write holds (another engine's, on the
same folder: a shared flock on an open descriptor) stays, and so does every
file of another naming."""
import fcntl
import os
import random
import time
import re
import unittest
import uuid

from test_chat_turn import ChatTurnCase
from kill_loops import KillLoopCase, KillOnName

TRIALS = 30
SAVES = 40
# Titles near their limit, so that the workspace and each of its saves grow.
FILLER = "x" * 100
TEMPORARY = re.compile(r"([0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}|\.\d+-\d+)\.tmp$")


def temporary_files(folder):
    """Every file below `folder` of the writers' temporary naming, relative."""
    found = []
    for root, _, names in os.walk(folder):
        found.extend(os.path.relpath(os.path.join(root, name), folder) for name in names if TEMPORARY.search(name))
    return sorted(found)


class KilledWriteTests(KillLoopCase, ChatTurnCase):
    def plant(self, relative, hold=False):
        """A file of the temporary naming at `relative` below the data
        folder; held like a live write's when `hold` (the open file)."""
        path = os.path.join(self.data, relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        handle = open(path, "wb")
        handle.write(b"a write's bytes")
        handle.flush()
        if not hold:
            handle.close()
            return None
        fcntl.flock(handle.fileno(), fcntl.LOCK_SH)
        self.addCleanup(handle.close)
        return handle

    def test_a_start_after_killed_saves_takes_what_no_live_write_holds(self):
        rng = random.Random(171)
        host = self.booted()
        state = self.mutate(host, "project", {"path": self.project_dir, "name": "Site", "access": "workspace"})
        project_id = state["projects"][-1]["id"]
        self.quit(host)
        live = ["%s.tmp" % uuid.uuid4(), os.path.join("command-jobs", "job-1.json.%s.tmp" % uuid.uuid4()),
                os.path.join("pets", "one", "state", "%s.tmp" % uuid.uuid4())]
        for relative in live:
            self.plant(relative, hold=True)
        # Not of the naming, or in the folders of other programs.
        foreign = [os.path.join("images", "notes.tmp"), os.path.join("codex", "%s.tmp" % uuid.uuid4()),
                   os.path.join("browser-sessions", "s1", "Default", "%s.tmp" % uuid.uuid4())]
        for relative in foreign:
            self.plant(relative)
        killed_mid_write = 0
        trial = 0
        # Where kills land depends on the machine's load: more trials run, up
        # to three times as many, until a third of them landed inside a write.
        while trial < TRIALS or (killed_mid_write < TRIALS // 3 and trial < 3 * TRIALS):
            trial += 1
            with self.subTest(trial=trial):
                dead = ["%s.tmp" % uuid.uuid4(), os.path.join("images", ".%s.tmp" % uuid.uuid4()),
                        os.path.join("files", "a", ".%s.tmp" % uuid.uuid4()),
                        os.path.join("saved-changes", "a", "b",
                                     "index.json.4242-%d.tmp" % (time.time_ns() + trial))]
                for relative in dead:
                    self.plant(relative)
                host = self.booted()
                self.assertEqual(temporary_files(self.data), sorted(live + foreign[1:]))
                self.assertTrue(os.path.exists(os.path.join(self.data, foreign[0])))
                # Saves back to back, not waiting for their answers, and a kill amid one.
                watcher = KillOnName(self.data, lambda name: TEMPORARY.search(name.decode("utf-8", "replace")),
                                     host.proc, delay=rng.uniform(0, 0.004))
                for n in range(SAVES):
                    host.invoke(1000 + n, "mutate", {"operation": "chat-create", "value": {
                        "projectId": project_id, "title": "T%d-%d %s" % (trial, n, FILLER), "activate": False}})
                host.proc.wait(timeout=30)
                watcher.join()
                self.finish(host)
                if len(temporary_files(self.data)) > len(live) + len(foreign) - 1:
                    killed_mid_write += 1
        host = self.booted()
        self.assertEqual(temporary_files(self.data), sorted(live + foreign[1:]))
        # Most kills land inside a write and leave its file behind until the start.
        self.assertGreaterEqual(killed_mid_write, TRIALS // 3)
        for relative in live:
            with open(os.path.join(self.data, relative), "rb") as handle:
                self.assertEqual(handle.read(), b"a write's bytes")
        self.quit(host)


if __name__ == "__main__":
    unittest.main()
