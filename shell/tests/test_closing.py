"""What a page holds when the program ends is kept: words typed into the
composer of the real main window with xdotool, 10 ms a key while the page
is kept busy, and the program ended at once, by a close of its window or
by SIGTERM, are the chat's draft when the program starts again on the same
data folder (the page hears on "brackmoor-closing" that its window closes,
after the keys typed before, and the program goes on once it has)."""

import os
import signal
import unittest

import test_input_order as order
import webdriver
from test_input_order import BUSY, COMPOSER, COMPOSER_TEXT, IDLE_MODEL, WATCH
from test_real_window import DESKTOP_RUNTIME, ModelServer, RealWindowCase
from test_webdriver import process_table

# (how the program is ended, what is typed just before)
ENDINGS = [
    ("its window closed", "typed, then closed"),
    ("SIGTERM", "typed, then ended"),
]


@unittest.skipUnless(DESKTOP_RUNTIME, "no desktop runtime")
class ClosingTests(RealWindowCase):
    # Where the pointer goes, as the input order's tests find it.
    origin = order.InputOrderTests.origin
    on_screen = order.InputOrderTests.on_screen
    click_into = order.InputOrderTests.click_into

    def start_program(self):
        driver = self.start_driver(automation=True)
        session = driver.session(self.launcher)
        session.wait_for_script("return document.readyState === 'complete'", "the page to load")
        return driver, session

    def end_program(self, driver, session, how):
        running = self.program_processes()
        if how == "SIGTERM":
            shell = next(pid for pid in running if running.get(process_table()[pid][0]) is None)
            os.kill(shell, signal.SIGTERM)
        else:
            self.send_close(webdriver.wait_until(lambda: self.sized("^Wrenhollow$", False), "the main window")[0])
        webdriver.wait_until(lambda: not [pid for pid, start in running.items()
                                          if process_table().get(pid, (None, None))[1] == start],
                             "the program to end", describe=self.situation)
        # The driver's session went with the program.
        session.ended = True
        driver.stop()

    def test_words_typed_right_before_the_program_ends_are_the_draft_at_the_next_start(self):
        model = ModelServer(self, IDLE_MODEL)
        driver, session = self.start_program()
        self.set_up_workspace(session, model)
        for how, words in ENDINGS:
            with self.subTest(how):
                session.execute(WATCH)
                composer = webdriver.wait_until(lambda: session.execute("return " + COMPOSER), "the composer")
                self.click_into(session, composer, self.origin(session))
                session.execute("%s.value = ''; return true" % COMPOSER)
                session.execute(BUSY)
                self.xdotool("type", "--delay", "10", words)
                self.end_program(driver, session, how)
                driver, session = self.start_program()
                shown = webdriver.wait_until(lambda: session.execute(COMPOSER_TEXT), "the draft in the composer",
                                             bound=10, describe=lambda: repr(session.execute(COMPOSER_TEXT)))
                self.assertEqual(shown, words)
        session.end()


if __name__ == "__main__":
    unittest.main()
