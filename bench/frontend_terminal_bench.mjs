// The page side of frontend_terminal_bench.py: each round replays the
// engine's terminal events, as the engine shapes them, into the main
// window's Terminal panel and into a bare page of xterm.js fed the same
// bytes directly; then a real session floods through the engine and what
// reaches the screen is counted against what the program wrote.
import { config, call, noter, runBench, runMain, waitFor } from "./frontend_page_driver.mjs";

const note = noter("frontend_terminal_bench");

// In every page before its scripts: the page bridge's event listeners are
// kept (so the bench can hand them events as the socket does), the output
// each session's events carry is counted, and long main-thread tasks are
// recorded.
function instrument() {
  const probe = { listeners: [], received: new Map(), exits: new Set(), longTasks: [] };
  // Each event reaches every listener: it is counted once.
  const counted = new WeakSet();
  window.__terminalProbe = probe;
  const define = Object.defineProperty;
  Object.defineProperty = function (target, name, descriptor) {
    if (target === window && name === "__BRACKMOOR_IPC__" && descriptor && descriptor.value) {
      // The bridge is frozen: the page gets a copy whose listen is watched.
      const ipc = descriptor.value;
      const listen = (channel, fn) => {
        if (channel !== "brackmoor:event") return ipc.listen(channel, fn);
        probe.listeners.push(fn);
        return ipc.listen(channel, (event) => {
          if (event && event.type === "claude-native" && !counted.has(event)) {
            counted.add(event);
            if (event.kind === "data") probe.received.set(event.id, (probe.received.get(event.id) ?? 0) + event.data.length);
            if (event.kind === "exit") probe.exits.add(event.id);
          }
          fn(event);
        });
      };
      descriptor = { ...descriptor, value: Object.freeze({ ...ipc, listen }) };
    }
    return define.call(Object, target, name, descriptor);
  };
  new PerformanceObserver((list) => {
    for (const entry of list.getEntries()) probe.longTasks.push({ start: entry.startTime, duration: entry.duration });
  }).observe({ type: "longtask", buffered: true });
  /** Hands `count` data events of `chunk` for session `id` to the page's listeners, one a task, as the socket does. */
  probe.replay = (id, chunk, count) =>
    new Promise((done) => {
      const channel = new MessageChannel();
      let sent = 0;
      const event = { type: "claude-native", kind: "data", id, projectId: "p1", data: chunk };
      channel.port1.onmessage = () => {
        for (const fn of probe.listeners) fn(event);
        sent += 1;
        if (sent < count) channel.port2.postMessage(0);
        else done();
      };
      channel.port2.postMessage(0);
    });
  probe.longestIn = (from, to) =>
    probe.longTasks.filter((task) => task.start + task.duration >= from && task.start <= to).reduce((most, task) => Math.max(most, task.duration), 0);
}

async function openTerminalPanel(page, origin, token) {
  await page.goto(`${origin}/?token=${token}`);
  await page.getByRole("heading", { level: 1, name: "Morning" }).waitFor({ timeout: 60_000 });
  await page.getByRole("button", { name: "Terminal", exact: true }).click();
  const panel = page.getByRole("complementary", { name: /^Terminal/ });
  await panel.getByRole("tab").first().waitFor({ timeout: 60_000 }).catch(() => undefined);
  return panel;
}

/** The shown terminal's session id and its size in cells. */
async function shownTerminal(panel) {
  const box = panel.getByRole("tabpanel").locator(".terminal-box");
  await box.locator(".xterm-rows").waitFor();
  return box.evaluate((element) => {
    const measure = element.querySelector(".xterm-char-measure-element");
    const cell = measure.getBoundingClientRect().width / measure.textContent.length;
    const screen = element.querySelector(".xterm-screen").getBoundingClientRect();
    return { id: element.dataset.session, rows: element.querySelector(".xterm-rows").children.length, cols: Math.round(screen.width / cell) };
  });
}

function floodChunk(size) {
  const line = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ-\n";
  return line.repeat(Math.ceil(size / line.length)).slice(0, size);
}

runMain(note, async () => {
  const chunk = floodChunk(config.chunkBytes);
  const count = Math.ceil(config.floodBytes / config.chunkBytes);
  let size = null;
  await runBench({
    note,
    seed: config.seed,
    instrument,
    argument: null,
    ready: (page) => page.getByRole("heading", { level: 1, name: "Morning" }).waitFor({ timeout: 60_000 }),
    prepare: async (page, bridge) => {
      // Refused, it throws.
      await call(page, "mutate", { operation: "native-claude-settings", value: { enabled: true, executable: config.claude } });
      const panel = await openTerminalPanel(page, bridge.origin, bridge.token);
      await panel.getByRole("button", { name: "New terminal" }).click();
      await waitFor(async () => (await panel.getByRole("tabpanel").locator(".xterm-rows").innerText().catch(() => "")).includes("ready"), "the session's greeting");
      size = await shownTerminal(panel);
      note(`replaying into session ${size.id}, ${size.cols}x${size.rows}`);
    },
    kinds: [
      [
        "page",
        async (page, bridge, { last }) => {
          const panel = await openTerminalPanel(page, bridge.origin, bridge.token);
          const shown = await shownTerminal(panel);
          const figures = await page.evaluate(
            async ([id, chunk, count]) => {
              const probe = window.__terminalProbe;
              const feed = document.querySelector(`.terminal-box[data-session="${id}"]`).__feed;
              const before = feed.parsed;
              const start = performance.now();
              await probe.replay(id, chunk, count);
              await feed.drained();
              const end = performance.now();
              const parsed = feed.parsed - before;
              return { mib_per_s: parsed / 1048576 / ((end - start) / 1000), flood_ms: end - start, longest_task_ms: probe.longestIn(start, end), parsed_share: parsed / (chunk.length * count) };
            },
            [shown.id, chunk, count],
          );
          if (!last) return figures;
          // Once, at the end: a real session floods through the engine.
          await panel.getByRole("button", { name: "New terminal" }).click();
          await waitFor(async () => {
            const now = await shownTerminal(panel).catch(() => null);
            return now && now.id !== shown.id && (await panel.getByRole("tabpanel").locator(".xterm-rows").innerText()).includes("ready");
          }, "the flooding session's greeting");
          const flooding = await shownTerminal(panel);
          const base = await page.evaluate((id) => ({ received: window.__terminalProbe.received.get(id) ?? 0, parsed: document.querySelector(`.terminal-box[data-session="${id}"]`).__feed.parsed }), flooding.id);
          const typed = `!flood ${config.floodBytes / 1048576}`;
          const started = Date.now();
          await panel.getByRole("tabpanel").locator(".terminal-box").click();
          await page.keyboard.type(typed);
          await page.keyboard.press("Enter");
          await waitFor(() => page.evaluate((id) => window.__terminalProbe.exits.has(id), flooding.id), "the flooding program's exit", 600_000);
          await page.evaluate((id) => document.querySelector(`.terminal-box[data-session="${id}"]`).__feed.drained(), flooding.id);
          const seconds = (Date.now() - started) / 1000;
          const after = await page.evaluate((id) => ({ received: window.__terminalProbe.received.get(id) ?? 0, parsed: document.querySelector(`.terminal-box[data-session="${id}"]`).__feed.parsed }), flooding.id);
          // The program writes the typed line back, then the flood.
          const echo = typed.length + 2;
          const received = after.received - base.received - echo;
          const parsed = after.parsed - base.parsed - echo;
          return {
            ...figures,
            e2e_received_share: received / config.floodBytes,
            e2e_on_screen_share: parsed / config.floodBytes,
            e2e_lost_mib: (config.floodBytes - received) / 1048576,
            e2e_mib_per_s: config.floodBytes / 1048576 / seconds,
          };
        },
      ],
      [
        "bare",
        async (page, bridge) => {
          await page.goto(`${bridge.origin}/bare.html?cols=${size.cols}&rows=${size.rows}`);
          await page.waitForFunction(() => window.__bareTerminal).catch(async (error) => {
            throw new Error(`the bare page drew no terminal (Terminal is ${await page.evaluate(() => typeof window.Terminal)}): ${error.message}`);
          });
          return page.evaluate(
            async ([chunk, count]) => {
              const probe = window.__terminalProbe;
              const start = performance.now();
              await probe.replay("bare", chunk, count);
              await new Promise((done) => window.__bareTerminal.write("", done));
              const end = performance.now();
              return { mib_per_s: (chunk.length * count) / 1048576 / ((end - start) / 1000), flood_ms: end - start, longest_task_ms: probe.longestIn(start, end), parsed_share: 1 };
            },
            [chunk, count],
          );
        },
      ],
    ],
    shot: process.env.FRONTEND_TERMINAL_BENCH_SHOT,
    shoot: async (page, bridge) => {
      await openTerminalPanel(page, bridge.origin, bridge.token);
    },
  });
});
