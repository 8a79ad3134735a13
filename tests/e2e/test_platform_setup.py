"""End-to-end tests of the first-run setup's platform discovery through the
built engine: "setup-detect" over a fake Ollama and a fake Zeredazad on their
fixed loopback ports and fake Codex and Claude Code programs found on the
PATH and in the home folder; the setup guides and the executable picker
answered by the test host; and the open-with menu and the sign-in browsers
over desktop entries the test writes, opening a chat's recorded output in a
fake editor.

Everything runs in the module's private network namespace
(tests/e2e/private_network.py), the only place where the fakes may hold
127.0.0.1:11434 and 127.0.0.1:10100. The engine's HOME, PATH and
XDG_DATA_HOME are folders of the test; XDG_DATA_DIRS is left unset, so the
engine also reads /usr/local/share and /usr/share, and the namespace binds an
empty folder over /usr/share/applications so that only the test's entries are
found there (the icon themes beside it stay for the shell's icon helper).

The services are tests/fakes/fake_local_services.py, the programs
tests/fakes/fake_version_program.py and the applications
tests/fakes/fake_desktop_app.py; the chat turn that records an output runs
against the strict fake model server."""
import base64
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fakes"))

import private_network  # noqa: E402

private_network.enter()

import fake_desktop_app as apps  # noqa: E402
import fake_version_program as programs  # noqa: E402
from fake_local_services import (LocalService, chunked, close_delimited, extra_after_body, flood,  # noqa: E402
                                 invalid_json, json_answer, never_close, oversize_headers, raw_answer, stall)
from fake_model import FakeModelServer  # noqa: E402
from test_chat_turn import PS, ChatTurnCase, chat_step, done_line, ndjson_reply, text_line  # noqa: E402

SHELL = os.environ.get("BRACKMOOR_SHELL")
SYSTEM_APPLICATIONS = "/usr/share/applications"
SCOPE = "Read-only local discovery; account authentication and inference are not tested."
CHECKED_AT = re.compile(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{0,8}[1-9])?Z\Z")
LISTING_ID = re.compile(r"[0-9a-f]{24}\Z")
PNG_URL = "data:image/png;base64,"

ZEREDAZAD_MISSING = ("Start Zeredazad and load a model. Its default local service is on port 10100; "
                     "Windows uses WSL.")
OLLAMA_MISSING = "No Ollama server responded at 127.0.0.1:11434. Start Ollama or configure a connection manually."
CODEX_MISSING = "No installed Codex CLI was found. Install it or choose its executable path."
CLAUDE_MISSING = "No installed Claude Code CLI was found. Install it or choose its executable path."
CODEX_READY = ("Installed Codex CLI found. Configure App Server, then complete Codex\u2019s own sign-in if needed. "
               "Account access has not been checked.")
CLAUDE_READY = "Installed Claude Code found. Set it up as a chat provider; sign-in stays in the installed CLI."
ZEREDAZAD_READY = "Zeredazad\u2019s local inference service is ready. Connect your installed models."
ZEREDAZAD_NO_MODEL = "Zeredazad is running. Use zeredazad setup to install and load a model first."
OLLAMA_NO_MODEL = "Ollama is running, but no models were found. Install a model in Ollama, then scan again."
LATE = {"zeredazad": "Zeredazad did not respond at its fixed local endpoint.",
        "ollama": "Ollama did not respond at 127.0.0.1:11434.",
        "codex": "Codex CLI detection did not complete.",
        "claude-code": "Claude Code detection did not complete."}
NAMES = {"zeredazad": "Zeredazad", "ollama": "Ollama", "codex": "Codex App Server", "claude-code": "Claude Code"}
LLAMA = {"name": "llama3:8b"}
OLLAMA_URL = "http://127.0.0.1:11434"
ZEREDAZAD_URL = "http://127.0.0.1:10100/inference/v1"
UNKNOWN_APPLICATION = "That application is no longer available. Refresh the Open with menu."


def missing(source, description):
    """A source that was not found (nothing is configured in these tests)."""
    entry = {"id": source, "name": NAMES[source], "status": "not-found", "available": False}
    if source == "ollama":
        entry.update(url=OLLAMA_URL, models=[])
    entry.update(preferredModelId=None, loadedModelId=None, description=description)
    return entry


def ollama_found(models, status="ready", preferred=None, loaded=None, description=None):
    return {"id": "ollama", "name": "Ollama", "status": status, "available": True, "url": OLLAMA_URL,
            "models": models, "preferredModelId": preferred, "loadedModelId": loaded, "description": description}


def zeredazad_found(count, status):
    return {"id": "zeredazad", "name": "Zeredazad", "status": status, "available": True, "url": ZEREDAZAD_URL,
            "preferredModelId": None, "loadedModelId": None, "modelCount": count,
            "description": ZEREDAZAD_READY if count else ZEREDAZAD_NO_MODEL}


def program_found(source, path, version):
    return {"id": source, "name": NAMES[source], "status": "ready", "available": True, "preferredModelId": None,
            "loadedModelId": None, "executable": path, "version": version,
            "description": CODEX_READY if source == "codex" else CLAUDE_READY}


STEP_1 = [missing("zeredazad", ZEREDAZAD_MISSING),
          ollama_found([LLAMA], preferred="llama3:8b",
                       description="Found 1 installed model. Connect to confirm chat capabilities."),
          missing("codex", CODEX_MISSING), missing("claude-code", CLAUDE_MISSING)]
TAGS = {"models": [LLAMA]}
NOTHING_RUNS = {"models": []}


def setUpModule():
    # The engine reads its own defaults for these, never the test machine's.
    for name in ("BRACKMOOR_LOCAL_SERVICE_BEARER", "XDG_DATA_DIRS", *programs.DROPPED_ENVIRONMENT):
        os.environ.pop(name, None)
    global _EMPTY_APPLICATIONS
    _EMPTY_APPLICATIONS = tempfile.mkdtemp(prefix="brackmoor-no-applications-")
    if os.path.isdir(SYSTEM_APPLICATIONS):
        subprocess.run(["mount", "--bind", _EMPTY_APPLICATIONS, SYSTEM_APPLICATIONS], check=True,
                       capture_output=True, timeout=30)
        if os.listdir(SYSTEM_APPLICATIONS):
            raise AssertionError("%s still lists the machine's entries" % SYSTEM_APPLICATIONS)


def tearDownModule():
    if os.path.isdir(SYSTEM_APPLICATIONS):
        subprocess.run(["umount", SYSTEM_APPLICATIONS], check=False, capture_output=True, timeout=30)
    shutil.rmtree(_EMPTY_APPLICATIONS, ignore_errors=True)


def as_json(value):
    """The value as the engine wrote it, member order included."""
    return json.dumps(value, ensure_ascii=False, indent=1)


def desktop_entry(name, exec_line, *extra):
    lines = ["[Desktop Entry]", "Type=Application", "Name=" + name, "Exec=" + exec_line, *extra]
    return "\n".join(lines) + "\n"


class PlatformCase(ChatTurnCase):
    def setUp(self):
        super().setUp()
        self.home = os.path.join(self.tmp, "home")
        self.local_bin = os.path.join(self.home, ".local", "bin")
        self.xdg = os.path.join(self.tmp, "xdg")
        self.applications = os.path.join(self.xdg, "applications")
        # Five PATH folders, searched in this order.
        self.path_folders = [os.path.join(self.tmp, "path%d" % n) for n in range(1, 6)]
        for folder in (self.home, self.local_bin, self.applications, *self.path_folders):
            os.makedirs(folder, exist_ok=True)
        self.program_record = os.path.join(self.tmp, "programs.jsonl")
        self.app_record = os.path.join(self.tmp, "apps.jsonl")
        self.editor = apps.install(os.path.join(self.tmp, "apps", "zed-editor"), self.app_record)
        self.browser = apps.install(os.path.join(self.tmp, "apps", "firefox-browser"), self.app_record)

    def tearDown(self):
        try:
            for host in self.hosts:
                host.kill()
            self.assertEqual(self.left_running(), [], "processes of the test's fakes remain")
        finally:
            super().tearDown()

    def engine_env(self, **extra):
        env = {"HOME": self.home, "PATH": os.pathsep.join(self.path_folders), "XDG_DATA_HOME": self.xdg,
               # What a probe and a launch must not pass on to the programs they start.
               "NODE_OPTIONS": "--no-deprecation", "NODE_PATH": os.path.join(self.tmp, "node"),
               "ELECTRON_RUN_AS_NODE": "1"}
        env.update(extra)
        return env

    def booted_platform(self, **extra):
        host = self.host(env=self.engine_env(**extra)).start()
        host.send(host.bootstrap_message(**({"executable": SHELL} if SHELL else {})))
        host.open_main_window()
        self.window_events.extend(host.early_events)
        self.boot_ready(host)
        # The host requests of the start are no business of these tests.
        self.host_requests.clear()
        return host

    def left_running(self):
        """The fakes' processes still on the machine, and the children of a
        running engine left unreaped (zombies show no path, only a name)."""
        listing = subprocess.run(["ps", "-eo", "pid=,ppid=,stat=,args="], capture_output=True, text=True, timeout=30)
        engines = {str(h.proc.pid) for h in self.hosts if h.proc and h.proc.poll() is None}
        left = []
        for line in listing.stdout.splitlines():
            fields = line.split(None, 3)
            if len(fields) < 4:
                continue
            if programs.MARKER in line or self.tmp in fields[3] or (fields[1] in engines and fields[2].startswith("Z")):
                left.append(line.strip())
        return left

    def assert_nothing_left_running(self, bound=3):
        deadline = time.monotonic() + bound
        while (left := self.left_running()) and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(left, [], "processes the engine started remain")

    def assert_json(self, got, expected):
        self.assertEqual(got, expected)
        self.assertEqual(as_json(got), as_json(expected))

    def assert_listed(self, entry, name):
        """One ListedApplication: its id, its name and an icon from the
        shell's icon helper (a PNG data URL), or none."""
        self.assertEqual(list(entry), ["id", "name", "icon"])
        self.assertRegex(entry["id"], LISTING_ID)
        self.assertEqual(entry["name"], name)
        icon = entry["icon"]
        if icon is not None:
            self.assertTrue(icon.startswith(PNG_URL), icon[:60])
            self.assertEqual(base64.b64decode(icon[len(PNG_URL):], validate=True)[:8], b"\x89PNG\r\n\x1a\n")

    def link_on_path(self, name, target):
        """`name` in the first PATH folder, a link to `target`: a runner
        that resolves, so that only the shell rule refuses its entry."""
        os.symlink(target, os.path.join(self.path_folders[0], name))

    def install(self, folder, program, variant="version", **settings):
        return programs.install(os.path.join(folder, program), program, variant, record=self.program_record,
                                **settings)

    def runs(self):
        return programs.records(self.program_record)

    def forget_programs(self):
        for folder in (self.local_bin, *self.path_folders):
            for name in os.listdir(folder):
                os.remove(os.path.join(folder, name))
        if os.path.exists(self.program_record):
            os.remove(self.program_record)

    def detect(self, host):
        found = self.value(host, "setup-detect", {})
        self.assertEqual(list(found), ["recommendations", "checkedAt", "scope"])
        self.assertEqual(found["scope"], SCOPE)
        self.assertRegex(found["checkedAt"], CHECKED_AT)
        self.assertEqual([r["id"] for r in found["recommendations"]], list(NAMES))
        return found["recommendations"]

    def write_entry(self, name, text, folder=None):
        path = os.path.join(folder or self.applications, name)
        with open(path, "wb") as handle:
            handle.write(text if isinstance(text, bytes) else text.encode("utf-8"))
        return path


def ollama(tags=TAGS, ps=NOTHING_RUNS):
    return LocalService("ollama", {"/api/tags": tags if hasattr(tags, "send") else json_answer(tags),
                                   "/api/ps": ps if hasattr(ps, "send") else json_answer(ps)})


class DetectionTests(PlatformCase):
    def test_ollama_answering_and_nothing_else_gives_the_four_recommendations(self):
        """Acceptance steps 1 and 2: the same fake, then framed by closing alone."""
        with ollama() as service:
            host = self.booted_platform()
            self.assert_json(self.detect(host), STEP_1)
            self.assertEqual([r.path for r in service.wait_for_requests(2)], ["/api/tags", "/api/ps"])
            self.assertTrue(all(r.client_closed for r in service.requests()))

            service.clear()
            service.answer("/api/tags", close_delimited(TAGS))
            self.assert_json(self.detect(host), [STEP_1[0], missing("ollama", OLLAMA_MISSING), *STEP_1[2:]])
            # Without a model list there is no second request.
            self.assertEqual([r.path for r in service.wait_for_requests(1)], ["/api/tags"])
            self.assertEqual(len(service.requests()), 1)
        self.assertEqual(self.runs(), [])

    def test_each_framing_of_the_ollama_answers_by_table(self):
        """What the loopback client accepts and refuses, seen as the Ollama
        recommendation: a refused model list is "not found", a refused list
        of running models only leaves no model loaded."""
        three = {"models": [{"name": "qwen3:4b", "size": 1}, {"model": "mistral:7b"}, {"name": "phi4"}]}
        found_three = "Found 3 installed models. Connect to confirm chat capabilities."
        ready = ollama_found([LLAMA], preferred="llama3:8b",
                             description="Found 1 installed model. Connect to confirm chat capabilities.")
        not_found = missing("ollama", OLLAMA_MISSING)
        ok_head = b"HTTP/1.1 200\r\nContent-Length: 33\r\n\r\n"
        cases = [
            ("chunked with a trailer field", chunked(TAGS), None, ready),
            ("chunked, two trailer fields", chunked(TAGS, trailers=(("A", "1"), ("B", "2"))), None, ready),
            ("a status line without a reason phrase", raw_answer(ok_head + b'{"models":[{"name":"llama3:8b"}]}'),
             None, ready),
            ("a header section of exactly 16,384 bytes", oversize_headers(TAGS, 16_384), None, ready),
            ("a header section of 16,385 bytes", oversize_headers(TAGS, 16_385), None, not_found),
            ("bytes beyond the length, with the body", extra_after_body(TAGS, delay=0), None, not_found),
            ("bytes beyond the length, after the body", extra_after_body(TAGS, delay=0.3), None, not_found),
            ("invalid JSON", invalid_json(), None, not_found),
            ("a flood of chunks", flood(), None, not_found),
            ("status 204", json_answer(TAGS, status="204 No Content"), None, not_found),
            ("Content-Length 0", raw_answer(b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"), None, not_found),
            ("three entries, a numbered name dropped",
             json_answer({"models": [*three["models"], {"name": 7, "model": "x"}, "text"]}), None,
             ollama_found(three["models"], preferred="qwen3:4b", description=found_three)),
            ("an installed model running", json_answer(three),
             json_answer({"models": [{"name": "other"}, {"name": "mistral:7b"}, {"model": "phi4"}]}),
             ollama_found(three["models"], preferred="mistral:7b", loaded="mistral:7b",
                          description="Found 3 installed models; a currently loaded model is preferred. "
                                      "Connect to confirm chat capabilities.")),
            ("running models that are not JSON", json_answer(three), invalid_json(b"[[["),
             ollama_found(three["models"], preferred="qwen3:4b", description=found_three)),
            ("no models installed", json_answer({"models": []}), None,
             ollama_found([], status="needs-model", description=OLLAMA_NO_MODEL)),
            ("no model list at all", json_answer({"tags": []}), None,
             ollama_found([], status="needs-model", description=OLLAMA_NO_MODEL)),
        ]
        with ollama() as service:
            host = self.booted_platform()
            for name, tags, ps, expected in cases:
                with self.subTest(name):
                    service.answer("/api/tags", tags)
                    service.answer("/api/ps", ps or json_answer(NOTHING_RUNS))
                    recommendations = self.detect(host)
                    self.assert_json(recommendations[1], expected)
                    self.assert_json([recommendations[0], *recommendations[2:]], [STEP_1[0], *STEP_1[2:]])
                    asked = service.wait_for_requests(2 if expected["available"] else 1)
                    self.assertTrue(all(r.client_closed for r in asked), asked)
                    service.clear()

    def test_a_model_list_that_never_ends_is_given_up_at_the_probe_limit(self):
        """Answers that keep the connection open: the client waits for the
        close until the probe's 5 s pass, then drops the connection; the
        run itself still ends within its 5.1 s."""
        for answer in (never_close(TAGS), stall()):
            with self.subTest(answer.name), ollama(tags=answer) as service:
                host = self.booted_platform()
                started = time.monotonic()
                recommendations = self.detect(host)
                elapsed = time.monotonic() - started
                self.assert_json(recommendations, [STEP_1[0], missing("ollama", OLLAMA_MISSING), *STEP_1[2:]])
                self.assertGreater(elapsed, 4.9)
                request = service.wait_for_requests(1)[0]
                deadline = time.monotonic() + 2
                while not request.client_closed and time.monotonic() < deadline:
                    time.sleep(0.02)
                self.assertTrue(request.client_closed, "the engine kept the connection open")
                self.assertEqual(len(service.requests()), 1)
                host.kill()

    def test_zeredazad_is_asked_with_its_bearer_and_its_models_counted(self):
        cases = [
            ({"data": [{"id": "a"}, {"id": 2}, {"name": "b"}, {"id": "c"}]}, zeredazad_found(2, "ready")),
            ({"data": [{"id": 2}]}, zeredazad_found(0, "needs-model")),
            ({"data": [{"id": "m%d" % n} for n in range(250)]}, zeredazad_found(200, "ready")),
            ([{"id": "a"}], zeredazad_found(0, "needs-model")),
        ]
        with ollama(), LocalService("zeredazad") as service:
            host = self.booted_platform()
            for answer, expected in cases:
                with self.subTest(answer=str(answer)[:60]):
                    service.answer("/inference/v1/models", json_answer(answer))
                    recommendations = self.detect(host)
                    self.assert_json(recommendations[0], expected)
                    self.assert_json(recommendations[1:], STEP_1[1:])
            service.answer("/inference/v1/models", close_delimited({"data": [{"id": "a"}]}))
            self.assert_json(self.detect(host), STEP_1)
        # The bearer is the engine's one setting of it; the fake refuses (and
        # reports) a request without exactly that value.
        with ollama(), LocalService("zeredazad", bearer="other-harbor-7",
                                    answers={"/inference/v1/models": json_answer({"data": [{"id": "a"}]})}):
            host = self.booted_platform(BRACKMOOR_LOCAL_SERVICE_BEARER="other-harbor-7")
            self.assert_json(self.detect(host)[0], zeredazad_found(1, "ready"))


class ProgramTests(PlatformCase):
    def test_installed_programs_are_found_and_a_hanging_one_ends_the_run_at_its_limit(self):
        """Acceptance step 3. The hanging Claude Code is installed twice
        (in the home folder and on the PATH), so its detection needs two
        probe limits of 5 s and the run limit of 5.1 s passes first: every
        probe counts as not done, Ollama's answer included."""
        with ollama():
            host = self.booted_platform()
            claude = self.install(self.local_bin, "claude")
            codex = self.install(self.path_folders[0], "codex")
            recommendations = self.detect(host)
            self.assert_json(recommendations, [STEP_1[0], STEP_1[1],
                                               program_found("codex", codex, "codex-cli 0.46.0"),
                                               program_found("claude-code", claude, "2.0.14 (Claude Code)")])
            runs = self.runs()
            self.assertEqual(sorted(r["path"] for r in runs), sorted([claude, codex]))
            for run in runs:
                self.assertEqual(run["argv"], ["--version"])
                self.assertEqual((run["stdin"], run["stderr"]), ("/dev/null", "/dev/null"))
                self.assertTrue(run["stdout"].startswith("pipe:"), run)
                self.assertEqual(run["pgid"], run["pid"], "the probe runs in a process group of its own")
                self.assertEqual(run["environment"], {})

            self.forget_programs()
            self.install(self.path_folders[0], "codex")
            self.install(self.local_bin, "claude", "sleep")
            self.install(self.path_folders[1], "claude", "sleep")
            started = time.monotonic()
            recommendations = self.detect(host)
            elapsed = time.monotonic() - started
            self.assert_json(recommendations, [missing(source, LATE[source]) for source in NAMES])
            self.assertGreater(elapsed, 5.0)
            self.assertLess(elapsed, 6.5)
            # The second hanging program may be cut by the run limit before it records its start.
            self.assertEqual([r["path"] for r in self.runs() if r["program"] == "claude"][:1],
                             [os.path.join(self.local_bin, "claude")])
            self.assert_nothing_left_running()

    def test_what_a_program_prints_and_where_it_is_found_by_table(self):
        """Each row installs programs (in the home folder's .local/bin or in
        PATH folders 1-5, searched in that order) and names the Codex and
        Claude Code answers expected, as the folder of the accepted program
        and its version (None: not found), and the folders that were run."""
        local = "local"
        cases = [
            ("a failing exit status", [(1, "codex", "exit-2", {})], None, None, [1], []),
            ("16,000 bytes of output", [(1, "codex", "output", {"size": 16_000})],
             (1, "codex-cli 0.46.0"), None, [1], []),
            ("16,001 bytes of output", [(1, "codex", "output", {"size": 16_001})], None, None, [1], []),
            ("colour codes: the ESC bytes go, the rest stays",
             [(1, "codex", "colour", {}), (local, "claude", "colour", {})],
             (1, "[32mcodex-cli 0.46.0[0m"), None, [1], [local]),
            ("a version without the program's word", [(1, "codex", "text", {"text": "other-tool 1.2"}),
                                                      (2, "codex", "version", {})],
             (2, "codex-cli 0.46.0"), None, [1, 2], []),
            ("a version check that fails",
             [(1, "codex", "text", {"text": "codex 1"}), (local, "claude", "text", {"text": "2.0 (Claude Code)"}),
              (1, "claude", "text", {"text": "v2.0.14 (Claude Code)"}), (2, "claude", "version", {})],
             None, (2, "2.0.14 (Claude Code)"), [1], [local, 1, 2]),
            ("the home folder's program before the PATH's",
             [(local, "claude", "text", {"text": " 2.0.15 (Claude Code)\n\n"}), (1, "claude", "version", {})],
             None, (local, "2.0.15 (Claude Code)"), [], [local]),
            ("a grandchild is killed with the group", [(local, "claude", "grandchild", {})],
             None, (local, "2.0.14 (Claude Code)"), [], [local]),
            ("at most four programs of a source are run",
             [(n, "codex", "exit-2", {}) for n in range(1, 6)], None, None, [1, 2, 3, 4], []),
        ]
        with ollama():
            host = self.booted_platform()
            for name, installs, codex, claude, codex_runs, claude_runs in cases:
                with self.subTest(name):
                    paths = {}
                    for where, program, variant, settings in installs:
                        folder = self.local_bin if where == local else self.path_folders[where - 1]
                        paths[(where, program)] = self.install(folder, program, variant, **settings)
                    recommendations = self.detect(host)
                    expected = []
                    for source, program, found in (("codex", "codex", codex), ("claude-code", "claude", claude)):
                        expected.append(program_found(source, paths[(found[0], program)], found[1]) if found
                                        else missing(source, CODEX_MISSING if program == "codex" else CLAUDE_MISSING))
                    self.assert_json(recommendations[2:], expected)
                    runs = self.runs()
                    for program, wanted in (("codex", codex_runs), ("claude", claude_runs)):
                        self.assertEqual([r["path"] for r in runs if r["program"] == program],
                                         [paths[(where, program)] for where in wanted])
                    self.assert_nothing_left_running()
                    self.forget_programs()

    def test_files_that_are_no_programs_are_never_run(self):
        """A file without the execute bit, a folder named like the program,
        and a link to a program (followed: it is run under its own name)."""
        with ollama():
            host = self.booted_platform()
            plain = self.install(self.path_folders[0], "codex")
            os.chmod(plain, 0o644)
            os.makedirs(os.path.join(self.path_folders[1], "codex"))
            real = self.install(os.path.join(self.tmp, "elsewhere"), "codex")
            link = os.path.join(self.path_folders[2], "codex")
            os.symlink(real, link)
            self.assert_json(self.detect(host)[2], program_found("codex", link, "codex-cli 0.46.0"))
            self.assertEqual([r["path"] for r in self.runs()], [link])


class GuideTests(PlatformCase):
    def test_setup_guides_open_https_pages_and_the_picker_answers_the_chosen_file(self):
        """Acceptance step 4."""
        host = self.booted_platform()
        self.assertEqual(self.refusal(host, "setup-help", {"id": "Codex"}), "Unknown setup guide.")
        for args in ({}, {"id": 7}, {"id": "codex "}):
            with self.subTest(args=args):
                self.assertEqual(self.refusal(host, "setup-help", args), "Unknown setup guide.")
        self.assertEqual(self.host_requests, [])
        pages = {}
        for source, reply in (("codex", None), ("ollama", {"ok": True}), ("zeredazad", False),
                              ("claude-code", "opened")):
            with self.subTest(source=source):
                host.script("open-external", reply)
                self.assertEqual(self.value(host, "setup-help", {"id": source}), {"opened": True})
                request = self.host_requests[-1]
                self.assertEqual((request["method"], list(request["args"])), ("open-external", ["url"]))
                pages[source] = request["args"]["url"]
                self.assertRegex(pages[source], r"^https://[a-z0-9.-]+\.[a-z]+(/\S*)?$")
        self.assertEqual(len(set(pages.values())), 4)
        self.assertEqual(self.value(host, "native-install-help", {}), {"opened": True})
        self.assertEqual(self.host_requests[-1]["args"], {"url": pages["claude-code"]})

        executable = self.install(self.local_bin, "claude")
        dialog = {"title": "Choose the installed Claude Code executable", "properties": ["openFile"]}
        for reply, expected in (({"canceled": True, "filePaths": ["/x"]}, None),
                                ({"canceled": False, "filePaths": [executable]}, executable),
                                ({"canceled": False, "filePaths": []}, None),
                                ({"canceled": False}, None)):
            with self.subTest(reply=reply):
                before = len(self.host_requests)
                host.script("dialog-open", reply)
                self.assertEqual(self.value(host, "native-pick-executable", {}), expected)
                self.assertEqual([(r["method"], r["args"]) for r in self.host_requests[before:]],
                                 [("dialog-open", dialog)])
                self.assertEqual(as_json(self.host_requests[-1]["args"]), as_json(dialog))
        self.assertEqual(self.runs(), [])


EDIT_CALL = {"model": "m1", "done": False, "message": {"role": "assistant", "content": "", "tool_calls": [
    {"function": {"name": "edit_file", "arguments": {"path": "README.md", "old_text": "Hello from",
                                                     "new_text": "Greetings from"}}}]}}


class OpenWithTests(PlatformCase):
    def recorded_output(self, host):
        """A chat whose turn changed README.md through the model's file tool;
        the chat's id and the recorded change's id."""
        script = [chat_step(ndjson_reply([EDIT_CALL, done_line()])), PS,
                  chat_step(ndjson_reply([text_line("Edited."), done_line()])), PS]
        with FakeModelServer(script) as fake:
            chat_id = self.make_chat(host, fake.base_url)
            self.assertEqual(self.value(host, "send", {"chatId": chat_id, "prompt": "tidy the readme"}),
                             {"started": True})
            self.until_event(host, ("finished",))
            fake.wait_for_requests(4)
        changes = [c for m in self.saved_chat(chat_id)["messages"] for c in m.get("changes", [])]
        self.assertEqual([c["path"] for c in changes], ["README.md"])
        return chat_id, changes[0]["id"]

    def test_a_recorded_output_opens_in_a_listed_editor(self):
        """Acceptance step 5."""
        self.write_entry("zt.desktop", desktop_entry("Zed Test", self.editor + " --new-window %F"))
        self.write_entry("zshell.desktop", desktop_entry("Zed Shell", "sh -c foo"))
        self.link_on_path("sh", "/bin/sh")
        host = self.booted_platform()
        listed = self.value(host, "open-with-list", {})
        self.assertEqual(list(listed), ["applications"])
        self.assertEqual(len(listed["applications"]), 1, listed)
        zed = listed["applications"][0]
        self.assert_listed(zed, "Zed Test")

        chat_id, change_id = self.recorded_output(host)
        readme = os.path.realpath(os.path.join(self.project_dir, "README.md"))
        opened = self.value(host, "open-with-open", {"chatId": chat_id, "changeId": change_id,
                                                     "applicationId": zed["id"]})
        self.assert_json(opened, {"opened": True, "application": "Zed Test", "copy": False})
        start = apps.wait_for_records(self.app_record, 1)[0]
        self.assertEqual(start["path"], self.editor)
        self.assertEqual(start["argv"], ["--new-window", readme])
        # Started detached: a session of its own, no terminal streams, nothing
        # of the engine's Node settings.
        self.assertEqual(start["sid"], start["pid"])
        self.assertEqual((start["stdin"], start["stdout"], start["stderr"]), ("/dev/null",) * 3)
        self.assertEqual(start["environment"], {})
        self.assert_nothing_left_running()

    def test_opening_revealing_and_picking_a_recorded_output(self):
        """The launch arguments of several entries for the same file, the
        reveal and the picker, and the refusals of unknown outputs and
        applications."""
        editor = self.editor
        on_path = apps.install(os.path.join(self.path_folders[1], "zed-on-path"), self.app_record)
        entries = {
            "Zed Appended": ("za.desktop", desktop_entry("Zed Appended", editor + " --new-window")),
            "Kate Quoted": ("kq.desktop", desktop_entry("Kate Quoted", '"%s" --title "two words" %%f' % editor)),
            "Emacs Codes": ("ec.desktop", desktop_entry("Emacs Codes", editor + " %% --class=%c %k %i %U")),
            "Zed On Path": ("zp.desktop", desktop_entry("Zed On Path", "zed-on-path --open=%f")),
        }
        for file_name, text in entries.values():
            self.write_entry(file_name, text)
        host = self.booted_platform()
        chat_id, change_id = self.recorded_output(host)
        readme = os.path.realpath(os.path.join(self.project_dir, "README.md"))
        listed = {e["name"]: e for e in self.value(host, "open-with-list", {})["applications"]}
        self.assertEqual(sorted(listed), sorted(entries))
        output = {"chatId": chat_id, "changeId": change_id}
        expected_argv = {
            "Zed Appended": (editor, ["--new-window", readme]),
            "Kate Quoted": (editor, ["--title", "two words", readme]),
            "Emacs Codes": (editor, ["%", "--class=Emacs Codes", os.path.join(self.applications, "ec.desktop"),
                                     "file://" + readme]),
            "Zed On Path": (on_path, ["--open=" + readme]),
        }
        for count, (name, (program, argv)) in enumerate(expected_argv.items(), start=1):
            with self.subTest(name):
                opened = self.value(host, "open-with-open", dict(output, applicationId=listed[name]["id"]))
                self.assert_json(opened, {"opened": True, "application": name, "copy": False})
                start = apps.wait_for_records(self.app_record, count)[-1]
                self.assertEqual((start["path"], start["argv"]), (program, argv))

        before = len(self.host_requests)
        self.assert_json(self.value(host, "output-reveal", dict(output, applicationId=listed["Zed On Path"]["id"])),
                         {"revealed": True, "copy": False})
        self.assert_json(self.value(host, "open-with-open", dict(output, applicationId="__reveal")),
                         {"revealed": True, "copy": False})
        self.assertEqual([(r["method"], r["args"]) for r in self.host_requests[before:]],
                         [("reveal", {"path": readme})] * 2)

        picker = {"title": "Use a Different Application", "properties": ["openFile"], "defaultPath": "/usr/bin/"}
        starts = len(apps.records(self.app_record))
        plain_file = os.path.join(self.tmp, "not-a-program")
        with open(plain_file, "w", encoding="utf-8") as handle:
            handle.write("text\n")
        for reply, expected in (({"canceled": True, "filePaths": [editor]}, {"cancelled": True, "copy": False}),
                                ({"canceled": False, "filePaths": []}, {"cancelled": True, "copy": False}),
                                ({"canceled": False, "filePaths": [editor]}, {"opened": True, "copy": False}),
                                ({"canceled": False, "filePaths": [plain_file]}, "Choose an executable application."),
                                ({"canceled": False, "filePaths": ["relative/zed"]}, "Choose a valid application.")):
            with self.subTest(reply=reply):
                before = len(self.host_requests)
                host.script("dialog-open", reply)
                reply_value = self.call(host, "open-with-open", dict(output, applicationId="__different"))["value"]
                if isinstance(expected, str):
                    self.assertEqual(reply_value, {"ok": False, "error": expected})
                else:
                    self.assertTrue(reply_value["ok"], reply_value)
                    self.assert_json(reply_value["value"], expected)
                self.assertEqual([(r["method"], r["args"]) for r in self.host_requests[before:]],
                                 [("dialog-open", picker)])
        picked = apps.wait_for_records(self.app_record, starts + 1)[starts:]
        self.assertEqual([(s["path"], s["argv"]) for s in picked], [(editor, [readme])])

        refusals = [
            (dict(output, changeId="no-such-change", applicationId=listed["Zed Appended"]["id"]),
             "Output not found in this chat."),
            # An unknown chat is refused by the request's chat context first.
            ({"chatId": "no-such-chat", "changeId": change_id, "applicationId": "__reveal"}, "Chat not found."),
            (dict(output, applicationId="0" * 24), UNKNOWN_APPLICATION),
            (output, UNKNOWN_APPLICATION),
        ]
        for args, text in refusals:
            with self.subTest(args=args):
                self.assertEqual(self.refusal(host, "open-with-open", args), text)

        # A listed editor removed behind the menu's back is refused, and the
        # next listing no longer has it.
        os.remove(os.path.join(self.path_folders[1], "zed-on-path"))
        self.assertEqual(self.refusal(host, "open-with-open", dict(output, applicationId=listed["Zed On Path"]["id"])),
                         "This application was moved or removed.")
        self.assertNotIn("Zed On Path", [e["name"] for e in self.value(host, "open-with-list", {})["applications"]])
        self.assertEqual(len(apps.records(self.app_record)), starts + 1)
        self.assert_nothing_left_running()

    def test_an_attachment_opens_as_a_private_copy(self):
        """A text attachment of the open chat is written once to
        open-with-copies/<its id>/<the last part of its name> (folders 0700,
        the file 0600) and that copy is opened or revealed."""
        self.write_entry("zt.desktop", desktop_entry("Zed Test", self.editor + " --new-window %F"))
        host = self.booted_platform()
        chat_id = self.make_chat(host, "http://127.0.0.1:9")
        text = "caf\u00e9 notes\nsecond line\n"
        record = self.value(host, "attach-file", {"chatId": chat_id, "content": text, "name": "drafts\\week/notes.md"})
        name = re.split(r"[\\/]", record["name"])[-1][:160]
        name = "attachment.txt" if name in ("", ".", "..") else name
        zed = self.value(host, "open-with-list", {})["applications"][0]
        attachment = {"chatId": chat_id, "attachmentId": record["id"]}
        for count in (1, 2):
            with self.subTest(open=count):
                opened = self.value(host, "open-with-open", dict(attachment, applicationId=zed["id"]))
                self.assert_json(opened, {"opened": True, "application": "Zed Test", "copy": True})
                start = apps.wait_for_records(self.app_record, count)[-1]
                copies = os.path.join(os.path.realpath(self.data), "open-with-copies")
                copy = os.path.join(copies, record["id"], name)
                self.assertEqual(start["argv"], ["--new-window", copy])
                with open(copy, encoding="utf-8") as handle:
                    self.assertEqual(handle.read(), text)
                self.assertEqual([oct(os.stat(p).st_mode & 0o777) for p in (copies, os.path.dirname(copy), copy)],
                                 ["0o700", "0o700", "0o600"])
                self.assertEqual(os.listdir(os.path.dirname(copy)), [name])
        # Written once: a later change of the copy is what opens next.
        with open(copy, "a", encoding="utf-8") as handle:
            handle.write("edited\n")
        before = len(self.host_requests)
        self.assert_json(self.value(host, "open-with-open", dict(attachment, applicationId="__reveal")),
                         {"revealed": True, "copy": True})
        self.assertEqual([(r["method"], r["args"]) for r in self.host_requests[before:]],
                         [("reveal", {"path": copy})])
        with open(copy, encoding="utf-8") as handle:
            self.assertEqual(handle.read(), text + "edited\n")
        self.assertEqual(self.refusal(host, "open-with-open", {"chatId": chat_id, "attachmentId": "nope",
                                                               "applicationId": zed["id"]}),
                         self.refusal(host, "file-record", {"chatId": chat_id, "attachmentId": "nope"}))
        self.assert_nothing_left_running()

    def test_which_desktop_entries_are_listed_by_table(self):
        editor = self.editor
        padding = "# " + "p" * 200 + "\n"

        def sized(name, size):
            text = desktop_entry(name, editor + " %F")
            text += "#" + "p" * (size - len(text.encode()) - 2) + "\n"
            self.assertEqual(len(text.encode()), size)
            return text

        cases = [
            ("plain", desktop_entry("Zed Test", editor + " --new-window %F"), "Zed Test"),
            ("quoted program and argument", desktop_entry("Kate Quoted", '"%s" "a b" %%f' % editor), "Kate Quoted"),
            ("Terminal=True is not true", desktop_entry("Gedit Capital", editor, "Terminal=True"), "Gedit Capital"),
            ("an escaped space in the name", desktop_entry("Sublime\\sEscaped", editor), "Sublime Escaped"),
            ("a localised name never replaces Name",
             desktop_entry("Geany Localised", editor, "Name[de]=Anders Zed"), "Geany Localised"),
            ("every allowed field code", desktop_entry("Emacs Codes", editor + " %% --class=%c %k %i %u %U %f"),
             "Emacs Codes"),
            ("a TryExec that exists", desktop_entry("Nova Tried", editor, "TryExec=" + editor), "Nova Tried"),
            ("exactly 100,000 bytes", sized("Fleet Sized", 100_000), "Fleet Sized"),
            ("keys of another group are not read",
             desktop_entry("Zed Grouped", editor) + "[Desktop Action x]\nNoDisplay=true\nExec=sh\n", "Zed Grouped"),
            ("a program found on the PATH", desktop_entry("Zed On Path", "zed-on-path %F"), "Zed On Path"),
            ("NoDisplay=true", desktop_entry("Zed NoDisplay", editor, "NoDisplay=true"), None),
            ("Hidden=true", desktop_entry("Zed Hidden", editor, "Hidden=true"), None),
            ("Terminal=true", desktop_entry("Zed Terminal", editor, "Terminal=true"), None),
            ("sh -c", desktop_entry("Zed Shell", "sh -c foo"), None),
            ("bash by its path", desktop_entry("Zed Bash", "/bin/bash -c foo"), None),
            ("dash by its path", desktop_entry("Zed Dash", "/bin/dash"), None),
            ("env running a shell", desktop_entry("Zed Env Shell", "env sh -c foo"), None),
            ("a field code inside an argument that is not allowed there",
             desktop_entry("Zed Name Code", editor + " --name=%d"), None),
            ("an unknown field code", desktop_entry("Zed Bad Code", editor + " %x"), None),
            ("a percent sign at the end", desktop_entry("Zed End Percent", editor + " 100%"), None),
            ("an open quote", desktop_entry("Zed Open Quote", '"%s %%F' % editor), None),
            ("a TryExec that is missing",
             desktop_entry("Zed Missing Try", editor, "TryExec=" + os.path.join(self.tmp, "no-zed")), None),
            ("100,001 bytes", sized("Zed Oversized", 100_001), None),
            ("Type=Link", desktop_entry("Zed Link", editor).replace("Type=Application", "Type=Link"), None),
            ("a program that does not exist", desktop_entry("Zed Missing", os.path.join(self.tmp, "no-zed")), None),
            ("a name with a line feed escape", desktop_entry("Zed\\nNewline", editor), None),
            ("a program whose text starts with a hyphen", desktop_entry("Zed Hyphen", "-zed"), None),
            ("no editor's word in the name", desktop_entry("Atom Thing", editor), None),
            ("a browser", desktop_entry("Firefox Thing", editor), None),
            ("not UTF-8", desktop_entry("Zed Latin", editor).encode("utf-8") + b"Comment=\xe9t\xe9\n", None),
            ("no Exec", "[Desktop Entry]\nType=Application\nName=Zed No Exec\n" + padding, None),
        ]
        apps.install(os.path.join(self.path_folders[0], "zed-on-path"), self.app_record)
        apps.install(os.path.join(self.path_folders[0], "-zed"), self.app_record)
        self.link_on_path("sh", "/bin/sh")
        self.link_on_path("env", "/usr/bin/env")
        for number, (_, text, _) in enumerate(cases):
            self.write_entry("entry-%02d.desktop" % number, text)
        # Only regular files ending in ".desktop", never through a link.
        self.write_entry("zed-backup.desktop.bak", desktop_entry("Zed Backup", editor))
        elsewhere = os.path.join(self.tmp, "elsewhere")
        os.makedirs(elsewhere)
        os.symlink(self.write_entry("linked.desktop", desktop_entry("Zed Linked", editor), folder=elsewhere),
                   os.path.join(self.applications, "linked.desktop"))
        # The data folders after XDG_DATA_HOME: the default /usr/share is
        # read (the namespace binds an empty folder over its applications).
        self.write_entry("shared.desktop", desktop_entry("Windsurf Shared", editor), folder=SYSTEM_APPLICATIONS)
        try:
            host = self.booted_platform()
            listed = self.value(host, "open-with-list", {})["applications"]
        finally:
            os.remove(os.path.join(SYSTEM_APPLICATIONS, "shared.desktop"))
        wanted = sorted([name for _, _, name in cases if name] + ["Windsurf Shared"], key=lambda n: (n.lower(), n))
        self.assertEqual([e["name"] for e in listed], wanted)
        for entry in listed:
            self.assert_listed(entry, entry["name"])
        self.assertEqual(len({e["id"] for e in listed}), len(listed))
        self.assertEqual(apps.records(self.app_record), [], "a listing starts nothing")

    def test_the_listing_is_kept_until_a_refresh_and_limited_to_48(self):
        self.write_entry("zt.desktop", desktop_entry("Zed Test", self.editor + " %F"))
        host = self.booted_platform()
        first = self.value(host, "open-with-list", {})["applications"]
        self.assertEqual([e["name"] for e in first], ["Zed Test"])
        for number in range(60):
            self.write_entry("more-%02d.desktop" % number, desktop_entry("Zed More %02d" % number, self.editor))
        self.assertEqual(self.value(host, "open-with-list", {})["applications"], first)
        self.assertEqual(self.value(host, "open-with-list", {"refresh": "true"})["applications"], first)
        refreshed = self.value(host, "open-with-list", {"refresh": True})["applications"]
        self.assertEqual(len(refreshed), 48)
        self.assertEqual([e["name"] for e in refreshed], sorted(e["name"] for e in refreshed))
        # A rescan of the same files keeps their ids within one run of the engine.
        self.assertEqual(self.value(host, "open-with-list", {"refresh": True})["applications"], refreshed)


class SignInBrowserTests(PlatformCase):
    def test_browsers_are_listed_apart_from_editors_with_ids_of_their_own(self):
        self.write_entry("ff.desktop", desktop_entry("Firefox Test", self.browser + " --new-tab %u"))
        self.write_entry("zt.desktop", desktop_entry("Zed Test", self.editor + " %F"))
        # A name with a word of each kind is listed in both, under two ids.
        self.write_entry("both.desktop", desktop_entry("Zed Firefox", self.editor + " %F"))
        host = self.booted_platform()
        browsers = self.value(host, "login-browsers", {})
        self.assertIsInstance(browsers, list)
        self.assertEqual([e["name"] for e in browsers], ["Firefox Test", "Zed Firefox"])
        for entry in browsers:
            self.assert_listed(entry, entry["name"])
        editors = self.value(host, "open-with-list", {})["applications"]
        self.assertEqual([e["name"] for e in editors], ["Zed Firefox", "Zed Test"])
        self.assertNotEqual(browsers[1]["id"], editors[0]["id"])
        self.assertEqual(self.value(host, "login-browsers", {"refresh": True}), browsers)
        self.assertEqual(apps.records(self.app_record), [])
        # A new start of the engine makes new ids.
        host.kill()
        restarted = self.booted_platform()
        self.assertEqual([e["name"] for e in self.value(restarted, "login-browsers", {})],
                         ["Firefox Test", "Zed Firefox"])
        self.assertNotEqual(self.value(restarted, "login-browsers", {})[0]["id"], browsers[0]["id"])

    def test_no_browser_gives_an_empty_list(self):
        self.write_entry("zt.desktop", desktop_entry("Zed Test", self.editor + " %F"))
        host = self.booted_platform()
        self.assertEqual(self.value(host, "login-browsers", {}), [])


if __name__ == "__main__":
    unittest.main()
