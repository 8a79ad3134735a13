// What the front end's page drivers share (frontend_stream_bench.mjs,
// frontend_longchat_bench.mjs): scripts/ui-dev started on the benchmark's
// engine, runtime and front end; Debian's Chromium with the frame clock and
// the benchmark's instrument in every page before the page's own scripts;
// the rounds, a warm-up one and the counted ones, each driving the main
// window's page and the bare page in turn; and the one JSON line of the
// counted rounds' figures on standard output (notes on standard error).
import { spawn } from "node:child_process";
import { cpSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

export const REPOSITORY = resolve(dirname(fileURLToPath(import.meta.url)), "..");
const require = createRequire(join(REPOSITORY, "runtime/frontend/package.json"));
const { chromium } = require("playwright-core");

/** The CONFIG.json the python half wrote, named on the command line. */
export const config = JSON.parse(readFileSync(process.argv[2], "utf8"));

export const noter = (name) => (text) => process.stderr.write(`${name}: ${text}\n`);

export async function waitFor(condition, what, timeoutMs = 60_000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await condition();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`${what} did not happen within ${timeoutMs} ms`);
    await new Promise((done) => setTimeout(done, 20));
  }
}

// Runs in every page before its scripts and before the benchmark's own
// instrument, as window.__benchClock: which frame the page is in, and when
// what the DOM holds now is drawn.
//
// A frame is known by its animation-frame callbacks: every callback of one
// frame is given that frame's time, so a new time is a new frame, however
// late a task of the frame before runs. A DOM write made in a callback is
// drawn in that frame, any other in the next one (`target()`). The first
// callback of each frame posts a message, which runs once that frame is
// drawn: whenDrawn(fn) calls fn(time) from the message of the frame it
// targets. The microtasks a callback starts run before the frame is drawn,
// so a write in one of them (after an `await` of a frame) is the frame's
// too: `inCallback` clears only after a chain of microtasks queued behind
// them, so the MutationObserver's delivery for those writes still sees it
// set.
export function frameClock() {
  const now = () => performance.now();
  const nativeFrame = window.requestAnimationFrame.bind(window);
  // How deep the microtasks a callback starts may go (each `await` is one
  // or two) and still count as the callback's.
  const MICROTASK_HOPS = 64;
  const clock = { frame: 0, inCallback: false, nativeFrame, afterCallback: null };
  let frameTime = null;
  let waiting = [];
  const channel = new MessageChannel();
  channel.port1.onmessage = (event) => {
    const drawn = event.data;
    const at = now();
    const due = waiting.filter((entry) => entry.frame <= drawn);
    waiting = waiting.filter((entry) => entry.frame > drawn);
    for (const entry of due) entry.fn(at);
  };
  const enter = (time) => {
    if (time === frameTime) return;
    frameTime = time;
    clock.frame += 1;
    channel.port2.postMessage(clock.frame);
  };
  clock.target = () => (clock.inCallback ? clock.frame : clock.frame + 1);
  /** The callback wrapped to keep the clock. */
  clock.framed = (callback) => (time) => {
    enter(time);
    clock.inCallback = true;
    const start = now();
    try {
      callback(time);
    } finally {
      let hops = MICROTASK_HOPS;
      const behind = () => {
        if (--hops > 0) return queueMicrotask(behind);
        clock.inCallback = false;
        // Its microtasks (the renders a callback starts) count with it.
        clock.afterCallback?.(callback, start);
      };
      queueMicrotask(behind);
    }
  };
  window.requestAnimationFrame = (callback) => nativeFrame(clock.framed(callback));
  /** Calls fn(time) once what the DOM holds now has been drawn. */
  clock.whenDrawn = (fn) => {
    const frame = clock.target();
    waiting.push({ frame, fn });
    if (frame > clock.frame) nativeFrame(enter);
  };
  window.__benchClock = clock;
}

export class Bridge {
  /**
   * scripts/ui-dev on the configured engine, runtime and front end, with the
   * data folder `data` (kept), or else a fresh one (removed at the end) that
   * starts as a copy of `seed` when one is given.
   */
  static async start({ data, seed } = {}) {
    const folder = data ?? mkdtempSync(join(tmpdir(), "frontend-page-bench-data-"));
    if (!data && seed) cpSync(seed, folder, { recursive: true });
    const child = spawn("bash", ["scripts/ui-dev", "--engine", config.engine, "--runtime", config.runtime, "--frontend", config.frontend], {
      cwd: REPOSITORY,
      env: { ...process.env, BRACKMOOR_DATA_DIR: folder, BRACKMOOR_OPENROUTER_API_BASE: "https://127.0.0.1:9/api/v1" },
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
    const scratch = data ? null : folder;
    return Object.assign(new Bridge(), { child, scratch, exited, origin: found[1], token: found[2], errors: () => errors });
  }

  async close() {
    if (this.child.exitCode === null && this.child.signalCode === null) this.child.kill("SIGTERM");
    await this.exited;
    if (this.scratch) rmSync(this.scratch, { recursive: true, force: true });
  }
}

/** An engine method called from the page, as the page calls it; answers its value. */
export async function call(page, method, args = {}) {
  const answer = await page.evaluate(
    ([method, args]) => window.__BRACKMOOR_IPC__.invoke("desktop_invoke", { channel: "brackmoor:invoke", method, args }),
    [method, args],
  );
  if (!answer || !answer.ok) throw new Error(`${method}: ${JSON.stringify(answer)}`);
  return answer.value;
}

/**
 * A page benchmark's whole run. The bridge (`data`, `seed` as Bridge.start
 * takes them), Chromium with the frame clock and `instrument(argument)` in
 * every page, the main window's page loaded and `ready(page)` awaited; then
 * `prepare(page, bridge)` once, and run 0 (the warm-up, not counted) to
 * config.runs, each driving `kinds` in turn: [kind, drive(page, bridge,
 * {run, last, prepared})], whose answer is that kind's figures in the round.
 * With `shot` set, shoot(page, bridge) sets the page up for a screenshot
 * taken there after the runs.
 */
export async function runBench({ note, data, seed, instrument, argument, ready, prepare, kinds, shot, shoot }) {
  const bridge = await Bridge.start({ data, seed });
  const browser = await chromium.launch({ executablePath: config.chromium, headless: true });
  const rounds = [];
  try {
    const context = await browser.newContext({ viewport: { width: 1100, height: 760 } });
    await context.addInitScript({ content: `(${frameClock})();\n(${instrument})(${JSON.stringify(argument)});` });
    const page = await context.newPage();
    const problems = [];
    page.on("pageerror", (error) => problems.push(`script error: ${error.message}`));
    await page.goto(`${bridge.origin}/?token=${bridge.token}`);
    await ready(page);
    const prepared = prepare ? await prepare(page, bridge) : undefined;
    for (let run = 0; run <= config.runs; run++) {
      const round = {};
      for (const [kind, drive] of kinds) {
        round[kind] = await drive(page, bridge, { run, last: run === config.runs, prepared });
        note(`${run === 0 ? "warm-up" : `run ${run}`} ${kind}: ${JSON.stringify(round[kind])}`);
      }
      if (run > 0) rounds.push(round);
    }
    if (problems.length) throw new Error(`the page failed:\n${problems.join("\n")}`);
    if (shot) {
      await shoot(page, bridge);
      await page.screenshot({ path: shot });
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

/** Runs main, ending the process with a note and status 1 on a failure. */
export function runMain(note, main) {
  main().catch((error) => {
    note(error && error.stack ? error.stack : String(error));
    process.exit(1);
  });
}
