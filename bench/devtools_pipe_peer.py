#!/usr/bin/python3
"""The plain program the browser benchmarks time the engine beside: it starts
the browser through the same wrapper with the same twelve arguments the
engine's launch gives it, its DevTools pipe on descriptors 3 and 4, and
speaks DevTools over that pipe (JSON texts ended by NUL) with nothing else
between them.

  devtools_pipe_peer.py launch WRAPPER DATA -- SWITCH...
      makes DATA/browser-sessions (0700) when missing and a fresh
      brackmoor-browser-<uuid> profile folder (0700) in it, points the
      browser at a closed port of 127.0.0.1 as its proxy, starts it (the
      pipe, the folder and the proxy, then the SWITCHes) and waits for
      Target.createTarget {"url": "about:blank"} to answer. Timed: all of
      that, from before the folders are made to the answer.
  devtools_pipe_peer.py evaluate WRAPPER DATA COUNT -- SWITCH...
      the same launch, then Target.attachToTarget {"targetId", "flatten":
      true} on the new page and COUNT sequential Runtime.evaluate
      {"expression": "1"} on its session. Timed: the COUNT commands only.

  devtools_pipe_peer.py observe WRAPPER DATA URL SCRIPTS -- SWITCH...
      the same launch and session, then the page loaded from URL (below),
      then rounds: for each line read from standard input one
      Runtime.evaluate {"expression", "returnByValue": true} of the
      observation script of SCRIPTS, whose value must hold exactly
      "elements" elements. Timed: each evaluation, from before it is
      written to its answer read.
  devtools_pipe_peer.py click WRAPPER DATA URL SCRIPTS -- SWITCH...
      the same, each round first the observation (untimed), then the click
      of its first element: the action script of SCRIPTS with its
      configuration written in (the page id and revision of SCRIPTS, the
      observation's "mutation_revision" and that element's reference), its
      Runtime.evaluate as above, which must answer "click-ready" with x and
      y, then Input.dispatchMouseEvent mouseMoved, mousePressed and
      mouseReleased there, the last two with "button": "left" and
      "clickCount": 1. Timed: from writing the configuration in to the last
      event's answer. At the end the page's window.benchClicks must count
      one click a round.

SCRIPTS is a JSON file the benchmark writes with the scripts as the
controller builds them: {"page_id", "revision", "elements", "observation",
"action", "action_config_marker"}, the action script holding the marker
where its configuration goes. The page is loaded as the controller's are
not: the browser's proxy is the closed port, so the one request of URL is
paused (Fetch.enable with that URL as its only pattern) and fulfilled with
the bytes the origin serves for URL, fetched here directly; the page thus
has the address and the document the controller's page has. Page.navigate
is answered and Page.loadEventFired seen before the rounds begin.

The SWITCHes are the launch's fixed ones, which the benchmark passes from
browser_arguments(), so both sides start the browser the same way. The
launch and evaluate modes then close the browser (Browser.close, wait for
its exit, remove the profile folder), untimed, and print one line to
standard output, "elapsed_ns N": the nanoseconds of the timed part. The
observe and click modes print "elapsed_ns N" after each round and close
the browser at the end of standard input. Anything going wrong ends it
with a message on standard error and exit status 1."""
import base64
import fcntl
import json
import os
import shutil
import socket
import subprocess
import sys
import time
import urllib.request
import uuid

DEVTOOLS_INPUT_FD = 3
DEVTOOLS_OUTPUT_FD = 4
CLOSE_WAIT_S = 10


def fail(text):
    sys.stderr.write("devtools_pipe_peer: %s\n" % text)
    sys.exit(1)


def closed_port():
    """A port of 127.0.0.1 that nothing listens on: bound, read, let go."""
    probe = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    probe.bind(("127.0.0.1", 0))
    port = probe.getsockname()[1]
    probe.close()
    return port


def fresh_profile(data):
    """DATA/browser-sessions made private, and a new profile folder in it."""
    root = os.path.join(data, "browser-sessions")
    try:
        os.mkdir(root, 0o700)
    except FileExistsError:
        pass
    os.chmod(root, 0o700)
    folder = os.path.join(root, "brackmoor-browser-" + str(uuid.uuid4()))
    os.mkdir(folder, 0o700)
    os.chmod(folder, 0o700)
    return folder


class Browser:
    """The wrapper started with the engine's arguments and its pipe."""

    def __init__(self, wrapper, data, switches):
        self.folder = fresh_profile(data)
        self.next_id = 0
        self.received = b""
        to_browser, self.commands = os.pipe()
        self.answers, from_browser = os.pipe()
        arguments = [wrapper, "--remote-debugging-pipe", "--user-data-dir=" + self.folder,
                     "--proxy-server=http://127.0.0.1:%d" % closed_port()] + switches

        def place_pipe():
            # Copied above 9 first: os.pipe() may have handed out 3 or 4
            # themselves, and a dup2 onto a descriptor's own number would
            # leave it close-on-exec.
            high_reads = fcntl.fcntl(to_browser, fcntl.F_DUPFD, 10)
            high_writes = fcntl.fcntl(from_browser, fcntl.F_DUPFD, 10)
            os.dup2(high_reads, DEVTOOLS_INPUT_FD)
            os.dup2(high_writes, DEVTOOLS_OUTPUT_FD)
            os.close(high_reads)
            os.close(high_writes)

        self.process = subprocess.Popen(arguments, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL, close_fds=False, preexec_fn=place_pipe)
        os.close(to_browser)
        os.close(from_browser)

    def send(self, method, params, session=None):
        """Writes one command; its id."""
        self.next_id += 1
        message = {"id": self.next_id, "method": method, "params": params}
        if session is not None:
            message["sessionId"] = session
        data = json.dumps(message, separators=(",", ":")).encode() + b"\0"
        while data:
            data = data[os.write(self.commands, data):]
        return self.next_id

    def message(self):
        """The next message the browser wrote; None at the pipe's end."""
        while b"\0" not in self.received:
            chunk = os.read(self.answers, 1 << 16)
            if not chunk:
                return None
            self.received += chunk
        text, self.received = self.received.split(b"\0", 1)
        return json.loads(text)

    def call(self, method, params, session=None):
        """One command and its "result", events before it passed over."""
        wanted = self.send(method, params, session)
        while True:
            answer = self.message()
            if answer is None:
                fail("the browser's pipe ended before %s answered" % method)
            if answer.get("id") != wanted:
                continue
            if "result" not in answer:
                fail("%s failed: %s" % (method, json.dumps(answer.get("error"))))
            return answer["result"]

    def close(self):
        """Browser.close, the exit, the profile folder gone."""
        self.send("Browser.close", {})
        while self.message() is not None:
            pass
        try:
            self.process.wait(timeout=CLOSE_WAIT_S)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        os.close(self.commands)
        os.close(self.answers)
        shutil.rmtree(self.folder)


def launch(wrapper, data, switches):
    started = time.monotonic_ns()
    browser = Browser(wrapper, data, switches)
    browser.call("Target.createTarget", {"url": "about:blank"})
    elapsed = time.monotonic_ns() - started
    browser.close()
    return elapsed


def evaluate(wrapper, data, count, switches):
    browser = Browser(wrapper, data, switches)
    target = browser.call("Target.createTarget", {"url": "about:blank"})["targetId"]
    session = browser.call("Target.attachToTarget", {"targetId": target, "flatten": True})["sessionId"]
    started = time.monotonic_ns()
    for _ in range(count):
        browser.call("Runtime.evaluate", {"expression": "1"}, session)
    elapsed = time.monotonic_ns() - started
    browser.close()
    return elapsed


def origin_body(url):
    """The bytes the origin serves for URL, asked for directly."""
    direct = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    with direct.open(url) as response:
        return response.read()


def load_page(browser, session, url):
    """Navigates the page to URL, fulfilling its request with the origin's
    bytes, until the navigation has answered and the load event fired."""
    body = base64.b64encode(origin_body(url)).decode()
    browser.call("Page.enable", {}, session)
    browser.call("Fetch.enable", {"patterns": [{"urlPattern": url, "requestStage": "Request"}]}, session)
    navigating = browser.send("Page.navigate", {"url": url}, session)
    fulfilling = set()
    navigated = loaded = False
    while not (navigated and loaded):
        message = browser.message()
        if message is None:
            fail("the browser's pipe ended while %s loaded" % url)
        if message.get("id") == navigating:
            result = message.get("result")
            if result is None or result.get("errorText"):
                fail("Page.navigate to %s failed: %s" % (url, json.dumps(message)))
            navigated = True
        elif message.get("id") in fulfilling:
            if "result" not in message:
                fail("Fetch.fulfillRequest failed: %s" % json.dumps(message.get("error")))
        elif message.get("method") == "Fetch.requestPaused":
            fulfilling.add(browser.send("Fetch.fulfillRequest", {
                "requestId": message["params"]["requestId"], "responseCode": 200,
                "responseHeaders": [{"name": "Content-Type", "value": "text/html; charset=utf-8"},
                                    {"name": "Cache-Control", "value": "no-store"}],
                "body": body}, session))
        elif message.get("method") == "Page.loadEventFired":
            loaded = True
    browser.call("Fetch.disable", {}, session)


def page_value(browser, session, expression):
    """The value of EXPRESSION in the page, evaluated as the controller
    evaluates its scripts; a script that threw ends the program."""
    answer = browser.call("Runtime.evaluate", {"expression": expression, "returnByValue": True}, session)
    if "exceptionDetails" in answer:
        fail("the page script threw: %s" % json.dumps(answer["exceptionDetails"])[:2000])
    return answer.get("result", {}).get("value")


def observed(value, scripts):
    """The observation's value, checked to hold the elements it should."""
    elements = value.get("elements") if isinstance(value, dict) else None
    if not isinstance(elements, list) or len(elements) != scripts["elements"]:
        fail("the observation gave %s elements, not %d" % (
            len(elements) if isinstance(elements, list) else "no", scripts["elements"]))
    return value


def page_rounds(wrapper, data, url, scripts_file, switches, one_round):
    """The launch, the session and the page at URL, then ONE_ROUND (given
    the browser, the session and the scripts; its nanoseconds) once for
    each line of standard input, each round's time printed as it ends."""
    with open(scripts_file, encoding="utf-8") as handle:
        scripts = json.load(handle)
    browser = Browser(wrapper, data, switches)
    target = browser.call("Target.createTarget", {"url": "about:blank"})["targetId"]
    session = browser.call("Target.attachToTarget", {"targetId": target, "flatten": True})["sessionId"]
    load_page(browser, session, url)
    rounds = 0
    for _ in sys.stdin:
        print("elapsed_ns %d" % one_round(browser, session, scripts), flush=True)
        rounds += 1
    return browser, session, scripts, rounds


def observe_round(browser, session, scripts):
    started = time.monotonic_ns()
    value = page_value(browser, session, scripts["observation"])
    elapsed = time.monotonic_ns() - started
    observed(value, scripts)
    return elapsed


def click_round(browser, session, scripts):
    value = observed(page_value(browser, session, scripts["observation"]), scripts)
    reference = value["elements"][0]["reference"]
    mutation_revision = value["mutation_revision"]
    started = time.monotonic_ns()
    config = json.dumps({"page_id": scripts["page_id"], "revision": scripts["revision"],
                         "mutation_revision": mutation_revision, "reference": reference, "action": "click",
                         "value": "", "delta_x": 0.0, "delta_y": 0.0}, separators=(",", ":"))
    script = scripts["action"].replace(scripts["action_config_marker"], config, 1)
    verdict = page_value(browser, session, script)
    if not isinstance(verdict, dict) or verdict.get("status") != "click-ready":
        fail("the action script answered %s, not click-ready" % json.dumps(verdict))
    for kind in ("mouseMoved", "mousePressed", "mouseReleased"):
        params = {"type": kind, "x": verdict["x"], "y": verdict["y"]}
        if kind != "mouseMoved":
            params["button"] = "left"
            params["clickCount"] = 1
        browser.call("Input.dispatchMouseEvent", params, session)
    return time.monotonic_ns() - started


def observe(wrapper, data, url, scripts_file, switches):
    browser, _, _, _ = page_rounds(wrapper, data, url, scripts_file, switches, observe_round)
    browser.close()


def click(wrapper, data, url, scripts_file, switches):
    browser, session, _, rounds = page_rounds(wrapper, data, url, scripts_file, switches, click_round)
    counted = page_value(browser, session, "window.benchClicks")
    if counted != rounds:
        fail("the page counted %s clicks in %d rounds" % (counted, rounds))
    browser.close()


def main(argv):
    ours, switches = (argv[:argv.index("--")], argv[argv.index("--") + 1:]) if "--" in argv else (argv, None)
    if switches and len(ours) == 3 and ours[0] == "launch":
        elapsed = launch(ours[1], ours[2], switches)
    elif switches and len(ours) == 4 and ours[0] == "evaluate":
        elapsed = evaluate(ours[1], ours[2], int(ours[3]), switches)
    elif switches and len(ours) == 5 and ours[0] in ("observe", "click"):
        (observe if ours[0] == "observe" else click)(ours[1], ours[2], ours[3], ours[4], switches)
        return 0
    else:
        sys.stderr.write(__doc__)
        return 2
    print("elapsed_ns %d" % elapsed, flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
