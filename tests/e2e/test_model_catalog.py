"""End-to-end tests of the model catalogue through the built engine: the
installed catalogue that the start refuses to go without, the model
directory refreshed at start from a loopback TLS service trusted through
SSL_CERT_FILE (and not refreshed by a start the app lock holds), and
"discover" over the directory, an Ollama service and the model lists of
OpenAI- and Anthropic-style services."""
import json
import os
import sqlite3
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fakes"))

from fake_model import FakeModelServer, json_reply, make_test_certs, sse, step  # noqa: E402
from test_app_lock import PASSWORD, record_text  # noqa: E402
from test_core_requests import CoreCase  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
FAKES = os.path.abspath(os.path.join(HERE, "..", "fakes"))
PEERS = os.path.abspath(os.path.join(HERE, "..", "peers"))
REAL_CODEX = os.path.join(PEERS, "node_modules", ".bin", "codex")
NO_MODELS = "Connected, but no models were returned. Load a model or enter its ID manually."
MODEL_ONE = {"id": "v/m1", "name": "Model One", "context_length": 200000,
             "top_provider": {"max_completion_tokens": 64000},
             "architecture": {"input_modalities": ["text", "image"]},
             "supported_parameters": ["tools", "reasoning"],
             "pricing": {"prompt": "0.000003", "completion": "0.000015"}}
MODEL_TWO = {"id": "v/m2", "name": "Model Two"}
DIRECTORY = {"data": [MODEL_ONE, MODEL_TWO]}


def directory_step(reply=None):
    return step("GET", "/api/v1/models", json_reply(DIRECTORY if reply is None else reply),
                headers={"x-title": "Wrenhollow"}, absent=["authorization", "x-api-key"])


class CatalogCase(CoreCase):
    def setUp(self):
        super().setUp()
        self.certs = os.path.join(self.tmp, "certs")
        self.ca_file = make_test_certs(self.certs)
        self.taken = 0

    def catalog_host(self, fake, runtime=None):
        env = {"SSL_CERT_FILE": self.ca_file}
        if fake is not None:
            env["BRACKMOOR_OPENROUTER_API_BASE"] = fake.base_url + "/api/v1"
        kwargs = {"env": env}
        if runtime:
            kwargs["runtime"] = runtime
        return self.host(**kwargs)

    def boot(self, fake):
        host = self.catalog_host(fake).start()
        host.send(host.bootstrap_message())
        host.open_main_window()
        self.assertTrue(self.value(host, "boot-ready")["ready"])
        return host

    def until_event(self, host, kind, timeout=60):
        while True:
            while self.taken < len(self.window_events):
                event = self.window_events[self.taken]["value"]
                self.taken += 1
                if event.get("type") == kind:
                    return event
            message = host.read_message(timeout=timeout)
            if message.get("type") == "host":
                host.answer(message, value=None)
            elif message.get("type") == "event":
                self.window_events.append(message)

    def quit(self, host):
        host.send({"type": "app-quit"})
        host.close_stdin()
        while True:
            try:
                message = host.read_message(timeout=30)
            except Exception:  # the engine closed its output
                break
            if message.get("type") == "event":
                self.window_events.append(message)
        self.assertEqual(host.wait(), 0, host.stderr_text())

    def cache_bytes(self):
        with open(os.path.join(self.data, "model-directory-cache.json"), "rb") as handle:
            return handle.read()


class StartTests(CatalogCase):
    def test_a_runtime_without_its_catalogue_or_with_too_many_entries_does_not_start(self):
        def without_overrides(runtime):
            os.remove(os.path.join(runtime, "payload", "data", "model-overrides.json"))

        def oversized(runtime):
            entries = [{"provider": "p", "id": "m%d" % i} for i in range(20001)]
            with open(os.path.join(runtime, "payload", "data", "model-catalog.json"), "w", encoding="utf-8") as out:
                json.dump({"entries": entries}, out)

        for change, text in ((without_overrides, "The installed model catalog is missing."),
                             (oversized, "Model catalog exceeds its entry limit.")):
            with self.subTest(text):
                runtime = self.copy_runtime()
                change(runtime)
                host = self.catalog_host(None, runtime).start()
                host.send(host.bootstrap_message())
                self.assert_failed_start(host, text)

    def test_the_directory_is_fetched_at_start_cached_and_announced(self):
        with FakeModelServer([directory_step()], tls=self.certs) as fake:
            host = self.boot(fake)
            event = self.until_event(host, "catalog-updated")
            base = fake.base_url + "/api/v1"
            self.assertEqual(event["models"], [])
            info = event["catalogInfo"]
            self.assertEqual(list(info), ["updatedAt", "records", "source", "status"])
            self.assertEqual((info["records"], info["source"], info["status"]),
                             (2, base + "/models", "Current model information"))
            self.assertEqual(self.cache_bytes(), json.dumps(DIRECTORY, separators=(",", ":")).encode())

            # The official connection answers from the directory, without a request.
            models = self.value(host, "discover", {"kind": "openrouter", "name": "OR", "url": base})
            self.assertEqual(len(fake.requests()), 1)
            self.quit(host)
        one = next(m for m in models if m["id"] == "v/m1")
        self.assertEqual(list(one)[:5], ["id", "name", "efforts", "contextWindow", "tools"])
        self.assertEqual({k: one[k] for k in ("name", "efforts", "effortSource", "tools", "vision", "maxOutputTokens",
                                              "contextWindow", "modelCapacitySource", "capacitySource")},
                         {"name": "Model One", "efforts": ["none", "low", "medium", "high"],
                          "effortSource": "OpenRouter reasoning capability", "tools": True, "vision": True,
                          "maxOutputTokens": 64000, "contextWindow": 200000.0,
                          "modelCapacitySource": "Model information catalog", "capacitySource": "Bundled catalog"})
        pricing = one["referencePricing"]
        self.assertEqual({k: pricing[k] for k in ("inputPerMillion", "outputPerMillion", "conditional", "currency",
                                                  "catalogModelId", "kind")},
                         {"inputPerMillion": 3.0, "outputPerMillion": 15.0, "conditional": False, "currency": "USD",
                          "catalogModelId": "v/m1", "kind": "catalog-api"})
        self.assertEqual(one["pricing"]["rates"],
                         {"input": 0.000003, "output": 0.000015, "cacheRead": None, "cacheWrite": None})

        # A second start whose reply does not apply leaves the cache and sends nothing.
        cached = self.cache_bytes()
        self.taken = len(self.window_events)
        with FakeModelServer([directory_step({"data": []})], tls=self.certs) as fake:
            host = self.boot(fake)
            fake.wait_for_requests(1)
            self.quit(host)
        self.assertEqual(self.cache_bytes(), cached)
        self.assertEqual([e for e in self.window_events[self.taken:] if e["value"].get("type") == "catalog-updated"], [])

    def test_a_directory_service_certified_for_another_host_fails_the_refresh_silently(self):
        with FakeModelServer([], tls=self.certs, cert="other-host", check=False) as fake:
            host = self.boot(fake)
            models = self.value(host, "discover", {"kind": "openrouter", "name": "OR", "url": fake.base_url + "/api/v1"})
            self.quit(host)
        # The runtime's default directory stays in place.
        self.assertEqual([m["id"] for m in models], ["wrenhollow/reference-model"])
        self.assertFalse(os.path.exists(os.path.join(self.data, "model-directory-cache.json")))
        self.assertEqual([e for e in self.window_events if e["value"].get("type") == "catalog-updated"], [])


class RefreshTests(CatalogCase):
    def test_a_start_locked_by_the_app_lock_refreshes_nothing(self):
        os.makedirs(self.data, mode=0o700)
        lock_file = os.path.join(self.data, "app-lock.json")
        with open(lock_file, "w", encoding="utf-8") as handle:
            handle.write(record_text(PASSWORD, require_on_startup=True))
        os.chmod(lock_file, 0o600)
        # Unlocking wakes the automatic update checks, whose pass refreshes
        # the catalogue first; they are switched off, so that only the
        # catalogue's own unlocking is looked at.
        with open(os.path.join(self.data, "workspace.json"), "w", encoding="utf-8") as handle:
            json.dump({"settings": {"updateSettings": {"autoCheck": False}}}, handle)
        # The strict fake has no step: any request to it is a violation.
        with FakeModelServer([], tls=self.certs) as fake:
            host = self.boot(fake)
            self.assertTrue(self.value(host, "lock-state")["locked"])
            self.assertFalse(self.value(host, "lock-unlock", {"password": PASSWORD})["locked"])
            # Unlocking starts none either: the official connection answers
            # from the runtime's default directory.
            models = self.value(host, "discover", {"kind": "openrouter", "name": "OR", "url": fake.base_url + "/api/v1"})
            self.quit(host)
            self.assertEqual(fake.requests(), [])
        self.assertEqual([m["id"] for m in models], ["wrenhollow/reference-model"])
        self.assertFalse(os.path.exists(os.path.join(self.data, "model-directory-cache.json")))
        self.assertEqual([e for e in self.window_events if e["value"].get("type") == "catalog-updated"], [])


class PricingTests(CatalogCase):
    def mutate(self, host, operation, value):
        return self.value(host, "mutate", {"operation": operation, "value": value})

    def test_a_turn_on_the_official_connection_records_the_reported_cost_and_the_reference_prices(self):
        answer = sse([{"id": "r", "choices": [{"index": 0, "delta": {"content": "Priced."}}]},
                      {"id": "r", "choices": [{"index": 0, "delta": {}, "finish_reason": "stop"}]},
                      {"id": "r", "choices": [], "usage": {"prompt_tokens": 40, "completion_tokens": 7,
                                                           "total_tokens": 47, "cost": 0.0042}}])
        project = os.path.join(self.tmp, "site")
        os.makedirs(project)
        # Saving the connection also checks its key's budget, beside the turn.
        key_check = step("GET", "/api/v1/key", json_reply({"data": {"limit": None, "usage": 0}}),
                         headers={"authorization": "Bearer or-key"}, repeat="any")
        with FakeModelServer([directory_step(), key_check, step("POST", "/api/v1/chat/completions", answer,
                                                     headers={"authorization": "Bearer or-key"})],
                             tls=self.certs) as fake:
            host = self.boot(fake)
            self.until_event(host, "catalog-updated")
            base = fake.base_url + "/api/v1"
            state = self.mutate(host, "project", {"path": project, "name": "Site", "access": "workspace"})
            project_id = state["projects"][-1]["id"]
            state = self.mutate(host, "provider-save", {
                "kind": "openrouter", "name": "OR", "url": base, "apiKey": "or-key",
                "models": [{"id": "v/m1", "name": "Model One", "tools": True}]})
            provider_id = state["providers"][-1]["id"]
            state = self.mutate(host, "chat-create", {
                "projectId": project_id, "title": "Work", "activate": False,
                "selection": {"providerId": provider_id, "modelId": "v/m1", "effort": ""}})
            chat_id = state["createdChatId"]
            self.assertEqual(self.value(host, "send", {"chatId": chat_id, "prompt": "hello"}), {"started": True})
            self.until_event(host, "finished")
            self.quit(host)
        with sqlite3.connect(os.path.join(self.data, "usage-ledger.sqlite")) as db:
            rows = db.execute("SELECT monetary_json, reference_pricing_json FROM usage_costs").fetchall()
        self.assertEqual(len(rows), 1)
        monetary = json.loads(rows[0][0])
        self.assertEqual({k: monetary[k] for k in ("amountUsd", "currency", "estimated", "kind")},
                         {"amountUsd": 0.0042, "currency": "USD", "estimated": False, "kind": "provider-reported"})
        self.assertEqual(monetary["source"], base + "/chat/completions")
        reference = json.loads(rows[0][1])
        self.assertEqual({k: reference[k] for k in ("inputPerMillion", "outputPerMillion", "catalogModelId")},
                         {"inputPerMillion": 3.0, "outputPerMillion": 15.0, "catalogModelId": "v/m1"})


def alive(pid):
    try:
        with open("/proc/%d/stat" % pid, encoding="utf-8") as handle:
            return handle.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def log_records(path, event):
    if not os.path.exists(path):
        return []
    with open(path, encoding="utf-8") as handle:
        return [r for r in map(json.loads, handle) if r.get("event") == event]


class ProgramTests(CatalogCase):
    def setUp(self):
        super().setUp()
        self.bin = os.path.join(self.tmp, "bin")
        self.home = os.path.join(self.tmp, "home")
        self.temp = os.path.join(self.tmp, "temp")
        for folder in (self.bin, self.home, self.temp):
            os.makedirs(folder)
        self.log = os.path.join(self.tmp, "program-log.jsonl")
        self.control = os.path.join(self.tmp, "program-control.json")

    def program(self, name, target):
        path = os.path.join(self.bin, name)
        os.symlink(target, path)
        return path

    def control_file(self, value):
        if os.path.exists(self.log):
            os.remove(self.log)
        with open(self.control, "w", encoding="utf-8") as handle:
            json.dump(value, handle)

    def boot_programs(self):
        env = {"HOME": self.home, "TMPDIR": self.temp, "BRACKMOOR_FAKE_CODEX_CONTROL": self.control,
               "BRACKMOOR_FAKE_DEVIN_CONTROL": self.control, "BRACKMOOR_FAKE_CLAUDE_CONTROL": self.control,
               "BRACKMOOR_FAKE_CLAUDE_LOG": self.log}
        host = self.host(env=env).start()
        host.send(host.bootstrap_message())
        host.open_main_window()
        self.assertTrue(self.value(host, "boot-ready")["ready"])
        return host

    def assert_programs_gone(self):
        for start in log_records(self.log, "start"):
            self.assertFalse(alive(start["pid"]), start)

    def test_codex_lists_its_pages_and_a_repeated_cursor_ends_the_listing(self):
        codex = self.program("codex", os.path.join(FAKES, "fake_codex.py"))
        host = self.boot_programs()
        self.control_file({"log": self.log, "methods": {"model/list": {"answer": {"results": [
            {"data": [{"id": "a", "model": "a", "displayName": "Model A"}], "nextCursor": "p2"},
            {"data": [{"id": "b", "model": "b"}], "nextCursor": ""}]}}}})
        models = self.value(host, "discover", {"kind": "codex", "name": "Codex", "command": codex})
        self.assertEqual([(m["id"], m["name"]) for m in models], [("a", "Model A"), ("b", "b")])
        requests = [r["params"] for r in log_records(self.log, "request") if r["method"] == "model/list"]
        self.assertEqual(requests, [{"limit": 100}, {"limit": 100, "cursor": "p2"}])
        self.assert_programs_gone()

        self.control_file({"log": self.log, "methods": {"model/list": {"answer": {"results": [
            {"data": [], "nextCursor": "again"}]}}}})
        self.assertEqual(self.refusal(host, "discover", {"kind": "codex", "name": "Codex", "command": codex}),
                         "Codex model list did not terminate.")
        self.assertEqual(len([r for r in log_records(self.log, "request") if r["method"] == "model/list"]), 1000)
        self.assert_programs_gone()
        self.quit(host)

    def test_the_real_codex_program_offline_gives_its_bundled_list(self):
        self.assertTrue(os.path.exists(REAL_CODEX), "the npm peers are missing: run scripts/setup")
        host = self.boot_programs()
        models = self.value(host, "discover", {"kind": "codex", "name": "Codex", "command": REAL_CODEX})
        self.assertTrue(models)
        self.assertTrue(all(isinstance(m["id"], str) and m["id"] for m in models))
        self.quit(host)

    def test_devin_prints_its_list_or_text_that_is_refused(self):
        devin = self.program("devin", os.path.join(PEERS, "fake_devin.mjs"))
        host = self.boot_programs()
        self.control_file({"log": self.log, "modelList": ["swe-1.5", {"modelId": "x", "displayName": "X"}]})
        models = self.value(host, "discover", {"kind": "devin", "name": "Devin", "command": devin})
        self.assertEqual([(m["id"], m["name"]) for m in models], [("swe-1.5", "swe-1.5"), ("x", "X")])
        self.assertEqual([r["argv"] for r in log_records(self.log, "start")], [["models", "list", "--format", "json"]])
        self.control_file({"log": self.log, "modelListText": "no models here\n"})
        self.assertEqual(self.refusal(host, "discover", {"kind": "devin", "name": "Devin", "command": devin}),
                         "Devin returned an invalid model list.")
        self.quit(host)

    def test_claude_code_announces_its_models_at_initialize(self):
        claude = self.program("claude", os.path.join(FAKES, "fake_claude.py"))
        host = self.boot_programs()
        self.control_file({"runs": [{"initialize": {"models": [
            {"value": "default", "resolvedModel": "claude-x-1"},
            {"value": "sonnet", "resolvedModel": "claude-x-1", "displayName": "Sonnet 4 \u00b7 Fast"}]}}]})
        models = self.value(host, "discover", {"kind": "claude-code", "name": "Claude", "command": claude})
        self.assertEqual([(m["id"], m["wireId"], m["name"]) for m in models], [("claude-x-1", "sonnet", "Sonnet 4")])
        self.assertEqual(models[0]["contextWindow"], 200000.0)
        [start] = log_records(self.log, "start")
        self.assertEqual(start["argv"][-3:], ["--safe-mode", "--tools", ""])
        self.assertTrue(os.path.basename(start["cwd"]).startswith("brackmoor-claude-control-"))
        self.assertFalse(os.path.exists(start["cwd"]))
        self.assertEqual(os.listdir(self.temp), [])
        self.assert_programs_gone()
        self.quit(host)


class DiscoverTests(CatalogCase):
    def test_ollama_lists_completion_models_with_their_metadata(self):
        tags = {"models": [{"name": "qwen3:8b"}, {"name": "emb", "capabilities": ["embedding"]}]}
        show = {"capabilities": ["completion", "thinking"],
                "model_info": {"general.architecture": "qwen3", "qwen3.context_length": 40960}}
        with FakeModelServer([step("GET", "/api/tags", json_reply(tags)),
                              step("POST", "/api/show", json_reply(show), json_body={"model": "qwen3:8b"}),
                              step("GET", "/api/tags", json_reply({"models": []}))]) as ollama:
            host = self.boot(None)
            draft = {"kind": "ollama", "name": "Ollama", "url": ollama.base_url}
            models = self.value(host, "discover", draft)
            self.assertEqual(self.refusal(host, "discover", draft), NO_MODELS)
            self.assertEqual([(r.method, r.path) for r in ollama.requests()],
                             [("GET", "/api/tags"), ("POST", "/api/show"), ("GET", "/api/tags")])
            self.quit(host)
        self.assertEqual(len(models), 1)
        model = models[0]
        self.assertEqual({k: model[k] for k in ("id", "efforts", "effortSource", "tools", "vision", "modelContextWindow",
                                                "modelCapacitySource", "contextWindow", "capacitySource")},
                         {"id": "qwen3:8b", "efforts": ["none", "high"], "effortSource": "Reported by Ollama",
                          "tools": False, "vision": False, "modelContextWindow": 40960,
                          "modelCapacitySource": "Ollama model metadata", "contextWindow": 40960.0,
                          "capacitySource": "Configured Ollama runtime"})

    def test_model_lists_send_their_keys_and_only_anthropic_pages(self):
        plain = [step("GET", "/models", json_reply({"data": [{"id": "c1"}], "has_more": True, "last_id": "c1"}),
                      headers={"authorization": "Bearer k1"})]
        paged = [step("GET", "/models", json_reply({"data": [{"id": "m/1 x"}], "has_more": True, "last_id": "m/1 x"}),
                      headers={"x-api-key": "ka"}, absent=["authorization"]),
                 step("GET", "/models?after_id=m%2F1%20x", json_reply({"data": [{"id": "m2"}], "has_more": False}),
                      headers={"x-api-key": "ka"})]
        with FakeModelServer(plain) as compatible, FakeModelServer(paged, tls=self.certs) as anthropic:
            host = self.boot(None)
            chat = self.value(host, "discover", {"kind": "compatible", "name": "C", "url": compatible.base_url,
                                                 "apiKey": "k1"})
            listed = self.value(host, "discover", {"kind": "anthropic", "name": "A", "url": anthropic.base_url,
                                                   "apiKey": "ka"})
            self.assertEqual(len(compatible.requests()), 1)
            self.quit(host)
        self.assertEqual([m["id"] for m in chat], ["c1"])
        self.assertEqual([m["id"] for m in listed], ["m/1 x", "m2"])


if __name__ == "__main__":
    unittest.main()
