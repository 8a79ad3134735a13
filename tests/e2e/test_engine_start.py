"""End-to-end tests of what the engine's start no longer waits for before
"window-create": the workspace's first save runs beside the main window's
requests, nothing the shell sends is served before it has ended, and its
failure still ends the start with its own text; the model client's trust
store is read in the background, and a turn right after the start waits
for it."""
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fakes"))

from engine_host import EngineExited  # noqa: E402
from fake_model import FakeModelServer, make_test_certs  # noqa: E402
from test_chat_turn import PS, ChatTurnCase, chat_step, done_line, ndjson_reply, text_line  # noqa: E402
from test_engine_bridge import FAILED, EngineCase  # noqa: E402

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
                except (EngineExited, BrokenPipeError):
                    pass  # the engine may end at any point of the exchange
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


class TrustStoreTests(ChatTurnCase):
    def test_a_turn_right_after_the_start_reaches_a_model_over_tls_trusted_through_ssl_cert_file(self):
        certs = os.path.join(self.tmp, "certs")
        ca_file = make_test_certs(certs)
        script = [chat_step(ndjson_reply([text_line("Secure."), done_line()])), PS]
        with FakeModelServer(script, tls=certs) as fake:
            host = self.host(env={"SSL_CERT_FILE": ca_file}).start()
            host.send(host.bootstrap_message())
            host.open_main_window()
            self.boot_ready(host)
            chat_id = self.make_chat(host, fake.base_url)
            self.assertTrue(fake.base_url.startswith("https://"))
            self.assertEqual(self.value(host, "send", {"chatId": chat_id, "prompt": "hello"}), {"started": True})
            self.until_event(host, ("finished",))
            self.quit(host)
        message = self.saved_chat(chat_id)["messages"][-1]
        self.assertEqual((message["status"], message["content"]), ("completed", "Secure."))


if __name__ == "__main__":
    unittest.main()
