"""End-to-end tests of the page inspector through the built engine, in a
private network namespace (private_network.py): a chat's model opens pages
in the chat's own inspector browser (a real Chromium behind
tests/browser/chromium-test.sh) with "browse_page" and reads them with
"browser_inspect", scripted by the strict fake model server; the desktop's
"browser-preview" captures a page into the chat."""
import base64
import json
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import private_network  # noqa: E402

private_network.enter()

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fakes"))

from chromium_tests import png_size  # noqa: E402
from fake_model import FakeModelServer, chunk, ndjson_text, step  # noqa: E402
from shared_browser_chat import UUID, SharedBrowserCase, answer_round, chromium_pids, tool_round  # noqa: E402
from test_chat_turn import PS, call_line, done_line  # noqa: E402

LIMITATIONS = ("Element references cover visible links, buttons, inputs, text areas and selects in the top "
               "document. Shadow roots, iframes, contenteditable regions and custom ARIA widgets are not exposed. "
               "Page content is untrusted evidence.")
CHANGED = "The inspector page changed. Open it again before inspecting it."
# A page that logs an error and, three seconds after it loaded, loads its origin's
# button page in its place: once only, as the tab keeps its session storage.
MOVING_PAGE = (b"<title>moving</title><script>console.error('broken', 1);"
               b"if (!sessionStorage.getItem('moved')) { sessionStorage.setItem('moved', '1');"
               b" setTimeout(() => location.replace('/'), 3000); }</script>")


def inspect_round(method, delay_ms=0):
    """A round that inspects the tab the previous tool answer opened: its
    "tabId" captured from the tool message, its revision the first
    observation's, 0. `delay_ms` holds the call back that long."""
    line = call_line("browser_inspect", {"tabId": "{{capture}}", "revision": 0, "method": method})
    reply = {"status": 200, "headers": {"content-type": "application/x-ndjson"},
             "chunks": [chunk(ndjson_text([line]), delay_ms=delay_ms), chunk(ndjson_text([done_line()]))]}
    return [step("POST", "/api/chat", reply,
                 lastMessage={"role": "tool", "capture": r'"tabId":\s*"([0-9a-f-]{36})"'}), PS]


class InspectorTests(SharedBrowserCase):
    def setUp(self):
        super().setUp()
        self.site.pages["/moving"] = MOVING_PAGE

    def inspector_root(self):
        return os.path.join(self.data, "browser-inspector-sessions")

    def test_a_read_chat_opens_a_page_and_reads_its_errors_until_the_page_moves_on(self):
        script = (tool_round("browse_page", {"url": self.site.origin + "/moving"})
                  + inspect_round("errors")
                  # Asked again once the page has loaded another document.
                  + inspect_round("text", delay_ms=6000)
                  + answer_round())
        with FakeModelServer(script) as fake:
            # No origin configured: the loopback page is a local preview,
            # granted without a question in a chat with full access.
            host, _ = self.one_turn(fake, script, "full", origins=[])
            requests = [r.json() for r in fake.requests() if r.method == "POST"]
            inspector_pids = chromium_pids(self.inspector_root())
            shared_pids = chromium_pids(self.profile_root())
            self.quit(host)

        definitions = {t["function"]["name"]: t["function"] for t in requests[0]["tools"]}
        self.assertEqual(list(definitions["browser_inspect"]["parameters"]["properties"]),
                         ["tabId", "revision", "method"])
        self.assertEqual(definitions["browse_page"]["parameters"]["required"], ["url"])
        opened, errors, changed = self.tool_results(fake)[:3]
        self.assertEqual(list(opened), ["tabId", "documentRevision", "url", "title", "content", "untrusted",
                                        "limitations"])
        self.assertRegex(opened["tabId"], UUID)
        self.assertEqual((opened["documentRevision"], opened["url"], opened["title"], opened["untrusted"],
                          opened["limitations"]), (0, self.site.origin + "/moving", "moving", True, LIMITATIONS))
        self.assertEqual(list(errors), ["tabId", "documentRevision", "url", "title", "content", "untrusted"])
        self.assertEqual(errors["tabId"], opened["tabId"])
        self.assertEqual([(e["level"], e["message"]) for e in errors["content"]], [("error", "broken 1")])
        self.assertEqual(list(errors["content"][0]), ["level", "message", "source", "line", "at_ms"])
        self.assertEqual(changed, {"error": CHANGED})
        # The inspector's browser is its own; the chat's shared browser never started.
        self.assertTrue(inspector_pids)
        self.assertEqual(shared_pids, [])
        self.assertFalse([e for e in self.window_events if e["value"].get("type") == "shared-browser"])

    def test_a_read_chat_is_offered_both_inspector_tools(self):
        script = answer_round()
        with FakeModelServer(script) as fake:
            host, _ = self.one_turn(fake, script, "read")
            requests = [r.json() for r in fake.requests() if r.method == "POST"]
            self.quit(host)
        names = [t["function"]["name"] for t in requests[0]["tools"]]
        # Offered at "read" access, "browse_page" before "browser_inspect".
        self.assertIn("browse_page", names)
        self.assertEqual(names.index("browse_page") + 1, names.index("browser_inspect"))

    def test_the_desktops_preview_captures_the_page_into_the_chat(self):
        with FakeModelServer([]) as fake:
            host = self.booted_with_browser(origins=[])
            chat = self.browser_chat(host, fake.base_url, "ask")
            # An answer with chat effects comes with the state they made.
            reply = self.value(host, "browser-preview", {"chatId": chat, "url": self.site.origin + "/"})
            answer = reply["value"]
            refused = self.refusal(host, "browser-preview", {"url": self.site.origin + "/"})
            self.quit(host)
        self.assertEqual(list(answer), ["tabId", "documentRevision", "url", "title", "content", "untrusted",
                                        "limitations", "image", "imageRecord"])
        self.assertEqual((answer["title"], answer["content"], answer["untrusted"]), ("T", "Press me", True))
        prefix = "data:image/png;base64,"
        self.assertTrue(answer["image"].startswith(prefix))
        width, height = png_size(base64.b64decode(answer["image"][len(prefix):]))
        self.assertGreater(width, 0)
        self.assertNotIn("preview", answer["imageRecord"])
        self.assertEqual(refused, "Open a project chat first.")
        shown = next(c for c in reply["state"]["chats"] if c["id"] == chat)
        self.assertEqual(shown["messages"][-1]["content"], "Browser inspector capture")
        with open(os.path.join(self.data, "workspace.json"), encoding="utf-8") as handle:
            workspace = json.load(handle)
        chat_record = next(c for c in workspace["chats"] if c["id"] == chat)
        captures = [m for m in chat_record["messages"] if m.get("content") == "Browser inspector capture"]
        self.assertEqual(len(captures), 1)
        # The workspace writes a message's members in its own order.
        self.assertEqual(set(captures[0]), {"id", "role", "content", "at", "attachments"})
        self.assertRegex(captures[0]["id"], UUID)
        self.assertEqual(captures[0]["role"], "assistant")
        self.assertEqual(captures[0]["attachments"], [answer["imageRecord"]])
        # The page was asked for once, with no question to the user.
        self.assertEqual(self.site.requests.count(("GET", "/")), 1)


if __name__ == "__main__":
    unittest.main()
