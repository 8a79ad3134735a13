#!/usr/bin/env python3
"""A strict stand-in for a Chromium-family browser started with
"--remote-debugging-pipe": it reads DevTools commands on descriptor 3 and
writes responses and events on descriptor 4, each message one JSON text
ended by a NUL byte. Standard library only.

Arguments that do not begin with "--fake-" are a browser's own and are
ignored, so the fake can stand where a browser is started. Its own, each
at most once:

  --fake-exit=N             exit with code N at once, before reading anything
  --fake-close-output       close descriptor 4 at once, then wait for the end
                            of descriptor 3 (or a signal)
  --fake-hang               read commands and never answer any
  --fake-deaf               never read descriptor 3 at all
  --fake-invalid-json       answer the first command with a text that is not JSON
  --fake-oversize=BYTES     answer the first command with BYTES bytes of a
                            message and no NUL, then keep reading
  --fake-stray              before each response, answer two ids never asked
  --fake-split              write each message in three pieces (the NUL alone
                            last), a short pause between them
  --fake-joined             write each response with an event before and after
                            it, all in one write
  --fake-reverse=K          hold the first K responses until all K are waiting,
                            then write them newest first in one write
  --fake-flood-stderr=BYTES write BYTES bytes to standard error before reading
  --fake-grandchild         start `sleep 1000` as a child first (it stays in
                            the fake's process group)
  --fake-pipe-heir          start `sleep 1000` as a child first that holds
                            descriptors 3 and 4 open, so the pipe outlives
                            the fake
  --fake-crash-handler=PATH start a process first as Chromium's crash handler
                            is started: forked twice and in a session of its
                            own, so it leaves the fake's group and tree at
                            once; it writes its process id to PATH and exits
                            0.2 s after the fake is gone
  --fake-stuck-close        ignore SIGTERM and never answer Browser.close
  --fake-log=PATH           append every message received to PATH as it came,
                            each ended by a line feed
  --fake-fail=METHOD        answer METHOD with the error -32000 "fake failure"
  --fake-exit-on=METHOD     exit with code 1 when METHOD arrives, unanswered
  --fake-hang-on=METHOD     never answer METHOD (the rest as usual)
  --fake-start-tab          hold a page "chrome://newtab/" of its own from
                            the start, as Chromium's start tab
  --fake-screenshot=BYTES   answer Page.captureScreenshot with an image of
                            exactly BYTES bytes (Base64 in "data"): a PNG of
                            64 by 48 pixels, or with "format" "jpeg" a JPEG's
                            markers around filler

Strictness: every message read must be a JSON object with a non-negative
integer "id" never used before, a text "method", an object "params" when
present and a text "sessionId" when present. A breach is written to standard
error as "fake_browser violation: ..." and the fake exits with status 3.

What it answers (like Chromium): Target.getTargets, Target.createTarget
(a new page; Target.targetCreated first while discovering),
Target.attachToTarget (flatten must be true; Target.attachedToTarget before
the response), Target.closeTarget (Target.detachedFromTarget for its
sessions and Target.targetDestroyed while discovering),
Target.setDiscoverTargets (Target.targetCreated for each page on true),
Browser.close (then exits 0), Browser.setDownloadBehavior, Fetch.enable,
Runtime.enable, Page.enable, Page.setInterceptFileChooserDialog,
Page.setLifecycleEventsEnabled, Page.navigate (frameId and
loaderId, then the lifecycle events "init" and "load"; a url of
"fake:unreachable" answers errorText "net::ERR_NAME_NOT_RESOLVED"),
Runtime.evaluate ("1" gives the number 1, anything else undefined),
Target.activateTarget, Page.getLayoutMetrics (a fixed 800 by 600 visual
viewport at scale 1.5, scrolled to 10, 120), Page.startScreencast,
Page.stopScreencast and Page.screencastFrameAck (all {}), and with
--fake-screenshot Page.captureScreenshot.
Commands of a session not attached fail with -32001 "Session with given id
not found."; unknown methods with -32601 "'<method>' wasn't found". Two of
its own, for tests: Fake.sized {"bytes": N} answers with a response of
exactly N bytes, and Fake.emit {"events": [message, ...]} writes those
messages as they are (a text as its bytes), then answers {}.
"""
import base64
import json
import os
import signal
import struct
import subprocess
import sys
import time
import zlib

IN_FD = 3
OUT_FD = 4


def violation(text):
    sys.stderr.write("fake_browser violation: %s\n" % text)
    sys.stderr.flush()
    os._exit(3)


def parse_arguments(argv):
    options = {}
    for arg in argv:
        if not arg.startswith("--fake-"):
            continue
        name, _, value = arg[len("--fake-"):].partition("=")
        if name in options:
            violation("argument given twice: " + arg)
        options[name] = value
    known = {"exit", "close-output", "hang", "deaf", "invalid-json", "oversize", "stray", "split", "joined",
             "reverse", "flood-stderr", "grandchild", "pipe-heir", "crash-handler", "stuck-close", "log", "fail", "exit-on",
             "hang-on", "start-tab", "screenshot"}
    for name in options:
        if name not in known:
            violation("unknown argument --fake-" + name)
    if "screenshot" in options and not options["screenshot"].isdigit():
        violation("--fake-screenshot takes a number of bytes")
    return options


def encode(message):
    # A text is sent as it stands: a message no JSON writer here would make
    # (a lone surrogate's escape, say).
    if isinstance(message, str):
        return message.encode()
    return json.dumps(message, separators=(",", ":")).encode()


# Commands whose result is empty, answered as such.
ANSWERED_EMPTY = {"Browser.setDownloadBehavior", "Fetch.enable", "Page.enable", "Runtime.enable",
                  "Page.setInterceptFileChooserDialog", "Page.setLifecycleEventsEnabled", "Page.startScreencast",
                  "Page.stopScreencast", "Page.screencastFrameAck"}


def png_chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


def fake_png(size):
    """A real 64 by 48 RGB PNG of exactly `size` bytes: a private ancillary
    chunk ("fkPd") between its header and its pixels pads it out."""
    width, height = 64, 48
    header = png_chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
    rows = b"".join(b"\0" + bytes([200, 40, 40]) * width for _ in range(height))
    tail = png_chunk(b"IDAT", zlib.compress(rows)) + png_chunk(b"IEND", b"")
    start = b"\x89PNG\r\n\x1a\n" + header
    padding = size - len(start) - len(tail) - 12
    if padding < 0:
        violation("--fake-screenshot needs at least %d bytes for a PNG" % (len(start) + len(tail) + 12))
    return start + png_chunk(b"fkPd", b"p" * padding) + tail


def fake_jpeg(size):
    """A JPEG's start and end markers around filler, exactly `size` bytes."""
    if size < 4:
        violation("--fake-screenshot needs at least 4 bytes for a JPEG")
    return b"\xff\xd8" + b"j" * (size - 4) + b"\xff\xd9"


class Browser:
    def __init__(self, options):
        self.options = options
        self.seen_ids = set()
        self.targets = {}  # target id -> {"url", "title"}
        self.sessions = {}  # session id -> target id
        self.discover = False
        self.count = 0
        self.held = []  # responses held back for --fake-reverse
        self.reversed = 0
        self.first_answered = False

    def new_id(self, prefix):
        self.count += 1
        return "%s%030X" % (prefix, self.count)

    def info(self, target):
        page = self.targets[target]
        return {"targetId": target, "type": "page", "title": page["title"], "url": page["url"],
                "attached": any(t == target for t in self.sessions.values()),
                "canAccessOpener": False, "browserContextId": "CONTEXT"}

    # ---- writing ----

    def write_raw(self, data):
        view = memoryview(data)
        while view:
            written = os.write(OUT_FD, view)
            view = view[written:]

    def send(self, messages):
        """Writes messages (already encoded, without NUL) as the options say."""
        if "split" in self.options:
            for text in messages:
                cut = max(1, len(text) // 3)
                for piece in (text[:cut], text[cut:], b"\0"):
                    self.write_raw(piece)
                    time.sleep(0.005)
            return
        self.write_raw(b"".join(text + b"\0" for text in messages))

    def respond(self, events_before, response, events_after=()):
        messages = [encode(e) for e in events_before]
        if "stray" in self.options:
            messages.append(encode({"id": response["id"] + 1_000_000, "result": {}}))
            messages.append(encode({"id": "not-asked", "result": {}}))
        if "joined" in self.options:
            messages.insert(0, encode({"method": "Fake.before", "params": {}}))
        if "reverse" in self.options and self.reversed < int(self.options["reverse"]):
            self.send(messages)
            self.held.append(encode(response))
            self.reversed += 1
            if len(self.held) >= int(self.options["reverse"]):
                self.send(list(reversed(self.held)))
                self.held = []
            messages = []
        else:
            messages.append(encode(response))
        messages.extend(encode(e) for e in events_after)
        if "joined" in self.options:
            messages.append(encode({"method": "Fake.after", "params": {}}))
        if messages:
            self.send(messages)

    # ---- reading ----

    def check(self, text):
        try:
            message = json.loads(text)
        except ValueError:
            violation("not JSON: %r" % text[:200])
        if not isinstance(message, dict):
            violation("not an object: %r" % text[:200])
        ident = message.get("id")
        if not isinstance(ident, int) or isinstance(ident, bool) or ident < 0:
            violation("bad id in %r" % text[:200])
        if ident in self.seen_ids:
            violation("id %d used twice" % ident)
        self.seen_ids.add(ident)
        if not isinstance(message.get("method"), str):
            violation("no method in %r" % text[:200])
        if "params" in message and not isinstance(message["params"], dict):
            violation("params not an object in %r" % text[:200])
        if "sessionId" in message and not isinstance(message["sessionId"], str):
            violation("sessionId not a text in %r" % text[:200])
        return message

    def handle(self, message):
        ident = message["id"]
        method = message["method"]
        params = message.get("params", {})
        session = message.get("sessionId")
        if "hang" in self.options:
            return
        if method == "Browser.close" and "stuck-close" in self.options:
            return
        if method == self.options.get("exit-on"):
            os._exit(1)
        if method == self.options.get("hang-on"):
            return
        if method == self.options.get("fail"):
            self.respond([], {"id": ident, "error": {"code": -32000, "message": "fake failure"}})
            return
        if not self.first_answered:
            self.first_answered = True
            if "invalid-json" in self.options:
                self.write_raw(b"{not json\0")
                return
            if "oversize" in self.options:
                left = int(self.options["oversize"])
                chunk = b"x" * (1 << 20)
                self.write_raw(b"{")
                left -= 1
                while left > 0:
                    self.write_raw(chunk[:left])
                    left -= min(left, len(chunk))
                return
        if session is not None and session not in self.sessions:
            self.respond([], {"id": ident, "error": {"code": -32001, "message": "Session with given id not found."}})
            return
        if method in ANSWERED_EMPTY:
            self.respond([], {"id": ident, "result": {}})
            return
        answer = getattr(self, "do_" + method.replace(".", "_"), None)
        if answer is None:
            self.respond([], {"id": ident, "error": {"code": -32601, "message": "'%s' wasn't found" % method}})
            return
        answer(ident, params, session)

    # ---- the commands ----

    def do_Target_getTargets(self, ident, params, session):
        self.respond([], {"id": ident, "result": {"targetInfos": [self.info(t) for t in self.targets]}})

    def do_Target_createTarget(self, ident, params, session):
        target = self.new_id("T")
        self.targets[target] = {"url": params.get("url", "about:blank"), "title": ""}
        before = [{"method": "Target.targetCreated", "params": {"targetInfo": self.info(target)}}] if self.discover else []
        self.respond(before, {"id": ident, "result": {"targetId": target}})

    def do_Target_attachToTarget(self, ident, params, session):
        target = params.get("targetId")
        if params.get("flatten") is not True:
            violation("attachToTarget without flatten")
        if target not in self.targets:
            self.respond([], {"id": ident, "error": {"code": -32602, "message": "No target with given id found"}})
            return
        new_session = self.new_id("S")
        self.sessions[new_session] = target
        event = {"method": "Target.attachedToTarget",
                 "params": {"sessionId": new_session, "targetInfo": self.info(target), "waitingForDebugger": False}}
        self.respond([event], {"id": ident, "result": {"sessionId": new_session}})

    def do_Target_closeTarget(self, ident, params, session):
        target = params.get("targetId")
        if target not in self.targets:
            self.respond([], {"id": ident, "error": {"code": -32602, "message": "No target with given id found"}})
            return
        events = []
        for sid in [s for s, t in self.sessions.items() if t == target]:
            del self.sessions[sid]
            events.append({"method": "Target.detachedFromTarget", "params": {"sessionId": sid, "targetId": target}})
        del self.targets[target]
        if self.discover:
            events.append({"method": "Target.targetDestroyed", "params": {"targetId": target}})
        self.respond([], {"id": ident, "result": {"success": True}}, events)

    def do_Target_setDiscoverTargets(self, ident, params, session):
        self.discover = params.get("discover") is True
        before = [{"method": "Target.targetCreated", "params": {"targetInfo": self.info(t)}}
                  for t in self.targets] if self.discover else []
        self.respond(before, {"id": ident, "result": {}})

    def do_Browser_close(self, ident, params, session):
        self.respond([], {"id": ident, "result": {}})
        os._exit(0)

    def do_Page_navigate(self, ident, params, session):
        target = self.sessions[session] if session else None
        if target is None:
            self.respond([], {"id": ident, "error": {"code": -32601, "message": "'Page.navigate' wasn't found"}})
            return
        loader = self.new_id("L")
        if params.get("url") == "fake:unreachable":
            self.respond([], {"id": ident, "result": {"frameId": target, "loaderId": loader,
                                                      "errorText": "net::ERR_NAME_NOT_RESOLVED"}})
            return
        self.targets[target]["url"] = params.get("url", "")
        after = [{"method": "Page.lifecycleEvent", "sessionId": session,
                  "params": {"frameId": target, "loaderId": loader, "name": name, "timestamp": 1.0}}
                 for name in ("init", "DOMContentLoaded", "load")]
        self.respond([], {"id": ident, "result": {"frameId": target, "loaderId": loader}}, after)

    def do_Runtime_evaluate(self, ident, params, session):
        if params.get("expression") == "1":
            result = {"type": "number", "value": 1, "description": "1"}
        else:
            result = {"type": "undefined"}
        self.respond([], {"id": ident, "result": {"result": result}})

    def do_Target_activateTarget(self, ident, params, session):
        if params.get("targetId") not in self.targets:
            self.respond([], {"id": ident, "error": {"code": -32602, "message": "No target with given id found"}})
            return
        self.respond([], {"id": ident, "result": {}})

    def do_Page_getLayoutMetrics(self, ident, params, session):
        visual = {"offsetX": 0, "offsetY": 0, "pageX": 10, "pageY": 120, "clientWidth": 800, "clientHeight": 600,
                  "scale": 1.5, "zoom": 1}
        layout = {"pageX": 10, "pageY": 120, "clientWidth": 800, "clientHeight": 600}
        content = {"x": 0, "y": 0, "width": 800, "height": 4000}
        self.respond([], {"id": ident, "result": {"layoutViewport": layout, "visualViewport": visual,
                                                  "contentSize": content, "cssLayoutViewport": layout,
                                                  "cssVisualViewport": visual, "cssContentSize": content}})

    def do_Page_captureScreenshot(self, ident, params, session):
        if "screenshot" not in self.options:
            self.respond([], {"id": ident, "error": {"code": -32601, "message": "'Page.captureScreenshot' wasn't found"}})
            return
        size = int(self.options["screenshot"])
        image = fake_jpeg(size) if params.get("format") == "jpeg" else fake_png(size)
        self.respond([], {"id": ident, "result": {"data": base64.b64encode(image).decode()}})

    def do_Fake_sized(self, ident, params, session):
        size = params.get("bytes")
        empty = len(encode({"id": ident, "result": {"pad": ""}}))
        if not isinstance(size, int) or size < empty:
            violation("Fake.sized needs bytes of at least %d" % empty)
        self.respond([], {"id": ident, "result": {"pad": "x" * (size - empty)}})

    def do_Fake_emit(self, ident, params, session):
        self.respond(params.get("events", []), {"id": ident, "result": {}})


def wait_for_end_of_input():
    while True:
        try:
            if not os.read(IN_FD, 65536):
                return
        except InterruptedError:
            continue


def start_crash_handler(pid_path):
    """Forks twice as Chromium's crash handler does; the handler reads a pipe
    whose other end only the fake holds, so its end of file is the fake's
    exit (before anyone reaps it)."""
    gone_read, gone_write = os.pipe()
    first = os.fork()
    if first == 0:
        try:
            os.setsid()
            if os.fork() != 0:
                os._exit(0)
            null = os.open(os.devnull, os.O_RDWR)
            for fd in (0, 1, 2):
                os.dup2(null, fd)
            # Nothing of the fake's is kept: not its pipe to the controller, not its end of this one.
            os.closerange(3, gone_read)
            os.closerange(gone_read + 1, os.sysconf("SC_OPEN_MAX"))
            partial = pid_path + ".part"
            with open(partial, "w") as out:
                out.write("%d\n" % os.getpid())
            os.rename(partial, pid_path)
            while True:
                try:
                    if not os.read(gone_read, 1):
                        break
                except InterruptedError:
                    continue
            time.sleep(0.2)
        finally:
            os._exit(0)
    os.close(gone_read)
    os.waitpid(first, 0)
    return gone_write  # kept open until the fake exits


def main():
    options = parse_arguments(sys.argv[1:])
    if "crash-handler" in options:
        start_crash_handler(options["crash-handler"])
    if "grandchild" in options:
        subprocess.Popen(["sleep", "1000"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL, close_fds=True)
    if "pipe-heir" in options:
        subprocess.Popen(["sleep", "1000"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL, pass_fds=(3, 4))
    if "stuck-close" in options:
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
    if "exit" in options:
        os._exit(int(options["exit"]))
    if "flood-stderr" in options:
        left = int(options["flood-stderr"])
        chunk = b"e" * (1 << 20)
        while left > 0:
            os.write(2, chunk[:left])
            left -= min(left, len(chunk))
    if "close-output" in options:
        os.close(OUT_FD)
        wait_for_end_of_input()
        return 0
    if "deaf" in options:
        while True:
            signal.pause()
    log = open(options["log"], "ab", buffering=0) if options.get("log") else None
    browser = Browser(options)
    if "start-tab" in options:
        browser.targets[browser.new_id("T")] = {"url": "chrome://newtab/", "title": "New Tab"}
    pending = b""
    while True:
        try:
            data = os.read(IN_FD, 1 << 16)
        except InterruptedError:
            continue
        if not data:
            return 0
        pending += data
        while b"\0" in pending:
            text, pending = pending.split(b"\0", 1)
            if log:
                log.write(text + b"\n")
            browser.handle(browser.check(text))


if __name__ == "__main__":
    try:
        sys.exit(main())
    except BrokenPipeError:
        os._exit(0)
