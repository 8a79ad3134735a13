"""End-to-end test of what a killed engine leaves: with a command job, a
Devin round, a Claude Code round and a Codex round running (the strict
fakes of the three programs, each with a grandchild that ignores SIGTERM)
and npm's server-everything connected over its standard streams, the
engine is killed with SIGKILL. Every process the engine had started, down
to the grandchildren, is gone within 3 s, and the next start sweeps the
private Claude Code folder and the bridge files the killed engine left."""
import json
import os
import signal
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fakes"))

from fake_model import FakeModelServer  # noqa: E402
from test_claude_provider import ClaudeCase, message_start, text_delta  # noqa: E402
from test_codex_provider import FAKE_CODEX, MODEL, notify  # noqa: E402
from test_codex_sign_in import process_tree  # noqa: E402
from test_command_jobs import CommandJobCase, turn_script  # noqa: E402
from test_devin_provider import BRIDGE_FILE, FAKE_DEVIN, alive, chunk  # noqa: E402
from test_mcp_servers import stdio_settings, wait_until  # noqa: E402

# The bound the engine's end gives every tree it started.
TREES_END_BOUND = 3.0
JOB = "sh -c 'sleep 300 & sleep 300'"


def read_log(path, event):
    if not os.path.exists(path):
        return []
    with open(path, encoding="utf-8") as handle:
        records = [json.loads(line) for line in handle if line.endswith("\n") and line.strip()]
    return [r for r in records if r.get("event") == event]


def command_line(pid):
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as handle:
            return handle.read().split(b"\0")[:-1]
    except OSError:
        return []


class EngineKillTests(ClaudeCase):
    run_turn = CommandJobCase.run_turn
    make_access_chat = CommandJobCase.make_access_chat

    def setUp(self):
        super().setUp()
        self.approvals = []
        os.symlink(FAKE_DEVIN, os.path.join(self.bin, "devin"))
        os.symlink(FAKE_CODEX, os.path.join(self.bin, "codex"))
        # self.go is never made: every round stays paused.
        self.logs = {"devin": os.path.join(self.tmp, "devin-log.jsonl"), "claude": self.log_path,
                     "codex": os.path.join(self.tmp, "codex-log.jsonl")}
        self.controls = {"devin": os.path.join(self.tmp, "devin-control.json"), "claude": self.control,
                         "codex": os.path.join(self.tmp, "codex-control.json")}

    def write_control(self, name, control):
        with open(self.controls[name], "w", encoding="utf-8") as handle:
            json.dump(control, handle)

    def booted_with_programs(self):
        host = self.host(env={
            "HOME": self.home, "TMPDIR": self.scratch_tmp,
            "BRACKMOOR_FAKE_DEVIN_CONTROL": self.controls["devin"],
            "BRACKMOOR_FAKE_CLAUDE_CONTROL": self.controls["claude"],
            "BRACKMOOR_FAKE_CLAUDE_LOG": self.logs["claude"],
            "BRACKMOOR_FAKE_CODEX_CONTROL": self.controls["codex"]})
        host.start()
        host.send(host.bootstrap_message())
        host.open_main_window()
        self.boot_ready(host)
        return host

    def program_chat(self, host, kind, command, model):
        state = self.mutate(host, "provider-save", {
            "kind": kind, "command": command,
            "models": [{"id": model, "name": kind, "tools": True, "contextWindow": 200000}]})
        state = self.mutate(host, "chat-create", {
            "projectId": self.project_id, "title": kind, "activate": False,
            "selection": {"providerId": state["providers"][-1]["id"], "modelId": model, "effort": ""}})
        return state["createdChatId"]

    def paused_round(self, host, name, kind, command, model, control):
        """A round of `kind` in a chat of its own, once its program is paused
        with its grandchild started; the grandchild's pid."""
        chat_id = self.program_chat(host, kind, command, model)
        # Saving the connection ran the program on its own first.
        if os.path.exists(self.logs[name]):
            os.remove(self.logs[name])
        self.write_control(name, control)
        self.assertEqual(self.value(host, "send", {"chatId": chat_id, "prompt": "work"}), {"started": True})
        self.pump_until(host, lambda: read_log(self.logs[name], "paused"))
        [grandchild] = read_log(self.logs[name], "grandchild")
        return grandchild["pid"]

    def bridge_files(self):
        return [name for name in os.listdir(self.bridges) if BRIDGE_FILE.match(name)]

    def test_no_process_of_any_tree_outlives_a_killed_engine_and_the_next_start_sweeps_its_files(self):
        # The programs keep their default answers until their round is scripted.
        self.write_control("devin", {"log": self.logs["devin"], "methods": {}})
        self.write_control("claude", {"runs": []})
        self.write_control("codex", {"log": self.logs["codex"], "startup": [], "methods": {}})
        job = [("run_command", {"command": JOB, "yield_ms": 0})]
        with FakeModelServer(turn_script(job)) as fake:
            host = self.booted_with_programs()
            self.chat_id = self.make_access_chat(host, fake.base_url, "full")
            [started] = self.run_turn(host, fake, job)
            self.assertEqual(started["status"], "running")

        self.mutate(host, "mcp-save", stdio_settings())
        with open(os.path.join(self.data, "workspace.json"), encoding="utf-8") as handle:
            server = json.load(handle)["mcpServers"][-1]["id"]
        self.assertEqual(self.value(host, "mcp-connect", {"id": server})["state"], "connected")

        grandchildren = {
            "devin": self.paused_round(host, "devin", "devin", os.path.join(self.bin, "devin"), "swe-1.5", {
                "log": self.logs["devin"], "methods": {"session/prompt": {"steps": [
                    chunk("Working"), {"grandchild": {}}, {"pauseUntil": self.go}]}}}),
            "claude": self.paused_round(host, "claude", "claude-code", self.claude, "claude-x-1", {"runs": [{
                "ignoreSigterm": True, "steps": [
                    message_start("m1"), text_delta(0, "Working"), {"grandchild": {}}, {"untilFile": self.go}]}]}),
            "codex": self.paused_round(host, "codex", "codex", os.path.join(self.bin, "codex"), MODEL, {
                "log": self.logs["codex"], "startup": [], "methods": {"turn/start": {"steps": [
                    notify("turn/started", {"turn": {"id": "t1"}}), {"grandchild": {}}, {"pauseUntil": self.go}]}}}),
        }

        trees = [pid for pid in process_tree(host.proc.pid) if alive(pid)]
        for name, pid in grandchildren.items():
            self.assertIn(pid, trees, name)
        lines = [command_line(pid) for pid in trees]
        self.assertEqual(lines.count([b"sleep", b"300"]), 2, lines)
        self.assertTrue(any(line[-1:] == [b"stdio"] and b"node" in line[0] for line in lines), lines)
        self.assertEqual(len(self.settings_folders()), 1)
        self.assertEqual(len(self.bridge_files()), 2)  # the Devin and the Claude Code rounds'

        host.proc.send_signal(signal.SIGKILL)
        host.proc.wait(timeout=10)
        self.assertTrue(wait_until(lambda: not any(alive(pid) for pid in trees), TREES_END_BOUND),
                        [command_line(pid) for pid in trees if alive(pid)])
        # A killed engine removes nothing itself.
        self.assertEqual(len(self.settings_folders()), 1)
        self.assertEqual(len(self.bridge_files()), 2)

        self.window_events, self.taken = [], 0
        host = self.booted_with_programs()
        self.assertEqual(self.settings_folders(), [])
        self.assertEqual(self.bridge_files(), [])
        self.quit(host)


if __name__ == "__main__":
    unittest.main()
