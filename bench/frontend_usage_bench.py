#!/usr/bin/env python3
"""The Usage dialog's chart drawing 10,000 recorded requests, in Debian's
Chromium through scripts/ui-dev on the real engine, beside a bare page
served by the same bridge drawing the same report with uPlot alone, in the
same run.

The engine starts on a data folder whose usage ledger holds 10,000 requests
of one project (written before it starts, in the ledger's own tables): two
models a day over 5,000 days, each request priced as the provider reported
it, so the engine's cost report has 10,000 rows and the chart 5,000 days of
tokens and cost.

  chart   the usage dialog opened from the sidebar's Usage button: from the
          arrival on the page's socket of the later of its two answers
          ("usage-report" and "usage-summary") to the end of the frame that
          first holds the drawn chart (goal: 100 ms); the yardstick is the
          bare page drawing the same "usage-report" answer with uPlot (the
          same days added up, a bar and a line), from the answer's arrival
  parsed_chart
          from the end of the page bridge's handling of the later answer
          (it has parsed the JSON and handed the value to the page) to that
          frame: the page's own work alone, beside the bare page's from its
          report parsed
  report_parse
          the bridge's parse of the "usage-report" answer (about 5 MB of
          JSON), from its arrival to the end of its handler, in each page
  report_lead
          how long before the later answer the report came: the dialog's
          later answer is the engine's second, so its report is parsed
          before the chart figure starts (the bare page asks for the report
          alone: 0)
  open    from the click on Usage (the bare page: from its call) to that
          frame, the engine's report and the page's work together

"On screen" is the end of the frame that first holds the chart's canvas,
told by frontend_page_driver.mjs's frame clock. Each run opens the dialog
once in each page and closes it; a warm-up run, which also loads the
dialog's script, is not counted; the table gives the medians of the runs.

  /usr/bin/python3 bench/frontend_usage_bench.py [--build build-rel] [--runs 5] [--json FILE]

takes the engine and runtime folder from BRACKMOOR_TEST_ENGINE and
BRACKMOOR_TEST_RUNTIME when both are set, else builds brackmoor_engine and
dev_runtime in the build folder (a Release build, configured when it has
none yet) and runs those. Needs node, npm ci in runtime/frontend and
Debian's chromium (BRACKMOOR_CHROMIUM names another)."""

# scripts/bench runs it (bench/README.md):
# bench-limit: 600
# bench-goal: usage chart of 10,000 records drawn, from its data | page_chart_ms | bare_chart_ms | <= 100 ms
# bench-goal: usage chart of 10,000 records drawn, from its answers parsed in the page | page_parsed_chart_ms | bare_parsed_chart_ms | -
# bench-goal: Usage clicked to its chart drawn | page_open_ms | bare_open_ms | -
import datetime
import json
import os
import shutil
import sqlite3
import tempfile

from desktop_session import SOURCE
from frontend_pages import (arguments, chromium, engine_and_runtime, figures_of, frontend_with_bare_page, print_table,
                            run_driver, write_figures)

RECORDS = 10_000
MODELS = ("model-a", "model-b")
PROJECT = {"id": "p1", "name": "Site"}
# The ledger's tables as the engine makes them (records/usage_ledger).
LEDGER_TABLES = """
CREATE TABLE metadata (key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE projects (id TEXT PRIMARY KEY, name TEXT NOT NULL, first_seen TEXT NOT NULL, last_seen TEXT NOT NULL);
CREATE TABLE requests (request_id TEXT PRIMARY KEY, at TEXT NOT NULL, project_id TEXT NOT NULL, chat_id TEXT NOT NULL,
  provider_id TEXT NOT NULL, provider_name TEXT NOT NULL, model_id TEXT NOT NULL, protocol TEXT NOT NULL,
  purpose TEXT NOT NULL, outcome TEXT NOT NULL, estimated INTEGER NOT NULL, scope_key TEXT,
  input_tokens INTEGER NOT NULL, output_tokens INTEGER NOT NULL, total_tokens INTEGER NOT NULL,
  cache_read_tokens INTEGER NOT NULL, cache_write_tokens INTEGER NOT NULL, reasoning_tokens INTEGER NOT NULL,
  input_known INTEGER NOT NULL, output_known INTEGER NOT NULL, cache_read_known INTEGER NOT NULL,
  cache_write_known INTEGER NOT NULL, partial INTEGER NOT NULL DEFAULT 0);
CREATE INDEX requests_project ON requests(project_id, estimated);
CREATE TABLE scopes (scope_key TEXT PRIMARY KEY, input_tokens INTEGER NOT NULL, output_tokens INTEGER NOT NULL,
  total_tokens INTEGER NOT NULL, cache_read_tokens INTEGER NOT NULL, cache_write_tokens INTEGER NOT NULL,
  reasoning_tokens INTEGER NOT NULL);
CREATE TABLE usage_costs(request_id TEXT PRIMARY KEY, monetary_json TEXT, reference_pricing_json TEXT);
"""

BARE_HTML = """<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>bare usage chart</title>
<link rel="stylesheet" href="/uPlot.min.css">
<script src="/__ui-dev/ipc.js?window=main"></script>
<script src="/uPlot.iife.min.js"></script>
<script src="/bare.js"></script></head>
<body><div id="plot"></div></body></html>
"""
# The least the same chart takes: the report's rows added up by day, and
# uPlot drawing a bar of tokens and a line of cost a day.
BARE_JS = """"use strict";
(function () {
  var ipc = window.__BRACKMOOR_IPC__;
  ipc.invoke("desktop_invoke", { channel: "brackmoor:invoke", method: "boot-ready", args: {} });
  var plot = null;
  window.__bareDraw = function () {
    if (plot) { plot.destroy(); plot = null; }
    return ipc.invoke("desktop_invoke", { channel: "brackmoor:invoke", method: "usage-report", args: {} }).then(function (answer) {
      var days = new Map();
      answer.value.rows.forEach(function (row) {
        var day = days.get(row.date);
        if (!day) {
          var parts = row.date.split("-");
          day = { time: new Date(+parts[0], parts[1] - 1, +parts[2]).getTime() / 1000, tokens: 0, cost: null };
          days.set(row.date, day);
        }
        day.tokens += row.totalTokens;
        if (typeof row.amountUsd === "number") day.cost = (day.cost || 0) + row.amountUsd;
      });
      var ordered = Array.from(days.values()).sort(function (a, b) { return a.time - b.time; });
      var data = [ordered.map(function (d) { return d.time; }), ordered.map(function (d) { return d.tokens; }),
                  ordered.map(function (d) { return d.cost; })];
      var holder = document.getElementById("plot");
      plot = new uPlot({
        width: 860, height: 220,
        scales: { x: { time: true } },
        series: [{}, { label: "Tokens", scale: "tokens", stroke: "#b4baff", fill: "#b4baff33", paths: uPlot.paths.bars({ size: [0.6, 48], gap: 1 }), points: { show: false } },
                 { label: "Cost", scale: "usd", stroke: "#8fd98a", dash: [6, 4], points: { show: false } }],
        axes: [{}, { scale: "tokens" }, { scale: "usd", side: 1, grid: { show: false } }]
      }, data, holder);
    });
  };
})();
"""


def write_seed(folder, project_folder):
    """A data folder past the first run: the project "Site" and a usage ledger of RECORDS requests."""
    os.makedirs(folder, mode=0o700)
    with open(os.path.join(folder, "workspace.json"), "w", encoding="utf-8") as handle:
        json.dump({"setupComplete": True, "projects": [{**PROJECT, "path": project_folder, "access": "workspace"}],
                   "chats": [], "activeProjectId": PROJECT["id"]}, handle)
    ledger = os.path.join(folder, "usage-ledger.sqlite")
    connection = sqlite3.connect(ledger)
    connection.executescript(LEDGER_TABLES)
    days = RECORDS // len(MODELS)
    first = datetime.datetime(2012, 1, 1, 12, 0, 0)
    stamp = lambda at: at.strftime("%Y-%m-%dT%H:%M:%S.000Z")
    connection.execute("INSERT INTO metadata VALUES ('firstTrackedAt', ?)", (stamp(first),))
    connection.execute("INSERT INTO projects VALUES (?, ?, ?, ?)",
                       (PROJECT["id"], PROJECT["name"], stamp(first), stamp(first + datetime.timedelta(days=days))))
    requests, costs = [], []
    for index in range(RECORDS):
        day, model = divmod(index, len(MODELS))
        at = stamp(first + datetime.timedelta(days=day))
        input_tokens = 1_000 + (index * 7919) % 20_000
        output_tokens = 100 + (index * 104_729) % 4_000
        request_id = "r%05d" % index
        requests.append((request_id, at, PROJECT["id"], "c1", "openrouter", "OpenRouter", MODELS[model], "openai",
                         "chat", "complete", 0, None, input_tokens, output_tokens, input_tokens + output_tokens,
                         0, 0, 0, 1, 1, 0, 0, 0))
        costs.append((request_id, json.dumps({"estimated": False, "amountUsd": round(input_tokens * 3e-6, 6)}), None))
    connection.executemany("INSERT INTO requests VALUES (%s)" % ",".join("?" * 23), requests)
    connection.executemany("INSERT INTO usage_costs VALUES (?, ?, ?)", costs)
    connection.commit()
    connection.close()
    os.chmod(ledger, 0o600)
    return days


def main():
    parser = arguments(__doc__, "the usage dialog")
    parser.set_defaults(runs=5)
    options = parser.parse_args()
    engine, runtime = engine_and_runtime(os.path.abspath(options.build))
    built = os.path.join(runtime, "payload", "frontend")
    with tempfile.TemporaryDirectory(prefix="frontend-usage-bench-") as work:
        frontend = frontend_with_bare_page(built, work, BARE_HTML, BARE_JS)
        uplot = os.path.join(SOURCE, "runtime", "frontend", "node_modules", "uplot", "dist")
        for name in ("uPlot.iife.min.js", "uPlot.min.css"):
            shutil.copy(os.path.join(uplot, name), os.path.join(frontend, name))
        project = os.path.join(work, "project")
        os.mkdir(project)
        seed = os.path.join(work, "seed")
        days = write_seed(seed, project)
        env = dict(os.environ)
        if options.screenshot:
            env["FRONTEND_USAGE_BENCH_SHOT"] = os.path.abspath(options.screenshot)
        rounds = run_driver("frontend_usage_bench", work, {
            "seed": seed, "engine": engine, "runtime": runtime, "frontend": frontend, "runs": options.runs,
            "records": RECORDS, "days": days, "chromium": chromium()}, env)
    figures = figures_of(rounds)
    print("%d usage records over %d days, %d report rows; %d runs, medians (min-max)"
          % (RECORDS, days, rounds[0]["page"].get("report_rows", 0), len(rounds)))
    print_table(rounds, figures)
    write_figures(options.json, figures)


if __name__ == "__main__":
    main()
