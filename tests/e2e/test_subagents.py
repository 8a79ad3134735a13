"""End-to-end tests of delegation through the built engine against the
strict fake model server, which answers each request by its model and last
message (a parent's and a child's requests interleave): a chat's model
spawns a subagent and waits for it, a Multi-Model primary hands its
secondary an assignment, jobs are stopped, and the registry in
subagents.json survives a restart and a quit."""
import json
import os
import re
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fakes"))

from fake_model import FakeModelServer, chunk, json_reply, ndjson_text, step  # noqa: E402
from test_core_requests import CoreCase  # noqa: E402

PREAMBLE = (
    "You are a subagent completing one bounded task for the parent chat. Follow the same project preferences and "
    "access restrictions. You cannot delegate further or control the browser. Coordinate by staying within the "
    "files assigned below; use guarded edits. Poll command jobs and verify results before finishing. Background "
    "commands still running when this task ends will be stopped. Give a concise result, changed paths, tests and "
    "remaining limitations.\n\n")
JOB_KEYS = ["id", "parentChatId", "projectId", "chatId", "name", "status", "startedAt", "finishedAt", "result",
            "resultTruncated", "resultCharacters", "error", "mode", "role", "providerId", "providerName", "modelId",
            "modelName", "effort", "assignment", "details"]
STOPPED_ERROR = "Cancelled by the parent or user."
INTERRUPTED_AT_START = "The app closed before this subagent finished. It was not restarted automatically."
SHUTDOWN_ERROR = "Shutdown requested cancellation; the host could not confirm completion before closing."
# The job id in a tool result the engine hands back to the model.
JOB_ID = r'"output":\{"id":"([0-9a-f-]{36})"'


def ndjson_reply(lines, delays=None):
    delays = delays or [0] * len(lines)
    return {"status": 200, "headers": {"content-type": "application/x-ndjson"},
            "chunks": [chunk(ndjson_text([line]), delay_ms=delay) for line, delay in zip(lines, delays)]}


def done_line(model="m1"):
    return {"model": model, "message": {"role": "assistant", "content": ""}, "done": True, "done_reason": "stop",
            "prompt_eval_count": 10, "eval_count": 2}


def text_line(text, model="m1"):
    return {"model": model, "message": {"role": "assistant", "content": text}, "done": False}


def call_line(name, arguments, model="m1"):
    return {"model": model, "done": False, "message": {"role": "assistant", "content": "", "tool_calls": [
        {"function": {"name": name, "arguments": arguments}}]}}


def answer(text, model="m1", delays=None):
    return ndjson_reply([text_line(text, model), done_line(model)], delays)


def tool_call(name, arguments, model="m1"):
    return ndjson_reply([call_line(name, arguments, model), done_line(model)])


def chat(reply, model="m1", **last):
    return step("POST", "/api/chat", reply, model=model, lastMessage=last)


PS = step("GET", "/api/ps", json_reply({"models": []}), repeat="any")


def matching(*steps):
    return {"order": "match", "steps": [*steps, PS]}


def tool_output(request):
    """The job (or report) a tool message hands the model."""
    return json.loads(request.json()["messages"][-1]["content"])["output"]


class SubagentCase(CoreCase):
    def setUp(self):
        super().setUp()
        self.taken = 0
        self.project_dir = os.path.join(self.tmp, "site")
        os.makedirs(self.project_dir)
        with open(os.path.join(self.project_dir, "README.md"), "w", encoding="utf-8") as handle:
            handle.write("# Site\n")

    def mutate(self, host, operation, value):
        answer = self.call(host, "mutate", {"operation": operation, "value": value})["value"]
        self.assertTrue(answer["ok"], answer)
        return answer["value"]

    def set_up_workspace(self, host, base_url, subagents=None):
        """The project, the provider with two tool models, the subagent
        settings and chat P; P's id."""
        state = self.mutate(host, "project", {"path": self.project_dir, "name": "Site", "access": "workspace"})
        self.project_id = state["projects"][-1]["id"]
        state = self.mutate(host, "provider-save", {
            "kind": "ollama", "protocol": "ollama", "mode": "local", "name": "Ollama", "url": base_url,
            "models": [{"id": "m1", "name": "M1", "tools": True}, {"id": "m2", "name": "M2", "tools": True}]})
        self.provider_id = state["providers"][-1]["id"]
        self.mutate(host, "subagent-settings", subagents or {"enabled": True, "maxConcurrent": 2})
        return self.new_chat(host, "P")

    def new_chat(self, host, title, model="m1"):
        state = self.mutate(host, "chat-create", {
            "projectId": self.project_id, "title": title, "activate": False,
            "selection": {"providerId": self.provider_id, "modelId": model, "effort": ""}})
        return state["createdChatId"]

    def pump(self, timeout=60):
        message = self.host_process.read_message(timeout=timeout)
        if message.get("type") == "host":
            self.host_process.answer_host_request(message)
        elif message.get("type") == "event":
            self.window_events.append(message)

    def until(self, predicate, timeout=60):
        """Reads the engine's lines until `predicate` holds of the events seen."""
        deadline = time.monotonic() + timeout
        while not predicate():
            self.assertLess(time.monotonic(), deadline, "the awaited event did not come")
            try:
                self.pump(timeout=max(0.1, deadline - time.monotonic()))
            except Exception:
                print(self.host_process.stderr_text(), file=sys.stderr)
                raise

    def events(self, kind):
        return [e["value"] for e in self.window_events if e["value"].get("type") == kind]

    def job_events(self, job_id):
        return [e for e in self.events("subagent") if e["job"]["id"] == job_id]

    def finished(self, chat_id):
        return any(e.get("chatId") == chat_id for e in self.events("finished"))

    def job_settled(self, job_id, status):
        return lambda: any(e["job"]["status"] == status for e in self.job_events(job_id))

    def chat_of(self, host, chat_id):
        return self.chat_in_view(host, chat_id)

    def registry(self):
        with open(os.path.join(self.data, "subagents.json"), encoding="utf-8") as handle:
            return handle.read()

    def booted_host(self):
        self.host_process = self.booted()
        return self.host_process

    def quit(self, host):
        host.send({"type": "app-quit"})
        host.close_stdin()
        while True:
            try:
                self.pump(timeout=30)
            except Exception:
                break
        self.assertEqual(host.wait(), 0, host.stderr_text())


class SubagentAcceptanceTests(SubagentCase):
    def test_a_model_spawns_a_scout_waits_for_it_and_a_primary_assigns_its_secondary(self):
        script = matching(
            chat(tool_call("agent_spawn", {"name": "Scout", "prompt": "List the project's files."}),
                 role="user", content="Ask a scout."),
            chat(answer("README.md only."), role="user", contains="List the project's files."),
            chat(tool_call("agent_wait", {"id": "{{capture}}"}), role="tool", contains='"status":"running"',
                 capture=JOB_ID),
            chat(answer("Done."), role="tool", contains='"result":"README.md only."'),
            # Multi-Model: the primary (m1) assigns, the secondary (m2) writes the file and reports.
            chat(tool_call("worker_assign", {"title": "Notes", "instructions": "Create NOTES.md holding the line ok."}),
                 role="user", content="Take notes."),
            chat(tool_call("write_file", {"path": "NOTES.md", "content": "ok\n"}, model="m2"), model="m2",
                 role="user", contains="Assignment 1: Notes"),
            chat(answer("Wrote NOTES.md.", model="m2"), model="m2", role="tool"),
            chat(answer("Reviewed."), role="tool", contains='"summary":"Wrote NOTES.md."'),
        )
        with FakeModelServer(script) as fake:
            host = self.booted_host()
            parent = self.set_up_workspace(host, fake.base_url)
            other = self.new_chat(host, "Other")
            self.assertEqual(self.value(host, "send", {"chatId": parent, "prompt": "Ask a scout."}), {"started": True})
            self.until(lambda: self.finished(parent))

            requests = [r for r in fake.requests() if r.method == "POST"]
            spawned = tool_output(next(r for r in requests if r.json()["messages"][-1]["role"] == "tool" and
                                       '"status":"running"' in r.json()["messages"][-1]["content"]))
            job_id = spawned["id"]
            self.assertEqual(list(spawned), JOB_KEYS)
            self.assertEqual((spawned["status"], spawned["mode"], spawned["name"], spawned["role"],
                              spawned["effort"], spawned["assignment"]),
                             ("running", "subagent", "Scout", None, "", None))
            child_request = next(r for r in requests if r.json()["messages"][-1]["content"].endswith(
                "List the project's files."))
            self.assertEqual(child_request.json()["messages"][-1],
                             {"role": "user", "content": PREAMBLE + "List the project's files."})
            self.assertEqual(len(PREAMBLE), 453)

            events = self.job_events(job_id)
            self.assertEqual([e["job"]["status"] for e in events], ["running", "completed"])
            self.assertEqual(list(events[0]), ["type", "parentChatId", "projectId", "job"])
            self.assertEqual((events[0]["parentChatId"], events[0]["projectId"]), (parent, self.project_id))
            done = events[1]["job"]
            self.assertEqual((done["result"], done["resultCharacters"], done["resultTruncated"]),
                             ("README.md only.", 15, False))
            self.assertIsNotNone(done["finishedAt"])
            waited = tool_output(next(r for r in requests if '"result":"README.md only."' in
                                      r.json()["messages"][-1].get("content", "")))
            self.assertEqual(waited["status"], "completed")

            child = self.chat_of(host, spawned["chatId"])
            running_message = next(m for m in self.chat_of(host, parent)["messages"] if m["role"] == "assistant")
            self.assertEqual((child["title"], child["internalAgent"], child["parentChatId"], child["parentMessageId"]),
                             ("Scout", True, parent, running_message["id"]))
            self.assertEqual(running_message["status"], "completed")

            listed = self.value(host, "subagent-list", {"chatId": parent})
            self.assertEqual([j["id"] for j in listed], [job_id])
            detail = self.value(host, "subagent-detail", {"chatId": parent, "id": job_id})
            self.assertEqual(list(detail), JOB_KEYS + ["task", "activities", "changes"])
            self.assertEqual(detail["task"], PREAMBLE + "List the project's files.")
            self.assertEqual(self.refusal(host, "subagent-detail", {"chatId": other, "id": job_id}),
                             "Subagent not found in this chat.")
            registry = self.registry()
            self.assertTrue(registry.startswith('{"version":1,"jobs":['), registry)
            self.assertEqual(json.loads(registry)["jobs"], listed)

            # Multi-Model Mode for a second chat.
            worker_chat = self.new_chat(host, "W")
            self.mutate(host, "multi-model-settings", {
                "chatId": worker_chat, "enabled": True,
                "primary": {"providerId": self.provider_id, "modelId": "m1", "effort": ""},
                "secondary": {"providerId": self.provider_id, "modelId": "m2", "effort": ""}})
            self.taken = len(self.window_events)
            self.assertEqual(self.value(host, "send", {"chatId": worker_chat, "prompt": "Take notes."}),
                             {"started": True})
            self.until(lambda: self.finished(worker_chat))
            requests = [r for r in fake.requests() if r.method == "POST"]
            self.quit(host)

        first_worker = next(r for r in requests if r.json()["model"] == "m2")
        prompt = first_worker.json()["messages"][-1]["content"]
        self.assertEqual(prompt.split("\n"), [
            "You are the secondary implementation worker in Wrenhollow Multi-Model Mode. The primary model (M1 via "
            "Ollama) planned this assignment and will review your report and verify your work.",
            "Do the implementation and tool work yourself within the project access you were given. You cannot "
            "delegate, control the shared browser, change models, or gain permissions. A denied tool or approval is "
            "final: report it instead of retrying another way.",
            "Stay within the assignment. Use guarded edits, poll command jobs until complete, and never claim success "
            "without evidence. Background commands still running when you finish will be stopped.",
            "Finish with a concise report using these headings: Summary; Changed paths; Verification (commands, "
            "results and saved result IDs); Problems or remaining work.",
            "", "Assignment 1: Notes", "Create NOTES.md holding the line ok."])
        report = tool_output(next(r for r in requests if '"summary":"Wrote NOTES.md."' in
                                  r.json()["messages"][-1].get("content", "")))
        self.assertEqual((report["status"], report["finished"], report["assignment"], report["summary"]),
                         ("completed", True, 1, "Wrote NOTES.md."))
        self.assertEqual([p["path"] for p in report["changedPaths"]], ["NOTES.md"])
        self.assertEqual(report["next"], "Review the changed paths and evidence with your own tools. Use "
                                         "worker_assign with follow_up true for corrections.")
        with open(os.path.join(self.project_dir, "NOTES.md"), encoding="utf-8") as handle:
            self.assertEqual(handle.read(), "ok\n")

        with open(os.path.join(self.data, "workspace.json"), encoding="utf-8") as handle:
            chats = json.load(handle)["chats"]
        worker = next(c for c in chats if c.get("multiModelWorker"))
        self.assertEqual((worker["title"], worker["internalAgent"], worker["parentChatId"]),
                         ("Secondary \u00b7 Notes", True, worker_chat))
        primary = next(c for c in chats if c["id"] == worker_chat)
        message = next(m for m in primary["messages"] if m["role"] == "assistant")
        started = [a for a in message["activities"] if a.get("title") == "Secondary assignment started"]
        self.assertEqual(len(started), 1)
        self.assertEqual(started[0]["detail"], "Notes \u2192 M2 via Ollama")
        job_name = "Secondary \u00b7 M2 \u00b7 Notes"
        self.assertEqual([(c["path"], c["subagent"]) for c in message["changes"]], [("NOTES.md", job_name)])
        change_events = [e for e in self.events("file-change") if e.get("chatId") == worker_chat]
        self.assertEqual([(e["change"]["path"], e["change"]["subagent"]) for e in change_events],
                         [("NOTES.md", job_name)])
        self.assertEqual([(w["title"], w["status"]) for w in message["multiModel"]["workers"]],
                         [(job_name, "completed")])


def running_job(parent="chat-parent", job_id="11111111-2222-4333-8444-555555555555", **fields):
    job = {"id": job_id, "parentChatId": parent, "projectId": "project-1", "chatId": "chat-child", "name": "Scout",
           "status": "running", "startedAt": "2026-01-01T00:00:00.000Z", "finishedAt": None, "result": None,
           "resultTruncated": False, "resultCharacters": 0, "error": None, "mode": "subagent", "role": None,
           "providerId": None, "providerName": None, "modelId": None, "modelName": None, "effort": "",
           "assignment": None, "details": None}
    job.update(fields)
    return job


class MultiModelCase(SubagentCase):
    def multi_model_chat(self, host, title="W"):
        chat_id = self.new_chat(host, title)
        self.mutate(host, "multi-model-settings", {
            "chatId": chat_id, "enabled": True,
            "primary": {"providerId": self.provider_id, "modelId": "m1", "effort": ""},
            "secondary": {"providerId": self.provider_id, "modelId": "m2", "effort": ""}})
        return chat_id

    def worker_chats(self, host):
        state = self.call(host, "state")["value"]["value"]
        return [self.chat_in_view(host, c["id"], state) for c in state["chats"] if c.get("multiModelWorker")]

    def report_to(self, fake, marker):
        """The worker report in the primary's request whose tool message holds `marker`."""
        return tool_output(next(r for r in fake.requests() if r.method == "POST" and r.json()["model"] == "m1" and
                                marker in r.json()["messages"][-1].get("content", "")))


class MultiModelTests(MultiModelCase):
    def test_a_follow_up_continues_the_worker_chat_and_reports_only_its_own_changes(self):
        script = matching(
            chat(tool_call("worker_assign", {"title": "Notes", "instructions": "Create NOTES.md."}),
                 role="user", content="Take notes."),
            chat(tool_call("write_file", {"path": "NOTES.md", "content": "ok\n"}, model="m2"), model="m2",
                 role="user", contains="Assignment 1: Notes"),
            chat(answer("Wrote NOTES.md.", model="m2"), model="m2", role="tool", contains="NOTES.md"),
            chat(answer("Reviewed."), role="tool", contains='"summary":"Wrote NOTES.md."'),
            chat(tool_call("worker_assign", {"title": "Fix", "instructions": "Add FIX.md.", "follow_up": True}),
                 role="user", content="Fix it."),
            chat(tool_call("write_file", {"path": "FIX.md", "content": "fixed\n"}, model="m2"), model="m2",
                 role="user", contains="Assignment 2 (follow-up in the same worker conversation): Fix\nAdd FIX.md."),
            chat(answer("Fixed.", model="m2"), model="m2", role="tool", contains="FIX.md"),
            chat(answer("Done again."), role="tool", contains='"summary":"Fixed."'),
        )
        with FakeModelServer(script) as fake:
            host = self.booted_host()
            self.set_up_workspace(host, fake.base_url)
            primary = self.multi_model_chat(host)
            for prompt in ("Take notes.", "Fix it."):
                self.window_events.clear()
                self.assertEqual(self.value(host, "send", {"chatId": primary, "prompt": prompt}), {"started": True})
                self.until(lambda: self.finished(primary))
            workers = self.worker_chats(host)
            second = self.report_to(fake, '"summary":"Fixed."')
            self.quit(host)
        self.assertEqual(len(workers), 1, "the follow-up continues the same worker chat")
        self.assertEqual([m["role"] for m in workers[0]["messages"]].count("user"), 2)
        self.assertEqual((second["assignment"], [p["path"] for p in second["changedPaths"]]), (2, ["FIX.md"]))

    def test_without_a_free_slot_an_assignment_waits_for_capacity_and_puts_its_worker_chat_back(self):
        script = matching(
            *[step_ for name in ("A", "B") for step_ in (
                chat(tool_call("agent_spawn", {"name": f"Scout {name}", "prompt": f"Stall {name}."}),
                     role="user", content=f"Spawn {name}."),
                chat({"stall": True}, role="user", contains=f"Stall {name}."),
                chat(answer("Waiting."), role="tool", contains=f'"name":"Scout {name}"'))],
            chat(tool_call("agent_spawn", {"name": "Scout C", "prompt": "Stall C."}), role="user",
                 content="Spawn C."),
            chat(answer("Full."), role="tool", contains="concurrency limit is reached"),
            chat(tool_call("worker_assign", {"title": "Notes", "instructions": "Create NOTES.md.", "wait_ms": 0}),
                 role="user", content="Take notes."),
            chat(answer("No slot."), role="tool", contains="waiting-for-capacity"),
        )
        with FakeModelServer(script, check=False) as fake:
            host = self.booted_host()
            self.set_up_workspace(host, fake.base_url)
            for name in ("A", "B"):
                chat_id = self.new_chat(host, name)
                self.value(host, "send", {"chatId": chat_id, "prompt": f"Spawn {name}."})
                self.until(lambda: self.finished(chat_id))
            # A refused spawn takes back the child chat it made.
            third = self.new_chat(host, "C")
            self.value(host, "send", {"chatId": third, "prompt": "Spawn C."})
            self.until(lambda: self.finished(third))
            refused = next(r for r in fake.requests() if r.method == "POST" and
                           "concurrency limit" in r.json()["messages"][-1].get("content", ""))
            self.assertIn("The 2-subagent concurrency limit is reached. Wait for a subagent to finish or stop it "
                          "before starting another.", refused.json()["messages"][-1]["content"])
            state = self.call(host, "state")["value"]["value"]
            self.assertNotIn("Scout C", [c["title"] for c in state["chats"]])
            primary = self.multi_model_chat(host)
            self.value(host, "send", {"chatId": primary, "prompt": "Take notes."})
            self.until(lambda: self.finished(primary))
            result = self.report_to(fake, "waiting-for-capacity")
            workers = self.worker_chats(host)
            self.quit(host)
        self.assertEqual(result, {"status": "waiting-for-capacity", "finished": True, "error": (
            "All 2 app-wide task slots stayed busy for 0 seconds. No assignment was started and no worker tokens were "
            "used. Try again later, stop another task, or ask the user to raise the limit in Configuration \u2192 "
            "Subagents.")})
        self.assertEqual(workers, [])

    def test_the_primary_waits_host_side_for_a_worker_still_running_when_it_answers(self):
        script = matching(
            chat(tool_call("worker_assign", {"title": "Slow", "instructions": "Work slowly.", "wait_ms": 0}),
                 role="user", content="Delegate."),
            chat(answer("Slow work done.", model="m2", delays=[1500, 0]), model="m2", role="user",
                 contains="Assignment 1: Slow"),
            chat(answer("Let it run."), role="tool", contains='"status":"running"'),
            chat(answer("Reviewed the worker."), role="user", contains="Slow work done."),
        )
        with FakeModelServer(script) as fake:
            host = self.booted_host()
            self.set_up_workspace(host, fake.base_url)
            primary = self.multi_model_chat(host)
            self.value(host, "send", {"chatId": primary, "prompt": "Delegate."})
            self.until(lambda: self.finished(primary))
            message = [m for m in self.chat_of(host, primary)["messages"] if m["role"] == "assistant"][-1]
            self.quit(host)
        self.assertEqual(message["status"], "completed")
        self.assertEqual([(w["status"]) for w in message["multiModel"]["workers"]], ["completed"])


class ChildOutcomeTests(SubagentCase):
    def test_a_child_whose_model_fails_ends_failed_and_a_long_answer_is_clipped(self):
        long_answer = "x" * 20000
        cases = [
            ("HTTP 500", {"status": 500, "json": {"error": "boom " * 400}}, "failed"),
            ("invalid JSON", {"status": 200, "headers": {"content-type": "application/x-ndjson"},
                              "body": "{not json\n"}, "failed"),
            ("a cut stream", dict(ndjson_reply([text_line("par"), done_line()]), resetAfterChunks=1), "failed"),
            ("a long answer", answer(long_answer), "completed"),
        ]
        script = matching(*[step_ for i, (name, reply, _) in enumerate(cases) for step_ in (
            chat(tool_call("agent_spawn", {"name": f"Child {i}", "prompt": f"Case {i}."}), role="user",
                 content=f"Run case {i}."),
            dict(chat(reply, role="user", contains=f"Case {i}."), repeat="any"),
            chat(answer("Noted."), role="tool", contains=f'"name":"Child {i}"'))])
        with FakeModelServer(script, check=False) as fake:
            host = self.booted_host()
            self.set_up_workspace(host, fake.base_url, {"enabled": True, "maxConcurrent": 8})
            jobs = {}
            for i, (name, _, _) in enumerate(cases):
                chat_id = self.new_chat(host, f"C{i}")
                self.value(host, "send", {"chatId": chat_id, "prompt": f"Run case {i}."})
                self.until(lambda: self.finished(chat_id))
                job_id = next(e["job"]["id"] for e in self.events("subagent") if e["job"]["name"] == f"Child {i}")
                self.until(lambda: any(e["job"]["status"] in ("failed", "completed") for e in self.job_events(job_id)))
                jobs[name] = self.job_events(job_id)[-1]["job"]
            self.quit(host)
        for name, _, status in cases:
            with self.subTest(name):
                job = jobs[name]
                self.assertEqual(job["status"], status)
                if status == "failed":
                    self.assertTrue(job["error"])
                    self.assertLessEqual(len(job["error"]), 1000)
        clipped = jobs["a long answer"]
        self.assertEqual((clipped["resultCharacters"], clipped["resultTruncated"], clipped["result"]),
                         (20000, True, "x" * 16000))

    def test_subagents_switched_off_during_a_turn_refuse_the_next_delegation(self):
        script = matching(
            chat(tool_call("write_file", {"path": "A.md", "content": "a\n"}), role="user", content="Write, then list."),
            chat(tool_call("agent_list", {}), role="tool", contains="A.md"),
            chat(answer("Refused."), role="tool", contains="Delegation is disabled for this chat."),
        )
        with FakeModelServer(script) as fake:
            host = self.booted_host()
            parent = self.set_up_workspace(host, fake.base_url)
            self.mutate(host, "chat-settings", {"id": parent, "access": "ask"})
            self.value(host, "send", {"chatId": parent, "prompt": "Write, then list."})
            self.until(lambda: bool(self.events("approval")))
            self.mutate(host, "subagent-settings", {"enabled": False, "maxConcurrent": 2})
            self.assertEqual(self.value(host, "approval", {"id": self.events("approval")[0]["id"], "accept": True}),
                             True)
            self.until(lambda: self.finished(parent))
            self.quit(host)


class StopTests(SubagentCase):
    def spawn_steps(self, prompt, name, task):
        return [
            chat(tool_call("agent_spawn", {"name": name, "prompt": task}), role="user", content=prompt),
            chat({"stall": True}, role="user", contains=task),
            chat(tool_call("agent_wait", {"id": "{{capture}}"}), role="tool", contains=f'"name":"{name}"',
                 capture=JOB_ID),
        ]

    def test_a_stop_from_the_front_end_or_of_the_parent_turn_ends_the_child_as_stopped(self):
        script = matching(
            *self.spawn_steps("Ask a slow scout.", "Scout A", "Count slowly."),
            chat(answer("It stopped."), role="tool", contains='"status":"stopped"'),
            *self.spawn_steps("Ask another scout.", "Scout B", "Wait forever."),
        )
        with FakeModelServer(script) as fake:
            host = self.booted_host()
            parent = self.set_up_workspace(host, fake.base_url)
            self.assertEqual(self.value(host, "send", {"chatId": parent, "prompt": "Ask a slow scout."}),
                             {"started": True})
            self.until(lambda: len(self.events("subagent")) >= 1)
            job_id = self.events("subagent")[0]["job"]["id"]
            # The child's own request stalls; the stop must meet it in flight
            # (the parent's wait carries the task too; the title's does not).
            self.until(lambda: sum(1 for r in fake.requests()
                                   if r.method == "POST" and "Count slowly." in json.dumps(r.json())) >= 2)
            stopping = self.value(host, "subagent-stop", {"chatId": parent, "id": job_id})
            self.assertEqual(stopping["status"], "stopping")
            self.until(self.job_settled(job_id, "stopped"))
            stopped = self.job_events(job_id)[-1]["job"]
            self.assertEqual((stopped["error"], stopped["details"]), (STOPPED_ERROR, None))
            self.assertEqual([e["job"]["status"] for e in self.job_events(job_id)], ["running", "stopping", "stopped"])
            self.until(lambda: self.finished(parent))

            self.window_events.clear()
            self.assertEqual(self.value(host, "send", {"chatId": parent, "prompt": "Ask another scout."}),
                             {"started": True})
            self.until(lambda: len(self.events("subagent")) >= 1)
            second = self.events("subagent")[0]["job"]["id"]
            self.until(lambda: sum(1 for r in fake.requests()
                                   if r.method == "POST" and "Wait forever." in json.dumps(r.json())) >= 2)
            self.value(host, "stop", {"chatId": parent})
            self.until(self.job_settled(second, "stopped"))
            self.assertEqual(self.job_events(second)[-1]["job"]["error"], STOPPED_ERROR)
            self.until(lambda: self.finished(parent))
            self.quit(host)


class RestartTests(SubagentCase):
    def write_workspace_chats(self, *chat_ids):
        os.makedirs(self.data, exist_ok=True)
        chats = [{"id": chat_id, "projectId": "project-1", "title": chat_id, "createdAt": "2026-01-01T00:00:00.000Z",
                  "messages": []} for chat_id in chat_ids]
        with open(os.path.join(self.data, "workspace.json"), "w", encoding="utf-8") as handle:
            json.dump({"projects": [{"id": "project-1", "name": "Site", "path": self.project_dir,
                                     "access": "workspace"}], "chats": chats}, handle)

    def write_registry(self, document):
        os.makedirs(self.data, exist_ok=True)
        text = document if isinstance(document, str) else json.dumps(document)
        with open(os.path.join(self.data, "subagents.json"), "w", encoding="utf-8") as handle:
            handle.write(text)
        return text

    def test_a_job_cut_off_by_the_last_close_reads_interrupted(self):
        # The jobs' chats are the workspace's: a start forgets the jobs of
        # parent chats it does not hold.
        self.write_workspace_chats("chat-parent", "chat-child")
        self.write_registry({"version": 1, "jobs": [running_job(), running_job(
            job_id="11111111-2222-4333-8444-666666666666", status="completed", finishedAt="2026-01-01T00:01:00.000Z",
            result="ok", resultCharacters=2)]})
        host = self.booted_host()
        listed = self.value(host, "subagent-list", {"chatId": "chat-parent"})
        self.assertEqual([(j["status"], j["error"]) for j in listed],
                         [("completed", None), ("interrupted", INTERRUPTED_AT_START)])
        self.assertEqual(listed[0]["finishedAt"], "2026-01-01T00:01:00.000Z")
        self.assertRegex(listed[1]["finishedAt"], r"^20\d\d-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$")
        self.assertNotEqual(listed[1]["finishedAt"][:4], "2026-01-01T00:00")
        self.quit(host)
        with open(os.path.join(self.data, "subagents.json"), encoding="utf-8") as handle:
            saved = json.load(handle)["jobs"]
        self.assertEqual([j["status"] for j in saved], ["interrupted", "completed"])

    def test_an_unreadable_registry_stops_the_start_and_stays_as_it_was(self):
        cases = [
            ("version 2", json.dumps({"version": 2, "jobs": []}), "Invalid subagent registry."),
            ("a job without a name", json.dumps({"version": 1, "jobs": [
                {k: v for k, v in running_job().items() if k != "name"}]}), "missing field `name`"),
            ("an identifier with a tab", json.dumps({"version": 1, "jobs": [running_job(parent="a\tb")]}),
             "Parent chat ID must be a nonempty identifier under 200 characters."),
        ]
        for name, text, cause in cases:
            with self.subTest(name):
                self.data = os.path.join(self.tmp, "data-" + name.replace(" ", "-"))
                self.write_registry(text)
                host = self.host().start()
                host.send(host.bootstrap_message())
                self.assert_failed_start(host, "Cannot read subagent registry: " + cause)
                with open(os.path.join(self.data, "subagents.json"), encoding="utf-8") as handle:
                    self.assertEqual(handle.read(), text)

    def test_quitting_while_a_child_streams_ends_the_job_within_the_grace(self):
        script = matching(
            chat(tool_call("agent_spawn", {"name": "Scout", "prompt": "Stream slowly."}), role="user",
                 content="Ask a scout."),
            chat(answer("never", delays=[60000, 0]), role="user", contains="Stream slowly."),
            chat(answer("Waiting."), role="tool", contains='"status":"running"'),
        )
        with FakeModelServer(script, check=False) as fake:
            host = self.booted_host()
            parent = self.set_up_workspace(host, fake.base_url)
            self.assertEqual(self.value(host, "send", {"chatId": parent, "prompt": "Ask a scout."}),
                             {"started": True})
            self.until(lambda: self.finished(parent))
            fake.wait_for_requests(4)
            job_id = self.events("subagent")[0]["job"]["id"]
            began = time.monotonic()
            self.quit(host)
            self.assertLess(time.monotonic() - began, 15)
        with open(os.path.join(self.data, "subagents.json"), encoding="utf-8") as handle:
            saved = next(j for j in json.load(handle)["jobs"] if j["id"] == job_id)
        self.assertIn(saved["status"], ("stopped", "interrupted"))
        self.assertIsNotNone(saved["finishedAt"])


if __name__ == "__main__":
    unittest.main()
