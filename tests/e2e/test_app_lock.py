"""End-to-end tests of the app lock's record as the built engine keeps it:
app-lock.json after configuring (its members, form, mode and password
hash, checked with Python's own scrypt), the back-off after a wrong
password, a lock required at start-up, and the record's size limit."""
import hashlib
import json
import os
import stat
import unittest

from test_core_requests import CoreCase

PASSWORD = "correct horse"
MEMBERS = ["schema", "salt", "hash", "requireOnStartup", "locked", "failedAttempts", "nextAllowedAt"]


def lock_hash(password, salt_hex):
    return hashlib.scrypt(password.encode("utf-8"), salt=bytes.fromhex(salt_hex), n=32768, r=8, p=1, dklen=64,
                          maxmem=64 * 1024 * 1024).hex()


def record_text(password, require_on_startup=False):
    salt = os.urandom(16).hex()
    record = {"schema": 1, "salt": salt, "hash": lock_hash(password, salt), "requireOnStartup": require_on_startup,
              "locked": False, "failedAttempts": 0, "nextAllowedAt": 0}
    return json.dumps(record, separators=(",", ":"))


class AppLockRecordTests(CoreCase):
    def lock_file(self):
        return os.path.join(self.data, "app-lock.json")

    def read_record(self):
        with open(self.lock_file(), "rb") as handle:
            text = handle.read()
        return text, json.loads(text)

    def test_configuring_writes_a_compact_private_record_with_the_scrypt_hash(self):
        host = self.booted()
        self.value(host, "lock-configure", {"password": PASSWORD, "requireOnStartup": True})
        text, record = self.read_record()
        self.assertEqual(list(record), MEMBERS)
        self.assertEqual(text, json.dumps(record, separators=(",", ":")).encode("utf-8"))
        self.assertEqual(stat.S_IMODE(os.stat(self.lock_file()).st_mode), 0o600)
        self.assertEqual(record["schema"], 1)
        self.assertRegex(record["salt"], "^[0-9a-f]{32}$")
        self.assertEqual(record["hash"], lock_hash(PASSWORD, record["salt"]))
        self.assertEqual([record[m] for m in MEMBERS[3:]], [True, False, 0, 0])
        # A second configuration draws a new salt.
        self.value(host, "lock-configure", {"password": "battery staple", "currentPassword": PASSWORD})
        _, changed = self.read_record()
        self.assertNotEqual(changed["salt"], record["salt"])
        self.assertEqual(changed["hash"], lock_hash("battery staple", changed["salt"]))

    def test_a_wrong_password_makes_the_next_attempt_wait(self):
        host = self.booted()
        self.value(host, "lock-configure", {"password": PASSWORD})
        self.value(host, "lock-now")
        self.assertEqual(self.refusal(host, "lock-unlock", {"password": "wrong password"}), "Incorrect password.")
        self.assertEqual(self.refusal(host, "lock-unlock", {"password": PASSWORD}), "Try again in 1 seconds.")
        _, record = self.read_record()
        self.assertEqual((record["locked"], record["failedAttempts"]), (True, 1))
        self.assertGreater(record["nextAllowedAt"], 0)

    def test_a_lock_required_at_start_up_starts_locked_and_leaves_the_file_alone(self):
        os.makedirs(self.data, mode=0o700)
        text = record_text(PASSWORD, require_on_startup=True).encode("utf-8")
        with open(self.lock_file(), "wb") as handle:
            handle.write(text)
        os.chmod(self.lock_file(), 0o600)
        host = self.booted()
        state = self.value(host, "lock-state")
        self.assertEqual(state, {"configured": True, "locked": True, "requireOnStartup": True, "remainingDelayMs": 0})
        self.assertEqual(self.refusal(host, "state"), "Wrenhollow is locked.")
        host.send({"type": "app-quit"})
        self.assertEqual(host.wait(), 0)
        self.assertEqual(self.read_record()[0], text)

    def test_the_record_is_read_up_to_its_limit(self):
        os.makedirs(self.data, mode=0o700)
        text = record_text(PASSWORD).encode("utf-8")
        # White space pads a valid record to exactly the limit: it is read.
        with open(self.lock_file(), "wb") as handle:
            handle.write(text + b" " * (64_000 - len(text)))
        host = self.booted()
        self.assertEqual(self.value(host, "lock-state")["configured"], True)
        self.value(host, "lock-now")
        self.assertFalse(self.value(host, "lock-unlock", {"password": PASSWORD})["locked"])
        host.send({"type": "app-quit"})
        self.assertEqual(host.wait(), 0)

        # One byte more and the engine does not start.
        with open(self.lock_file(), "wb") as handle:
            handle.write(text + b" " * (64_001 - len(text)))
        before = self.read_record()[0]
        host = self.host().start()
        host.send(host.bootstrap_message())
        self.assert_failed_start(host, "Invalid private storage file.")
        self.assertEqual(self.read_record()[0], before)


if __name__ == "__main__":
    unittest.main()
