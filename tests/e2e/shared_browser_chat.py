"""What the end-to-end tests of the chats' shared browsers share: a python3
origin, the model rounds the strict fake model server plays (a tool call,
an action on the snapshot the previous answer named, a closing answer),
the Chromium processes of a profile root, and the case that boots the
engine with the "browser" setting and makes browser chats. A test module
enters the private network namespace (private_network.py) before it
imports this one."""
import http.server
import json
import os
import re
import subprocess
import sys
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fakes"))

from chromium_tests import WRAPPER, take_chromium_lock  # noqa: E402
from fake_model import step  # noqa: E402
from test_chat_turn import PS, ChatTurnCase, call_line, chat_step, done_line, ndjson_reply, text_line  # noqa: E402

BUTTON_PAGE = b"<title>T</title><button onclick=\"document.title='clicked'\">Press me</button>"
# The page names its scroll position as the window's scrollBy moves it, not
# only at its "scroll" event, which waits for a frame the browser draws.
TALL_PAGE = (b"<title>top</title><body style='height:5000px'>"
             b"<script>addEventListener('scroll', () => { document.title = String(scrollY); });"
             b"const scrollByFirst = window.scrollBy.bind(window);"
             b"window.scrollBy = (...how) => { scrollByFirst(...how); document.title = String(scrollY); };</script>"
             b"<button onclick=\"document.title='pressed'\">Press me</button></body>")
UUID = re.compile(r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\Z")


class Origin:
    """A python3 origin on 127.0.0.1 serving `pages` (path to HTML bytes,
    or to (status, {header: value}, bytes) for another answer than 200; by
    default "/" the button page and "/tall" a page that names its scroll
    position in its title) and the log of what it was asked, with the
    request headers of each request in `headers`."""

    def __init__(self, pages=None):
        self.requests = []
        self.headers = []
        self.pages = dict(pages or {"/": BUTTON_PAGE, "/tall": TALL_PAGE})
        origin = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                origin.requests.append((self.command, self.path))
                origin.headers.append(dict(self.headers.items()))
                page = origin.pages.get(self.path)
                status, extra, body = page if isinstance(page, tuple) else (200 if page else 404, {}, page)
                self.send_response(status)
                for name, value in extra.items():
                    self.send_header(name, value)
                body = body or b"missing"
                self.send_header("Content-Type", "text/html; charset=utf-8")
                self.send_header("Content-Length", str(len(body)))
                self.send_header("Cache-Control", "no-store")
                self.end_headers()
                self.wfile.write(body)

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        self.origin = "http://127.0.0.1:%d" % self.port
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def tool_round(name, arguments):
    """One model round that calls a tool, and the request that follows."""
    return [chat_step(ndjson_reply([call_line(name, arguments), done_line()])), PS]


def captured_action_round(*actions):
    """A round that acts, once per argument set in one answer, on the
    snapshot the previous tool answer named: its "snapshotId" is captured
    from the tool message and put in each call."""
    calls = [{"function": {"name": "browser_action", "arguments": dict(arguments, snapshotId="{{capture}}")}}
             for arguments in actions]
    line = {"model": "m1", "done": False, "message": {"role": "assistant", "content": "", "tool_calls": calls}}
    reply = ndjson_reply([line, done_line()])
    return [step("POST", "/api/chat", reply,
                 lastMessage={"role": "tool", "capture": r'"snapshotId":\s*"([0-9a-f-]{36})"'}), PS]


def answer_round(text="Done."):
    return [chat_step(ndjson_reply([text_line(text), done_line()])), PS]


def listeners_of(pid):
    """The TCP ports the process listens on in this network namespace."""
    lines = subprocess.run(["ss", "-ltnpH"], capture_output=True, text=True, check=True).stdout
    ports = []
    for line in lines.splitlines():
        if "pid=%d," % pid in line:
            ports.append(int(line.split()[3].rsplit(":", 1)[1]))
    return sorted(ports)


def chromium_pids(profile_root):
    """Processes whose command line names a profile folder under the root."""
    pids = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % entry, "rb") as handle:
                command = handle.read()
        except OSError:
            continue
        if profile_root.encode() in command:
            pids.append(int(entry))
    return pids


class SharedBrowserCase(ChatTurnCase):
    read_timeout = 60

    def setUp(self):
        super().setUp()
        take_chromium_lock(self)
        self.site = Origin()
        self.addCleanup(self.site.close)

    def booted_with_browser(self, origins=None, executable=WRAPPER):
        """The engine started once to write its settings, the "browser"
        setting put in with it stopped (the executable and the allowed
        origins, by default the site's), then started again."""
        host = self.booted()
        self.quit(host)
        path = os.path.join(self.data, "settings.json")
        with open(path, encoding="utf-8") as handle:
            settings = json.load(handle)
        settings["values"]["browser.executable"] = executable
        settings["values"]["browser.allowedOrigins"] = [self.site.origin] if origins is None else origins
        with open(path, "w", encoding="utf-8") as handle:
            json.dump(settings, handle)
        self.window_events, self.taken = [], 0
        self.provider_id = None
        return self.booted()

    def browser_chat(self, host, base_url, access="full"):
        """A project chat of the given access, made the active chat."""
        if not getattr(self, "provider_id", None):
            state = self.mutate(host, "provider-save", {
                "kind": "ollama", "protocol": "ollama", "mode": "local", "name": "Ollama", "url": base_url,
                "models": [{"id": "m1", "name": "M1", "tools": True, "contextWindow": 131072}]})
            self.provider_id = state["providers"][-1]["id"]
        folder = os.path.join(self.tmp, "project-" + access)
        os.makedirs(folder, exist_ok=True)
        state = self.mutate(host, "project", {"path": folder, "name": "Site " + access, "access": access})
        project_id = next(p["id"] for p in state["projects"] if p["path"] == folder)
        state = self.mutate(host, "chat-create", {
            "projectId": project_id, "title": "Work", "activate": False,
            "selection": {"providerId": self.provider_id, "modelId": "m1", "effort": ""}})
        chat_id = state["createdChatId"]
        self.mutate(host, "chat-settings", {"id": chat_id, "access": access})
        self.mutate(host, "chat-select", chat_id)
        return chat_id

    def turn(self, host, chat_id, prompt="use the browser"):
        self.assertEqual(self.value(host, "send", {"chatId": chat_id, "prompt": prompt}), {"started": True})
        return self.until_event(host, ("finished",), timeout=120)

    def one_turn(self, fake, script, access="full", **boot):
        """The engine booted with the "browser" setting (`boot` as for
        booted_with_browser), a new chat of `access` and one turn in it
        until the fake model server got all of `script`; (host, chat)."""
        host = self.booted_with_browser(**boot)
        chat = self.browser_chat(host, fake.base_url, access)
        self.turn(host, chat)
        fake.wait_for_requests(len(script))
        return host, chat

    def events_of(self, kind):
        return [e["value"] for e in self.window_events if e["value"].get("type") == kind]

    def tool_results(self, fake):
        """The content of every tool message the model was sent, parsed, in order."""
        results = []
        for request in fake.requests():
            if request.method != "POST":
                continue
            messages = request.json().get("messages", [])
            # The answers of the round before: the tool messages at the end.
            answered = []
            while messages and messages[-1].get("role") == "tool":
                answered.insert(0, messages.pop())
            for message in answered:
                result = json.loads(message["content"])
                # A long answer is kept aside and shown with its reference.
                results.append(result["output"] if "savedResult" in result else result)
        return results

    def profile_root(self):
        return os.path.join(self.data, "browser-sessions")
