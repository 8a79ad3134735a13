// The page half of frontend_longchat_bench.py: drives Debian's Chromium
// through scripts/ui-dev on the real engine, whose data folder already holds
// a chat of 10,000 messages, round after round, the main window's page and
// the bare page of the same bridge in turn, and prints one JSON line of every
// round's figures on standard output (notes on standard error).
//
//   node bench/frontend_longchat_bench.mjs CONFIG.json
//
// CONFIG: {engine, runtime, frontend, data, chromium, runs, longChat,
// longTitle, shortChat, lastWords, firstWords}. `frontend` is the built front
// end with bare.html and bare.js beside it.
//
// Each round loads the page with the short chat chosen, then clicks the long
// chat's button as a person does: from the click to the end of the frame
// that first holds the chat's last words ("on screen": a message posted from
// inside the rendering step runs once the frame is drawn); then the DOM's
// element count; then the chat scrolled from its end to its very first
// message, 3,000 pixels a frame, with the longest main-thread task the
// browser reports meanwhile (it reports only those over 50 ms: 0 means none)
// and the longest gap between two frames; then the JavaScript heap after a
// garbage collection (CDP's Runtime.getHeapUsage).
import { spawn } from "node:child_process";
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const REPOSITORY = resolve(dirname(fileURLToPath(import.meta.url)), "..");
const require = createRequire(join(REPOSITORY, "runtime/frontend/package.json"));
const { chromium } = require("playwright-core");
const config = JSON.parse(readFileSync(process.argv[2], "utf8"));
const note = (text) => process.stderr.write(`frontend_longchat_bench: ${text}\n`);
const SCROLL_STEP = 3000;

async function waitFor(condition, what, timeoutMs = 60_000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await condition();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`${what} did not happen within ${timeoutMs} ms`);
    await new Promise((done) => setTimeout(done, 20));
  }
}

// Runs in every page before its scripts. `marker` is the chat's last words.
function instrument(marker) {
  const now = () => performance.now();
  const nativeFrame = window.requestAnimationFrame.bind(window);
  const probe = { clickAt: null, shownAt: null, longTasks: [] };
  window.__longProbe = probe;

  // The rendering step: from the first animation-frame callback of a frame
  // until a message posted then runs, once the frame is drawn.
  let rendering = false;
  let afterPaint = [];
  const channel = new MessageChannel();
  channel.port1.onmessage = () => {
    rendering = false;
    const waiting = afterPaint;
    afterPaint = [];
    const at = now();
    for (const fn of waiting) fn(at);
  };
  const enterRendering = () => {
    if (rendering) return;
    rendering = true;
    channel.port2.postMessage(0);
  };
  window.requestAnimationFrame = (callback) =>
    nativeFrame((time) => {
      enterRendering();
      callback(time);
    });
  const whenDrawn = (fn) => {
    if (rendering) afterPaint.push(fn);
    else nativeFrame(() => (enterRendering(), afterPaint.push(fn)));
  };

  document.addEventListener("click", (event) => (probe.clickAt = Math.min(event.timeStamp, now())), true);
  // Only what is added is read, so a page that adds a lot pays for it once.
  let pending = false;
  new MutationObserver((records) => {
    if (probe.clickAt === null || probe.shownAt !== null || pending) return;
    const holds = records.some((record) =>
      record.type === "characterData"
        ? record.target.data.includes(marker)
        : [...record.addedNodes].some((node) => node.textContent && node.textContent.includes(marker)),
    );
    if (!holds) return;
    pending = true;
    whenDrawn((at) => (probe.shownAt = at));
  }).observe(document, { subtree: true, childList: true, characterData: true });

  new PerformanceObserver((list) => {
    for (const entry of list.getEntries()) probe.longTasks.push({ start: entry.startTime, duration: entry.duration });
  }).observe({ type: "longtask", buffered: true });

  // Scrolls `element` from where it is to its top, `step` pixels a frame,
  // until it is at 0 and `first` is drawn; answers the frames and the gaps.
  probe.scrollToStart = (selector, step, first) =>
    new Promise((done, fail) => {
      const element = document.querySelector(selector);
      if (!element) return fail(new Error(`no ${selector}`));
      const startedAt = now();
      let last = startedAt;
      let longestGap = 0;
      let frames = 0;
      let still = 0;
      const frame = (time) => {
        longestGap = Math.max(longestGap, time - last);
        last = time;
        frames += 1;
        const top = element.scrollTop;
        if (top <= 0 && element.textContent.includes(first)) {
          // A few more frames at the top: the rows measured there settle.
          if (++still >= 5) {
            const endedAt = now();
            const tasks = probe.longTasks.filter((task) => task.start >= startedAt && task.start <= endedAt);
            return done({
              frames,
              longestGap,
              longestTask: tasks.reduce((most, task) => Math.max(most, task.duration), 0),
              ms: endedAt - startedAt,
            });
          }
        } else still = 0;
        element.scrollTop = Math.max(0, top - step);
        if (now() - startedAt > 120_000) return fail(new Error("the scroll to the start took over 120 s"));
        nativeFrame(frame);
      };
      nativeFrame(frame);
    });
}

class Bridge {
  static async start() {
    const child = spawn("bash", ["scripts/ui-dev", "--engine", config.engine, "--runtime", config.runtime, "--frontend", config.frontend], {
      cwd: REPOSITORY,
      env: { ...process.env, BRACKMOOR_DATA_DIR: config.data, BRACKMOOR_OPENROUTER_API_BASE: "https://127.0.0.1:9/api/v1" },
      stdio: ["ignore", "pipe", "pipe"],
    });
    let out = "";
    let errors = "";
    child.stdout.on("data", (chunk) => (out += chunk));
    child.stderr.on("data", (chunk) => (errors += chunk));
    const exited = new Promise((done) => child.once("exit", done));
    let ended = false;
    exited.then(() => (ended = true));
    const found = await waitFor(() => /^Open (http:\/\/127\.0\.0\.1:\d+)\/\?token=([0-9a-f]+)$/m.exec(out) ?? ended, "the bridge's ready line");
    if (found === true) throw new Error(`the bridge ended before it was ready:\n${errors}`);
    return Object.assign(new Bridge(), { child, exited, origin: found[1], token: found[2], errors: () => errors });
  }

  async close() {
    if (this.child.exitCode === null && this.child.signalCode === null) this.child.kill("SIGTERM");
    await this.exited;
  }
}

async function call(page, method, args = {}) {
  const answer = await page.evaluate(
    ([method, args]) => window.__BRACKMOOR_IPC__.invoke("desktop_invoke", { channel: "brackmoor:invoke", method, args }),
    [method, args],
  );
  if (!answer || !answer.ok) throw new Error(`${method}: ${JSON.stringify(answer)}`);
  return answer.value;
}

async function heapMb(page) {
  const cdp = await page.context().newCDPSession(page);
  try {
    await cdp.send("HeapProfiler.collectGarbage");
    const usage = await cdp.send("Runtime.getHeapUsage");
    return usage.usedSize / (1024 * 1024);
  } finally {
    await cdp.detach();
  }
}

const nodes = (page) => page.evaluate(() => document.getElementsByTagName("*").length);

/** Whether the element holding `text` innermost stands inside the scroller `selector`. */
const shown = (page, selector, text) =>
  page.evaluate(
    ([selector, text]) => {
      const box = document.querySelector(selector)?.getBoundingClientRect();
      const holder = [...document.querySelectorAll("article")].find((entry) => entry.textContent.includes(text));
      if (!box || !holder) return false;
      const rect = holder.getBoundingClientRect();
      return rect.bottom > box.top && rect.top < box.bottom;
    },
    [selector, text],
  );

async function round(page, origin, path, selector) {
  await page.goto(`${origin}${path}`);
  await page.waitForFunction(() => window.__longProbe && window.__BRACKMOOR_IPC__);
  const chooser = page.getByRole("button", { name: config.longTitle, exact: true });
  await chooser.waitFor();
  await chooser.click();
  await page.waitForFunction(() => window.__longProbe.shownAt !== null, null, { timeout: 60_000 });
  const chooseMs = await page.evaluate(() => window.__longProbe.shownAt - window.__longProbe.clickAt);
  await waitFor(() => shown(page, selector, config.lastWords), "the last words in view");
  const atEnd = await nodes(page);
  const scroll = await page.evaluate(([selector, step, first]) => window.__longProbe.scrollToStart(selector, step, first), [
    selector,
    SCROLL_STEP,
    config.firstWords,
  ]);
  if (!(await shown(page, selector, config.firstWords))) throw new Error(`${path}: the first message is not in view at the top`);
  const atStart = await nodes(page);
  return {
    choose_to_last_ms: chooseMs,
    dom_nodes: Math.max(atEnd, atStart),
    scroll_longest_task_ms: scroll.longestTask,
    scroll_longest_frame_gap_ms: scroll.longestGap,
    scroll_frames: scroll.frames,
    heap_mb: await heapMb(page),
  };
}

async function main() {
  const bridge = await Bridge.start();
  const browser = await chromium.launch({ executablePath: config.chromium, headless: true });
  const rounds = [];
  try {
    const context = await browser.newContext({ viewport: { width: 1100, height: 760 } });
    await context.addInitScript(instrument, config.lastWords);
    const page = await context.newPage();
    const problems = [];
    page.on("pageerror", (error) => problems.push(`script error: ${error.message}`));
    await page.goto(`${bridge.origin}/?token=${bridge.token}`);
    await page.waitForFunction(() => window.__BRACKMOOR_IPC__);
    // One warm-up round of each (caches, the engine's first answers), then the counted ones.
    for (let run = 0; run <= config.runs; run++) {
      const figures = {};
      for (const [kind, path, selector] of [
        ["page", "/", '[role="log"]'],
        ["bare", "/bare.html", "#bare-log"],
      ]) {
        await call(page, "mutate", { operation: "chat-select", value: config.shortChat });
        figures[kind] = await round(page, bridge.origin, path, selector);
        note(`${run === 0 ? "warm-up" : `run ${run}`} ${kind}: ${JSON.stringify(figures[kind])}`);
      }
      if (run > 0) rounds.push(figures);
    }
    if (problems.length) throw new Error(`the page failed:\n${problems.join("\n")}`);
    if (process.env.FRONTEND_LONGCHAT_BENCH_SHOT) {
      await call(page, "mutate", { operation: "chat-select", value: config.longChat });
      await page.goto(`${bridge.origin}/`);
      await waitFor(() => shown(page, '[role="log"]', config.lastWords), "the long chat's end");
      await page.screenshot({ path: process.env.FRONTEND_LONGCHAT_BENCH_SHOT });
    }
  } catch (error) {
    note(`the bridge's notes:\n${bridge.errors().slice(-4000)}`);
    throw error;
  } finally {
    await browser.close();
    await bridge.close();
  }
  process.stdout.write(`${JSON.stringify(rounds)}\n`);
}

main().catch((error) => {
  note(error && error.stack ? error.stack : String(error));
  process.exit(1);
});
