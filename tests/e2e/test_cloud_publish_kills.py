"""End-to-end test of a publish to OpenSSH's SFTP server that the built
engine is killed (SIGKILL) in, at random moments of a 16 MiB upload: the
server's file holds the old content or the new one after every kill, or,
only where the server refuses the overwriting rename and the kill fell
between the two renames, the old content under the backup name beside it,
which the next publish of a restarted engine puts back before anything else.

The server is sshd of cloud_peers.py, chrooting its user, once as it comes
(it offers posix-rename) and once with that request refused, in the
module's private network namespace. Each kill moment is drawn from a seed
the failure message names."""
import base64
import hashlib
import os
import random
import re
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fakes"))

import private_network  # noqa: E402

private_network.enter()

import cloud_peers  # noqa: E402
from cloud_peers import NEEDS_ROOT, SftpPeer, machine_root  # noqa: E402
from test_cloud_staging import REMOTE_CHANGED, StagingCase, write  # noqa: E402

SIZE = 16 * 1024 * 1024
TRIALS = 50
NAME = "big.bin"
TEMPORARY_PREFIX = "." + NAME + ".upload-"
BACKUP = "." + NAME + ".upload-backup"
PUBLISHED = {"published": True, "name": NAME}
# One master key for every start, so that each restarted engine reads the saved connection.
MASTER_KEY = base64.b64encode(os.urandom(32)).decode("ascii")
WAIT = 120.0
# How often the test looks at the server's folder while it waits for a kill moment.
LOOK = 0.001


def setUpModule():
    cloud_peers.set_up_certificates("brackmoor-cloud-publish-kills-")


def tearDownModule():
    cloud_peers.tear_down_certificates()


def digest(path):
    with open(path, "rb") as handle:
        return hashlib.sha256(handle.read()).hexdigest()


def size_of(path):
    try:
        return os.stat(path).st_size
    except FileNotFoundError:
        return None


class KilledPublishCase(SftpPeer, StagingCase):
    """The kill loop over one link; the subclasses name the server."""
    read_timeout = 120
    # Whether a kill may leave the backup: only where no overwriting rename is allowed.
    backup_possible = False

    def engine(self):
        host = self.started(masterKey=MASTER_KEY)
        self.window_events.extend(host.early_events)
        self.boot_ready(host)
        return host

    def kill(self, host):
        """SIGKILL, then the pipes closed once the engine's last words are read."""
        host.kill()
        host.stderr_text()
        for stream in (host.proc.stdin, host.proc.stdout, host.proc.stderr):
            try:
                stream.close()
            except BrokenPipeError:
                pass

    def link_record(self, link):
        return next(record for record in self.links() if record["id"] == link)

    def listed(self, host, connection, folder=None):
        args = {"id": connection} if folder is None else {"id": connection, "folder": folder}
        return [item["id"] for item in self.value(host, "cloud-list", args)["entries"]]

    def temporaries(self, work):
        return [name for name in os.listdir(work) if name.startswith(TEMPORARY_PREFIX) and name != BACKUP]

    def wait_for(self, host, condition, what, seed, look):
        deadline = time.monotonic() + WAIT
        while not condition():
            if time.monotonic() > deadline:
                said = [host.read_message(timeout=1) for _ in range(1)]
                raise AssertionError("%s did not happen within %.0f s (seed %d); the engine said %r, the folder "
                                     "holds %r" % (what, WAIT, seed, said, os.listdir(os.path.dirname(self.served))))
            if look:
                time.sleep(look)

    def sshd_saw_the_end_after(self, seen_before):
        """Waits until sshd logged the end of a connection after `seen_before`
        (a length of its log), so that nothing more of it reaches the files."""
        cloud_peers.bounded_wait(lambda: re.search(r"(Connection closed by|Connection reset by|Disconnected from) ",
                                                   self.sshd.log_text()[seen_before:]),
                                 "sshd's log of the connection's end", timeout=WAIT)

    def moment_reached(self, work, served, revision, how, amount):
        """Whether the server's folder shows the kill moment, or the file was
        replaced already (the publish then ended before it)."""
        try:
            if os.stat(served).st_mtime_ns != revision:
                return True
        except FileNotFoundError:
            return True
        if how == "backup":
            return os.path.exists(os.path.join(work, BACKUP))
        sizes = [size_of(os.path.join(work, name)) or 0 for name in self.temporaries(work)]
        return any(size >= amount for size in sizes) if how == "grown" else SIZE in sizes

    def kill_moment(self, rng):
        """A condition on the server's folder to kill at: the temporary copy
        grown past a random size, complete, or (two renames) the backup made."""
        roll = rng.random()
        if roll < 0.75:
            return "grown", rng.randrange(SIZE)
        if roll < 0.9 or not self.backup_possible:
            return "complete", rng.uniform(0.0, 0.03)
        return "backup", 0.0

    def test_a_publish_killed_at_any_moment_leaves_the_old_or_the_new_content(self):
        seed = int.from_bytes(os.urandom(4), "big")
        rng = random.Random(seed)
        old, new = rng.randbytes(SIZE), rng.randbytes(SIZE)
        work, account = self.users_folder("work")
        served = self.served = write(os.path.join(work, NAME), old, owner=account)
        backup = os.path.join(work, BACKUP)

        host = self.engine()
        chat_id = self.make_chat(host, "http://127.0.0.1:9")
        self.project_folder = os.path.realpath(self.project_dir)
        connection = self.trusted(host)
        self.listed(host, connection)
        self.assertEqual(self.listed(host, connection, "/work"), ["/work/" + NAME])
        records = self.stage(host, chat_id, connection, "edit", ["/work/" + NAME])
        link = records[0]["id"]
        working_copy = self.assert_edit_record(records[0], chat_id, connection, NAME, "Lab")
        publish = {"chatId": chat_id, "id": link}
        contents = {hashlib.sha256(old).hexdigest(): old, hashlib.sha256(new).hexdigest(): new}

        def prepare():
            """The server's file as the link last saw it (its content and
            revision: a publish that ended records its own), the other
            content in the working copy, none of the killed uploads' copies
            left; the digests before and after, and the file's time."""
            for name in self.temporaries(work):
                os.remove(os.path.join(work, name))
            record = self.link_record(link)
            before = record["baseHash"]
            after = next(other for other in contents if other != before)
            write(served, contents[before], owner=account)
            recorded = int(record["file"]["revision"])
            os.utime(served, (recorded, recorded))
            with open(working_copy, "r+b") as handle:
                handle.write(contents[after])
            return before, after, os.stat(served).st_mtime_ns

        seen = {"before": 0, "after": 0, "backup": 0}
        for trial in range(TRIALS):
            context = "trial %d (seed %d)" % (trial, seed)
            if trial > 0:
                host = self.engine()
            before, after, revision = prepare()
            how, amount = self.kill_moment(rng)
            seen_before = len(self.sshd.log_text())
            self.next_id = getattr(self, "next_id", 100) + 1
            host.invoke(self.next_id, "cloud-publish", publish)
            # The renames take a round trip each: their moment is looked for without a pause.
            self.wait_for(host, lambda: self.moment_reached(work, served, revision, how, amount), how, seed,
                          0 if how == "backup" else LOOK)
            if how == "complete":
                time.sleep(amount)
            self.kill(host)
            self.sshd_saw_the_end_after(seen_before)

            backup_left = os.path.exists(backup)
            if os.path.exists(served):
                self.assertIn(digest(served), (before, after), context)
                seen["before" if digest(served) == before else "after"] += 1
                # Killed after the second rename: the new content is in
                # place, and the next publish is told the file changed.
                expected = ("refused", REMOTE_CHANGED)
            else:
                # Only between the two renames: the next publish puts the old
                # content back first, with the link's revision, and goes on.
                expected = ("published", PUBLISHED)
            if backup_left:
                self.assertTrue(self.backup_possible, context)
                self.assertEqual(digest(backup), before, context)
                # Beside the file, only once the new content is under its name.
                if os.path.exists(served):
                    self.assertEqual(digest(served), after, context)
                seen["backup"] += 1
                host = self.engine()
                reply = self.call(host, "cloud-publish", publish)["value"]
                answer = ("published", reply["value"]) if reply["ok"] else ("refused", reply["error"])
                self.assertEqual(answer, expected, context)
                self.assertEqual(digest(served), after, context)
                self.assertFalse(os.path.exists(backup), context)
                self.kill(host)
            else:
                self.assertTrue(os.path.exists(served), context)

        # What a kill between the two renames leaves, made by hand: the old
        # content under the backup name alone. A restarted engine's next
        # publish puts it back first, and then publishes.
        before, after, _ = prepare()
        os.rename(served, backup)
        host = self.engine()
        self.assertEqual(self.value(host, "cloud-publish", publish), PUBLISHED)
        self.assertEqual(digest(served), after)
        self.assertEqual(os.listdir(work), [NAME])
        self.quit(host)
        print("kills: %s (seed %d)" % (seen, seed), file=sys.stderr)
        # Most kill moments fall in the upload: a loop whose publishes all
        # ended before their kills tested nothing.
        self.assertGreater(seen["before"], 0, "no kill landed before its publish finished: %s (seed %d)"
                           % (seen, seed))


@unittest.skipUnless(machine_root(), NEEDS_ROOT)
class PosixRenameTests(KilledPublishCase):
    """OpenSSH as it comes: the overwriting rename is offered."""


@unittest.skipUnless(machine_root(), NEEDS_ROOT)
class TwoRenamesTests(KilledPublishCase):
    """The overwriting rename refused (and so not offered): the new content
    goes under the name through the backup name."""
    sftp_options = "-P posix-rename"
    backup_possible = True


del KilledPublishCase

if __name__ == "__main__":
    unittest.main()
