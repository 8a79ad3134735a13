"""The desktop program's real main window driven through WebKitWebDriver
under Xvfb: the driver starts the program (the automation switch on) on a
fresh data folder with the build's desktop runtime and drives the main
window's own web view, page bridge and all; without the switch the program
refuses the driver."""

import json
import os
import queue
import threading
import unittest

import pngio
import webdriver
from test_desktop import DesktopCase

SHELL = os.environ["BRACKMOOR_SHELL"]
DESKTOP_RUNTIME = os.environ.get("BRACKMOOR_DESKTOP_RUNTIME")
BOUND = webdriver.BOUND
MAIN_PAGE = "brackmoor://localhost/index.html"
# The keyring first (a locked one would prompt and block), then the driver,
# which starts the program on this session bus.
KEYRING = ("printf 'desktop-test' | gnome-keyring-daemon --unlock --components=secrets > \"$WORK/keyring.out\" 2>&1\n"
           "exec \"$@\"\n")
# The page's bridge call for the engine's app lock, awaited.
LOCK_STATE = ("return await window.__BRACKMOOR_IPC__.invoke('desktop_invoke',"
              " {channel: 'brackmoor:invoke', method: 'lock-state'});")


def process_table():
    """{pid: (parent, start time)} of every process now running."""
    table = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry, encoding="utf-8", errors="replace") as handle:
                fields = handle.read()
        except OSError:
            continue
        rest = fields[fields.rindex(")") + 2:].split()
        table[int(entry)] = (int(rest[1]), rest[19])
    return table


class WebDriverCase(DesktopCase):
    """The program copied beside the build's desktop runtime, in an X
    server, session bus and keyring of the test's own, started by the
    driver through a launcher."""

    def make_runtime(self, **options):
        os.symlink(DESKTOP_RUNTIME, self.runtime)

    def setUp(self):
        super().setUp()
        self.shots = os.environ.get("BRACKMOOR_TEST_ARTIFACTS")
        self.shots = os.path.join(self.shots, "webdriver") if self.shots else os.path.join(self.work, "shots")
        os.makedirs(self.shots, exist_ok=True)
        self.launcher = webdriver.write_launcher(os.path.join(self.work, "launch"), self.program,
                                                 os.path.join(self.work, "shell.err"))

    def start_driver(self, automation, data=None):
        extra = {"BRACKMOOR_TEST_WEBKIT_AUTOMATION": "1"} if automation else {}
        if data:
            extra["BRACKMOOR_DATA_DIR"] = data
        driver = webdriver.Driver(self.environment(extra), ["dbus-run-session", "--", "sh", "-c", KEYRING, "sh"],
                                  log=os.path.join(self.work, "driver.log"))
        self.addCleanup(driver.stop)
        return driver

    def open_main_window(self, data=None):
        """The driver and a session on the program (on `data`, else the
        test's data folder), its main page loaded."""
        driver = self.start_driver(automation=True, data=data)
        session = driver.session(self.launcher)
        self.addCleanup(session.end)
        session.wait_for_script("return document.readyState === 'complete'", "the page to load")
        return driver, session

    def close_program(self, driver, session):
        """Ends the session, which closes the program, and waits for it and its engine to end."""
        running = self.program_processes()
        session.end()
        webdriver.wait_until(lambda: not [pid for pid, start in running.items()
                                          if process_table().get(pid, (None, None))[1] == start],
                             "the program and its engine to end", describe=lambda: driver.log() + self.situation())
        driver.stop()

    def program_processes(self):
        """The running program (this test's copy) and everything below it."""
        table = process_table()
        found = set()
        for pid in table:
            try:
                if os.readlink("/proc/%d/exe" % pid) == self.program:
                    found.add(pid)
            except OSError:
                continue
        while True:
            below = {pid for pid, (parent, _start) in table.items() if parent in found} - found
            if not below:
                return {pid: table[pid][1] for pid in found}
            found |= below



@unittest.skipUnless(DESKTOP_RUNTIME, "no desktop runtime")
class RealMainWindowTests(WebDriverCase):
    def test_the_driver_drives_the_real_main_window_and_the_session_end_closes_the_program(self):
        driver, session = self.open_main_window()
        self.assertEqual(session.capabilities.get("browserName"), "Wrenhollow")
        # The session's one window is the main window on the shell's origin
        # page, with the globals the shell sets.
        self.assertEqual(len(session.window_handles()), 1)
        self.assertEqual(session.url(), MAIN_PAGE)
        self.assertEqual(session.execute("return [window.__BRACKMOOR_PLATFORM__, window.__BRACKMOOR_WINDOW__]"),
                         ["linux", "main"])
        # A round trip to the engine through the page bridge: the engine's
        # answer to the main window comes in its envelope.
        answer = session.execute_async(LOCK_STATE)
        self.assertNotIn("error", answer)
        self.assertIs(answer["value"]["ok"], True, answer)
        self.assertIn("value", answer["value"])
        # The page's own calls settled, then its picture.
        session.wait_for_script("return !document.querySelector('[data-state=waiting], [aria-busy=true]')",
                                "the page to settle")
        picture = session.screenshot(os.path.join(self.shots, "main-window.png"))
        # The picture is the window's page, whole, and not blank.
        width, height, _colour, _kinds, _zlib, pixels = pngio.read_png(picture)
        self.assertEqual([width, height], session.execute("return [innerWidth, innerHeight]"))
        self.assertGreater(len(set(pixels)), 1)
        # Nothing went wrong in the page since its start.
        self.assertEqual(session.execute("return window.__BRACKMOOR_TEST_PAGE_FAULTS__"), [])

        running = self.program_processes()
        self.assertTrue(running, "the program is not running")
        # The web process takes the script heap the program chose for it;
        # the engine, which starts the person's own programs, does not.
        environments = {}
        for pid in running:
            with open("/proc/%d/comm" % pid, encoding="utf-8") as handle:
                name = handle.read().strip()
            with open("/proc/%d/environ" % pid, "rb") as handle:
                entries = handle.read().decode("utf-8", "replace").split("\0")
            environments.setdefault(name, []).append(dict(entry.split("=", 1) for entry in entries if "=" in entry))
        self.assertIn("WebKitWebProces", environments, sorted(environments))
        self.assertIn("brackmoor_engin", environments, sorted(environments))
        for web in environments["WebKitWebProces"]:
            self.assertEqual(web.get("JSC_useGenerationalGC"), "0")
        for engine in environments["brackmoor_engin"]:
            self.assertNotIn("JSC_useGenerationalGC", engine)
        session.end()
        webdriver.wait_until(lambda: not [pid for pid, start in running.items()
                                          if process_table().get(pid, (None, None))[1] == start],
                             "the program and its engine to end", describe=lambda: driver.log() + self.situation())
        self.assertEqual(self.program_processes(), {})
        # The engine ended its session and then itself, as after any close
        # of the main window.
        with open(os.path.join(self.data, "logs", "agent-service.log"), encoding="utf-8") as handle:
            events = [(record.get("event"), record.get("reason")) for record in map(json.loads, handle)]
        self.assertIn("session-end", [event for event, _reason in events])
        self.assertEqual(events[-1], ("engine-exit", "normal"))

    def test_the_page_fault_record_sees_errors_and_policy_violations(self):
        driver, session = self.open_main_window()
        # A thrown error, an unhandled rejection, an image that fails to load,
        # and one a policy refuses, each as the page would meet them.
        session.execute("""
            setTimeout(() => { throw new Error("thrown on purpose"); });
            Promise.reject(new Error("rejected on purpose"));
            const missing = document.createElement("img");
            missing.src = "brackmoor://localhost/missing-on-purpose.png";
            document.body.append(missing);
            const policy = document.createElement("meta");
            policy.httpEquiv = "Content-Security-Policy";
            policy.content = "img-src 'self'";
            document.head.append(policy);
            const refused = document.createElement("img");
            refused.src = "https://example.invalid/refused.png";
            document.body.append(refused);""")
        # Each policy that refuses the image (the page's own and the one added
        # here) reports it, and the refused image fails to load as well.
        faults = session.wait_for_script("""
            const f = window.__BRACKMOOR_TEST_PAGE_FAULTS__;
            const has = (kind) => f.some((fault) => fault.kind === kind);
            const loads = f.filter((fault) => fault.kind === "load").length;
            return loads >= 2 && has("policy") && has("error") && has("rejection") && f""", "every kind of fault")
        self.assertEqual({fault["kind"] for fault in faults}, {"error", "load", "policy", "rejection"})
        messages = {}
        for fault in faults:
            messages.setdefault(fault["kind"], []).append(fault["message"])
        self.assertEqual(len(messages["error"]), 1)
        self.assertIn("thrown on purpose", messages["error"][0])
        self.assertEqual(messages["rejection"], ["rejected on purpose"])
        self.assertEqual(sorted(messages["load"]), ["brackmoor://localhost/missing-on-purpose.png",
                                                    "https://example.invalid/refused.png"])
        for message in messages["policy"]:
            self.assertIn("https://example.invalid/refused.png", message)
        # The record cannot be replaced by the page.
        self.assertGreaterEqual(session.execute("window.__BRACKMOOR_TEST_PAGE_FAULTS__ = []; "
                                                "return window.__BRACKMOOR_TEST_PAGE_FAULTS__.length"), len(faults))

    def test_elements_are_found_by_their_accessible_names_and_clicked(self):
        driver, session = self.open_main_window()
        session.execute("""
            document.body.insertAdjacentHTML("beforeend", `
              <button aria-label="Send on purpose" hidden>hidden twin</button>
              <button aria-label="Send on purpose" id="send">&#x27a4;</button>
              <span id="caption">Chat   title</span><div role="textbox" aria-labelledby="caption" id="box"></div>
              <label>Search chats <input id="search"></label>
              <img alt="Pet on purpose" id="pet" src="data:image/gif;base64,R0lGODlhAQABAAAAACw=">
              <a href="#top">Open on purpose</a><h2 title="Heading title">Heading on purpose</h2>`);
            document.getElementById("send").onclick = () => { document.body.dataset.sent = "yes"; };""")
        cases = [("Send on purpose", "button", "send"), ("Chat title", "textbox", "box"),
                 ("Search chats", "input", "search"), ("Pet on purpose", "img", "pet"),
                 ("Send on purpose", None, "send"), ("Search chats", None, "search")]
        for name, role, wanted in cases:
            element = session.find_by_name(name, role)
            self.assertIsNotNone(element, name)
            self.assertEqual(session.execute("return arguments[0].id", element), wanted, name)
        self.assertIsNone(session.find_by_name("Send on purpose", "link"))
        self.assertIsNotNone(session.find_by_name("Open on purpose", "link"))
        self.assertIsNotNone(session.find_by_name("Heading on purpose", "heading"))
        # A caption's own text does not name it.
        self.assertIsNone(session.find_by_name("Chat title", "span"))
        # A click through the driver is a real one, in the real window.
        session.click(session.find_by_name("Send on purpose", "button"))
        session.wait_for_script("return document.body.dataset.sent === 'yes'", "the click")
        session.send_keys(session.find_by_name("Search chats"), "pets")
        self.assertEqual(session.execute("return document.getElementById('search').value"), "pets")


def files_holding(folder, text):
    """The files below `folder` whose bytes hold `text`, as UTF-8 or as UTF-16 (WebKit keeps a stored value so)."""
    found = []
    needles = (text.encode("utf-8"), text.encode("utf-16-le"))
    for root, _dirs, names in os.walk(folder):
        for name in names:
            path = os.path.join(root, name)
            try:
                with open(path, "rb") as handle:
                    data = handle.read()
            except OSError:
                continue
            if any(needle in data for needle in needles):
                found.append(path)
    return found


@unittest.skipUnless(DESKTOP_RUNTIME, "no desktop runtime")
class WebsiteDataTests(WebDriverCase):
    STORE = "localStorage.setItem('probe', arguments[0]); return localStorage.getItem('probe');"
    READ = "return localStorage.getItem('probe');"

    def keep(self, data, value):
        """The main window on `data` keeps `value` in its local storage, on disk, then the program ends."""
        driver, session = self.open_main_window(data)
        self.assertEqual(session.execute(self.READ), None, "a new data folder starts with empty storage")
        self.assertEqual(session.execute(self.STORE, value), value)
        # WebKit writes the page's storage a little later; wait for it on disk.
        webdriver.wait_until(lambda: files_holding(data, value), "the stored value on disk in %s" % data,
                             describe=lambda: driver.log() + self.situation())
        self.close_program(driver, session)

    def test_each_data_folder_keeps_the_pages_storage_of_its_own_inside_it(self):
        first = self.data
        second = os.path.join(self.work, "second-data")
        self.keep(first, "kept in the first")
        self.keep(second, "kept in the second")
        # Each value sits in its own data folder's web view folder, and
        # nothing of the pages' storage is left in the user's own folders.
        for data, value in ((first, "kept in the first"), (second, "kept in the second")):
            with self.subTest(data=data):
                held = files_holding(data, value)
                self.assertTrue(held)
                website = os.path.join(os.path.realpath(data), "web-view")
                for path in held:
                    self.assertTrue(os.path.realpath(path).startswith(website + os.sep), path)
                for folder in ("data", "cache"):
                    mode = os.stat(os.path.join(website, folder)).st_mode & 0o777
                    self.assertEqual(mode, 0o700, folder)
        home = self.environment()["HOME"]
        self.assertEqual(files_holding(home, "kept in the"), [])
        # The first folder still holds its own value when opened again.
        driver, session = self.open_main_window(first)
        self.assertEqual(session.execute(self.READ), "kept in the first")
        self.close_program(driver, session)


    def seed_two_projects(self):
        """A workspace past the first run: "Site" with the chats "Morning" (open) and "Evening", "Other" with "Notes"."""
        folders = {}
        for project in ("site", "other"):
            folders[project] = os.path.join(self.work, project)
            os.makedirs(folders[project])
        chat = lambda id, project, title: {"id": id, "projectId": project, "title": title, "access": "inherit",
                                           "createdAt": "2027-01-01T09:00:00.000Z", "messages": []}
        os.makedirs(self.data, exist_ok=True)
        with open(os.path.join(self.data, "workspace.json"), "w", encoding="utf-8") as handle:
            json.dump({"setupComplete": True,
                       "projects": [{"id": "p1", "name": "Site", "path": folders["site"], "access": "workspace"},
                                    {"id": "p2", "name": "Other", "path": folders["other"], "access": "workspace"}],
                       "chats": [chat("c1", "p1", "Morning"), chat("c2", "p1", "Evening"), chat("c3", "p2", "Notes")],
                       "activeChatId": "c1", "activeProjectId": "p1"}, handle)

    def choose(self, session, name, role):
        element = webdriver.wait_until(lambda: session.find_by_name(name, role), "%s %r" % (role, name))
        session.click(element)

    def test_a_deleted_chat_and_a_removed_project_take_their_drafts_out_of_the_kept_storage(self):
        self.seed_two_projects()
        drafts = {"c1": "a draft of the morning", "c2": "a draft of the evening", "c3": "a draft of the notes"}
        driver, session = self.open_main_window()
        session.wait_for_script("return document.querySelector('h1')?.textContent === 'Morning'", "the open chat")
        for chat, text in drafts.items():
            session.execute("localStorage.setItem('wrenhollow.draft.' + arguments[0], JSON.stringify({text: arguments[1], "
                            "pasted: []}))", chat, text)
        keys = "return ['c1', 'c2', 'c3'].map((id) => localStorage.getItem('wrenhollow.draft.' + id) !== null)"
        # The open chat goes from its own menu, then the project with the chat left in it.
        self.choose(session, "Evening", "button")
        session.wait_for_script("return document.querySelector('h1')?.textContent === 'Evening'", "the chosen chat")
        self.choose(session, "Chat actions", "button")
        self.choose(session, "Delete chat", "menuitem")
        self.choose(session, "Delete", "button")
        session.wait_for_script(keys.replace("return ", "return (") + ").join() === 'true,false,true'",
                                "the deleted chat's draft to go")
        self.choose(session, "Actions for Site", "button")
        self.choose(session, "Remove…", "menuitem")
        self.choose(session, "Remove", "button")
        session.wait_for_script(keys.replace("return ", "return (") + ").join() === 'false,false,true'",
                                "the removed project's drafts to go")
        webdriver.wait_until(lambda: files_holding(self.data, drafts["c3"]), "the kept draft on disk")
        self.close_program(driver, session)
        # Started again on the same folder: the kept draft is there, the others are not.
        driver, session = self.open_main_window()
        self.assertEqual(session.execute(keys), [False, False, True])
        self.close_program(driver, session)


@unittest.skipUnless(DESKTOP_RUNTIME, "no desktop runtime")
class SwitchOffTests(WebDriverCase):
    def test_without_the_switch_the_program_refuses_the_driver(self):
        driver = self.start_driver(automation=False)
        # WebKit leaves a refused session's request unanswered: the request
        # waits on its own thread while the program comes up in full.
        outcome = queue.Queue()

        def ask():
            try:
                outcome.put(driver.session(self.launcher))
            except Exception as failure:  # the driver's end, below
                outcome.put(failure)
        threading.Thread(target=ask, daemon=True).start()
        # With the switch on, the session is answered once the main window
        # is built, before it is shown; here the window comes up, its page
        # draws and the start-up window goes, and there is still no session.
        main = self.wait_for(lambda: self.sized("^Wrenhollow$", False), "the main window")[0]
        self.wait_for(lambda: self.startup_window() is None, "the start-up window to go")
        self.wait_for(lambda: len(self.screenshot(main)) >= 2, "the page to draw")
        self.assertTrue(outcome.empty(), outcome.queue)
        self.assertEqual(webdriver.request(driver.base, "GET", "/status").get("ready"), True)
        # The request ends with the driver (and the program with it).
        driver.stop()
        self.assertNotIsInstance(outcome.get(timeout=BOUND), webdriver.Session)


if __name__ == "__main__":
    unittest.main()
