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

The SWITCHes are the launch's fixed ones, which the benchmark passes from
browser_arguments(), so both sides start the browser the same way. Either
way it then closes the browser (Browser.close, waits for its exit,
removes the profile folder), untimed, and prints one line to standard
output, "elapsed_ns N": the nanoseconds of the timed part. Anything going
wrong ends it with a message on standard error and exit status 1."""
import fcntl
import json
import os
import shutil
import socket
import subprocess
import sys
import time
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


def main(argv):
    ours, switches = (argv[:argv.index("--")], argv[argv.index("--") + 1:]) if "--" in argv else (argv, None)
    if switches and len(ours) == 3 and ours[0] == "launch":
        elapsed = launch(ours[1], ours[2], switches)
    elif switches and len(ours) == 4 and ours[0] == "evaluate":
        elapsed = evaluate(ours[1], ours[2], int(ours[3]), switches)
    else:
        sys.stderr.write(__doc__)
        return 2
    print("elapsed_ns %d" % elapsed, flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
