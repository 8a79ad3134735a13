#!/usr/bin/env python3
"""A mixed load on one built engine for a stretch of minutes: every bridge
request's method and latency, the requests that got no answer within 60 s
(by method), and the engine's resident memory, descriptors and threads
over time, with the workspace's own size beside them.

The load, all at once, in a private network namespace (loopback only):

  turns      --chats project chats, each sending prompts one after the
             other; the strict fake model server (Ollama, "match" order)
             answers each with a read_file tool call of the project's
             README and then a closing answer. After 20 turns a chat is
             deleted and a new one made, so the workspace keeps about the
             same size and growth of the engine's memory is not the
             workspace's own.
  browser    a project chat whose model navigates its shared browser
             (Debian's Chromium through tests/browser/chromium-test.sh)
             to one of two pages of a python3 origin, turn after turn;
             after 20 turns it is deleted, its browser with it, and the
             next chat starts another.
  cloud      "cloud-list" of a folder of 200 files, alternately over the
             tests' sshd (SFTP, trusted host key) and pure-ftpd (FTPS).
  remote     the remote access server's API, kept-alive GETs of status,
             projects, the chats of the project and the newest 50
             messages of a chat, with a bearer token; each timed too.
  desktop    the shell's small requests ("lock-state", "cloud-status",
             "remote-state") every 0.2 s and "state" every 2 s.

A sampler reads /proc every second: VmRSS, the open descriptors, the
threads, the size of workspace.json and that of the record stores'
databases (the usage ledger and the chat index grow with every turn, and
SQLite's page cache of each with them, up to its bound). The report
prints, per method, the count, median, 99th percentile and largest
latency, and the requests unanswered after 60 s; and the medians of
minutes 2-4 and of the last 5 minutes of each sample. --log keeps every
request (start, method, latency or "unanswered") and every sample as
tab-separated lines; --heap-profiles DIR has the engine's jemalloc write
a profile of its sampled live blocks each time another GiB has been
allocated (compare the first with the last: jeprof --base=FIRST ENGINE
LAST).

  /usr/bin/python3 bench/mixed_load_bench.py [--build build-rel] [--minutes 15] [--chats 3]
      [--json FILE] [--log FILE] [--heap-profiles DIR]

Runs as root (the servers chroot their users; sshd runs as its own test
user, brackmoor-soak, so that the SFTP tests' user stays free).
"""
# bench-limit: 1500
# bench-goal: bridge requests with no answer within 60 s | unanswered | - | <= 0
# bench-goal: engine RSS, median of the last 5 minutes beside minutes 2-4 (MiB) | late_rss | early_rss | difference <= 8
# bench-goal: bridge requests answered | answered | - | -
# bench-goal: turns finished | turns | - | -
import argparse
import collections
import json
import os
import shutil
import statistics
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
E2E = os.path.join(HERE, "..", "tests", "e2e")
FAKES = os.path.join(HERE, "..", "tests", "fakes")
sys.path.insert(0, E2E)
sys.path.insert(0, FAKES)

import private_network  # noqa: E402

UNANSWERED_SECONDS = 60
# A request still unanswered this long is given up by its worker (the reader still records a late answer).
GIVE_UP_SECONDS = 120
CHAT_TURNS = 20
# A user's pause between a turn's end and the next prompt of the same chat.
TURN_PAUSE_SECONDS = 0.5
SHARE_FILES = 200
SOAK_USER = "brackmoor-soak"
SSHD_PORT = 2222
FTP_PORT = 2121
FTP_PASSWORD = "soak-pw-2c41"
README = "# Site\nHello from the readme.\n"
READ_PROMPT = "read the readme"
PAGES = {"A": "/", "B": "/tall"}


def say(text):
    sys.stderr.write(text + "\n")
    sys.stderr.flush()


def proc_status(pid):
    """VmRSS in MiB and the thread count of a process."""
    rss, threads = None, None
    with open("/proc/%d/status" % pid, encoding="ascii") as handle:
        for line in handle:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1]) / 1024
            elif line.startswith("Threads:"):
                threads = int(line.split()[1])
    return rss, threads


def load_engine_class():
    """LoadEngine, made once the end-to-end modules can be imported."""
    from remote_access_peers import RemoteEngine

    class LoadEngine(RemoteEngine):
        """The engine over a data folder, booted as the desktop boots it,
        its lines read by the remote access tests' reader thread: each
        request's method, start and latency recorded (late answers too), and
        of the events the turns' ends and the shared browsers' states kept."""

        def __init__(self, build, data, env):
            super().__init__(os.path.join(build, "engine", "brackmoor_engine"), os.path.join(build, "dev-runtime"),
                             data, env=env)
            self.pending = {}  # id -> (method, start)
            self.records = []  # (start since t0, method, latency seconds)
            self.finished = collections.Counter()
            self.browser_states = {}
            self.t0 = time.monotonic()

        @property
        def ended(self):
            return self._ended

        def sent(self, wanted, method):
            self.pending[wanted] = (method, time.monotonic())

        def answered(self, message):
            found = self.pending.pop(message.get("id"), None)
            if found:
                method, began = found
                self.records.append((began - self.t0, method, time.monotonic() - began))

        def take_event(self, message):
            value = message.get("value")
            if not isinstance(value, dict):
                return
            if value.get("type") == "finished":
                with self._done:
                    self.finished[value.get("chatId")] += 1
                    self._done.notify_all()
            elif value.get("type") == "shared-browser":
                self.browser_states[value.get("chat")] = value

        def call(self, method, args=None, timeout=GIVE_UP_SECONDS):
            """One request; its reply value ({"ok": …}), or None when it got
            none within `timeout` (it stays pending and counts as unanswered)."""
            try:
                return super().call(method, args, timeout)
            except TimeoutError:
                say("  no answer to %s within %d s" % (method, timeout))
                return None

        def value(self, method, args=None):
            reply = self.call(method, args)
            if reply is None or not reply.get("ok"):
                raise RuntimeError("%s failed: %r" % (method, reply))
            return reply["value"]

        def mutate(self, operation, value):
            return self.value("mutate", {"operation": operation, "value": value})

        def until_finished(self, chat_id, count, timeout=GIVE_UP_SECONDS):
            deadline = time.monotonic() + timeout
            with self._done:
                while self.finished[chat_id] < count:
                    if self._ended is not None:
                        raise RuntimeError("the engine ended (%r)" % (self._ended,))
                    left = deadline - time.monotonic()
                    if left <= 0:
                        return False
                    self._done.wait(left)
            return True

        def unanswered(self, now):
            """The requests sent more than UNANSWERED_SECONDS before `now` and not answered."""
            with self._done:
                return [(began - self.t0, method) for method, began in self.pending.values()
                        if now - began > UNANSWERED_SECONDS]

    return LoadEngine


def fake_script(origin):
    """The fake model's endless conversation: a prompt to read is answered
    with read_file, one to open a page with browser_navigate to it, a tool
    answer with the closing text; the model list whenever asked."""
    from test_chat_turn import PS, call_line, chat_step, done_line, ndjson_reply, read_call_line, text_line
    steps = [chat_step(ndjson_reply([read_call_line(), done_line()]), repeat="any",
                       lastMessage={"role": "user", "contains": READ_PROMPT})]
    for name, path in PAGES.items():
        steps.append(chat_step(ndjson_reply([call_line("browser_navigate", {"url": origin + path}), done_line()]),
                               repeat="any", lastMessage={"role": "user", "contains": "open page " + name}))
    steps.append(chat_step(ndjson_reply([text_line("Done."), done_line()]), repeat="any",
                           lastMessage={"role": "tool"}))
    steps.append(dict(PS, repeat="any"))
    return {"order": "match", "steps": steps}


class Load:
    def __init__(self, engine, stop_at, scratch, provider_id):
        self.engine = engine
        self.stop_at = stop_at
        self.scratch = scratch
        self.provider_id = provider_id
        self.turns = 0
        self.navigations = 0
        self.listings = collections.Counter()
        self.listed_entries = 0
        self.http = []  # (start since t0, target, latency or None, status)
        # (t, rss, fds, threads, workspace bytes, load average, record store bytes)
        self.samples = []
        self.errors = []
        self.lock = threading.Lock()

    def running(self):
        return time.monotonic() < self.stop_at and self.engine.ended is None

    def guarded(self, name, work):
        def run():
            try:
                work()
            except Exception as error:  # noqa: BLE001 - reported at the end
                say("  %s stopped: %r" % (name, error))
                self.errors.append("%s: %r" % (name, error))
        thread = threading.Thread(target=run, name=name, daemon=True)
        thread.start()
        return thread

    def project(self, name, access):
        folder = os.path.join(self.scratch, name)
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "README.md"), "w", encoding="utf-8") as handle:
            handle.write(README)
        state = self.engine.mutate("project", {"path": folder, "name": name, "access": access})
        return next(p["id"] for p in state["projects"] if p["path"] == folder)

    def new_chat(self, project_id, title, access):
        state = self.engine.mutate("chat-create", {
            "projectId": project_id, "title": title, "activate": False,
            "selection": {"providerId": self.provider_id, "modelId": "m1", "effort": ""}})
        chat_id = state["createdChatId"]
        self.engine.mutate("chat-settings", {"id": chat_id, "access": access})
        return chat_id

    def turn(self, chat_id, prompt):
        """One turn to its end; whether it ended within the bound."""
        before = self.engine.finished[chat_id]
        reply = self.engine.call("send", {"chatId": chat_id, "prompt": prompt})
        if reply is None:
            return False
        if not reply.get("ok") or reply.get("value") != {"started": True}:
            raise RuntimeError("send was answered %r" % (reply,))
        if not self.engine.until_finished(chat_id, before + 1):
            say("  the turn of %s did not finish within %d s" % (chat_id, GIVE_UP_SECONDS))
            return False
        return True

    def turns_worker(self, number):
        project_id = self.project("site-%d" % number, "workspace")
        generation = 0
        while self.running():
            generation += 1
            chat_id = self.new_chat(project_id, "Work %d.%d" % (number, generation), "workspace")
            for count in range(CHAT_TURNS):
                if not self.running():
                    break
                if self.turn(chat_id, "%s, round %d" % (READ_PROMPT, count)):
                    with self.lock:
                        self.turns += 1
                time.sleep(TURN_PAUSE_SECONDS)
            self.engine.mutate("chat-delete", chat_id)

    def browser_worker(self, origin):
        from chromium_tests import CHROMIUM_LOCK
        import fcntl
        project_id = self.project("browsing", "full")
        names = list(PAGES)
        generation = 0
        while self.running():
            generation += 1
            chat_id = self.new_chat(project_id, "Browsing %d" % generation, "full")
            # The machine's Chromium lock is held while the chat's browser
            # starts, as the browser tests hold it.
            with open(CHROMIUM_LOCK, "w") as lock:
                fcntl.flock(lock, fcntl.LOCK_EX)
                self.turn(chat_id, "open page A")
            for number in range(1, CHAT_TURNS):
                if not self.running():
                    break
                name = names[number % len(names)]
                if self.turn(chat_id, "open page %s, round %d" % (name, number)):
                    state = self.engine.browser_states.get(chat_id, {})
                    if state.get("url") != origin + PAGES[name]:
                        raise RuntimeError("the shared browser is not on page %s: %r" % (name, state))
                    with self.lock:
                        self.navigations += 1
                        self.turns += 1
                time.sleep(TURN_PAUSE_SECONDS)
            # Its browser closes with it; the next chat starts its own.
            self.engine.mutate("chat-delete", chat_id)

    def cloud_worker(self, connections):
        number = 0
        while self.running():
            name, connection, folder, entries = connections[number % len(connections)]
            number += 1
            reply = self.engine.call("cloud-list", {"id": connection, "folder": folder})
            if reply is not None:
                if not reply.get("ok") or len(reply["value"]["entries"]) != entries:
                    raise RuntimeError("cloud-list over %s was answered %r" % (name, str(reply)[:300]))
                self.listings[name] += 1
                self.listed_entries += len(reply["value"]["entries"])
            time.sleep(1)

    def remote_worker(self, port, token, project_id, chat_id):
        from remote_access_peers import Api
        targets = [("/api/v1/status", "/api/v1/status"), ("/api/v1/projects", "/api/v1/projects"),
                   ("/api/v1/projects/%s/chats" % project_id, "/api/v1/projects/P/chats"),
                   ("/api/v1/chats/%s?limit=50" % chat_id, "/api/v1/chats/C?limit=50")]
        api = Api(port)
        connection = None
        number = 0
        while self.running():
            target, label = targets[number % len(targets)]
            number += 1
            began = time.monotonic()
            try:
                if connection is None:
                    connection = api.keep_alive(timeout=UNANSWERED_SECONDS)
                reply = connection.get(target, token)
                status = reply.status if reply else None
            except OSError as error:
                status = repr(error)
                reply = None
            latency = time.monotonic() - began if reply else None
            if not reply:
                if connection:
                    connection.close()
                connection = None
            with self.lock:
                self.http.append((began - self.engine.t0, label, latency, status))
            time.sleep(0.25)
        if connection:
            connection.close()

    def desktop_worker(self):
        small = ["lock-state", "cloud-status", "remote-state"]
        number = 0
        while self.running():
            number += 1
            method = "state" if number % 10 == 0 else small[number % len(small)]
            reply = self.engine.call(method, {} if method != "lock-state" else None)
            if reply is not None and not reply.get("ok"):
                raise RuntimeError("%s was answered %r" % (method, str(reply)[:300]))
            time.sleep(0.2)

    def sample_worker(self, pid, data):
        workspace = os.path.join(data, "workspace.json")
        while self.running():
            try:
                rss, threads = proc_status(pid)
                fds = len(os.listdir("/proc/%d/fd" % pid))
                size = os.path.getsize(workspace) if os.path.exists(workspace) else 0
            except (FileNotFoundError, ProcessLookupError):
                return
            self.samples.append((time.monotonic() - self.engine.t0, rss, fds, threads, size, os.getloadavg()[0],
                                 store_bytes(data)))
            time.sleep(1)


def store_bytes(data):
    """The record stores' size: the databases of the data folder with their
    logs. They grow with every turn (the usage ledger, the chat index), and
    SQLite's page cache of each grows with them up to its bound."""
    total = 0
    for name in os.listdir(data):
        if ".sqlite" in name:
            try:
                total += os.path.getsize(os.path.join(data, name))
            except FileNotFoundError:
                pass
    return total


def medians(samples, start, end, column):
    values = [s[column] for s in samples if start <= s[0] < end]
    return statistics.median(values) if values else float("nan")


def percentile(values, fraction):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(fraction * len(ordered)))]


def report(engine, load, began, ended, log_path):
    """The figures; prints the tables."""
    records = list(engine.records)
    late_answers = [r for r in records if r[2] > UNANSWERED_SECONDS]
    never = engine.unanswered(time.monotonic() + UNANSWERED_SECONDS)  # every one still pending
    by_method = collections.defaultdict(list)
    for _, method, latency in records:
        by_method[method].append(latency)
    say("bridge requests (%d answered, %d still pending at the end):" % (len(records), len(never)))
    say("  %-24s %7s %9s %9s %9s %6s" % ("method", "count", "median", "p99", "max", ">60s"))
    unanswered_by = collections.Counter(m for _, m in never) + collections.Counter(m for _, m, _ in late_answers)
    for method in sorted(set(by_method) | set(unanswered_by)):
        values = by_method.get(method, [])
        if values:
            say("  %-24s %7d %7.1fms %7.1fms %7.1fms %6d" % (
                method, len(values), statistics.median(values) * 1000, percentile(values, 0.99) * 1000,
                max(values) * 1000, unanswered_by[method]))
        else:
            say("  %-24s %7d %9s %9s %9s %6d" % (method, 0, "-", "-", "-", unanswered_by[method]))
    http_by = collections.defaultdict(list)
    http_failed = collections.Counter()
    for _, target, latency, status in load.http:
        if latency is None or status != 200:
            http_failed[target] += 1
        else:
            http_by[target].append(latency)
    say("remote API requests:")
    for target in sorted(set(http_by) | set(http_failed)):
        values = http_by.get(target, [0])
        say("  %-30s %7d %7.1fms %7.1fms %7.1fms failed %d" % (
            target, len(http_by.get(target, [])), statistics.median(values) * 1000,
            percentile(values, 0.99) * 1000, max(values) * 1000, http_failed[target]))
    duration = ended - began
    early = (60, 240)
    late = (max(duration - 300, 0), duration + 1)
    figures = {}
    say("samples (median of minutes 2-4 / of the last 5 minutes):")
    for name, column, unit in (("rss", 1, "MiB"), ("fds", 2, ""), ("threads", 3, ""), ("workspace", 4, "bytes"),
                               ("load", 5, ""), ("stores", 6, "bytes")):
        first = medians(load.samples, early[0] + began, early[1] + began, column)
        last = medians(load.samples, late[0] + began, late[1] + began, column)
        say("  %-10s %12.1f %12.1f %s" % (name, first, last, unit))
        figures["early_" + name] = {"unit": unit, "values": [first]}
        figures["late_" + name] = {"unit": unit, "values": [last]}
    say("turns %d (navigations %d), listings %s, errors %s" % (load.turns, load.navigations, dict(load.listings),
                                                              load.errors or "none"))
    figures["unanswered"] = {"unit": "", "values": [len(never) + len(late_answers)]}
    figures["answered"] = {"unit": "", "values": [len(records)]}
    figures["turns"] = {"unit": "", "values": [load.turns]}
    if log_path:
        with open(log_path, "w", encoding="utf-8") as handle:
            for start, method, latency in sorted(records + [(s, m, None) for s, m in never]):
                handle.write("%.3f\t%s\t%s\n" % (start, method, "unanswered" if latency is None else
                                                 "%.1f" % (latency * 1000)))
            for start, target, latency, status in load.http:
                handle.write("%.3f\tGET %s\t%s\t%s\n" % (start, target, "unanswered" if latency is None else
                                                         "%.1f" % (latency * 1000), status))
            for sample in load.samples:
                handle.write("sample\t%.1f\trss=%.1f\tfds=%d\tthreads=%d\tworkspace=%d\tload=%.1f\tstores=%d\n"
                             % sample)
    return figures


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default="build-rel", help="the build folder (default build-rel)")
    parser.add_argument("--minutes", type=float, default=15, help="how long the load runs (default 15)")
    parser.add_argument("--chats", type=int, default=3, help="chats taking turns at once (default 3)")
    parser.add_argument("--json", help="also write the figures to this file (scripts/bench reads it)")
    parser.add_argument("--log", help="every request and sample, one a line, to this file")
    parser.add_argument("--heap-profiles", help="a folder for the engine's jemalloc heap profiles")
    options = parser.parse_args()
    private_network.enter()
    build = os.path.abspath(options.build)
    os.environ.setdefault("BRACKMOOR_ENGINE", os.path.join(build, "engine", "brackmoor_engine"))
    os.environ.setdefault("BRACKMOOR_RUNTIME", os.path.join(build, "dev-runtime"))
    import sshd_server
    from chromium_tests import WRAPPER
    from fake_model import FakeModelServer
    from ftp_servers import USER as FTP_USER, PureFtpd
    from make_test_certs import make_test_certs
    from remote_access_peers import free_port
    from shared_browser_chat import Origin

    scratch = tempfile.mkdtemp(prefix="mixed-load-bench-")
    os.chmod(scratch, 0o711)
    stack = []
    try:
        certs = os.path.join(scratch, "certs")
        ca_file = make_test_certs(certs)
        share = os.path.join(scratch, "share")
        os.makedirs(share)
        user, password = sshd_server.ensure_test_user(SOAK_USER)
        chroot = sshd_server.make_chroot_folder(user)
        stack.append(lambda: sshd_server.remove_chroot_folder(chroot))
        for folder in (share, os.path.join(chroot, "files")):
            for n in range(SHARE_FILES):
                with open(os.path.join(folder, "file-%03d.txt" % n), "w", encoding="ascii") as handle:
                    handle.write("x" * n)
        os.chmod(share, 0o755)
        sshd = sshd_server.SshdServer(os.path.join(scratch, "sshd"), SSHD_PORT, user, chroot=chroot)
        os.makedirs(sshd.folder)
        sshd.start()
        stack.append(sshd.stop)
        ftp = PureFtpd(os.path.join(scratch, "ftp"), share, FTP_PASSWORD, certs, port=FTP_PORT)
        ftp.start()
        stack.append(ftp.stop)
        site = Origin()
        stack.append(site.close)
        fake = FakeModelServer(fake_script(site.origin), check=False).__enter__()
        stack.append(lambda: fake.__exit__(None, None, None))

        data = os.path.join(scratch, "data")
        env = {"SSL_CERT_FILE": ca_file}
        if options.heap_profiles:
            os.makedirs(options.heap_profiles, exist_ok=True)
            # A profile of the live sampled blocks each time another GiB has been allocated.
            env["MALLOC_CONF"] = "prof:true,lg_prof_interval:30,prof_prefix:" + os.path.join(
                os.path.abspath(options.heap_profiles), "engine")
        LoadEngine = load_engine_class()
        first = LoadEngine(build, data, env).start(fixture=False)
        first.quit()
        settings_path = os.path.join(data, "settings.json")
        with open(settings_path, encoding="utf-8") as handle:
            settings = json.load(handle)
        settings["values"]["browser.executable"] = WRAPPER
        settings["values"]["browser.allowedOrigins"] = [site.origin]
        with open(settings_path, "w", encoding="utf-8") as handle:
            json.dump(settings, handle)
        engine = LoadEngine(build, data, env).start(fixture=False)
        stack.append(engine.host.kill)
        idle_rss = proc_status(engine.pid)[0]

        state = engine.mutate("provider-save", {
            "kind": "ollama", "protocol": "ollama", "mode": "local", "name": "Ollama", "url": fake.base_url,
            "models": [{"id": "m1", "name": "M1", "tools": True, "contextWindow": 131072}]})
        provider_id = state["providers"][-1]["id"]
        saved = engine.value("cloud-save", {"type": "sftp", "name": "Lab", "host": "127.0.0.1", "port": SSHD_PORT,
                                            "username": user, "password": password})
        sftp_id = saved["settings"]["cloudProviders"][-1]["id"]
        tested = engine.value("cloud-test", {"id": sftp_id})
        engine.value("cloud-trust", {"id": sftp_id, "fingerprint": tested["fingerprint"]})
        saved = engine.value("cloud-save", {"type": "ftp", "name": "Share", "host": "localhost", "port": FTP_PORT,
                                            "username": FTP_USER, "password": FTP_PASSWORD, "secure": True})
        # The SFTP user's root is the chroot, whose "files" folder holds the
        # files; a folder is listed after the listing that names it, as the browser does.
        ftp_id = saved["settings"]["cloudProviders"][-1]["id"]
        connections = [("sftp", sftp_id, "/", 1), ("sftp", sftp_id, "/files", SHARE_FILES),
                       ("ftp", ftp_id, "/", SHARE_FILES)]

        began = time.monotonic() - engine.t0
        load = Load(engine, time.monotonic() + options.minutes * 60, scratch, provider_id)
        remote_project = load.project("remote", "workspace")
        remote_chat = load.new_chat(remote_project, "Remote reads", "workspace")
        for _ in range(3):
            load.turn(remote_chat, READ_PROMPT)
        port = free_port()
        engine.value("remote-configure", {"enabled": True, "lan": False, "address": "", "port": port})
        token = engine.value("remote-token", {"scopes": ["projects:read", "chats:read"],
                                              "projectIds": [remote_project]})["token"]
        say("engine %d idle at %.1f MiB; load for %.0f minutes" % (engine.pid, idle_rss, options.minutes))
        threads = [load.guarded("sampler", lambda: load.sample_worker(engine.pid, data))]
        threads += [load.guarded("turns-%d" % n, lambda n=n: load.turns_worker(n)) for n in range(options.chats)]
        threads.append(load.guarded("browser", lambda: load.browser_worker(site.origin)))
        threads.append(load.guarded("cloud", lambda: load.cloud_worker(connections)))
        threads.append(load.guarded("remote", lambda: load.remote_worker(port, token, remote_project, remote_chat)))
        threads.append(load.guarded("desktop", load.desktop_worker))
        minute = 0
        while load.running():
            time.sleep(min(60, max(0.1, load.stop_at - time.monotonic())))
            minute += 1
            last = load.samples[-1] if load.samples else None
            say("  minute %d: %d requests, %d turns, %d pending over 60 s%s" % (
                minute, len(engine.records), load.turns, len(engine.unanswered(time.monotonic())),
                ", RSS %.1f MiB, %d fds, %d threads, load %.1f" % (last[1], last[2], last[3], last[5])
                if last else ""))
        for thread in threads:
            thread.join(GIVE_UP_SECONDS + 30)
        ended = time.monotonic() - engine.t0
        figures = report(engine, load, began, ended, options.log)
        code = engine.quit()
        if code != 0:
            say("the engine ended with %r: %s" % (code, engine.host.stderr_text()[-4000:]))
            load.errors.append("quit: %r" % code)
        if options.json:
            with open(options.json, "w", encoding="utf-8") as handle:
                json.dump({"figures": figures}, handle)
        return 1 if load.errors else 0
    finally:
        for undo in reversed(stack):
            try:
                undo()
            except Exception as error:  # noqa: BLE001 - the rest still runs
                say("  cleanup: %r" % error)
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
