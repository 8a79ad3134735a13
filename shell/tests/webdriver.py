"""The W3C WebDriver protocol over HTTP (urllib and json only), spoken to
WebKitWebDriver, which starts the desktop program itself and drives its
real windows. What the tests of the real front end in the desktop program
build on: start the driver, open a session on the program, run scripts in
the page (plain or awaited), find an element by its accessible name, take a
screenshot, switch windows and end the session."""

import base64
import json
import os
import shlex
import signal
import socket
import subprocess
import time
import urllib.error
import urllib.request

# The key a web element reference travels under.
ELEMENT = "element-6066-11e4-a52e-4f735466cecf"
BOUND = 90


def write_launcher(path, program, stderr):
    """A browser binary for the driver at `path` (0755) that runs `program`
    as its child, with standard error to `stderr`. The driver kills the
    binary it started as soon as a session ends; the launcher is what it
    kills, and the program ends its own way (the driver closed its main
    window), its engine with it."""
    with open(path, "w", encoding="utf-8") as handle:
        handle.write("#!/bin/sh\n%s \"$@\" 2> %s\n" % (shlex.quote(program), shlex.quote(stderr)))
    os.chmod(path, 0o755)
    return path


class WebDriverError(Exception):
    """A W3C error answer: `error` is its code ("session not created", ...)."""

    def __init__(self, status, error, message):
        super().__init__("%s (%s): %s" % (error, status, message))
        self.status = status
        self.error = error
        self.message = message


def wait_until(predicate, what, bound=BOUND, describe=None):
    """`predicate()`'s first true value, tried every 0.1 s for `bound`
    seconds; else an AssertionError naming `what` (and `describe()`)."""
    deadline = time.monotonic() + bound
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            detail = ("\n" + describe()) if describe else ""
            raise AssertionError("timed out waiting for %s%s" % (what, detail))
        time.sleep(0.1)


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def request(base, method, path, body=None, timeout=BOUND):
    """One command; answers its "value" or raises WebDriverError."""
    data = None if body is None else json.dumps(body).encode()
    call = urllib.request.Request(base + path, data=data, method=method,
                                  headers={"Content-Type": "application/json; charset=utf-8"})
    try:
        with urllib.request.urlopen(call, timeout=timeout) as answer:
            return json.loads(answer.read() or b"{}").get("value")
    except urllib.error.HTTPError as failure:
        text = failure.read()
        try:
            value = json.loads(text)["value"]
            raise WebDriverError(failure.code, value.get("error"), value.get("message")) from None
        except (ValueError, KeyError, TypeError, AttributeError):
            raise WebDriverError(failure.code, "unknown error", text.decode(errors="replace")) from None


class Driver:
    """WebKitWebDriver on a free local port. `command` is put in front of
    the driver's own (a session bus, say); the driver and everything it
    starts, the browser binary included, get `env`."""

    def __init__(self, env, command=(), log=None):
        self.port = free_port()
        self.base = "http://127.0.0.1:%d" % self.port
        self.log_path = log
        output = open(log, "wb") if log else subprocess.DEVNULL
        try:
            self.process = subprocess.Popen([*command, "WebKitWebDriver", "--port=%d" % self.port],
                                            env=env, stdout=output, stderr=subprocess.STDOUT,
                                            start_new_session=True)
        finally:
            if log:
                output.close()
        wait_until(self.ready, "WebKitWebDriver to listen", describe=self.log)

    def ready(self):
        if self.process.poll() is not None:
            raise AssertionError("WebKitWebDriver ended with %s\n%s" % (self.process.returncode, self.log()))
        try:
            return request(self.base, "GET", "/status", timeout=5).get("ready")
        except (OSError, WebDriverError):
            return False

    def log(self):
        if not self.log_path or not os.path.exists(self.log_path):
            return ""
        with open(self.log_path, encoding="utf-8", errors="replace") as handle:
            return "driver log:\n" + handle.read()[-4000:]

    def session(self, binary, args=()):
        """A session whose browser is `binary` with `args`, started by the driver."""
        capabilities = {"capabilities": {"alwaysMatch": {
            "webkitgtk:browserOptions": {"binary": binary, "args": list(args)}}}}
        value = request(self.base, "POST", "/session", capabilities)
        return Session(self, value["sessionId"], value.get("capabilities", {}))

    def stop(self):
        """Ends the driver and whatever of its process group is left."""
        if self.process.poll() is None:
            os.killpg(self.process.pid, signal.SIGTERM)
            try:
                self.process.wait(timeout=BOUND)
            except subprocess.TimeoutExpired:
                os.killpg(self.process.pid, signal.SIGKILL)
                self.process.wait()
        try:
            os.killpg(self.process.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


class Session:
    def __init__(self, driver, session_id, capabilities):
        self.driver = driver
        self.id = session_id
        self.capabilities = capabilities
        self.ended = False

    def call(self, method, path, body=None):
        return request(self.driver.base, method, "/session/%s%s" % (self.id, path), body)

    # The page.
    def url(self):
        return self.call("GET", "/url")

    def title(self):
        return self.call("GET", "/title")

    def execute(self, script, *args):
        """The value `script` (a function body) returns."""
        return self.call("POST", "/execute/sync", {"script": script, "args": list(args)})

    def execute_async(self, script, *args):
        """The value an async function body's promise settles to; a
        rejection comes back as {"error": message} rather than as a driver
        error, so the page's own failure text is kept."""
        wrapped = ("const done = arguments[arguments.length - 1];"
                   "(async (...args) => {%s})(...Array.prototype.slice.call(arguments, 0, -1))"
                   ".then((value) => done({value: value === undefined ? null : value}),"
                   " (e) => done({error: String(e && e.message || e)}));" % script)
        return self.call("POST", "/execute/async", {"script": wrapped, "args": list(args)})

    def wait_for_script(self, script, what, *args, bound=BOUND):
        """The first true value of `script`, run until it has one."""
        return wait_until(lambda: self.execute(script, *args), what, bound)

    # Elements.
    def find_by_name(self, name, role=None):
        """The first rendered element whose accessible name is `name` (white
        space folded), of ARIA role `role` (explicit, or the tag's own: a
        button is "button", an h2 "heading"; a tag without one goes by its
        lower-case name) when given; None when there is none. The name is
        what aria-labelledby points to, else aria-label, the control's
        labels, an image's alt, the text of an element whose role takes its
        name from its content (button, link, heading, tab, menu item,
        option, ...), and last its title."""
        return self.execute("""
            const [name, role] = arguments;
            const norm = (text) => (text || "").replace(/\\s+/g, " ").trim();
            const implicit = {BUTTON: "button", A: "link", TEXTAREA: "textbox", H1: "heading", H2: "heading",
                              H3: "heading", H4: "heading", H5: "heading", H6: "heading", IMG: "img",
                              DIALOG: "dialog", NAV: "navigation", MAIN: "main", LI: "listitem", SUMMARY: "button",
                              OPTION: "option"};
            const fromContent = new Set(["button", "link", "heading", "tab", "menuitem", "menuitemcheckbox",
                                         "menuitemradio", "option", "checkbox", "radio", "switch", "treeitem",
                                         "cell", "columnheader", "rowheader", "tooltip", "listitem"]);
            const roleOf = (el) => el.getAttribute("role") || implicit[el.tagName] || el.tagName.toLowerCase();
            const nameOf = (el) => {
              if (el.hasAttribute("aria-labelledby"))
                return norm(el.getAttribute("aria-labelledby").split(/\\s+/)
                  .map((id) => document.getElementById(id)).filter(Boolean)
                  .map((ref) => ref.textContent).join(" "));
              if (el.hasAttribute("aria-label")) return norm(el.getAttribute("aria-label"));
              if (el.labels && el.labels.length) return norm([...el.labels].map((l) => l.textContent).join(" "));
              if (el.tagName === "IMG" && el.hasAttribute("alt")) return norm(el.getAttribute("alt"));
              const text = fromContent.has(roleOf(el)) ? norm(el.textContent) : "";
              return text || norm(el.getAttribute("title"));
            };
            const wanted = norm(name);
            for (const el of document.querySelectorAll("*")) {
              if (role && roleOf(el) !== role) continue;
              if (el.getClientRects().length > 0 && nameOf(el) === wanted) return el;
            }
            return null;""", name, role)

    def click(self, element):
        self.call("POST", "/element/%s/click" % element[ELEMENT], {})

    def send_keys(self, element, text):
        self.call("POST", "/element/%s/value" % element[ELEMENT], {"text": text})

    # Windows.
    def window_handles(self):
        return self.call("GET", "/window/handles")

    def window_handle(self):
        return self.call("GET", "/window")

    def switch_to_window(self, handle):
        self.call("POST", "/window", {"handle": handle})

    def screenshot(self, path):
        """The current window's picture as PNG, written to `path`; answers
        its bytes. The picture is the page's last drawn frame: two animation
        frames first, so that it shows the page as it is now."""
        self.execute_async("await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));")
        data = base64.b64decode(self.call("GET", "/screenshot"))
        with open(path, "wb") as handle:
            handle.write(data)
        return data

    def end(self):
        """Ends the session; the driver closes the session's windows first.
        A program that ends when its main window closes may take that
        window down itself while the driver still closes it, and the driver
        then reports "no such window" for a session it has ended all the
        same."""
        if self.ended:
            return
        self.ended = True
        try:
            request(self.driver.base, "DELETE", "/session/%s" % self.id)
        except WebDriverError as failure:
            if failure.error != "no such window":
                raise
