"""End-to-end tests of checkpoints that must survive what happens around
them, with git 2.39 as the judge of the private store: the engine killed
(SIGKILL) at random moments while checkpoints of a project run in a loop
and started again on the same data folder, and a project holding names that
no Git tree may hold."""
import os
import random
import threading
import time
import unittest

from engine_host import EngineExited
from kill_loops import KillLoopCase, KillOnName
from test_local_history import LocalHistoryCase, git, write

KEY = "A" * 43 + "="
TRIALS = 200


class CheckpointKillTests(KillLoopCase, LocalHistoryCase):
    def boot(self):
        host = self.started(masterKey=KEY)
        self.boot_ready(host)
        return host

    def checkpoint(self, host, project_id, change):
        write(self.project_dir, "counter.txt", change)
        return self.history(host, {"projectId": project_id, "action": "checkpoint"})

    def test_a_killed_engine_leaves_a_store_whose_next_checkpoint_succeeds(self):
        for n in range(24):
            write(self.project_dir, "src/part%02d.txt" % n, "part %d\n" % n * 40)
        rng = random.Random(61)
        acknowledged = []
        project_id = repo = None
        left_locked = 0
        for trial in range(TRIALS):
            with self.subTest(trial=trial):
                host = self.boot()
                if project_id is None:
                    project_id, path = self.make_project(host, self.project_dir)
                    repo = self.store(project_id, path)
                # The first checkpoint after a start succeeds whatever the kill left.
                began = time.monotonic()
                first = self.checkpoint(host, project_id, "trial %d" % trial)
                self.assertTrue(first["ok"], first)
                self.assertIsNotNone(first["value"]["commit"], first)
                acknowledged.append(first["value"]["commit"]["id"])
                # Then checkpoints in a loop, and the kill: in even trials at a
                # random moment of the next few of them (on this build's own
                # pace), in odd ones the moment the engine takes the ref lock.
                if trial % 2 == 0:
                    killer = threading.Timer(rng.uniform(0, 4 * (time.monotonic() - began)), host.proc.kill)
                    killer.start()
                else:
                    killer = KillOnName(os.path.join(repo, "refs", "heads"), "main.lock", host.proc)
                try:
                    for step in range(1000):
                        reply = self.checkpoint(host, project_id, "trial %d step %d" % (trial, step))
                        self.assertTrue(reply["ok"], reply)
                        acknowledged.append(reply["value"]["commit"]["id"])
                except (EngineExited, BrokenPipeError):
                    pass
                finally:
                    killer.join()
                    self.finish(host)
                self.assertEqual(host.proc.returncode, -9)

                if os.path.exists(os.path.join(repo, "refs", "heads", "main.lock")):
                    left_locked += 1
                fsck = git("--git-dir=" + repo, "fsck", "--full", "--strict", check=False)
                self.assertEqual(fsck.returncode, 0, fsck.stdout + fsck.stderr)
                branch = set(git("--git-dir=" + repo, "rev-list", "main").stdout.split())
                self.assertEqual([id for id in acknowledged if id not in branch], [])
        # The kills reached the moment the fault was about.
        self.assertGreater(left_locked, 0)

    def test_a_kill_inside_a_first_checkpoint_of_many_files_records_none_of_it(self):
        # The first checkpoint's objects are written under temporary names and
        # named together once all of them are on the disk: a kill halfway
        # through leaves no branch, the next opening clears what it left, and
        # the next checkpoint records every file.
        files = 600
        for n in range(files):
            write(self.project_dir, "src/d%02d/f%03d.txt" % (n % 20, n), "file %d\n" % n * (1 + n % 50))
        host = self.boot()
        project_id, path = self.make_project(host, self.project_dir)
        repo = self.store(project_id, path)
        self.assertEqual(self.history(host, {"projectId": project_id, "action": "log"})["value"]["commits"], [])
        objects = os.path.join(repo, "objects")
        staged = lambda name: name.startswith(b".brackmoor-tmp-")  # noqa: E731
        killer = KillOnName(objects, staged, host.proc, count=files // 2)
        answer = None
        try:
            answer = self.history(host, {"projectId": project_id, "action": "checkpoint"})
        except (EngineExited, BrokenPipeError):
            pass
        finally:
            killer.join()
            self.finish(host)
        self.assertIsNone(answer, "the kill came before the checkpoint's answer")
        self.assertEqual(git("--git-dir=" + repo, "rev-parse", "--verify", "-q", "main", check=False).returncode, 1)
        self.assertGreater(len([name for name in os.listdir(objects) if staged(name.encode())]), 0)

        host = self.boot()
        self.assertEqual(self.history_value(host, {"projectId": project_id, "action": "log"})["commits"], [])
        self.assertEqual([name for name in os.listdir(objects) if not os.path.isdir(os.path.join(objects, name))], [])
        first = self.history_value(host, {"projectId": project_id, "action": "checkpoint"})
        self.assertEqual((first["complete"], first["changedFiles"]), (True, files + 1))
        listed = git("--git-dir=" + repo, "ls-tree", "-r", "--name-only", "main").stdout.split()
        self.assertEqual(len(listed), files + 1)
        fsck = git("--git-dir=" + repo, "fsck", "--full", "--strict", "--no-dangling", check=False)
        self.assertEqual((fsck.returncode, fsck.stdout + fsck.stderr), (0, ""))


class HostileNameTests(LocalHistoryCase):
    def test_names_a_tree_refuses_are_left_out_and_the_checkpoint_is_partial(self):
        folder = self.project_dir
        write(folder, "a\tb", "tab\n")
        write(folder, "a\nb", "line feed\n")
        write(folder, "d\tir/inner.txt", "inside\n")
        write(folder, "sub/c:fine", "taken\n")
        host = self.booted()
        project_id, path = self.make_project(host, folder)
        repo = self.store(project_id, path)
        ask = lambda **args: self.history_value(host, dict(args, projectId=project_id))  # noqa: E731

        first = ask(action="checkpoint")
        self.assertIsNotNone(first["commit"])
        self.assertEqual((first["complete"], first["notice"]),
                         (False, "Initial partial source capture; only the listed files are recorded."))
        self.assert_sound(repo)
        listed = git("--git-dir=" + repo, "ls-tree", "-r", "-z", "--name-only", "main").stdout
        self.assertEqual(listed.split("\0"), ["README.md", "sub/c:fine", ""])

        write(folder, "README.md", "changed\n")
        later = ask(action="checkpoint")
        self.assertEqual((later["complete"], later["changedFiles"], later["notice"]),
                         (False, 1, "Partial source capture; unseen files were retained."))
        self.assert_sound(repo)
        self.assertEqual(git("--git-dir=" + repo, "diff", "--name-only", "main~1", "main").stdout, "README.md\n")

        # The same answer as for a link, another file left out; without
        # either, the capture is complete again.
        for name in ("a\tb", "a\nb", "d\tir/inner.txt"):
            os.remove(os.path.join(folder, name))
        os.symlink("README.md", os.path.join(folder, "link"))
        write(folder, "README.md", "changed again\n")
        beside_a_link = ask(action="checkpoint")
        self.assertEqual((beside_a_link["complete"], beside_a_link["notice"]), (later["complete"], later["notice"]))
        os.remove(os.path.join(folder, "link"))
        self.assertEqual(ask(action="checkpoint")["complete"], True)

    def assert_sound(self, repo):
        fsck = git("--git-dir=" + repo, "fsck", "--full", "--strict", "--no-dangling")
        self.assertEqual(fsck.stdout + fsck.stderr, "")

if __name__ == "__main__":
    unittest.main()
