#!/usr/bin/env python3
"""A strict stand-in for the Claude Code program ("claude") run by hand in a
terminal, Python standard library only. Tests put it on a temporary PATH as
"claude" (a symbolic link named claude).

"claude --version" prints "2.0.14 (Claude Code)" and exits 0. The only other
command lines it takes are none at all (a sign-in session) and
"--mcp-config FILE" (a project session), FILE being a JSON file with one
server in "mcpServers" of "type" "http" with a "url"; anything else is
refused with a message on standard error and exit 2.

Otherwise it runs interactively on its terminal, which it puts in raw mode
(the kernel echoes nothing; the program writes every line back itself):

  1. a greeting in ANSI colours naming its pid, then "split € done", the
     euro sign's three bytes in two writes 50 ms apart, then "mcp-config
     FILE" (or "mcp-config none") and "ready";
  2. every line it reads (ended by CR or LF) written back as it came,
     followed by CR LF; a line that begins with "!" is then run as one of
     the commands below, each of which reports with one line
     "fake-result NAME VALUE" (VALUE as said below) unless it ends the
     program. An unknown command, or a command with the wrong arguments,
     is written to standard error and ends the program with exit 2.

  !ignore-term            SIGTERM is ignored from now on             -> "on"
  !grandchild             starts "sleep 300" in the program's own
                          process group                              -> its pid
  !setsid-grandchild      starts "setsid sleep 300" (util-linux), a
                          child in a session and group of its own    -> its pid
                          (both grandchildren ignore SIGHUP and
                          SIGTERM: only SIGKILL ends them)
  !burst N                N bytes of "b" in one write, then the
                          result line                                -> N
  !flood N                N MiB of printable lines, then exit 0
  !stty                   "stty size" on the terminal                -> "ROWS COLS"
  !exit N                 exits at once with code N
  !tools                  the bridge's tools/list                    -> the names, comma-separated
  !call NAME JSON         the bridge's tools/call of NAME with the
                          JSON arguments (one object)                -> the JSON-RPC reply, compact

The bridge is spoken to as Claude Code speaks to an HTTP MCP server:
"initialize", "notifications/initialized", then the request, each a POST
of one JSON-RPC message with the server's headers (its bearer token).

Environment (optional):

  BRACKMOOR_FAKE_TERMINAL_LOG        a file that gets one JSON line per start:
                                     {"event": "version"|"session", "pid",
                                     "pgid", "sid", "argv", "cwd", "tty",
                                     "foreground", "env"} ("env": TERM,
                                     COLORTERM and the three Node variables a
                                     session must not inherit, when set)
  BRACKMOOR_FAKE_TERMINAL_FLOOD_MIB  N: after the greeting, print N MiB as
                                     "!flood N" does and exit 0
"""
import json
import os
import signal
import subprocess
import sys
import termios
import time
import tty
import urllib.error
import urllib.request

VERSION_TEXT = "2.0.14 (Claude Code)"
REFUSED_EXIT = 2
LOG_PATH = os.environ.get("BRACKMOOR_FAKE_TERMINAL_LOG")
WATCHED_ENV = ("TERM", "COLORTERM", "ELECTRON_RUN_AS_NODE", "NODE_OPTIONS", "NODE_PATH")
# One line of the flood: 63 printable bytes and a line feed.
FLOOD_LINE = b"0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ-\n"
OUT = 1


def refuse(text):
    sys.stderr.write("fake claude: %s\n" % text)
    sys.stderr.flush()
    os._exit(REFUSED_EXIT)


def log(event, argv):
    if not LOG_PATH:
        return
    try:
        terminal = os.ttyname(0)
        foreground = os.tcgetpgrp(0) == os.getpgid(0)
    except OSError:
        terminal, foreground = None, False
    record = {"event": event, "pid": os.getpid(), "pgid": os.getpgid(0), "sid": os.getsid(0), "argv": argv,
              "cwd": os.getcwd(), "tty": terminal, "foreground": foreground,
              "env": {name: os.environ[name] for name in WATCHED_ENV if name in os.environ}}
    fd = os.open(LOG_PATH, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o600)
    try:
        os.write(fd, (json.dumps(record) + "\n").encode("utf-8"))
    finally:
        os.close(fd)


def write(data):
    while data:
        done = os.write(OUT, data)
        data = data[done:]


def result(name, value):
    write(b"fake-result %s %s\r\n" % (name.encode(), str(value).encode("utf-8")))


def flood(mebibytes):
    block = FLOOD_LINE * (65536 // len(FLOOD_LINE))
    total = mebibytes * 1024 * 1024
    while total > 0:
        chunk = block[:total]
        write(chunk)
        total -= len(chunk)
    os._exit(0)


def read_config(path):
    """The one HTTP server of the --mcp-config file: its url and headers."""
    try:
        with open(path, encoding="utf-8") as handle:
            config = json.load(handle)
    except (OSError, ValueError) as error:
        refuse("cannot read --mcp-config %s: %s" % (path, error))
    servers = config.get("mcpServers") if isinstance(config, dict) else None
    if not isinstance(servers, dict) or len(servers) != 1:
        refuse("--mcp-config must name exactly one server in mcpServers")
    server = next(iter(servers.values()))
    if not isinstance(server, dict) or server.get("type") != "http" or not isinstance(server.get("url"), str):
        refuse("the --mcp-config server must be {\"type\": \"http\", \"url\": ...}")
    headers = server.get("headers", {})
    if not isinstance(headers, dict) or not all(isinstance(v, str) for v in headers.values()):
        refuse("the --mcp-config server's headers must be texts")
    return server["url"], headers


class Bridge:
    """A client of the session's MCP server, as Claude Code is one."""

    def __init__(self, config_path):
        if config_path is None:
            refuse("no --mcp-config was given: there is no bridge to call")
        self.url, self.headers = read_config(config_path)
        self.session = {}
        self.next_id = 0
        answer = self.post("initialize", {"protocolVersion": "2025-06-18", "capabilities": {},
                                          "clientInfo": {"name": "claude-code", "version": "2.0.14"}})
        version = (answer.get("result") or {}).get("protocolVersion")
        if version:
            self.session["mcp-protocol-version"] = version
        self.post("notifications/initialized", None, notify=True)

    def post(self, method, params, notify=False):
        body = {"jsonrpc": "2.0", "method": method}
        if not notify:
            body["id"] = self.next_id
            self.next_id += 1
        if params is not None:
            body["params"] = params
        headers = {"Content-Type": "application/json", "Accept": "application/json, text/event-stream"}
        headers.update(self.headers)
        headers.update(self.session)
        request = urllib.request.Request(self.url, data=json.dumps(body).encode("utf-8"), headers=headers,
                                         method="POST")
        try:
            with urllib.request.urlopen(request, timeout=60) as answer:
                content_type, data = answer.headers.get("Content-Type", ""), answer.read()
                if answer.headers.get("Mcp-Session-Id"):
                    self.session["Mcp-Session-Id"] = answer.headers["Mcp-Session-Id"]
        except urllib.error.HTTPError as error:
            refuse("the bridge answered %s with HTTP %d" % (method, error.code))
        except OSError as error:
            refuse("the bridge could not be reached for %s: %s" % (method, error))
        if notify:
            return None
        text = data.decode("utf-8", "replace")
        if content_type.startswith("text/event-stream"):
            events = [line[5:].strip() for line in text.splitlines() if line.startswith("data:")]
            text = events[-1] if events else ""
        try:
            parsed = json.loads(text)
        except ValueError:
            refuse("the bridge's answer to %s is not JSON: %r" % (method, text[:200]))
        if not isinstance(parsed, dict) or parsed.get("id") != body["id"]:
            refuse("the bridge's answer to %s is not its JSON-RPC reply: %r" % (method, text[:200]))
        return parsed


def whole_number(word, command):
    if not word.isdigit():
        refuse("%s takes a whole number, not %r" % (command, word))
    return int(word)


def deaf_to_endings():
    """A grandchild ignores SIGHUP and SIGTERM (kept across exec): only a
    SIGKILL ends it, not the terminal's hang-up nor a polite stop."""
    signal.signal(signal.SIGHUP, signal.SIG_IGN)
    signal.signal(signal.SIGTERM, signal.SIG_IGN)


def run_command(line, config_path):
    name, _, rest = line[1:].partition(" ")
    words = rest.split()
    if name == "ignore-term" and not words:
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        result(name, "on")
    elif name == "grandchild" and not words:
        child = subprocess.Popen(["sleep", "300"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL, preexec_fn=deaf_to_endings)
        result(name, child.pid)
    elif name == "setsid-grandchild" and not words:
        # Not a group leader, so setsid makes its own session and execs sleep in place.
        child = subprocess.Popen(["setsid", "sleep", "300"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL, preexec_fn=deaf_to_endings)
        result(name, child.pid)
    elif name == "burst" and len(words) == 1:
        count = whole_number(words[0], name)
        write(b"b" * count)
        write(b"\r\n")
        result(name, count)
    elif name == "flood" and len(words) == 1:
        flood(whole_number(words[0], name))
    elif name == "stty" and not words:
        done = subprocess.run(["stty", "size"], stdin=0, capture_output=True, text=True)
        if done.returncode != 0:
            refuse("stty size failed: %s" % done.stderr.strip())
        result(name, done.stdout.strip())
    elif name == "exit" and len(words) == 1:
        os._exit(whole_number(words[0], name))
    elif name == "tools" and not words:
        answer = Bridge(config_path).post("tools/list", {})
        tools = (answer.get("result") or {}).get("tools")
        if not isinstance(tools, list):
            refuse("tools/list answered no tool list: %r" % answer)
        result(name, ",".join(tool.get("name", "?") for tool in tools))
    elif name == "call" and words:
        tool, _, text = rest.partition(" ")
        try:
            arguments = json.loads(text) if text.strip() else {}
        except ValueError:
            refuse("!call takes a tool name and one JSON object")
        if not isinstance(arguments, dict):
            refuse("!call takes a tool name and one JSON object")
        answer = Bridge(config_path).post("tools/call", {"name": tool, "arguments": arguments})
        result(name, json.dumps(answer, separators=(",", ":")))
    else:
        refuse("unknown command or arguments: %r" % line)


def greet(config_path):
    write(b"\x1b[1;35mfake claude\x1b[0m \x1b[38;2;255;160;0m2.0.14\x1b[0m pid %d\r\n" % os.getpid())
    # The euro sign's bytes in two writes: a reader must carry the first two over.
    write(b"split \xe2\x82")
    time.sleep(0.05)
    write(b"\xac done\r\n")
    write(b"mcp-config %s\r\n" % (config_path or "none").encode("utf-8"))
    write(b"\x1b[32mready\x1b[0m\r\n")


def interact(config_path):
    pending = b""
    while True:
        try:
            chunk = os.read(0, 65536)
        except OSError:
            chunk = b""
        if not chunk:
            os._exit(0)
        pending += chunk
        while True:
            ends = [i for i in (pending.find(b"\r"), pending.find(b"\n")) if i >= 0]
            if not ends:
                break
            end = min(ends)
            line, pending = pending[:end], pending[end + 1:]
            if not line:
                continue  # the second half of CR LF
            write(line + b"\r\n")
            if line.startswith(b"!"):
                run_command(line.decode("utf-8", "replace"), config_path)


def main(argv):
    if argv == ["--version"]:
        log("version", argv)
        sys.stdout.write(VERSION_TEXT + "\n")
        return 0
    config_path = None
    if argv:
        if len(argv) != 2 or argv[0] != "--mcp-config":
            refuse("unexpected arguments %r (none, or --mcp-config FILE)" % (argv,))
        config_path = argv[1]
        read_config(config_path)
    if not os.isatty(0) or not os.isatty(1):
        refuse("an interactive session needs a terminal")
    log("session", argv)
    tty.setraw(0, termios.TCSANOW)
    greet(config_path)
    flood_mib = os.environ.get("BRACKMOOR_FAKE_TERMINAL_FLOOD_MIB")
    if flood_mib is not None:
        flood(whole_number(flood_mib, "BRACKMOOR_FAKE_TERMINAL_FLOOD_MIB"))
    interact(config_path)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
