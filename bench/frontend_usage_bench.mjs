// The page half of frontend_usage_bench.py: drives Debian's Chromium through
// scripts/ui-dev on the real engine (its data folder a copy of the seed,
// whose usage ledger holds the records), round after round, the main
// window's Usage dialog and the bare page's uPlot chart in turn, and prints
// one JSON line of every round's figures on standard output (notes on
// standard error).
//
//   node bench/frontend_usage_bench.mjs CONFIG.json
//
// CONFIG: {seed, engine, runtime, frontend, runs, records, days, chromium}.
// `frontend` is the built front end with bare.html, bare.js and uPlot's
// script and styles beside it.
//
// Every page gets the same instrument before its own scripts: it watches the
// bridge's WebSocket for the answers to "usage-report" and "usage-summary"
// (their arrival, read from the reply's head, never parsed here, and the end
// of the bridge's own handler of each, which has parsed it and handed it to
// the page by then), and a MutationObserver for the chart's canvas, which
// uPlot adds before it draws in the same task; the frame clock then tells
// when the frame holding it is drawn.
import { config, call, noter, runBench, runMain, waitFor } from "./frontend_page_driver.mjs";

const note = noter("frontend_usage_bench");

function instrument() {
  const now = () => performance.now();
  const clock = window.__benchClock;
  const probe = { armed: false, startAt: null, answers: {}, parsed: {}, drawnAt: null };
  window.__usageProbe = probe;
  probe.arm = () => {
    probe.armed = true;
    probe.startAt = now();
    probe.answers = {};
    probe.parsed = {};
    probe.drawnAt = null;
  };
  const watched = new Map(); // seq -> method
  const NativeSocket = window.WebSocket;
  window.WebSocket = class extends NativeSocket {
    constructor(...args) {
      super(...args);
      this.addEventListener("message", (event) => {
        if (!probe.armed || typeof event.data !== "string") return;
        const head = /^\{"type":"reply","seq":(\d+)/.exec(event.data.slice(0, 60)) ?? /"seq":(\d+)/.exec(event.data.slice(0, 200));
        const method = head && watched.get(Number(head[1]));
        if (!method) return;
        watched.delete(Number(head[1]));
        probe.answers[method] = now();
        this.answering = method;
      });
    }
    // The bridge's handler, set after this instrument's listener, so it runs
    // after it for each message: once it returns, the answer is the page's.
    set onmessage(handler) {
      super.onmessage = handler && ((event) => {
        try {
          return handler.call(this, event);
        } finally {
          if (this.answering) probe.parsed[this.answering] = now();
          this.answering = null;
        }
      });
    }
    get onmessage() {
      return super.onmessage;
    }
    send(data) {
      try {
        const message = JSON.parse(data);
        const method = message.type === "call" && message.name === "desktop_invoke" ? message.args?.method : null;
        if (method === "usage-report" || method === "usage-summary") watched.set(message.seq, method);
      } catch {
        // not the bridge's JSON
      }
      super.send(data);
    }
  };
  new MutationObserver((records) => {
    if (!probe.armed || probe.drawnAt !== null) return;
    for (const record of records) {
      for (const node of record.addedNodes) {
        const canvas = node.nodeType === 1 && (node.tagName === "CANVAS" ? node : node.querySelector?.("canvas"));
        if (canvas) {
          probe.armed = false;
          clock.whenDrawn((at) => (probe.drawnAt = at));
          return;
        }
      }
    }
  }).observe(document, { childList: true, subtree: true });
}

async function figures(page, answers) {
  const probe = await waitFor(
    () => page.evaluate(() => (window.__usageProbe.drawnAt === null ? null : { ...window.__usageProbe })),
    "the chart drawn",
  );
  const later = (times) => Math.max(...answers.map((method) => times[method] ?? Infinity));
  const data = later(probe.answers);
  const parsed = later(probe.parsed);
  if (!Number.isFinite(data) || !Number.isFinite(parsed)) throw new Error(`an answer was not seen: ${JSON.stringify(probe)}`);
  return {
    chart_ms: probe.drawnAt - data,
    parsed_chart_ms: probe.drawnAt - parsed,
    report_parse_ms: probe.parsed["usage-report"] - probe.answers["usage-report"],
    report_lead_ms: data - probe.answers["usage-report"],
    open_ms: probe.drawnAt - probe.startAt,
  };
}

async function pageRound(page, bridge, { prepared }) {
  if (!page.url().startsWith(`${bridge.origin}/?`)) {
    await page.goto(`${bridge.origin}/?token=${bridge.token}`);
    await usageButton(page).waitFor();
  }
  await page.evaluate(() => {
    window.__usageProbe.arm();
    [...document.querySelectorAll(".sidebar-foot button")].find((button) => button.textContent === "Usage").click();
  });
  const found = await figures(page, ["usage-report", "usage-summary"]);
  const dialog = page.getByRole("dialog", { name: "Usage" });
  // The chart is the report's: its summary names every day.
  await dialog.getByRole("img", { name: new RegExp(`\\(${config.days.toLocaleString("en-US")} days\\)`) }).waitFor();
  await page.keyboard.press("Escape");
  await dialog.waitFor({ state: "detached" });
  return { ...found, report_rows: prepared.rows };
}

async function bareRound(page, bridge) {
  await page.goto(`${bridge.origin}/bare.html?token=${bridge.token}`);
  await page.waitForFunction(() => window.__bareDraw && window.__usageProbe);
  await page.evaluate(() => {
    window.__usageProbe.arm();
    window.__bareDraw();
  });
  const found = await figures(page, ["usage-report"]);
  await page.goto(`${bridge.origin}/?token=${bridge.token}`);
  await usageButton(page).waitFor();
  return found;
}

const usageButton = (page) => page.locator(".sidebar-foot").getByRole("button", { name: "Usage", exact: true });

runMain(note, () =>
  runBench({
    note,
    seed: config.seed,
    instrument,
    argument: null,
    ready: (page) => usageButton(page).waitFor({ timeout: 60_000 }),
    prepare: async (page) => {
      const report = await call(page, "usage-report", {});
      if (report.rows.length !== config.records) note(`the report has ${report.rows.length} rows for ${config.records} records`);
      return { rows: report.rows.length };
    },
    kinds: [
      ["page", pageRound],
      ["bare", bareRound],
    ],
    shot: process.env.FRONTEND_USAGE_BENCH_SHOT,
    shoot: async (page) => {
      await usageButton(page).click();
      await page.getByRole("dialog", { name: "Usage" }).getByRole("img").waitFor();
    },
  }),
);
