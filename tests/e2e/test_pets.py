"""End-to-end tests of the Pet Assistant through the built engine: the pet
library with the development runtime's five built-in pets, the pet window
placed and shown through the host's window requests, the pet window's own
calls and their refusals, installs from a ZIP with the library's files, and
a chat turn against the strict fake model server becoming notifications on
the pet."""
import base64
import io
import json
import os
import re
import struct
import sys
import unittest
import zipfile
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fakes"))

from fake_model import FakeModelServer  # noqa: E402
from test_chat_turn import PS, ChatTurnCase, chat_step, done_line, ndjson_reply, text_line  # noqa: E402

BUILTIN = ["ba82ded0-1ad4-45f7-a9e9-c153aced0400"] + [
    "f51d6060-6060-4060-8060-00000000000%d" % n for n in range(1, 5)]
MONITORS = [{"bounds": {"x": 0, "y": 0, "width": 1920, "height": 1080},
             "workArea": {"x": 0, "y": 0, "width": 1920, "height": 1040}}]
PNG_URL = "data:image/png;base64,"
PLACE = {"x": 1544, "y": 464, "width": 360, "height": 560}
LOCKED = "Wrenhollow is locked. Unlock it to continue."
UUID4 = re.compile(r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\Z")


def png(width, height):
    """A small, valid PNG of that size: every row one grey pixel run."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    row = b"\x00" + b"\x80\x80\x80\xff" * width
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(row * height, 9)) + chunk(b"IEND", b""))


def image_size(data_url):
    data = base64.b64decode(data_url[len(PNG_URL):])
    return struct.unpack(">II", data[16:24])


def pet_zip(path, files):
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as archive:
        for name, content in files:
            archive.writestr(name, content)


class PetCase(ChatTurnCase):
    def booted_with_monitors(self):
        host = self.started(monitors=MONITORS)
        self.window_events.extend(host.early_events)
        self.boot_ready(host)
        return host

    def pet_call(self, host, method, args=None, window="pet-assistant"):
        return self.call(host, method, args, window=window, channel="brackmoor:pet")

    def pet_requests(self, since=0):
        """The host requests about the pet window, as (method, args)."""
        return [(r["method"], r["args"]) for r in self.host_requests[since:]
                if r["args"].get("window") == "pet-assistant"]

    def pet_states(self):
        return [e["value"] for e in self.window_events
                if e.get("window") == "pet-assistant" and e.get("channel") == "brackmoor:pet-state"]

    def pet_settings(self):
        """The Pet Assistant's entry as settings.json keeps it: one named value per member."""
        with open(os.path.join(self.data, "settings.json"), encoding="utf-8") as handle:
            values = json.load(handle)["values"]
        return {name.split(".", 1)[1]: value for name, value in values.items() if name.startswith("petAssistant.")}

    def enable(self, host):
        since = len(self.host_requests)
        self.value(host, "pets-configure", {"enabled": True})
        return since


class PetAcceptanceTests(PetCase):
    def test_state_lists_the_built_in_pets_and_enabling_shows_the_window(self):
        host = self.booted_with_monitors()
        state = self.value(host, "pets-state")
        self.assertEqual(list(state), ["pets", "settings", "nativeDrag"])
        self.assertEqual([pet["key"] for pet in state["pets"]], BUILTIN)
        for pet in state["pets"]:
            self.assertTrue(pet["builtin"], pet)
            self.assertTrue(pet["preview"].startswith(PNG_URL))
            self.assertEqual(image_size(pet["preview"]), (96, 104))
        self.assertFalse(state["nativeDrag"])
        self.assertFalse(state["settings"]["enabled"])
        self.assertEqual(state["settings"]["selectedId"], BUILTIN[0])

        since = self.enable(host)
        requests = self.pet_requests(since)
        self.assertEqual(requests[:3], [
            ("window-create", dict(window="pet-assistant", **PLACE)),
            ("window-op", {"bounds": PLACE, "window": "pet-assistant", "op": "bounds"}),
            ("window-op", {"window": "pet-assistant", "op": "workspaces"})])
        self.assertEqual(requests[-1], ("window-op", {"window": "pet-assistant", "op": "show"}))
        full = [s for s in self.pet_states() if "atlas" in s]
        self.assertTrue(full)
        self.assertTrue(full[0]["atlas"].startswith(PNG_URL))
        self.assertEqual(full[0]["pet"]["id"], "violet-rabbit")
        self.assertEqual(self.pet_settings(), {
            "enabled": True, "selectedId": BUILTIN[0], "size": 1,
            "position": dict(PLACE, side="right", vertical="bottom")})
        self.quit(host)

    def test_pet_window_calls_are_checked_and_refused_while_locked(self):
        host = self.booted_with_monitors()
        self.enable(host)
        rect = {"x": 1, "y": 2, "width": 3, "height": 4}
        cases = [
            ("pet-x", "state", {}, "Unknown pet window."),
            ("pet-assistant", "hitboxes", {"rects": [rect] * 5}, "Invalid pet control value."),
            ("pet-assistant", "hitboxes", {"rects": None}, "Invalid pet hitboxes."),
            ("pet-assistant", "hitboxes", {"rects": [{"x": 1, "y": 2, "width": 3}]}, "Invalid pet hitbox."),
            ("pet-assistant", "open", {"path": "a" * 4097}, "Pet control value is too long."),
            ("pet-assistant", "fly", {}, "Unknown pet operation."),
        ]
        for window, method, args, text in cases:
            with self.subTest(window=window, method=method):
                self.assertEqual(self.pet_call(host, method, args, window=window).get("error"), text)
        untrusted = self.call(host, "state", {}, window="pet-assistant", channel="brackmoor:invoke")
        self.assertEqual(untrusted.get("error"), "Untrusted app window or channel.")
        far = self.pet_call(host, "hitboxes", {"rects": [dict(rect, x=99999.5)]})
        self.assertEqual(far.get("value"), True)
        state = self.pet_call(host, "state")["value"]
        self.assertTrue(state["atlas"].startswith(PNG_URL))

        self.value(host, "lock-configure", {"password": "correct horse battery"})
        self.value(host, "lock-now")
        for window in ("pet-assistant", "pet-x"):
            with self.subTest(locked=window):
                self.assertEqual(self.pet_call(host, "state", {}, window=window).get("error"), LOCKED)
        self.quit(host)

    def test_a_zip_installs_once_and_hostile_ones_are_refused(self):
        host = self.booted_with_monitors()
        sheet = png(1536, 1872)
        good = os.path.join(self.tmp, "cat.zip")
        pet_zip(good, [("cat/pet.json", json.dumps({"id": "tabby", "displayName": "Tabby", "spriteVersionNumber": 1,
                                                    "spritesheetPath": "img/Sheet.PNG"})),
                       ("cat/img/Sheet.PNG", sheet)])
        state = self.value(host, "pets-install", {"path": good})
        self.assertEqual(len(state["pets"]), 6)
        key = state["pets"][-1]["key"]
        self.assertRegex(key, UUID4)
        pets = os.path.join(self.data, "pets")
        with open(os.path.join(pets, "index.json"), encoding="utf-8") as handle:
            index = handle.read()
        self.assertEqual(index, '[\n  {\n    "key": "%s",\n    "id": "tabby",\n    "displayName": "Tabby"\n  }\n]'
                         % key)
        with open(os.path.join(pets, key, "spritesheet.png"), "rb") as handle:
            self.assertEqual(handle.read(), sheet)
        with open(os.path.join(pets, key, "pet.json"), encoding="utf-8") as handle:
            self.assertEqual(json.load(handle)["spritesheetPath"], "spritesheet.png")

        self.assertEqual(self.refusal(host, "pets-install", {"path": good}),
                         "This pet is already installed. Remove it first to replace it.")
        twice = os.path.join(self.tmp, "twice.zip")
        manifest = json.dumps({"id": "b", "displayName": "B", "spritesheetPath": "s.png"})
        pet_zip(twice, [("a/pet.json", manifest), ("b/pet.json", manifest), ("a/s.png", sheet)])
        self.assertEqual(self.refusal(host, "pets-install", {"path": twice}),
                         "Choose a ZIP containing exactly one pet.json.")
        tall = os.path.join(self.tmp, "tall.zip")
        pet_zip(tall, [("pet.json", json.dumps({"id": "tall", "displayName": "Tall", "spriteVersionNumber": 1,
                                                "spritesheetPath": "s.png"})), ("s.png", png(1536, 2288))])
        self.assertEqual(self.refusal(host, "pets-install", {"path": tall}),
                         "Pet must use a 1536 \u00d7 2288 v2 sheet, or a 1536 \u00d7 1872 legacy sheet.")
        self.assertEqual(len(self.value(host, "pets-state")["pets"]), 6)

        self.assertEqual(self.refusal(host, "pets-remove", {"key": BUILTIN[0]}),
                         "Bundled pets stay installed. Turn off Pet Assistant or select another pet.")
        self.assertEqual(self.refusal(host, "pets-preview-size", {"size": 2.5}),
                         "Pet size must be between 1\u00d7 and 2\u00d7.")
        self.assertEqual(self.value(host, "pets-preview-size", {"size": 1.5}), {"size": 1.5})
        self.quit(host)

    def test_a_turn_becomes_running_then_finished_on_the_pet(self):
        # The core hands the pets a reply's first paragraph that is not blank.
        answer = "\n\n## The **answer** is [here](http://example.com/a) and it is " + "long " * 60 + "\n\nBye."
        script = [chat_step(ndjson_reply([text_line(answer), done_line(50, 5)])), PS]
        with FakeModelServer(script) as fake:
            host = self.booted_with_monitors()
            chat_id = self.make_chat(host, fake.base_url)
            self.enable(host)
            self.assertEqual(self.value(host, "send", {"chatId": chat_id, "prompt": "hello"}), {"started": True})
            self.until_event(host, ("finished",))
            finished = self.until_pet_phase(host, chat_id, "done")
            self.quit(host)
        phases = [n["phase"] for s in self.pet_states() for n in ([s["notification"]] if s.get("notification")
                                                                  else []) if n["chatId"] == chat_id]
        self.assertIn("running", phases)
        self.assertLessEqual(len(finished["excerpt"]), 150)
        self.assertEqual(finished["excerpt"], ("The answer is here and it is " + "long " * 60)[:150])
        self.assertEqual((finished["projectName"], finished["chatName"]), ("Site", "Work"))

    def test_closing_the_main_window_hides_it_while_the_pet_shows_and_closing_the_pet_turns_it_off(self):
        host = self.booted_with_monitors()
        self.enable(host)
        host.send({"type": "window-event", "window": "main", "event": "close"})
        self.assertEqual(self.until_host_request(host, "window-op")["args"], {"window": "main", "op": "hide"})
        # The session goes on.
        self.assertEqual(self.value(host, "pets-state")["settings"]["enabled"], True)

        host.send({"type": "window-event", "window": "pet-assistant", "event": "close"})
        destroy = {"window": "pet-assistant", "op": "destroy"}
        while self.until_host_request(host, "window-op")["args"] != destroy:
            pass
        self.assertEqual(self.value(host, "pets-state")["settings"]["enabled"], False)
        self.assertFalse(self.pet_settings()["enabled"])
        # With the pet gone, closing the main window ends the session.
        host.send({"type": "window-event", "window": "main", "event": "close"})
        host.close_stdin()
        self.assertEqual(host.wait(), 0, host.stderr_text())

    def until_host_request(self, host, method, timeout=30):
        """The next host request of that method, answering it (and every other) with null."""
        while True:
            message = host.read_message(timeout=timeout)
            if message.get("type") == "host":
                self.host_requests.append(message)
                host.answer_host_request(message)
                if message.get("method") == method:
                    return message
            elif message.get("type") == "event":
                self.window_events.append(message)

    def until_pet_phase(self, host, chat_id, phase, timeout=30):
        """The first notification of the chat in that phase sent to the pet window."""
        while True:
            for state in self.pet_states():
                notification = state.get("notification")
                if notification and notification["chatId"] == chat_id and notification["phase"] == phase:
                    return notification
            message = host.read_message(timeout=timeout)
            if message.get("type") == "host":
                self.host_requests.append(message)
                host.answer_host_request(message)
            elif message.get("type") == "event":
                self.window_events.append(message)


if __name__ == "__main__":
    unittest.main()
