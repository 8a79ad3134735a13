"""End-to-end tests of the usage view through the built engine: the cost
report over a ledger seeded with sqlite3, its CSV and PDF exports judged by
Python's csv reader, qpdf and pdfinfo, and the memory figures with a local
Ollama fake."""
import base64
import csv
import io
import json
import os
import random
import shutil
import sqlite3
import subprocess
import sys
import time
import unittest

from test_core_requests import CoreCase

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fakes"))
from fake_model import FakeModelServer, json_reply, step  # noqa: E402

NOTE = ("Estimated API value uses input and output separately. Native subscription usage is an API equivalent, "
        "not a cash charge. Historical rows without saved rates remain unpriced; today's rates are never "
        "substituted. Cache discounts and non-token charges are excluded from list-price estimates.")
ROW_KEYS = ["date", "projectId", "projectName", "providerId", "providerName", "modelId", "modelName", "protocol",
            "inputTokens", "outputTokens", "totalTokens", "requests", "pricedRequests", "estimatedTokenRequests",
            "amountUsd", "basis", "inputPerMillion", "outputPerMillion", "rateDate", "conditional", "referenceOnly"]
CSV_HEADER = ["Project", "Date", "Model", "Provider", "Protocol", "Input tokens", "Output tokens", "Total tokens",
              "Input USD per million", "Output USD per million", "USD amount", "Cost basis", "Rate date",
              "Priced requests", "Requests"]
CSV_DIALOG = {"title": "Export project usage as CSV", "defaultPath": "Wrenhollow-usage.csv",
              "filters": [{"name": "CSV", "extensions": ["csv"]}]}
PDF_DIALOG = {"title": "Save project usage as PDF", "defaultPath": "Wrenhollow-usage.pdf",
              "filters": [{"name": "PDF", "extensions": ["pdf"]}]}
RATES = {"inputPerMillion": 3, "outputPerMillion": 15, "asOf": "2025-03-04T10:00:00Z"}


def jpeg(width, height):
    """A real baseline JPEG of a grey picture, made by cjpeg."""
    ppm = b"P6 %d %d 255\n" % (width, height) + bytes([128]) * (width * height * 3)
    return subprocess.run(["cjpeg", "-quality", "80"], input=ppm, capture_output=True, check=True).stdout


class UsageCase(CoreCase):
    def booted_in_utc(self, zone="UTC"):
        host = self.host(env={"TZ": zone}).start()
        host.send(host.bootstrap_message())
        host.open_main_window()
        self.boot_ready(host)
        return host

    def quit(self, host):
        host.send({"type": "app-quit"})
        host.close_stdin()
        self.assertEqual(host.wait(), 0, host.stderr_text())

    def seed(self, zone="UTC"):
        """Creates the ledger with a first start, then writes the three
        requests of the worked example beside the stopped engine."""
        self.quit(self.booted_in_utc(zone))
        with sqlite3.connect(os.path.join(self.data, "usage-ledger.sqlite")) as db:
            db.execute("INSERT INTO projects VALUES('p1','Alpha','2025-01-01T00:00:00.000Z',"
                       "'2025-01-01T00:00:00.000Z')")
            for request_id, at, model, protocol in [("r1", "2025-03-01T10:00:00.000Z", "m1", "chat"),
                                                    ("r2", "2025-03-01T11:00:00.000Z", "a-codex", "codex"),
                                                    ("r3", "2025-03-02T10:00:00.000Z", "m1", "chat")]:
                db.execute("INSERT INTO requests VALUES(?,?,'p1','c','prov','Prov',?,?,'chat','completed',0,NULL,"
                           "1000000,500000,1500000,0,0,0,1,1,0,0,0)", (request_id, at, model, protocol))
            db.execute("INSERT INTO usage_costs VALUES('r1',NULL,?)", (json.dumps(RATES),))
            db.execute("INSERT INTO usage_costs VALUES('r3',?,NULL)",
                       (json.dumps({"amountUsd": 0.12, "estimated": False}),))

    def dialogs(self, since):
        return [r["args"] for r in self.host_requests[since:] if r["method"] == "dialog-save"]


class CostReportTests(UsageCase):
    def test_report_prices_the_seeded_requests_in_row_order(self):
        self.seed()
        host = self.booted_in_utc()
        report = self.value(host, "usage-report", {})
        self.assertEqual(list(report), ["rows", "currency", "dateBasis", "generatedAt", "note"])
        self.assertEqual((report["currency"], report["dateBasis"], report["note"]), ("USD", "desktop-local", NOTE))
        self.assertRegex(report["generatedAt"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$")
        rows = report["rows"]
        for row in rows:
            self.assertEqual(list(row), ROW_KEYS)
        self.assertEqual([(r["date"], r["modelId"], r["basis"], r["amountUsd"]) for r in rows], [
            ("2025-03-02", "m1", "provider-reported", 0.12),
            ("2025-03-01", "a-codex", "historical rate unavailable", None),
            ("2025-03-01", "m1", "recorded-rate estimate", 10.5)])
        self.assertEqual((rows[1]["pricedRequests"], rows[1]["referenceOnly"]), (0, True))
        self.assertEqual({k: rows[2][k] for k in ("inputPerMillion", "outputPerMillion", "rateDate",
                                                  "referenceOnly", "projectName")},
                         {"inputPerMillion": 3.0, "outputPerMillion": 15.0, "rateDate": "2025-03-04",
                          "referenceOnly": False, "projectName": "Alpha"})
        # A number as the project id means every project.
        self.assertEqual(len(self.value(host, "usage-report", {"projectId": 7})["rows"]), 3)

    def test_a_zone_behind_utc_counts_the_local_day(self):
        self.seed(zone="EST5")
        host = self.booted_in_utc(zone="EST5")
        # 10:00 and 11:00 UTC are still the same morning in the zone; nothing moves a day.
        rows = self.value(host, "usage-report")["rows"]
        self.assertEqual([r["date"] for r in rows], ["2025-03-02", "2025-03-01", "2025-03-01"])
        with sqlite3.connect(os.path.join(self.data, "usage-ledger.sqlite")) as db:
            db.execute("UPDATE requests SET at='2025-03-02T03:00:00.000Z' WHERE request_id='r3'")
        rows = self.value(host, "usage-report")["rows"]
        self.assertEqual([(r["date"], r["modelId"]) for r in rows],
                         [("2025-03-01", "a-codex"), ("2025-03-01", "m1"), ("2025-03-01", "m1")])


class CsvExportTests(UsageCase):
    def test_export_writes_the_report_as_quoted_crlf_lines_after_the_mark(self):
        self.seed()
        host = self.booted_in_utc()
        target = os.path.join(self.tmp, "u.csv")
        host.script("dialog-save", {"filePath": target})
        before = len(self.host_requests)
        self.assertEqual(self.value(host, "usage-export-csv", {}), {"saved": True, "path": target})
        self.assertEqual(self.dialogs(before), [CSV_DIALOG])
        with open(target, "rb") as handle:
            data = handle.read()
        self.assertTrue(data.startswith(b"\xef\xbb\xbf" + ",".join(CSV_HEADER).encode() + b"\r\n"))
        lines = data[3:].split(b"\r\n")
        self.assertEqual(lines[-1], b"")
        self.assertNotIn(b"\n", b"".join(lines))
        for line in lines[1:-1]:
            self.assertTrue(line.startswith(b'"') and line.endswith(b'"'), line)
            self.assertEqual(line.count(b'","'), 14, line)
        table = list(csv.reader(io.StringIO(data[3:].decode("utf-8"), newline="")))
        self.assertEqual(table[0], CSV_HEADER)
        self.assertEqual(table[1:], [
            ["Alpha", "2025-03-02", "m1", "Prov", "chat", "1000000", "500000", "1500000", "", "", "0.12",
             "provider-reported", "", "1", "1"],
            ["Alpha", "2025-03-01", "a-codex", "Prov", "codex", "1000000", "500000", "1500000", "", "", "",
             "historical rate unavailable", "", "0", "1"],
            ["Alpha", "2025-03-01", "m1", "Prov", "chat", "1000000", "500000", "1500000", "3.0", "15.0", "10.5",
             "recorded-rate estimate", "2025-03-04", "1", "1"]])

    def test_empty_ledger_cancelled_dialog_and_paths_answers(self):
        host = self.booted_in_utc()
        target = os.path.join(self.tmp, "empty.csv")
        from_paths = os.path.join(self.tmp, "from-paths.csv")
        host.script("dialog-save", {"filePath": target}, {"canceled": True}, {"paths": [from_paths]},
                    {"paths": [5], "filePath": None})
        self.assertEqual(self.value(host, "usage-export-csv"), {"saved": True, "path": target})
        self.assertEqual(os.path.getsize(target), 183)
        self.assertEqual(self.value(host, "usage-export-csv"), {"cancelled": True})
        self.assertEqual(self.value(host, "usage-export-csv"), {"saved": True, "path": from_paths})
        self.assertEqual(self.value(host, "usage-export-csv"), {"cancelled": True})
        self.assertEqual(sorted(os.listdir(self.tmp)), ["data", "empty.csv", "from-paths.csv"])

    def test_a_place_that_cannot_take_the_file_leaves_nothing(self):
        host = self.booted_in_utc()
        folder = os.path.join(self.tmp, "folder")
        os.makedirs(folder)
        host.script("dialog-save", {"filePath": "relative.csv"}, {"filePath": folder})
        self.assertEqual(self.refusal(host, "usage-export-csv"), "Choose an absolute export location.")
        self.assertEqual(self.refusal(host, "usage-export-csv"), "Choose a regular file export location.")
        self.assertEqual(os.listdir(folder), [])


class PdfExportTests(UsageCase):
    def test_two_pages_make_a_valid_a4_pdf(self):
        host = self.booted_in_utc()
        image = base64.b64encode(jpeg(10, 10)).decode()
        pages = [{"jpeg": image, "width": 10, "height": 10}] * 2
        target = os.path.join(self.tmp, "u.pdf")
        host.script("dialog-save", {"filePath": target})
        before = len(self.host_requests)
        self.assertEqual(self.value(host, "usage-export-pdf", {"pages": pages}), {"saved": True, "path": target})
        self.assertEqual(self.dialogs(before), [PDF_DIALOG])
        with open(target, "rb") as handle:
            data = handle.read()
        self.assertTrue(data.startswith(b"%PDF-1.4\n%\xe2\xe3\xcf\xd3\n"))
        self.assertIn(b"trailer\n<< /Size 9 /Root 1 0 R >>\n", data)
        self.assertNotIn(b"\r", data.replace(base64.b64decode(image), b""))
        check = subprocess.run(["qpdf", "--check", target], capture_output=True, text=True)
        self.assertEqual(check.returncode, 0, check.stdout + check.stderr)
        info = subprocess.run(["pdfinfo", target], capture_output=True, text=True, check=True).stdout
        self.assertRegex(info, r"(?m)^Pages:\s+2$")
        self.assertRegex(info, r"(?m)^Page size:\s+595\.276 x 841\.89 pts \(A4\)$")
        self.assertRegex(info, r"(?m)^PDF version:\s+1\.4$")

    def test_large_pages_are_written_whole_over_an_older_file(self):
        # Images of several hundred kilobytes each, so that the file is laid
        # out and written in many pieces; pdfimages takes each image out again.
        host = self.booted_in_utc()
        noise = random.Random(43)
        images = []
        for side in (600, 520, 560):
            ppm = b"P6 %d %d 255\n" % (side, side) + noise.randbytes(side * side * 3)
            images.append(subprocess.run(["cjpeg", "-quality", "95"], input=ppm, capture_output=True,
                                         check=True).stdout)
        self.assertGreater(min(len(image) for image in images), 300_000)
        pages = [{"jpeg": base64.b64encode(image).decode(), "width": 10, "height": 20} for image in images]
        target = os.path.join(self.tmp, "u.pdf")
        with open(target, "wb") as handle:
            handle.write(b"an older export")
        host.script("dialog-save", {"filePath": target})
        self.assertEqual(self.value(host, "usage-export-pdf", {"pages": pages}), {"saved": True, "path": target})
        check = subprocess.run(["qpdf", "--check", target], capture_output=True, text=True)
        self.assertEqual(check.returncode, 0, check.stdout + check.stderr)
        info = subprocess.run(["pdfinfo", target], capture_output=True, text=True, check=True).stdout
        self.assertRegex(info, r"(?m)^Pages:\s+3$")
        out = os.path.join(self.tmp, "images")
        os.mkdir(out)
        subprocess.run(["pdfimages", "-j", target, os.path.join(out, "page")], check=True)
        taken = []
        for name in sorted(os.listdir(out)):
            with open(os.path.join(out, name), "rb") as handle:
                taken.append(handle.read())
        self.assertEqual(taken, images)
        self.assertEqual(sorted(os.listdir(self.tmp)), ["data", "images", "u.pdf"])

    def test_bad_pages_are_refused_before_any_dialog(self):
        host = self.booted_in_utc()
        image = base64.b64encode(jpeg(10, 10)).decode()
        good = {"jpeg": image, "width": 10, "height": 10}
        cases = [
            ({"pages": [dict(good, width=10001)]}, "Invalid PDF page width."),
            ({"pages": []}, "No PDF pages were prepared."),
            ({}, "No PDF pages were prepared."),
            ({"pages": [good, dict(good, height=0)]}, "Invalid PDF page height."),
            ({"pages": [dict(good, width=800.0)]}, "Invalid PDF page width."),
            ({"pages": [dict(good, jpeg=image.rstrip("="))]}, "Invalid PDF image."),
            ({"pages": [dict(good, jpeg=base64.b64encode(b"\xff\xd8 not the end").decode())]}, "Invalid PDF image."),
            ({"pages": ["page"]}, "Invalid PDF page width."),
        ]
        before = len(self.host_requests)
        for args, text in cases:
            with self.subTest(args=str(args)[:60]):
                self.assertEqual(self.refusal(host, "usage-export-pdf", args), text)
        self.assertEqual(self.dialogs(before), [])
        # Only "filePath" is read: "paths" does not count here.
        host.script("dialog-save", {"paths": [os.path.join(self.tmp, "x.pdf")]})
        self.assertEqual(self.value(host, "usage-export-pdf", {"pages": [good]}), {"cancelled": True})
        self.assertEqual(sorted(os.listdir(self.tmp)), ["data"])


MEMORY = {"processes": [{"memory": {"workingSetSize": 100}}, {"memory": {"workingSetSize": 28}}],
          "hostTotal": 1000, "hostUsed": 500}
FIGURES = {"appBytes": 131072, "memoryLabel": "host + agent",
           "memoryScope": "Native host and agent service; system WebView memory is separate.",
           "hostTotal": 1000, "hostUsed": 500}


class MetricsTests(UsageCase):
    def mutate(self, host, operation, value):
        answer = self.call(host, "mutate", {"operation": operation, "value": value})["value"]
        self.assertTrue(answer["ok"], answer)
        return answer["value"]

    def chat_on(self, host, base_url, model="m1"):
        project_dir = os.path.join(self.tmp, "site")
        os.makedirs(project_dir, exist_ok=True)
        state = self.mutate(host, "project", {"path": project_dir, "name": "Site", "access": "workspace"})
        project_id = state["projects"][-1]["id"]
        state = self.mutate(host, "provider-save", {
            "kind": "ollama", "protocol": "ollama", "mode": "local", "name": "Ollama", "url": base_url,
            "models": [{"id": model, "name": "M1", "tools": True}]})
        provider_id = state["providers"][-1]["id"]
        self.mutate(host, "chat-create", {"projectId": project_id, "title": "Work", "activate": True,
                                          "selection": {"providerId": provider_id, "modelId": model, "effort": ""}})

    def test_memory_figures_then_model_memory_then_summary(self):
        host = self.booted_in_utc()
        host.script("memory", MEMORY)
        before = len(self.host_requests)
        metrics = self.value(host, "metrics")
        self.assertEqual([r["args"] for r in self.host_requests[before:] if r["method"] == "memory"],
                         [{"summary": True}])
        self.assertEqual(list(metrics), list(FIGURES) + ["modelMemory", "usageSummary"])
        self.assertEqual({k: metrics[k] for k in FIGURES}, FIGURES)
        self.assertIsNone(metrics["modelMemory"])
        self.assertEqual(metrics["usageSummary"]["projects"], [])

        listing = {"models": [{"name": "other", "size": 1},
                              {"name": "x", "model": "m1", "size": 4096, "size_vram": 2048, "context_length": 8192}]}
        with FakeModelServer([step("GET", "/api/ps", json_reply(listing), repeat="any")]) as fake:
            self.chat_on(host, fake.base_url)
            host.script("memory", {"hostTotal": 3})
            metrics = self.value(host, "metrics")
            self.assertEqual(metrics["modelMemory"], {"bytes": 4096, "vram": 2048, "contextWindow": 8192})
            self.assertEqual((metrics["appBytes"], metrics["hostTotal"], metrics["hostUsed"]), (None, 3, None))
            self.assertEqual([p["projectName"] for p in metrics["usageSummary"]["projects"]], [])
            self.assertEqual(len(fake.requests()), 1)

    def test_a_silent_or_missing_ollama_leaves_model_memory_null(self):
        host = self.booted_in_utc()
        with FakeModelServer([step("GET", "/api/ps", {"stall": True})], check=False) as fake:
            self.chat_on(host, fake.base_url)
            host.script("memory", MEMORY)
            self.assertIsNone(self.value(host, "metrics")["modelMemory"])
        host.script("memory", MEMORY)
        self.assertIsNone(self.value(host, "metrics")["modelMemory"])

    def test_a_failed_memory_request_is_the_answer(self):
        from engine_host import HostError
        host = self.booted_in_utc()
        host.script("memory", HostError("The shell could not read memory."))
        self.assertEqual(self.refusal(host, "metrics"), "The shell could not read memory.")


if __name__ == "__main__":
    unittest.main()


KEY_REPLY = {"data": {"limit": 20, "limit_remaining": 7.5, "limit_reset": "monthly"}}
CREDITS_REPLY = {"data": {"total_credits": 10, "total_usage": 2.5}}
MANAGEMENT_401 = "OpenRouter rejected the Management Key (HTTP 401). Replace it in the connection settings."
KEY_429 = "OpenRouter is limiting credit checks (HTTP 429). The next check will retry."


def credit_steps(key_reply, credits_reply):
    """The requests of checks whose two parts run together: any interleaving
    of up to five of them."""
    key = step("GET", "/api/v1/key", key_reply, headers={"authorization": "Bearer or-key", "x-title": "Wrenhollow"},
               repeat="any")
    credits = step("GET", "/api/v1/credits", credits_reply,
                   headers={"authorization": "Bearer or-management", "x-title": "Wrenhollow"}, repeat="any")
    # The model directory behind the same base is read at start and after the first save.
    directory = step("GET", "/api/v1/models", json_reply({"data": []}), repeat="any")
    return [directory, key, credits] * 3


class OpenRouterCreditTests(UsageCase):
    def until_limits_event(self, host, since, limits):
        """Waits, with a bound, for an "account-limits" event after `since` events that carries `limits`.

        A check started before `since` (the one a saved connection asks for,
        half a second later) may still send its own readings first."""
        deadline = time.monotonic() + 30
        while True:
            events = [e["value"] for e in self.window_events[since:] if e["value"].get("type") == "account-limits"]
            if any(event["limits"] == limits for event in events):
                return
            if time.monotonic() > deadline:
                self.fail("no account-limits event carried %r; seen: %r" % (limits, events))
            message = host.read_message(timeout=30)
            if message.get("type") == "event":
                self.window_events.append(message)
            elif message.get("type") == "host":
                host.answer(message, value=None)

    def test_refresh_checks_balance_and_key_budget_and_keeps_them_stale_on_failure(self):
        from make_test_certs import make_test_certs
        certs = os.path.join(self.tmp, "certs")
        ca_file = make_test_certs(certs)
        first = FakeModelServer(credit_steps(json_reply(KEY_REPLY), json_reply(CREDITS_REPLY)), tls=certs)
        first.start()
        try:
            base = first.base_url + "/api/v1"
            host = self.host(env={"SSL_CERT_FILE": ca_file, "BRACKMOOR_OPENROUTER_API_BASE": base}).start()
            host.send(host.bootstrap_message())
            host.open_main_window()
            self.boot_ready(host)
            answer = self.call(host, "mutate", {"operation": "provider-save", "value": {
                "kind": "openrouter", "protocol": "chat", "mode": "cloud", "name": "OR", "url": base,
                "apiKey": "or-key", "managementKey": "or-management", "models": []}})["value"]
            self.assertTrue(answer["ok"], answer)
            provider_id = answer["value"]["providers"][-1]["id"]

            before = len(self.window_events)
            entries = self.value(host, "account-limits-refresh")
        finally:
            first.stop()
        self.assertEqual(first.violations(), [])
        # Saving the connection checked it once, the forced refresh once more.
        # (The directory read behind the same base is not a check.)
        checks = sorted(r.path for r in first.requests() if r.path != "/api/v1/models")
        self.assertEqual(checks, ["/api/v1/credits"] * 2 + ["/api/v1/key"] * 2)
        self.assertEqual(len(entries), 1)
        entry = entries[0]
        self.assertEqual(list(entry), ["provider", "name", "protocol", "kind", "checkedAt", "managementKey", "balance",
                                       "keyBudget", "windows", "error", "canAutoContinue"])
        self.assertEqual((entry["provider"], entry["name"], entry["protocol"], entry["kind"], entry["managementKey"]),
                         (provider_id, "OR", "openrouter", "openrouter-credits", True))
        balance, budget = entry["balance"], entry["keyBudget"]
        self.assertEqual(list(balance), ["status", "usd", "checkedAt", "stale", "error"])
        self.assertEqual((balance["status"], balance["usd"], balance["stale"], balance["error"]),
                         ("known", 7.5, False, None))
        self.assertEqual(list(budget), ["status", "remainingUsd", "limitUsd", "reset", "checkedAt", "stale", "error"])
        self.assertEqual((budget["status"], budget["remainingUsd"], budget["limitUsd"], budget["reset"],
                          budget["stale"], budget["error"]), ("finite", 7.5, 20.0, "monthly", False, None))
        self.assertEqual((entry["windows"], entry["error"], entry["canAutoContinue"]), ([], None, False))
        self.until_limits_event(host, before, entries)
        self.assertEqual(self.value(host, "account-limits"), entries)

        # The next check fails on both parts: the values stay, marked stale.
        second = FakeModelServer(credit_steps(json_reply({"error": "slow down"}, status=429),
                                              json_reply({"error": "bad key"}, status=401)),
                                 tls=certs, port=first.port)
        with second:
            before = len(self.window_events)
            stale = self.value(host, "account-limits-refresh")[0]
            self.assertEqual(len(second.requests()), 2)
        self.assertEqual(stale["error"], MANAGEMENT_401)
        self.assertEqual((stale["balance"]["usd"], stale["balance"]["stale"], stale["balance"]["error"]),
                         (7.5, True, MANAGEMENT_401))
        self.assertEqual((stale["keyBudget"]["remainingUsd"], stale["keyBudget"]["stale"],
                          stale["keyBudget"]["error"]), (7.5, True, KEY_429))
        self.assertEqual(stale["balance"]["checkedAt"], balance["checkedAt"])
        self.until_limits_event(host, before, [stale])

        # Locked, the limits are not shown at all.
        self.value(host, "lock-configure", {"password": "correct horse"})
        self.value(host, "lock-now")
        self.assertEqual(self.refusal(host, "account-limits"), "Wrenhollow is locked.")

    def test_hostile_answers_give_their_kinds_and_keep_the_last_values(self):
        from make_test_certs import make_test_certs
        certs = os.path.join(self.tmp, "certs")
        ca_file = make_test_certs(certs)
        first = FakeModelServer(credit_steps(json_reply(KEY_REPLY), json_reply(CREDITS_REPLY)), tls=certs)
        first.start()
        try:
            base = first.base_url + "/api/v1"
            host = self.host(env={"SSL_CERT_FILE": ca_file, "BRACKMOOR_OPENROUTER_API_BASE": base}).start()
            host.send(host.bootstrap_message())
            host.open_main_window()
            self.value(host, "boot-ready")
            self.value(host, "mutate", {"operation": "provider-save", "value": {
                "kind": "openrouter", "protocol": "chat", "mode": "cloud", "name": "OR", "url": base,
                "apiKey": "or-key", "managementKey": "or-management", "models": []}})
        finally:
            first.stop()
        redirect = {"status": 302, "headers": {"location": base + "/elsewhere"}, "body": ""}
        cases = [
            (redirect, "redirect", "OpenRouter answered with a redirect, which is not followed."),
            ({"status": 200, "headers": {"content-type": "application/json"}, "body": "{not json"},
             "invalid-response", "OpenRouter returned an unexpected credit response."),
            (json_reply({"data": {"total_credits": 1e12, "total_usage": 0, "limit": 1e12, "limit_remaining": 1e12}}),
             "invalid-response", "OpenRouter returned an unexpected credit response."),
            ({"status": 200, "headers": {"content-type": "application/json"}, "repeatData": "x", "count": 70000},
             "unavailable", "OpenRouter credit check failed."),
            (json_reply({"error": "down"}, status=503), "unavailable", "OpenRouter credit check failed."),
            (json_reply({"error": "no"}, status=403), "forbidden",
             "OpenRouter refused the Management Key (HTTP 403). The account balance requires a Management Key."),
        ]
        for reply, kind, balance_text in cases:
            with self.subTest(kind=kind, reply=str(reply)[:40]):
                with FakeModelServer(credit_steps(reply, reply), tls=certs, port=first.port) as fake:
                    entry = self.value(host, "account-limits-refresh")[0]
                    self.assertEqual(len(fake.requests()), 2)
                    # Redirects are never followed.
                    self.assertNotIn("/api/v1/elsewhere", [r.path for r in fake.requests()])
                balance, budget = entry["balance"], entry["keyBudget"]
                self.assertEqual((balance["usd"], balance["stale"], balance["error"]), (7.5, True, balance_text))
                self.assertEqual((budget["remainingUsd"], budget["stale"]), (7.5, True))
                self.assertEqual(entry["error"], balance_text)


from test_claude_provider import ClaudeCase  # noqa: E402
from test_codex_provider import REAL_CODEX, CodexCase  # noqa: E402

UNAVAILABLE = ("Usage unavailable. Sign in with the official CLI and update it if necessary; no model request was "
               "made.")
ENTRY_KEYS = ["provider", "name", "protocol", "checkedAt", "windows", "credits", "error", "canAutoContinue"]


def entry_of(entries, provider_id):
    [entry] = [e for e in entries if e["provider"] == provider_id]
    return entry


class CodexAccountTests(CodexCase):
    def save_codex(self, host, command):
        state = self.mutate(host, "provider-save", {"kind": "codex", "command": command,
                                                    "models": [{"id": "sol", "name": "Sol", "tools": True}]})
        return state["providers"][-1]["id"]

    def test_the_app_server_reports_its_windows_and_the_signed_in_account(self):
        self.script_codex({
            "account/read": {"answer": {"result": {"account": {"type": "chatgpt", "plan": "x"}}}},
            "account/rateLimits/read": {"answer": {"result": {"rateLimits": {
                "primary": {"usedPercent": 25, "windowDurationMins": 300, "resetsAt": 1767323045}}}}}})
        host = self.booted_with_codex()
        provider_id = self.save_codex(host, self.codex)
        entry = entry_of(self.value(host, "account-limits-refresh"), provider_id)
        self.assertEqual(list(entry), ENTRY_KEYS)
        self.assertEqual(entry["windows"], [{"id": "codex:primary", "remaining": 75.0, "minutes": 300.0,
                                             "label": "Five-hour", "resetsAt": 1767323045000, "scope": ""}])
        self.assertEqual((entry["protocol"], entry["error"], entry["canAutoContinue"]), ("codex", None, True))
        self.assertEqual(entry["credits"], None)
        methods = [r["method"] for r in self.codex_log("request")]
        self.assertIn("account/rateLimits/read", methods)
        self.assertNotIn("turn/start", methods)

    def test_a_refused_account_read_is_the_unavailability_text_and_no_rate_limits_are_asked(self):
        self.script_codex({"account/read": {"answer": {"error": {"code": -32000, "message": "not signed in"}}}})
        host = self.booted_with_codex()
        provider_id = self.save_codex(host, self.codex)
        entry = entry_of(self.value(host, "account-limits-refresh"), provider_id)
        self.assertEqual((entry["error"], entry["windows"], entry["checkedAt"], entry["canAutoContinue"]),
                         (UNAVAILABLE, [], 0, False))
        self.assertNotIn("account/rateLimits/read", [r["method"] for r in self.codex_log("request")])

    @unittest.skipUnless(os.path.exists(REAL_CODEX), "the npm peers are missing: run scripts/setup")
    def test_the_real_program_offline_gives_the_unavailability_text(self):
        scratch = os.path.join(os.path.expanduser("~"), ".cache", "brackmoor-codex-e2e")
        self.home = os.path.join(scratch, "home-%d" % os.getpid())
        os.makedirs(self.home, exist_ok=True)
        self.addCleanup(shutil.rmtree, self.home, True)
        host = self.host(env={"HOME": self.home})
        host.start()
        host.send(host.bootstrap_message())
        host.open_main_window()
        self.boot_ready(host)
        provider_id = self.save_codex(host, REAL_CODEX)
        entry = entry_of(self.value(host, "account-limits-refresh"), provider_id)
        self.assertEqual((entry["error"], entry["windows"], entry["canAutoContinue"]), (UNAVAILABLE, [], False))


class ClaudeAccountTests(ClaudeCase):
    def test_usage_windows_and_extra_usage_of_the_signed_in_account(self):
        self.script_claude({"usage": {"rate_limits_available": True, "rate_limits": {
            "five_hour": {"utilization": 40, "resets_at": "2026-01-02T03:04:05Z"},
            "extra_usage": {"is_enabled": True, "monthly_limit": None}}}})
        host = self.booted_with_claude()
        state = self.mutate(host, "provider-save", {
            "kind": "claude-code", "command": self.claude,
            "models": [{"id": "claude-x-1", "name": "Claude", "tools": True, "contextWindow": 200000}]})
        provider_id = state["providers"][-1]["id"]
        entry = entry_of(self.value(host, "account-limits-refresh"), provider_id)
        self.assertEqual(list(entry), ENTRY_KEYS)
        self.assertEqual(entry["windows"], [{"id": "five_hour", "remaining": 60.0, "minutes": 300.0,
                                             "label": "Five-hour", "resetsAt": 1767323045000, "scope": ""}])
        credits = entry["credits"]
        self.assertEqual((credits["kind"], credits["enabled"], credits["monthlyLimit"], credits["uncapped"]),
                         ("claude-extra-usage", True, None, True))
        self.assertEqual(entry["error"], None)
        # No one is signed in by the fake's account status: the account cannot continue on its own.
        self.assertFalse(entry["canAutoContinue"])
        self.assertEqual([e for e in self.fake_log() if e.get("event") == "user"], [])

    def slow_value(self, host, method, args=None, bound=90):
        """A request whose answer waits for a probe that runs into its time limit."""
        self.next_id = getattr(self, "next_id", 100) + 1
        host.invoke(self.next_id, method, args)
        while True:
            message = host.read_message(timeout=bound)
            if message.get("type") == "host":
                host.answer_host_request(message)
            elif message.get("type") == "result" and message.get("id") == self.next_id:
                self.assertTrue(message["value"]["ok"], message)
                return message["value"]["value"]

    def test_a_program_silent_on_usage_fails_with_the_unavailability_text(self):
        self.script_claude({"usage": {"never": True}})
        host = self.booted_with_claude()
        # Saving the connection waits for its first reading, which fails after the usage request's 20 s.
        state = self.slow_value(host, "mutate", {"operation": "provider-save", "value": {
            "kind": "claude-code", "command": self.claude,
            "models": [{"id": "claude-x-1", "name": "Claude", "tools": True, "contextWindow": 200000}]}})
        provider_id = state["providers"][-1]["id"]
        entry = entry_of(self.value(host, "account-limits"), provider_id)
        self.assertEqual((entry["error"], entry["windows"], entry["checkedAt"]), (UNAVAILABLE, [], 0))
        # The private session was stopped: no program is left running.
        for start in self.fake_log("start"):
            with self.subTest(pid=start["pid"]):
                self.assertFalse(os.path.exists("/proc/%d/cmdline" % start["pid"]) and
                                 open("/proc/%d/stat" % start["pid"]).read().split()[2] != "Z")


PAUSED = "Paused for the account allowance to reset."
RESUMED = "Resuming after the Primary account allowance reset."


def codex_account(used_percent, resets_at, turn_steps):
    """The fake's answers: the signed-in account, its five-hour window and
    what a turn does."""
    return {
        "account/read": {"answer": {"result": {"account": {"type": "chatgpt", "plan": "x"}}}},
        "account/rateLimits/read": {"answer": {"result": {"rateLimits": {
            "primary": {"usedPercent": used_percent, "windowDurationMins": 300, "resetsAt": resets_at}}}}},
        "turn/start": {"steps": turn_steps}}


class AllowanceWaitTests(CodexCase):
    def test_a_turn_pauses_at_the_threshold_and_resumes_once_the_renewal_is_read(self):
        reset = int(time.time()) + 30
        self.script_codex(codex_account(96, reset, [
            {"notify": {"method": "turn/started", "params": {"turn": {"id": "t1"}}}}, {"pauseUntil": self.go}]))
        host = self.booted_with_codex()
        chat_id, _ = self.make_codex_chat(host, self.codex)
        self.mutate(host, "usage-limit-settings", {"pauseAtPercent": 5, "smartAutoComplete": True})
        self.assertEqual(self.value(host, "send", {"chatId": chat_id, "prompt": "work"}), {"started": True})
        self.pump_until(host, lambda: self.codex_log("paused"))

        self.value(host, "account-limits-refresh")
        finished = self.until_event(host, ("finished",))
        message = self.message(chat_id, finished["messageId"])
        self.assertEqual((message["status"], message["pauseNotice"]), ("paused", PAUSED))
        pause = self.saved_chat(chat_id)["quotaPause"]
        self.assertRegex(pause["contextKey"], "^[0-9a-f]{64}$")
        self.assertEqual(pause["windows"], [{"id": "codex:primary", "resetsAt": reset * 1000.0}])
        self.assertEqual((pause["role"], pause["accountKey"] is not None), ("primary", True))
        self.pump_until(host, lambda: self.events("quota-waiting"))

        # The same account renewed: a later reset and most of the allowance back.
        self.script_codex(codex_account(10, reset + 18000, [
            {"notify": {"method": "turn/completed", "params": {"turn": {"status": "completed"}}}}]))

        def resumed():
            messages = self.saved_chat(chat_id)["messages"]
            return [m for m in messages if m.get("internal") == "resume"]
        # The periodic pass asks for a fresh reading once the window's reset has passed.
        self.pump_until(host, resumed, timeout=120)
        [resume] = resumed()
        self.assertEqual((resume["role"], resume["content"]), ("user", RESUMED))
        self.assertTrue(resume["internalPrompt"].startswith(
            "[Automatic continuation after confirmed account allowance reset]\n"))
        self.assertNotIn("quotaPause", self.saved_chat(chat_id))
        self.assert_no_violations()
        self.quit(host)
