#!/usr/bin/env python3
"""Starts the built engine on a fresh data folder as the desktop shell
would, turns the Pet Assistant on and prints, for each built-in pet
selected in turn, the pet window's answer to "state" (the full state, atlas
included): one JSON array on one line. The pet page's test serves this to the page.

    BRACKMOOR_ENGINE=... BRACKMOOR_RUNTIME=... capture_state.py
"""
import json
import os
import shutil
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "..", "tests", "e2e"))

from engine_host import EngineHost  # noqa: E402

MONITORS = [{"bounds": {"x": 0, "y": 0, "width": 1920, "height": 1080},
             "workArea": {"x": 0, "y": 0, "width": 1920, "height": 1040}}]


def call(host, request_id, method, args=None, **route):
    """One request; the host requests meanwhile are answered as the shell
    answers a window request (null), and events are passed over."""
    host.invoke(request_id, method, args, **route)
    while True:
        message = host.read_message(timeout=30)
        if message.get("type") == "host":
            host.answer_host_request(message)
        elif message.get("type") == "result" and message.get("id") == request_id:
            if "error" in message:
                raise SystemExit("%s failed: %s" % (method, message["error"]))
            return message.get("value")


def main():
    engine = os.environ["BRACKMOOR_ENGINE"]
    runtime = os.environ["BRACKMOOR_RUNTIME"]
    folder = tempfile.mkdtemp(prefix="brackmoor-pet-state-")
    host = EngineHost(engine, runtime, os.path.join(folder, "data"))
    try:
        host.start()
        host.send(host.bootstrap_message(monitors=MONITORS))
        host.open_main_window()
        ready = call(host, 1, "boot-ready")
        if not (ready or {}).get("ok"):
            raise SystemExit("boot-ready failed: %r" % (ready,))
        configured = call(host, 2, "pets-configure", {"enabled": True})
        if not (configured or {}).get("ok"):
            raise SystemExit("pets-configure failed: %r" % (configured,))
        pets = configured["value"]["pets"]
        states = []
        for number, pet in enumerate(pets):
            chosen = call(host, 10 + 2 * number, "pets-configure", {"selectedId": pet["key"]})
            if not (chosen or {}).get("ok"):
                raise SystemExit("selecting %s failed: %r" % (pet["key"], chosen))
            states.append(call(host, 11 + 2 * number, "state", {}, window="pet-assistant", channel="brackmoor:pet"))
        json.dump(states, sys.stdout, separators=(",", ":"))
        sys.stdout.write("\n")
        host.send({"type": "app-quit"})
        host.close_stdin()
        host.wait()
    finally:
        host.kill()
        shutil.rmtree(folder, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
