"""End-to-end tests of the prompt queue under kill -9: while a chat's turn
runs six prompts are queued, and the engine is killed (SIGKILL) at a random
moment while the queue drains them into turns against the strict fake model
server; it is then started again on the same data folder (live steering's
own kill loop is test_steering_kills.py). Every prompt that "queue-prompt" acknowledged must then be in the
chat exactly once, still queued or as its user message, in the order it was
queued."""
import os
import random
import shutil
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fakes"))

from engine_host import EngineExited  # noqa: E402
from fake_model import FakeModelServer  # noqa: E402
from kill_loops import IN_MOVED_TO, KillLoopCase, KillOnName  # noqa: E402
from test_chat_turn import PS, ChatTurnCase, chat_step, done_line, ndjson_reply, text_line  # noqa: E402

KEY = "A" * 43 + "="
TRIALS = 100
PROMPTS = 6
HOLD = "hold the chat"
SAVED = "workspace.json"


def kill_arms(rng, landings, span):
    """Per trial, what arms its kill: on even trials the moment a chosen save
    has landed, on odd ones a random moment of the calibrated span."""
    def arm_for(trial, folder):
        if trial % 2 == 0:
            count = rng.randint(1, landings)
            return lambda host: KillOnName(folder, SAVED, host.proc, mask=IN_MOVED_TO, count=count)
        delay = rng.uniform(0, span)

        def arm(host):
            timer = threading.Timer(delay, host.proc.kill)
            timer.start()
            return timer
        return arm
    return arm_for


def counting_arm(folder, watch):
    """An arm that kills nothing and counts the saves landed, and when it began."""
    def arm(host):
        watch["killer"] = KillOnName(folder, SAVED, host.proc, mask=IN_MOVED_TO, count=None)
        watch["began"] = time.monotonic()
        return watch["killer"]
    return arm


def kept_prompts(case, chat, prompts, acknowledged, sent):
    """Checks that the chat as restarted holds the held turn's prompt once
    and the queued prompts each once, in their order, as user messages and
    then queued: every acknowledged one, and none that was never sent. A
    prompt whose answer the kill cut off may be kept or not. Answers how many
    were sent as user messages."""
    users = [m["content"] for m in chat["messages"] if m.get("role") == "user"]
    case.assertEqual(users[:1], [HOLD])
    queued = [q["prompt"] for q in chat.get("promptQueue") or []]
    kept = users[1:] + queued
    case.assertEqual(kept, prompts[:len(kept)], (acknowledged, users, queued))
    case.assertGreaterEqual(len(kept), len(acknowledged), (acknowledged, users, queued))
    case.assertLessEqual(len(kept), sent)
    return len(users) - 1


class QueueKillCase(KillLoopCase):
    """Beside a case whose boot_in(folder) starts an engine on a data folder."""

    def stored_chat(self, folder, chat_id):
        """The chat as the next start reads it."""
        host = self.boot_in(folder)
        try:
            return self.chat_in_view(host, chat_id)
        finally:
            self.finish(host)


class QueueKillTests(QueueKillCase, ChatTurnCase):
    def fake_script(self):
        """The chat's first turn answers slowly, so that the prompts are
        queued while it runs; every queued prompt's turn answers at once."""
        slow = ndjson_reply([text_line("Held."), done_line()], delays=[300, 0])
        quick = ndjson_reply([text_line("Done."), done_line()])
        return {"order": "match", "steps": [
            chat_step(slow, lastMessage={"role": "user", "content": HOLD}, repeat="any"),
            chat_step(quick, lastMessage={"role": "user"}, repeat="any"),
            dict(PS, repeat="any"),
        ]}

    def boot_in(self, folder):
        self.data = folder
        self.window_events = []
        self.taken = 0
        host = self.started(masterKey=KEY)
        self.boot_ready(host)
        return host

    def drain_under_kill(self, host, chat_id, prompts, arm):
        """Starts the held turn, queues the prompts while it runs and follows
        the drain until the engine is killed or every turn has finished;
        answers the prompts acknowledged and the number of prompts sent."""
        self.assertEqual(self.value(host, "send", {"chatId": chat_id, "prompt": HOLD}), {"started": True})
        self.until_event(host, ("started",))
        killer = arm(host)
        acknowledged, sent, finished = [], 0, 0
        try:
            for prompt in prompts:
                self.next_id = getattr(self, "next_id", 100) + 1
                host.invoke(self.next_id, "queue-prompt", {"chatId": chat_id, "prompt": prompt})
                sent += 1
                reply = self.collect(host, {self.next_id})[self.next_id]
                self.assertTrue(reply["value"]["ok"], reply)
                acknowledged.append(prompt)
            while finished < 1 + len(prompts):
                if self.until_event(host, ("finished",), timeout=30)["chatId"] == chat_id:
                    finished += 1
        except (EngineExited, BrokenPipeError):
            pass
        finally:
            killer.join()
            self.finish(host)
        return acknowledged, sent

    def test_a_killed_drain_never_loses_or_doubles_an_acknowledged_prompt(self):
        rng = random.Random(106)
        with FakeModelServer(self.fake_script()) as fake:
            template = os.path.join(self.tmp, "template")
            host = self.boot_in(template)
            chat_id = self.make_chat(host, fake.base_url)
            self.quit(host)
            self.finish(host)

            # One drain to its end gives the kills their range: how many
            # saves it lands and how long it takes.
            calibration = os.path.join(self.tmp, "calibration")
            shutil.copytree(template, calibration)
            watch = {}
            prompts = ["calibration %d" % i for i in range(PROMPTS)]
            acknowledged, _ = self.drain_under_kill(self.boot_in(calibration), chat_id, prompts,
                                                    counting_arm(calibration, watch))
            landings, span = watch["killer"].seen, time.monotonic() - watch["began"]
            self.assertEqual(acknowledged, prompts)
            self.assertGreater(landings, 2 * PROMPTS)

            arm_for = kill_arms(rng, landings, span)
            mid_drain = 0
            for trial in range(TRIALS):
                with self.subTest(trial=trial):
                    folder = os.path.join(self.tmp, "trial-%03d" % trial)
                    shutil.copytree(template, folder)
                    prompts = ["trial %d prompt %d" % (trial, i) for i in range(PROMPTS)]
                    acknowledged, sent = self.drain_under_kill(self.boot_in(folder), chat_id, prompts,
                                                               arm_for(trial, folder))
                    started = kept_prompts(self, self.stored_chat(folder, chat_id), prompts, acknowledged, sent)
                    if 0 < started < PROMPTS:
                        mid_drain += 1
                    shutil.rmtree(folder)
            # The kills reached the drain itself, not only its ends.
            self.assertGreater(mid_drain, TRIALS // 10)


if __name__ == "__main__":
    unittest.main()
