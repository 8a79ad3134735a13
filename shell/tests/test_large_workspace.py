"""The desktop program's real main window on a workspace of several
megabytes (a chat of 10,000 messages), driven through WebKitWebDriver under
Xvfb: the engine's views of it reach the page again and again, as answers to
the page's calls and as the events that follow a chat being chosen, and the
window is left idle in between, long enough for the web view to let go of
what it made for the page's messages. The program lives through it all, its
page keeps working and reports no fault."""

import json
import os
import unittest

import webdriver
from test_webdriver import DESKTOP_RUNTIME, WebDriverCase

MESSAGES = 10_000
LONG_TITLE = "Long chat"
FIRST = "The first message of the long chat."
LAST = "The last message of the long chat."
AT = "2026-01-01T00:00:00.000Z"
# Rounds of large answers, each followed by an idle window.
ROUNDS = 3
READS_PER_ROUND = 4
# The web view keeps the context it reads the page's messages in for some
# seconds after the last one and then drops it: the idle past that is the
# situation under test, not a wait for anything.
IDLE_SECONDS = 12
# The engine's view of the workspace through the page bridge: its size, and
# whether it holds the long chat's first and last messages.
READ_STATE = """
const answer = await window.__BRACKMOOR_IPC__.invoke('desktop_invoke',
    {channel: 'brackmoor:invoke', method: 'state', args: {}});
if (!answer || answer.ok !== true) throw new Error('state: ' + JSON.stringify(answer).slice(0, 500));
const text = JSON.stringify(answer.value);
return {length: text.length, first: text.includes(arguments[0]), last: text.includes(arguments[1])};"""
IDLE = "await new Promise((done) => setTimeout(done, arguments[0] * 1000)); return true;"
SHOWN = """
const log = document.querySelector('[role="log"][aria-label="Messages"]');
const article = log && [...log.querySelectorAll('article')].pop();
return !!article && article.textContent.includes(arguments[0]);"""


def long_chat():
    messages = []
    for number in range(MESSAGES):
        text = (FIRST if number == 0 else LAST if number == MESSAGES - 1
                else "Message %d: the notes for step %d are updated and `make check` passed." % (number, number))
        message = {"id": "m%d" % number, "role": "user" if number % 2 == 0 else "assistant", "content": text,
                   "at": AT}
        if number % 2:
            message["status"] = "completed"
        messages.append(message)
    return messages


@unittest.skipUnless(DESKTOP_RUNTIME, "no desktop runtime")
class LargeWorkspaceTests(WebDriverCase):
    def write_workspace(self):
        selection = {"providerId": "ol", "modelId": "m1", "effort": ""}
        provider = {"id": "ol", "kind": "ollama", "protocol": "ollama", "mode": "local", "name": "Ollama",
                    "url": "http://127.0.0.1:9", "models": [{"id": "m1", "name": "M1"}]}
        project = os.path.join(self.work, "project")
        os.makedirs(project, exist_ok=True)
        chats = [{"id": "c%d" % number, "projectId": "p1", "title": title, "selection": selection,
                  "access": "inherit", "messages": messages, "createdAt": AT}
                 for number, (title, messages) in enumerate([("Empty chat", []), (LONG_TITLE, long_chat())])]
        workspace = {"setupComplete": True, "selection": selection, "providers": [provider],
                     "assistant": {"name": "Wren"}, "user": {"name": "Ada"},
                     "projects": [{"id": "p1", "name": "Site", "path": project, "access": "workspace"}],
                     "chats": chats, "activeChatId": "c0", "activeProjectId": "p1"}
        os.makedirs(self.data, exist_ok=True)
        with open(os.path.join(self.data, "workspace.json"), "w", encoding="utf-8") as handle:
            json.dump(workspace, handle, separators=(",", ":"))

    def alive(self):
        return bool(self.program_processes())

    def test_views_of_several_megabytes_to_the_page_and_the_idle_window_leave_the_program_running(self):
        self.write_workspace()
        driver, session = self.open_main_window()
        describe = lambda: driver.log() + self.situation()
        chat = webdriver.wait_until(lambda: session.find_by_name(LONG_TITLE, "button"), "the long chat in the sidebar",
                                    describe=describe)
        # Chosen as a person chooses it: the engine's events with the new
        # view follow, and the transcript shows its end.
        session.click(chat)
        session.wait_for_script(SHOWN, "the long chat's last message", LAST)
        for round_number in range(ROUNDS):
            try:
                for _ in range(READS_PER_ROUND):
                    answer = session.execute_async(READ_STATE, FIRST, LAST)
                    self.assertNotIn("error", answer, answer)
                    self.assertEqual([answer["value"]["first"], answer["value"]["last"]], [True, True])
                    self.assertGreater(answer["value"]["length"], 1_000_000)
                idle = session.execute_async(IDLE, IDLE_SECONDS)
            except webdriver.WebDriverError as failure:
                # The driver lost the window: say whether the program is gone.
                self.fail("round %d: %s; the program %s\n%s"
                          % (round_number, failure, "still runs" if self.alive() else "ended", describe()))
            self.assertEqual(idle, {"value": True}, "round %d: %s" % (round_number, describe()))
            self.assertTrue(self.alive(), "round %d: the program ended\n%s" % (round_number, describe()))
        # The page still answers and saw nothing go wrong.
        self.assertTrue(session.execute(SHOWN, LAST))
        self.assertEqual(session.execute("return window.__BRACKMOOR_TEST_PAGE_FAULTS__"), [])
        session.screenshot(os.path.join(self.shots, "large-workspace.png"))


if __name__ == "__main__":
    unittest.main()
