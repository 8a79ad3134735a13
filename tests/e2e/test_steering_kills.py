"""End-to-end tests of live steering from the prompt queue under kill -9:
a turn of the strict fake Codex program runs while six prompts are queued,
each is then delivered into it as live steering, and the engine is killed
(SIGKILL) at a random moment meanwhile; it is then started again on the same
data folder. Every prompt that "queue-prompt" acknowledged must then be in
the chat exactly once, still queued or as its user message, in the order it
was queued (the drain's own kill loop is test_queue_kills.py)."""
import os
import random
import shutil
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fakes"))

from engine_host import EngineExited  # noqa: E402
from test_codex_provider import COMPLETED, NOT_READY, CodexCase  # noqa: E402
from test_queue_kills import HOLD, PROMPTS, TRIALS, QueueKillCase, counting_arm, kept_prompts, kill_arms  # noqa: E402


class SteeringKillTests(QueueKillCase, CodexCase):
    """A Codex turn runs while six prompts are queued, and each is then
    steered into it by its queue id; the fake holds each delivery a moment
    before it answers, and a prompt queued beside it lands a save while the
    steering message is still "sending"."""

    def script_turn(self):
        self.script_codex({"turn/start": {"steps": [{"waitRequest": "turn/steer", "count": PROMPTS}, COMPLETED]},
                           "turn/steer": {"steps": [{"sleep": 150}], "stepsFirst": True}})

    def boot_in(self, folder):
        self.data = folder
        self.window_events = []
        self.taken = 0
        return self.booted_with_codex()

    def request(self, host, method, args):
        self.next_id = getattr(self, "next_id", 100) + 1
        host.invoke(self.next_id, method, args)
        return self.next_id

    def queue(self, host, chat_id, prompt):
        """Queues `prompt`; its queue id."""
        asked = self.request(host, "queue-prompt", {"chatId": chat_id, "prompt": prompt})
        reply = self.collect(host, {asked})[asked]["value"]
        self.assertTrue(reply["ok"], reply)
        chat = next(c for c in reply["value"]["chats"] if c["id"] == chat_id)
        return next(q["id"] for q in chat["promptQueue"] if q["prompt"] == prompt)

    def steer_under_kill(self, host, chat_id, prompts, filler, arm):
        """Starts the held turn, queues the prompts and steers each into it,
        the first once Codex takes steering and each later one with a filler
        prompt queued beside it, until the engine is killed or the turn has
        ended; answers the prompts acknowledged, the number sent and the
        order the chat keeps them in."""
        self.assertEqual(self.value(host, "send", {"chatId": chat_id, "prompt": HOLD}), {"started": True})
        self.until_event(host, ("started",))
        killer = arm(host)
        acknowledged, sent, fillers = [], 0, []
        try:
            ids = []
            for prompt in prompts:
                sent += 1
                ids.append(self.queue(host, chat_id, prompt))
                acknowledged.append(prompt)
            for index, queue_id in enumerate(ids):
                beside = None
                if index:
                    beside = filler % index
                    fillers.append(beside)
                    sent += 1
                while True:
                    steer = self.request(host, "steer-prompt", {"chatId": chat_id, "queueId": queue_id})
                    wanted = {steer}
                    if beside:
                        queued = self.request(host, "queue-prompt", {"chatId": chat_id, "prompt": beside})
                        wanted.add(queued)
                    replies = self.collect(host, wanted)
                    if beside:
                        self.assertTrue(replies[queued]["value"]["ok"], replies[queued])
                        acknowledged.append(beside)
                        beside = None
                    reply = replies[steer]["value"]
                    if reply.get("error") != NOT_READY:
                        break
                self.assertEqual(reply, {"ok": True, "value": {"steered": True}})
            self.until_event(host, ("finished",), timeout=30)
        except (EngineExited, BrokenPipeError):
            pass
        finally:
            killer.join()
            self.finish(host)
        return acknowledged, sent, prompts + fillers

    def test_a_kill_while_queued_prompts_are_steered_never_loses_or_doubles_one(self):
        rng = random.Random(103)
        self.script_turn()
        template = os.path.join(self.tmp, "template")
        host = self.boot_in(template)
        chat_id, _ = self.make_codex_chat(host, self.codex)
        self.quit(host)
        self.finish(host)

        calibration = os.path.join(self.tmp, "calibration")
        shutil.copytree(template, calibration)
        watch = {}
        self.script_turn()
        prompts = ["calibration %d" % i for i in range(PROMPTS)]
        acknowledged, _, order = self.steer_under_kill(self.boot_in(calibration), chat_id, prompts,
                                                       "calibration filler %d", counting_arm(calibration, watch))
        landings, span = watch["killer"].seen, time.monotonic() - watch["began"]
        self.assertEqual(acknowledged, order)
        chat = self.stored_chat(calibration, chat_id)
        self.assertEqual([m.get("steeringStatus") for m in chat["messages"] if m.get("steering")],
                         ["accepted"] * PROMPTS)
        # Every steered prompt became its message; fillers the queue drained
        # after the turn ended may have become theirs too before the end.
        self.assertGreaterEqual(kept_prompts(self, chat, order, acknowledged, len(order)), PROMPTS)

        arm_for = kill_arms(rng, landings, span)
        mid_steering = 0
        for trial in range(TRIALS):
            with self.subTest(trial=trial):
                folder = os.path.join(self.tmp, "trial-%03d" % trial)
                shutil.copytree(template, folder)
                self.script_turn()
                prompts = ["trial %d prompt %d" % (trial, i) for i in range(PROMPTS)]
                acknowledged, sent, order = self.steer_under_kill(
                    self.boot_in(folder), chat_id, prompts, "trial %d filler %%d" % trial, arm_for(trial, folder))
                chat = self.stored_chat(folder, chat_id)
                if 0 < kept_prompts(self, chat, order, acknowledged, sent) < PROMPTS:
                    mid_steering += 1
                shutil.rmtree(folder)
        # The kills reached the deliveries themselves, not only their ends.
        self.assertGreater(mid_steering, TRIALS // 10)
        self.assert_no_violations()


if __name__ == "__main__":
    unittest.main()
