"""End-to-end tests of the end of the engine's start, which runs beside the
main window's requests: the workspace's first save is not waited for before
"window-create", nothing the shell sends is served before the start has
ended, and a failing save still ends the start with its own text."""
import os
import unittest

from engine_host import EngineExited
from test_engine_bridge import FAILED, EngineCase

SAVE_FAILED = ("Could not save the workspace (Is a directory (os error 21)). The last saved copy is kept, "
               "and your changes stay open until a save succeeds.")


class StartBesideWindowTests(EngineCase):
    def test_a_failing_first_save_ends_the_start_with_its_text_however_the_shell_answers(self):
        for shell in ("answers and asks at once", "refuses the window", "never answers"):
            with self.subTest(shell=shell):
                self.data = os.path.join(self.tmp, shell.replace(" ", "-"))
                # A folder where the save puts its intent mark: the workspace
                # loads, and its first save fails.
                os.makedirs(os.path.join(self.data, "persist-intent.json"))
                host = self.host().start()
                host.send(host.bootstrap_message())
                seen = []
                try:
                    while True:
                        message = host.read_message()
                        seen.append(message)
                        if message.get("type") != "host" or shell == "never answers":
                            continue
                        if shell == "refuses the window":
                            host.answer(message, error="The window could not be created.")
                        else:
                            host.answer(message, value=None)
                            host.invoke(len(seen), "state")
                except EngineExited:
                    pass
                self.assertEqual(host.wait(), 1)
                self.assertEqual(host.stderr_text(), FAILED + SAVE_FAILED + "\n")
                # Nothing was served and no session began.
                self.assertEqual([m.get("type") for m in seen], ["host"] * len(seen))
                self.assertEqual(seen[0]["method"], "window-create")
                self.assertEqual(self.events(host), [("engine-exit", "error")])

    def test_a_request_sent_during_the_window_requests_is_served_after_them(self):
        host = self.host().start()
        host.send(host.bootstrap_message())
        create = host.expect_host_request("window-create")
        host.invoke(7, "state")
        host.answer(create, value=None)
        for _ in range(2):
            host.answer(host.expect_host_request("window-op"), value=None)
        reply = host.read_message()
        self.assertEqual((reply["type"], reply["id"], reply["value"]["ok"]), ("result", 7, True))
        self.assertTrue(os.path.isfile(os.path.join(self.data, "workspace.json")))
        host.send({"type": "app-quit"})
        host.close_stdin()
        self.assertEqual(host.wait(), 0, host.stderr_text())
        self.assertEqual(self.events(host), [("session-start", "open"), ("session-end", "quit"),
                                             ("engine-exit", "normal")])


if __name__ == "__main__":
    unittest.main()
