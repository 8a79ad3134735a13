#!/usr/bin/env python3
"""The main window's page with a chat of 10,000 messages, in Debian's
Chromium through scripts/ui-dev on the real engine, beside a bare page
served by the same bridge that draws the same chat the plainest way, in the
same run.

The workspace is written as workspace.json into the data folder before the
engine starts: a short chat, chosen, and the long one, whose messages are
prompts and answers of every kind the transcript draws (Markdown, code
blocks, tool cards, pictures). Each round loads the page with the short chat
chosen and clicks the long chat's button:

  choose   from the click to the end of the frame that first holds the
           chat's last words (goal: 300 ms)
  nodes    the DOM's elements, the most of the chat shown at its end and at
           its start (goal: under 3,000)
  scroll   the chat scrolled from its end to its very first message, 3,000
           pixels a frame: the longest main-thread task meanwhile (the
           browser's "longtask" entries, reported only over 50 ms: 0 means
           none; goal: none over 50 ms), with the longest gap between two
           frames and the frames it took beside it
  heap     the page's JavaScript heap after a garbage collection, once
           scrolled (goal: 150 MB)
  composer from the click on the long chat's button, and from the click
           back on the short chat's, to the end of the frame that first
           holds that chat's own composer (its box's data-chat-id)
  key      a key typed at the end of a 10 MB draft, from its press to the
           end of the frame that holds it: the median of five keys (the
           page's draft as a paste of 10 MB makes it; goal: one frame, 17 ms)

The yardstick is the bare page: on its own click it makes the same
"chat-select" call and writes every message of the chat as the plain text
of an <article> in one scrolled box, the least code that shows the chat
(no Markdown, no virtual list: all 10,000 rows are in its DOM); its one
plain <textarea> is the chosen chat's once the call has answered, and holds
the 10 MB draft as its value.

A warm-up run is not counted; the table gives the medians of the runs.

  /usr/bin/python3 bench/frontend_longchat_bench.py [--build build-rel] [--runs 3] [--json FILE]

takes the engine and runtime folder from BRACKMOOR_TEST_ENGINE and
BRACKMOOR_TEST_RUNTIME when both are set, else builds brackmoor_engine and
dev_runtime in the build folder (a Release build, configured when it has
none yet) and runs those. Needs node, npm ci in runtime/frontend and
Debian's chromium (BRACKMOOR_CHROMIUM names another)."""

# scripts/bench runs it (bench/README.md):
# bench-limit: 900
# bench-goal: choosing the long chat to its last words on screen | page_choose_to_last_ms | bare_choose_to_last_ms | <= 300 ms
# bench-goal: DOM elements with the long chat shown | page_dom_nodes | bare_dom_nodes | < 3000
# bench-goal: longest main-thread task scrolling end to start | page_scroll_longest_task_ms | bare_scroll_longest_task_ms | <= 50 ms
# bench-goal: longest gap between frames scrolling end to start | page_scroll_longest_frame_gap_ms | bare_scroll_longest_frame_gap_ms | -
# bench-goal: frames scrolling end to start | page_scroll_frames | bare_scroll_frames | -
# bench-goal: JavaScript heap with the long chat shown, MB | page_heap_mb | bare_heap_mb | <= 150
# bench-goal: a click on the long chat to its composer on screen | page_composer_long_ms | bare_composer_long_ms | <= 300 ms
# bench-goal: a click back on the short chat to its composer on screen | page_composer_back_ms | bare_composer_back_ms | <= 100 ms
# bench-goal: a key typed into a 10 MB draft to its frame | page_key_in_10mb_draft_ms | bare_key_in_10mb_draft_ms | <= 17 ms
import json
import os
import sys
import tempfile

from frontend_pages import (arguments, chromium, engine_and_runtime, figures_of, frontend_with_bare_page, print_table,
                                 run_driver, write_figures)

MESSAGES = 10_000
LONG_CHAT = "long"
LONG_TITLE = "Long chat"
SHORT_CHAT = "short"
SHORT_TITLE = "Short chat"
FIRST_WORDS = "The very first prompt of the long chat."
LAST_WORDS = "The last answer of the long chat."
AT = "2026-01-01T00:00:00.000Z"
PICTURE = ("data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAQAAAAECAIAAAAmkwkpAAAAEklEQVR4nGP4z8CAB+GTG8HSALfKY52fT"
           "cuYAAAAAElFTkSuQmCC")

BARE_HTML = """<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>bare long chat</title>
<script src="/__ui-dev/ipc.js?window=main"></script>
<script src="/bare.js"></script></head>
<body style="margin:0"></body></html>
"""
# The least a page can do: a button per chat from "state"; on a click,
# "chat-select" and every message of the chosen chat as a plain <article>.
BARE_JS = """"use strict";
(function () {
  var ipc = window.__BRACKMOOR_IPC__;
  function call(method, args) {
    return ipc.invoke("desktop_invoke", { channel: "brackmoor:invoke", method: method, args: args || {} }).then(function (answer) {
      if (!answer || !answer.ok) throw new Error(method + " failed");
      return answer.value;
    });
  }
  function draw(view) {
    var chat = view.chats.filter(function (entry) { return entry.id === view.activeChatId; })[0];
    var log = document.getElementById("bare-log");
    var rows = document.createDocumentFragment();
    chat.messages.forEach(function (message) {
      var article = document.createElement("article");
      article.textContent = message.content;
      article.style.whiteSpace = "pre-wrap";
      article.style.margin = "0 0 12px";
      rows.append(article);
    });
    log.replaceChildren(rows);
    log.scrollTop = log.scrollHeight;
    document.getElementById("bare-box").dataset.chatId = chat.id;
  }
  call("state").then(function (view) {
    var bar = document.createElement("div");
    var log = document.createElement("div");
    log.id = "bare-log";
    log.style.cssText = "height:700px;overflow-y:auto;font:16px sans-serif;padding:0 16px";
    var box = document.createElement("textarea");
    box.id = "bare-box";
    box.rows = 3;
    box.dataset.chatId = view.activeChatId;
    view.chats.forEach(function (chat) {
      var button = document.createElement("button");
      button.textContent = chat.title;
      button.addEventListener("click", function () {
        call("mutate", { operation: "chat-select", value: chat.id }).then(draw);
      });
      bar.append(button);
    });
    document.body.append(bar, log, box);
  });
})();
"""


def assistant_text(index):
    kind = index % 5
    if kind == 0:
        return "Answer %d in one line." % index
    if kind == 1:
        return "Answer %d with **bold** text, a list:\n\n- one\n- two\n- three\n\nand a closing line." % index
    if kind == 2:
        code = "\n".join("const value%d = %d * %d;" % (line, line, index) for line in range(12))
        return "Answer %d with code:\n\n```ts\n%s\n```\n" % (index, code)
    if kind == 3:
        return "Answer %d, a longer paragraph. %s" % (index, "Words follow words until the line wraps more than once. " * 8)
    return "Answer %d after a tool ran." % index


def long_messages(count):
    messages = []
    for index in range(count):
        if index % 2 == 0:
            content = FIRST_WORDS if index == 0 else "Prompt %d: tell me about part %d." % (index, index)
            messages.append({"id": "m%d" % index, "role": "user", "content": content, "at": AT})
            continue
        message = {"id": "m%d" % index, "role": "assistant", "status": "completed", "model": "m1", "at": AT,
                   "content": LAST_WORDS if index == count - 1 else assistant_text(index)}
        if index % 5 == 4:
            message["activities"] = [{"type": "activity", "title": "Read file", "detail": "notes/part-%d.md" % index,
                                      "status": "completed"}]
        if index % 50 == 7:
            message["images"] = [PICTURE]
        messages.append(message)
    return messages


def write_workspace(data, project):
    """workspace.json in `data`: one project, the short chat chosen, the long chat beside it."""
    selection = {"providerId": "ol", "modelId": "m1", "effort": ""}
    provider = {"id": "ol", "kind": "ollama", "protocol": "ollama", "mode": "local", "name": "Ollama",
                "url": "http://127.0.0.1:9", "models": [{"id": "m1", "name": "M1", "tools": True, "contextWindow": 131072}]}

    def chat(chat_id, title, messages):
        return {"id": chat_id, "projectId": "p1", "title": title, "selection": selection, "access": "inherit",
                "messages": messages, "createdAt": AT}
    workspace = {"setupComplete": True, "selection": selection, "providers": [provider],
                 "projects": [{"id": "p1", "name": "Site", "path": project, "access": "workspace"}],
                 "chats": [chat(SHORT_CHAT, SHORT_TITLE, [{"id": "s0", "role": "user", "content": "A short chat.", "at": AT}]),
                           chat(LONG_CHAT, LONG_TITLE, long_messages(MESSAGES))],
                 "activeChatId": SHORT_CHAT, "activeProjectId": "p1"}
    os.makedirs(data, mode=0o700, exist_ok=True)
    os.makedirs(project, exist_ok=True)
    with open(os.path.join(data, "workspace.json"), "w", encoding="utf-8") as handle:
        json.dump(workspace, handle, separators=(",", ":"))


def main():
    options = arguments(__doc__, "the long chat in the main window").parse_args()
    engine, runtime = engine_and_runtime(os.path.abspath(options.build))
    built = os.path.join(runtime, "payload", "frontend")
    with tempfile.TemporaryDirectory(prefix="frontend-longchat-bench-") as work:
        frontend = frontend_with_bare_page(built, work, BARE_HTML, BARE_JS)
        data = os.path.join(work, "data")
        write_workspace(data, os.path.join(work, "project"))
        env = dict(os.environ)
        if options.screenshot:
            env["FRONTEND_LONGCHAT_BENCH_SHOT"] = os.path.abspath(options.screenshot)
        rounds = run_driver("frontend_longchat_bench", work, {
            "engine": engine, "runtime": runtime, "frontend": frontend, "data": data, "chromium": chromium(),
            "runs": options.runs, "longChat": LONG_CHAT, "longTitle": LONG_TITLE, "shortChat": SHORT_CHAT,
            "shortTitle": SHORT_TITLE,
            "lastWords": LAST_WORDS, "firstWords": FIRST_WORDS}, env)
    figures = figures_of(rounds)
    print("a chat of %d messages; %d runs, medians (min-max)" % (MESSAGES, len(rounds)))
    print_table(rounds, figures)
    write_figures(options.json, figures)


if __name__ == "__main__":
    sys.exit(main())
