#!/usr/bin/env python3
""""open-with-list" through the built engine over 40 editor desktop entries
with the listing's cache cold, beside python3 reading and parsing the same
files, timed in the same run:

  engine  "open-with-list" with "refresh" true over the JSON-lines bridge,
          from the request line to its answer: the scan of
          $XDG_DATA_HOME/applications and of the default data folders
          (empty here), each .desktop file read within its limit, parsed,
          its Exec split and checked and its program resolved, the entries
          keyed, given their salted ids and icons, sorted and cached
  python  the same folder listed, each file read and decoded, its
          [Desktop Entry] group parsed, Name unescaped, Exec split (quotes,
          escapes, field codes) and its program checked, the entries keyed,
          given SHA-256 ids and sorted

A refresh scans as a cold cache does: the cached listing is neither looked
at nor kept.

Icons are excluded: the engine asks the shell's file-icon helper once per
entry, and the baseline draws none. The bootstrap names /bin/true as the
desktop program, so each icon request is one start of a program that exits
at once (the entry's icon is then empty), and "allowed" adds to twice the
parse the same 40 starts of /bin/true made by python3 in the same round.
The goal, at most 2 times the parse, is the second goal line, which bounds
the listing's median by "allowed" (ratio <= 1); the first prints the plain
ratio, icons included.

The namespace is a private one (tests/e2e/private_network.py) with an empty
folder bound over /usr/share/applications, so only the bench's files are
found. Each run starts the engine over a fresh data folder, makes one
untimed listing and one untimed parse, then --rounds counted ones of each in
turns (the side that goes first changing each round); a run's figure is the
median of its rounds.

  /usr/bin/python3 bench/open_with_list_bench.py [--build build-rel] [--runs 5] [--rounds 20] [--json FILE]
"""
# bench-limit: 600
# bench-goal: open-with-list of 40 desktop entries, cache cold, beside python3 parsing them | engine_list | python_parse | -
# bench-goal: open-with-list within 2 times the parse plus the same 40 icon-helper starts | engine_list | allowed | ratio <= 1
# bench-goal: of that bound, 40 starts of /bin/true by python3 | icon_starts | - | -
import hashlib
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "fakes"))

import private_network  # noqa: E402

private_network.enter()

from bench_bridge import BridgeCalls, quit_engine  # noqa: E402
from bench_figures import bench_options, ms_figure, report_figures  # noqa: E402
from engine_host import EngineHost  # noqa: E402
import fake_desktop_app  # noqa: E402

ENTRIES = 40
HELPER = "/bin/true"
SYSTEM_APPLICATIONS = "/usr/share/applications"
EDITOR_WORDS = ("visual studio", "vs code", "code - insiders", "cursor", "windsurf", "zed", "sublime", "textmate",
                "bbedit", "nova", "xcode", "android studio", "intellij", "pycharm", "webstorm", "phpstorm", "rider",
                "clion", "goland", "rubymine", "rustrover", "datagrip", "fleet", "notepad++", "notepad", "textedit",
                "kate", "geany", "gedit", "emacs")
SHELLS = {"sh", "zsh", "cmd", "bash", "dash", "fish", "pwsh", "cmd.exe", "pwsh.exe", "powershell", "powershell.exe"}
WORDS = ("Zed", "Kate", "Sublime", "Geany", "Emacs")


def entry_text(number, editor):
    """A desktop entry as editors ship them: a comment, localised names, a
    quoted program, field codes, actions after the main group."""
    word = WORDS[number % len(WORDS)]
    return "\n".join([
        "[Desktop Entry]", "Version=1.0", "Type=Application",
        "Name=%s Bench %02d" % (word, number), "Name[de]=%s Bank %02d" % (word, number),
        "GenericName=Text Editor", "Comment=Edit text files; one of the bench's %d entries" % ENTRIES,
        'Exec="%s" --new-window %%F' % editor, "Icon=bench-editor-%02d" % number, "Terminal=false",
        "Categories=Utility;TextEditor;Development;", "MimeType=text/plain;text/x-python;",
        "StartupNotify=true", "Actions=new-empty-window;", "",
        "[Desktop Action new-empty-window]", "Name=New Empty Window", "Exec=%s --new-window" % editor, ""])


def unescape(value):
    out, escaped = [], False
    for character in value:
        if escaped:
            mapped = {"s": " ", "n": "\n", "t": "\t", "r": "\r", "\\": "\\"}.get(character)
            if mapped is None:
                return None
            out.append(mapped)
            escaped = False
        elif character == "\\":
            escaped = True
        else:
            out.append(character)
    text = "".join(out)
    return None if escaped or any(ord(c) < 32 or 127 <= ord(c) <= 159 for c in text) else text


def split_exec(value):
    if any(c in value for c in "\0\n\r"):
        return None
    args, current, quoted, started, escaped = [], [], False, False, False
    for character in value:
        if escaped:
            if quoted and character not in '"$`\\':
                return None
            current.append(character)
            escaped = False
        elif character == "\\":
            escaped, started = True, True
        elif character == '"':
            quoted, started = not quoted, True
        elif character.isspace() and not quoted:
            if started:
                args.append("".join(current))
            current, started = [], False
        else:
            current.append(character)
            started = True
    if escaped or quoted:
        return None
    if started:
        args.append("".join(current))
    kept = []
    for arg in args:
        if arg in ("%d", "%D", "%n", "%N", "%v", "%m"):
            continue
        at = 0
        while (at := arg.find("%", at)) >= 0:
            if at + 1 >= len(arg) or arg[at + 1] not in "FUcfiku%":
                return None
            at += 2
        if arg:
            kept.append(arg)
    return kept or None


def parse_entries(folder, search_path, salt):
    """The listing python3 makes of `folder`: (id, name) pairs, sorted."""
    listed, seen = [], set()
    for item in os.scandir(folder):
        if not item.is_file(follow_symlinks=False) or not item.name.endswith(".desktop"):
            continue
        with open(item.path, "rb") as handle:
            data = handle.read(100_001)
        if len(data) > 100_000:
            continue
        try:
            text = data.decode("utf-8")
        except UnicodeDecodeError:
            continue
        keys, group = {}, None
        for line in text.split("\n"):
            line = line[:-1] if line.endswith("\r") else line
            if line.startswith("["):
                group = line
            elif group == "[Desktop Entry]" and not line.startswith("#") and "=" in line:
                key, value = line.split("=", 1)
                if key and all(c.isascii() and (c.isalnum() or c == "-") for c in key):
                    keys[key] = value
        if keys.get("Type") != "Application" or "true" in (keys.get("Hidden"), keys.get("NoDisplay"),
                                                            keys.get("Terminal")):
            continue
        name = unescape(keys.get("Name", "")) if "Name" in keys else None
        if not name or not any(word in name.lower() for word in EDITOR_WORDS):
            continue
        args = split_exec(keys.get("Exec", ""))
        if not args or args[0].startswith("-") or os.path.basename(args[0]).lower() in SHELLS:
            continue
        program = args[0]
        if not os.path.isabs(program):
            program = next((os.path.join(d, program) for d in search_path
                            if os.path.isfile(os.path.join(d, program))), None)
        if not program or not os.path.isfile(program):
            continue
        key = item.path.lower()
        if key in seen:
            continue
        seen.add(key)
        listed.append((hashlib.sha256(salt + key.encode("utf-8")).hexdigest()[:24], name[:180]))
    listed.sort(key=lambda pair: (pair[1].lower(), pair[1]))
    return listed


class Bench(BridgeCalls):
    def __init__(self, build, rounds):
        self.engine = os.path.join(build, "engine", "brackmoor_engine")
        self.runtime = os.path.join(build, "dev-runtime")
        self.rounds = rounds

    def listing(self, host):
        started = time.perf_counter()
        listed = self.call(host, "open-with-list", {"refresh": True})["applications"]
        elapsed = time.perf_counter() - started
        if len(listed) != ENTRIES:
            raise RuntimeError("the engine listed %d entries" % len(listed))
        return elapsed

    def python_parse(self, folder, search_path, salt):
        started = time.perf_counter()
        listed = parse_entries(folder, search_path, salt)
        elapsed = time.perf_counter() - started
        if len(listed) != ENTRIES:
            raise RuntimeError("python3 listed %d entries" % len(listed))
        return elapsed

    def icon_starts(self):
        started = time.perf_counter()
        for _ in range(ENTRIES):
            subprocess.run([HELPER, "--file-icon"], input=b'{"path":"/x"}', stdout=subprocess.PIPE,
                           stderr=subprocess.DEVNULL, check=False)
        return time.perf_counter() - started

    def booted_with_helper(self, data, env):
        host = EngineHost(self.engine, self.runtime, data, env=env).start()
        host.send(host.bootstrap_message(executable=HELPER))
        host.open_main_window()
        self.call(host, "boot-ready")
        return host

    def run(self):
        scratch = tempfile.mkdtemp(prefix="open-with-list-bench-")
        try:
            folders = {name: os.path.join(scratch, name) for name in ("home", "bin", "xdg", "data", "apps")}
            for folder in folders.values():
                os.makedirs(folder)
            applications = os.path.join(folders["xdg"], "applications")
            os.makedirs(applications)
            editor = fake_desktop_app.install(os.path.join(folders["apps"], "bench-editor"),
                                              os.path.join(scratch, "starts.jsonl"))
            for number in range(ENTRIES):
                with open(os.path.join(applications, "bench-%02d.desktop" % number), "w", encoding="utf-8") as out:
                    out.write(entry_text(number, editor))
            env = {"HOME": folders["home"], "PATH": folders["bin"], "XDG_DATA_HOME": folders["xdg"]}
            salt = os.urandom(32)
            host = self.booted_with_helper(folders["data"], env)
            try:
                self.listing(host)
                self.python_parse(applications, [folders["bin"]], salt)
                engine, python, icons = [], [], []
                for number in range(self.rounds):
                    if number % 2:
                        python.append(self.python_parse(applications, [folders["bin"]], salt))
                        icons.append(self.icon_starts())
                        engine.append(self.listing(host))
                    else:
                        engine.append(self.listing(host))
                        python.append(self.python_parse(applications, [folders["bin"]], salt))
                        icons.append(self.icon_starts())
            finally:
                quit_engine(host)
            return statistics.median(engine), statistics.median(python), statistics.median(icons)
        finally:
            shutil.rmtree(scratch, ignore_errors=True)


def hide_system_applications():
    """An empty folder over /usr/share/applications, in this namespace only."""
    if os.path.isdir(SYSTEM_APPLICATIONS):
        empty = tempfile.mkdtemp(prefix="open-with-list-bench-none-")
        subprocess.run(["mount", "--bind", empty, SYSTEM_APPLICATIONS], check=True, capture_output=True, timeout=30)


def main():
    options = bench_options(__doc__, 20, "listings and parses in a run")
    for name in ("XDG_DATA_DIRS",):
        os.environ.pop(name, None)
    hide_system_applications()
    bench = Bench(os.path.abspath(options.build), options.rounds)
    runs = [bench.run() for _ in range(options.runs)]
    found = {"engine_list": ms_figure(runs, 0),
             "python_parse": ms_figure(runs, 1),
             "icon_starts": ms_figure(runs, 2),
             "allowed": {"unit": "ms", "values": [(2 * r[1] + r[2]) * 1000 for r in runs]}}
    report_figures(found, "engine_list", "python_parse", options.json)
    print("  within 2x the parse plus the icon starts: %.2f of the bound"
          % (statistics.median(found["engine_list"]["values"]) / statistics.median(found["allowed"]["values"])))


if __name__ == "__main__":
    main()
