"""The shell's URL schemes, in a bare web view with the test as the engine,
and the desktop host methods through the desktop program under its own
Xvfb and session bus: the default handler, the file manager, the clipboard,
the dialogs, the memory figures, the relaunch and the display watcher."""

import json
import os
import select
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

from Xlib import X
from Xlib import display as xdisplay

import test_desktop
from test_desktop import BOUND, DesktopCase, start_xvfb

PROBE = os.environ.get("BRACKMOOR_APP_PROBE")
APP = "brackmoor://localhost/"
# The fake file manager: owns its name on the session bus and records
# every ShowItems call; "ready" is written once the name is owned.
FILE_MANAGER = r"""
import json, sys
from gi.repository import Gio, GLib
XML = '''<node><interface name="org.freedesktop.FileManager1">
<method name="ShowItems"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
</interface></node>'''
record = sys.argv[1]
def call(connection, sender, path, interface, method, parameters, invocation):
    with open(record, "a") as handle:
        handle.write(json.dumps([method, parameters.unpack()]) + "\n")
    invocation.return_value(None)
def acquired(connection, name):
    open(record + ".ready", "w").close()
def bus(connection, name):
    node = Gio.DBusNodeInfo.new_for_xml(XML)
    connection.register_object("/org/freedesktop/FileManager1", node.interfaces[0], call)
Gio.bus_own_name(Gio.BusType.SESSION, "org.freedesktop.FileManager1", Gio.BusNameOwnerFlags.NONE,
                 bus, acquired, None)
GLib.MainLoop().run()
"""
SESSION_WITH_FILE_MANAGER = """
/usr/bin/python3 "$WORK/file_manager.py" "$WORK/file_manager.log" &
while [ ! -e "$WORK/file_manager.log.ready" ]; do sleep 0.1; done
""" + test_desktop.SESSION
UNTIL_EOF = [{"until_eof": True}]


def host_steps(requests):
    """The stand-in engine's steps for (method, args) pairs; args None: none sent."""
    return [{"host": method, "args": args} if args is not None else {"host": method} for method, args in requests]


@unittest.skipUnless(PROBE, "the application probe is not built")
class SchemeTests(unittest.TestCase):
    """The probe shows one page under a label; its log has every answer."""

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="shell-schemes-")
        self.addCleanup(shutil.rmtree, self.work, ignore_errors=True)
        self.display = start_xvfb(self)
        self.root = os.path.join(self.work, "frontend")
        os.makedirs(os.path.join(self.root, "src"))
        self.log = os.path.join(self.work, "probe.log")

    def page(self, body):
        with open(os.path.join(self.root, "index.html"), "w") as handle:
            handle.write("<!doctype html><title>probe</title><body>%s</body>\n" % body)

    def probe(self, label, engine, page=APP + "index.html"):
        args = [PROBE, self.root, label, page] + (["engine"] if engine else [])
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "DISPLAY": self.display, "GDK_BACKEND": "x11",
               "NO_AT_BRIDGE": "1", "HOME": self.work, "PROBE_LOG": self.log, "LANG": "C.UTF-8"}
        for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"):
            if name in os.environ:
                env[name] = os.environ[name]
        # Unbuffered: a line read must not pull the next ones out of select's sight.
        process = subprocess.Popen(args, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                   stderr=subprocess.DEVNULL, bufsize=0)

        def stop():
            process.kill()
            process.wait()
            process.stdin.close()
            process.stdout.close()
        self.addCleanup(stop)
        return process

    def entries(self):
        if not os.path.exists(self.log):
            return []
        with open(self.log, encoding="utf-8") as handle:
            return [json.loads(line) for line in handle if line.strip()]

    def answers(self, count):
        """The first `count` answers by address, waiting for them."""
        deadline = time.monotonic() + BOUND
        while time.monotonic() < deadline:
            found = {e["uri"]: e for e in self.entries() if "uri" in e}
            if len(found) >= count:
                return found
            time.sleep(0.1)
        self.fail("timed out waiting for %d answers: %s" % (count, self.entries()))

    def test_front_end_files_stay_inside_their_folder(self):
        outside = os.path.join(self.work, "secret.html")
        with open(outside, "w") as handle:
            handle.write("secret")
        os.symlink(outside, os.path.join(self.root, "out.html"))
        os.symlink(os.path.join(self.root, "src", "pet.html"), os.path.join(self.root, "in.css"))
        with open(os.path.join(self.root, "src", "pet.html"), "w") as handle:
            handle.write("pet")
        paths = ["index.html?x=1", "a%2F..%2Fx", "src/pet.html", "out.html", "in.css", "src/..%5Csrc/pet.html",
                 "missing.js"]
        self.page("<script>for (const p of %s) fetch(p).catch(() => {});</script>" % json.dumps(paths))
        self.probe("main", engine=False)
        found = self.answers(len(paths) + 1)
        summary = {uri[len(APP):]: e["status"] for uri, e in found.items()}
        self.assertEqual(summary, {"index.html": 200, "index.html?x=1": 200, "a%2F..%2Fx": 404, "src/pet.html": 200,
                                   "out.html": 404, "in.css": 200, "src/..%5Csrc/pet.html": 404, "missing.js": 404})
        self.assertEqual(found[APP + "index.html?x=1"]["mime"], "text/html")
        # A link inside the folder is served with the type of its target's name.
        self.assertEqual(found[APP + "in.css"]["mime"], "text/html")

    def test_engine_images_carry_the_engines_answer_and_no_store(self):
        replies = {"a404": {"status": 404}, "b403": {"status": 403, "mime": "text/plain", "data": "bm8="},
                   "c200": {"mime": "image/png", "data": "not base64!"}, "d1000": {"status": 1000},
                   "e-error": None}
        images = "".join('<img src="brackmoor-image://localhost/%s.png">' % name for name in sorted(replies))
        self.page(images)
        process = self.probe("main", engine=True)
        asked = []
        deadline = time.monotonic() + BOUND
        while len(asked) < len(replies) and time.monotonic() < deadline:
            ready, _w, _x = select.select([process.stdout], [], [], 1)
            if not ready:
                continue
            line = json.loads(process.stdout.readline())
            asked.append(line)
            name = line["url"].rsplit("/", 1)[1][:-len(".png")]
            reply = {"type": "result", "id": line["id"]}
            if replies[name] is None:
                reply["error"] = "No such image."
            else:
                reply["value"] = replies[name]
            process.stdin.write((json.dumps(reply) + "\n").encode())
        self.assertEqual(sorted(line["url"] for line in asked),
                         ["brackmoor-image://localhost/%s.png" % name for name in sorted(replies)])
        self.assertEqual({line["type"] for line in asked}, {"asset"})
        self.assertEqual(len({line["id"] for line in asked}), len(replies))
        found = self.answers(len(replies) + 1)
        # The web view keeps the headers of other schemes than http to itself;
        # the answers' "no-store" is checked where they are built.
        summary = {uri.rsplit("/", 1)[1]: e["status"] for uri, e in found.items() if uri.startswith("brackmoor-image:")}
        self.assertEqual(summary, {"a404.png": 404, "b403.png": 403, "c200.png": 200, "d1000.png": 503,
                                   "e-error.png": 503})
        self.assertEqual(found["brackmoor-image://localhost/a404.png"]["mime"], "application/octet-stream")
        self.assertEqual(found["brackmoor-image://localhost/b403.png"]["mime"], "text/plain")

    def test_without_an_engine_or_from_another_window_images_are_503_and_the_engine_hears_nothing(self):
        self.page('<img src="brackmoor-image://localhost/x.png">')
        for label, engine in (("main", False), ("startup", True), ("pet", True)):
            with self.subTest(label=label, engine=engine):
                if os.path.exists(self.log):
                    os.unlink(self.log)
                process = self.probe(label, engine)
                found = self.answers(2)
                self.assertEqual(found["brackmoor-image://localhost/x.png"]["status"], 503)
                # Nothing went to the engine.
                ready, _w, _x = select.select([process.stdout], [], [], 0)
                self.assertEqual(ready, [])
                process.kill()
                process.wait()


@unittest.skipUnless(PROBE, "the application probe is not built")
class PointerTests(unittest.TestCase):
    def test_the_pointer_is_reported_in_logical_pixels_once(self):
        display = start_xvfb(self)
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "DISPLAY": display, "GDK_BACKEND": "x11",
               "NO_AT_BRIDGE": "1", "HOME": tempfile.gettempdir(), "LANG": "C.UTF-8"}
        subprocess.run(["xdotool", "mousemove", "1000", "400"], env=env, check=True, timeout=BOUND)
        for scale, expected in (("1", {"x": 1000.0, "y": 400.0}), ("2", {"x": 500.0, "y": 200.0})):
            with self.subTest(scale=scale):
                done = subprocess.run([PROBE, "pointer"], env=dict(env, GDK_SCALE=scale), capture_output=True,
                                      timeout=BOUND)
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertEqual(json.loads(done.stdout), {"type": "screen", "cursor": expected})


class HostMethodCase(DesktopCase):
    """The desktop program with a recording default handler for web, mail
    and phone addresses, folders and text files in the test's own XDG
    folders."""

    def setUp(self):
        super().setUp()
        self.opened = os.path.join(self.work, "opened.log")
        record = os.path.join(self.work, "record.sh")
        with open(record, "w") as handle:
            handle.write('#!/bin/sh\nprintf "%%s\\n" "$1" >> "%s"\n' % self.opened)
        os.chmod(record, 0o755)
        applications = os.path.join(self.work, "home", ".local", "share", "applications")
        os.makedirs(applications)
        types = ["x-scheme-handler/http", "x-scheme-handler/https", "x-scheme-handler/mailto",
                 "x-scheme-handler/tel", "inode/directory", "text/plain"]
        with open(os.path.join(applications, "recorder.desktop"), "w") as handle:
            handle.write("[Desktop Entry]\nType=Application\nName=Recorder\nExec=%s %%u\nMimeType=%s;\n"
                         % (record, ";".join(types)))
        config = os.path.join(self.work, "home", ".config")
        os.makedirs(config)
        with open(os.path.join(config, "mimeapps.list"), "w") as handle:
            # Added as well as default: the open-with chooser lists only added ones.
            handle.write("[Default Applications]\n" + "".join("%s=recorder.desktop\n" % t for t in types) +
                         "[Added Associations]\n" + "".join("%s=recorder.desktop;\n" % t for t in types))

    def start_session(self, script, session=None, extra_env=None):
        if session is not None:
            saved = test_desktop.SESSION
            test_desktop.SESSION = session
            self.addCleanup(setattr, test_desktop, "SESSION", saved)
        self.start(script, extra_env)

    def opened_lines(self):
        if not os.path.exists(self.opened):
            return []
        with open(self.opened) as handle:
            return handle.read().splitlines()

    def answers(self, count):
        self.wait_for(lambda: len(self.host_results()) >= count, "%d answers" % count)
        return [r.get("value", r.get("error")) for r in self.host_results()]

    def end(self):
        os.kill(self.shell_pid(), signal.SIGTERM)
        self.assertEqual(self.finish(), 0, self.stderr)


class HostMethodTests(HostMethodCase):
    def test_open_external_clipboard_frontend_root_and_memory(self):
        folder = os.path.join(self.work, "other-frontend")
        os.makedirs(folder)
        os.symlink(folder, os.path.join(self.work, "link-to-frontend"))
        requests = [("open-external", {"url": "HTTPS://Example.com/a?b=1"}),
                    ("open-external", {"url": "mailto:someone@example.com"}),
                    ("open-external", {"url": "tel:+4912345"}),
                    ("open-external", {"url": "file:///etc/passwd"}),
                    ("open-external", {"url": "javascript:alert(1)"}),
                    ("open-external", {"url": "x-custom:thing"}),
                    ("open-external", {"url": "example.com"}),
                    ("open-external", {}),
                    ("frontend-root", {"path": os.path.join(self.work, "link-to-frontend")}),
                    ("frontend-root", {"path": os.path.join(self.work, "nowhere")}),
                    ("frontend-root", {"path": 3}),
                    ("reveal", {}),
                    ("memory", None),
                    ("memory", {"summary": True}),
                    ("memory", {"summary": 1}),
                    ("clipboard", {"text": "héllo ✓ \"quoted\""})]
        self.start(host_steps(requests) + UNTIL_EOF)
        answers = self.answers(len(requests))
        self.assertEqual(answers[:12], [True, True, True] + ["Unsupported URL scheme"] * 4 + ["Missing URL", True,
                                        "No such file or directory (os error 2)", "Missing frontend root", "Missing path"])
        self.wait_for(lambda: len(self.opened_lines()) == 3, "the three opened addresses")
        self.assertEqual(sorted(self.opened_lines()), sorted(["https://example.com/a?b=1",
                                                              "mailto:someone@example.com", "tel:+4912345"]))
        shell, engine = self.shell_pid(), self.engine_pid()
        plain, summary, not_true = answers[12:15]
        self.assertEqual([entry["pid"] for entry in plain], [shell, engine])
        self.assertTrue(all(entry["memory"]["workingSetSize"] > 1000 for entry in plain))
        self.assertEqual([entry["pid"] for entry in not_true], [shell, engine])
        with open("/proc/meminfo") as handle:
            total = int(next(line for line in handle if line.startswith("MemTotal:")).split()[1]) * 1024
        self.assertEqual(summary["hostTotal"], total)
        self.assertTrue(0 < summary["hostUsed"] < total)
        self.assertEqual([entry["pid"] for entry in summary["processes"]], [shell, engine])
        # The clipboard holds the text while the shell runs.
        pasted = subprocess.run(["xclip", "-o", "-selection", "clipboard"], env={"DISPLAY": self.display, "PATH": os.environ["PATH"]},
                                capture_output=True, timeout=BOUND)
        self.assertEqual(pasted.stdout.decode(), "héllo ✓ \"quoted\"")
        self.end()

    def test_reveal_asks_the_file_manager_for_the_absolute_path(self):
        with open(os.path.join(self.work, "file_manager.py"), "w") as handle:
            handle.write(FILE_MANAGER)
        target = os.path.join(self.work, "data", "a file.txt")
        # A relative path is taken against the shell's folder, which it has from the test.
        self.start_session([{"host": "reveal", "args": {"path": target}},
                            {"host": "reveal", "args": {"path": "relative/x.txt"}}] + UNTIL_EOF,
                           SESSION_WITH_FILE_MANAGER)
        self.assertEqual(self.answers(2), [True, True])
        with open(os.path.join(self.work, "file_manager.log")) as handle:
            calls = [json.loads(line) for line in handle]
        self.assertEqual(calls, [["ShowItems", [["file://" + target.replace(" ", "%20")], ""]],
                                 ["ShowItems", [["file://" + os.path.join(os.getcwd(), "relative", "x.txt")], ""]]])
        self.assertEqual(self.opened_lines(), [])
        self.end()

    def test_reveal_without_a_file_manager_opens_the_parent_folder(self):
        folder = os.path.join(self.work, "shown")
        os.makedirs(folder)
        self.start([{"host": "reveal", "args": {"path": os.path.join(folder, "x.txt")}}] + UNTIL_EOF)
        self.assertEqual(self.answers(1), [True])
        self.wait_for(self.opened_lines, "the opened folder")
        self.assertEqual(self.opened_lines(), [folder])
        self.end()

    def test_relaunch_ends_the_shell_and_starts_it_again_without_arguments(self):
        marker = os.path.join(self.work, "relaunched")
        self.start([{"host_once": "relaunch", "marker": marker}] + UNTIL_EOF)
        first = self.shell_pid()
        self.assertEqual(self.finish(), 0, self.stderr)
        # The second run records its own start in the same trace.
        starts = lambda: [int(pid) for pid, stage in self.trace_lines() if stage == "host-enter"]
        self.wait_for(lambda: len(starts()) == 2, "the second start")
        second = starts()[1]
        self.assertNotEqual(second, first)
        try:
            with open("/proc/%d/cmdline" % second, "rb") as handle:
                self.assertEqual(handle.read().split(b"\0")[1:], [b""])
            self.assertEqual(os.readlink("/proc/%d/exe" % second), self.program)
        finally:
            os.kill(second, signal.SIGKILL)
        self.assertEqual([r.get("value") for r in self.host_results()], [True])


class DialogTests(HostMethodCase):
    def dialog(self, title):
        return self.wait_for(lambda: self.visible(title), "the dialog " + title)[0]

    def keys(self, window, *keys):
        self.xdotool("windowfocus", "--sync", str(window), "key", "--clearmodifiers", *keys)

    def test_file_dialogs_and_the_information_box_answer_what_the_user_did(self):
        folder = os.path.join(self.work, "files")
        os.makedirs(folder)
        chosen = os.path.join(folder, "b.txt")
        for name in ("a.txt", "b.txt"):
            with open(os.path.join(folder, name), "w") as handle:
                handle.write(name)
        script = [{"host": "dialog-open", "args": {"title": "Pick one", "defaultPath": folder,
                                                   "filters": [{"name": "Text", "extensions": ["txt"]}]}},
                  {"host": "dialog-open", "args": {"title": "Pick several", "properties": ["multiSelections"]}},
                  {"host": "dialog-save", "args": {"title": "Save it", "defaultPath": os.path.join(folder, "new.md")}},
                  {"host": "error-dialog", "args": {"title": "Oops", "message": "It broke."}},
                  {"host": "error-dialog", "args": "not an object"},
                  {"host": "open-with-dialog", "args": {"path": "relative.txt"}},
                  {"host": "open-with-dialog", "args": {"path": "/a\tb"}},
                  {"host": "open-with-dialog", "args": {"path": chosen}},
                  {"host": "open-with-dialog", "args": {"path": chosen}}]
        self.start(script + UNTIL_EOF)
        # Typed in as a location and accepted.
        self.keys(self.dialog("^Pick one$"), "ctrl+l")
        self.xdotool("type", "--delay", "20", chosen)
        self.keys(self.dialog("^Pick one$"), "Return")
        self.wait_for(lambda: len(self.host_results()) == 1, "the first answer")
        self.keys(self.dialog("^Pick several$"), "Escape")
        self.keys(self.dialog("^Save it$"), "Return")
        self.keys(self.dialog("^Oops$"), "Return")
        self.close_box_titled_wrenhollow()
        # The open-with chooser: the default handler is chosen, then cancelled.
        chooser = self.wait_for(lambda: len(self.host_results()) == 7 and self.visible("^Select Application$"), "the chooser")[0]
        self.keys(chooser, "Return")
        chooser = self.wait_for(lambda: len(self.host_results()) == 8 and self.visible("^Select Application$"), "the chooser")[0]
        self.keys(chooser, "Escape")
        answers = self.answers(len(script))
        self.assertEqual(answers[0], {"canceled": False, "filePath": chosen, "filePaths": [chosen]})
        self.assertEqual(answers[1], {"canceled": True, "filePath": None, "filePaths": []})
        saved = os.path.join(folder, "new.md")
        self.assertEqual(answers[2], {"canceled": False, "filePath": saved, "filePaths": [saved]})
        self.assertEqual(answers[3:7], [True, True, "Choose a valid file to open.", "Choose a valid file to open."])
        self.assertEqual(answers[7:], [{"pickerOpened": True}, {"cancelled": True}])
        self.wait_for(self.opened_lines, "the file opened with the chosen program")
        self.assertEqual(self.opened_lines(), [chosen])
        self.end()

    def close_box_titled_wrenhollow(self):
        # The start-up window is titled the same: the box is the newest one.
        self.wait_for(lambda: len(self.host_results()) == 4, "the fourth answer")
        box = self.wait_for(lambda: [w for w in self.visible("^Wrenhollow$") if w != self.startup_window()],
                            "the box without a title of its own")[-1]
        self.keys(box, "Return")


class DisplayWatcherTests(HostMethodCase):
    """The X server's one monitor, with a work area that a stand-in window
    manager announces on the root window and changes while the shell runs."""

    def announce_work_area(self, connection, width, height):
        root = connection.screen().root
        cardinal = connection.intern_atom("CARDINAL")
        root.change_property(connection.intern_atom("_NET_WORKAREA"), cardinal, 32, [0, 0, width, height])
        connection.sync()

    def stand_in_window_manager(self):
        connection = xdisplay.Display(self.display)
        self.addCleanup(connection.close)
        root = connection.screen().root
        check = root.create_window(0, 0, 1, 1, 0, X.CopyFromParent)
        window_type = connection.intern_atom("WINDOW")
        for target in (root, check):
            target.change_property(connection.intern_atom("_NET_SUPPORTING_WM_CHECK"), window_type, 32, [check.id])
        check.change_property(connection.intern_atom("_NET_WM_NAME"), connection.intern_atom("UTF8_STRING"), 8,
                              b"stand-in")
        root.change_property(connection.intern_atom("_NET_SUPPORTED"), connection.intern_atom("ATOM"), 32,
                             [connection.intern_atom("_NET_WORKAREA")])
        self.announce_work_area(connection, 1920, 1200)
        return connection

    def layouts(self):
        return [line["monitors"] for line in self.engine_lines() if line.get("type") == "screen"]

    def test_the_layout_is_sent_at_the_start_and_again_when_the_work_area_changes(self):
        connection = self.stand_in_window_manager()
        self.start(UNTIL_EOF, extra_env={"GDK_SCALE": "2"})
        first = self.wait_for(self.layouts, "the first layout")[0]
        # GTK's logical pixels at scale 2: the 1920 × 1200 screen is 960 × 600.
        self.assertEqual(first, [{"id": 0, "scaleFactor": 2,
                                  "workArea": {"x": 0, "y": 0, "width": 960, "height": 600}}])
        self.announce_work_area(connection, 1920, 1000)
        changed = [{"id": 0, "scaleFactor": 2, "workArea": {"x": 0, "y": 0, "width": 960, "height": 500}}]
        self.wait_for(lambda: changed in self.layouts(), "the changed layout")
        # The checks in between saw the same layout and sent nothing.
        self.assertEqual(self.layouts(), [first, changed])
        self.end()


if __name__ == "__main__":
    unittest.main()
