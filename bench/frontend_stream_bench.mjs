// The page half of frontend_stream_bench.py: drives Debian's Chromium through
// scripts/ui-dev on the real engine, round after round, the main window's
// page and the bare page of the same bridge in turn, and prints one JSON
// line of every round's figures on standard output (notes on standard error).
//
//   node bench/frontend_stream_bench.mjs CONFIG.json
//
// CONFIG: {engine, runtime, frontend, model, project, marker, prompt, runs,
// keys, deltas, chromium}, and with a large workspace {seed, seedProject}:
// a data folder to start the engine on and the project to chat in.
// `frontend` is the built front end with bare.html and bare.js beside it;
// `model` the scripted model server's base URL.
//
// Every page gets the same instrument before its own scripts (an init
// script, after frontend_page_driver.mjs's frame clock): it watches the
// bridge's WebSocket (the "boot-ready" answer, each "delta" event's arrival,
// "finished"), counts DOM commits (MutationObserver deliveries) by the frame
// that draws them, keeps the long tasks the browser reports, and times when
// something first stands on screen: the clock's message of the frame that
// first holds it, which runs once that frame is drawn.
import { config, call, noter, runBench, runMain, waitFor } from "./frontend_page_driver.mjs";

const note = noter("frontend_stream_bench");

// Runs in every page before its scripts. `marker` ends the streamed answer.
function instrument(marker) {
  const now = () => performance.now();
  const clock = window.__benchClock;
  const probe = {
    bootReadyAt: null, firstScreenAt: null, deltas: 0, lastDeltaAt: null, markerShownAt: null, finishedAt: null,
    sentAt: null, measuring: false, frameStarts: [], commits: new Map(), keys: [], longTasks: [],
  };
  window.__streamProbe = probe;
  probe.views = [];
  const BIG_MESSAGE = 1 << 20;
  // Time spent in JSON.parse of large texts, since the last view began.
  let parsing = 0;
  const nativeParse = JSON.parse;
  JSON.parse = function (text, reviver) {
    if (typeof text !== "string" || text.length <= BIG_MESSAGE) return nativeParse(text, reviver);
    const start = now();
    try {
      return nativeParse(text, reviver);
    } finally {
      parsing += now() - start;
    }
  };
  // The view whose following frame callbacks are being added up: those of
  // the two frames after the one it arrived before.
  let afterView = null;
  clock.afterCallback = (callback, start) => {
    if (!afterView) return;
    if (clock.frame > (afterView.frame ??= clock.frame) + 1) afterView = null;
    else if (callback !== frameLoopCallback) afterView.frames += now() - start;
  };
  const whenDrawn = clock.whenDrawn;
  const frameLoopCallback = (time) => {
    if (!probe.measuring) return;
    probe.frameStarts.push(time);
    clock.nativeFrame(frameLoop);
  };
  const frameLoop = clock.framed(frameLoopCallback);
  probe.start = () => {
    probe.measuring = true;
    probe.frameStarts = [];
    probe.commits = new Map();
    probe.startFrame = clock.frame;
    probe.sentAt = now();
    clock.nativeFrame(frameLoop);
  };
  probe.stop = () => {
    probe.measuring = false;
    probe.endFrame = clock.frame;
  };

  // The bridge's socket: what is sent and what arrives, seen first.
  const NativeSocket = window.WebSocket;
  const bootSeqs = new Set();
  let tail = "";
  window.WebSocket = class extends NativeSocket {
    constructor(...args) {
      super(...args);
      this.addEventListener("message", (event) => {
        // A whole view of a large workspace: timed below, not parsed here;
        // an event's type is read from its head.
        if (typeof event.data === "string" && event.data.length > BIG_MESSAGE) {
          const head = /^\{"type":"emit","channel":"brackmoor:event","payload":\{"type":"([^"]+)"/.exec(event.data.slice(0, 200));
          if (head && head[1] === "finished") probe.finishedAt = now();
          return;
        }
        let message;
        try {
          message = JSON.parse(event.data);
        } catch {
          return;
        }
        if (message.type === "reply" && bootSeqs.has(message.seq)) {
          bootSeqs.delete(message.seq);
          if (probe.bootReadyAt === null) probe.bootReadyAt = now();
        } else if (message.type === "emit" && message.channel === "brackmoor:event" && message.payload) {
          const payload = message.payload;
          if (payload.type === "delta" && typeof payload.delta === "string") {
            probe.deltas += 1;
            probe.lastDeltaAt = now();
            tail = (tail + payload.delta).slice(-2 * marker.length);
            if (tail.endsWith(marker)) probe.markerArrivedAt = probe.lastDeltaAt;
          } else if (payload.type === "finished") {
            probe.finishedAt = now();
          }
        }
      });
    }
    // The bridge's handler of each message: a large one (a whole view) is
    // timed, with the JSON.parse inside it apart, and then the page's work
    // in the frame callbacks that follow it until one runs with no more to do.
    set onmessage(handler) {
      super.onmessage = (event) => {
        const big = typeof event.data === "string" && event.data.length > BIG_MESSAGE;
        if (!big) return handler.call(this, event);
        const start = now();
        parsing = 0;
        try {
          return handler.call(this, event);
        } finally {
          const end = now();
          const view = { bytes: event.data.length, hold: end - start, parse: parsing, frames: 0, measuring: probe.measuring };
          probe.views.push(view);
          afterView = view;
        }
      };
    }
    get onmessage() {
      return super.onmessage;
    }
    send(data) {
      try {
        const message = JSON.parse(data);
        if (message.type === "call" && message.name === "desktop_invoke" && message.args?.method === "boot-ready") {
          bootSeqs.add(message.seq);
        }
      } catch {
        // not the bridge's JSON
      }
      super.send(data);
    }
  };

  const firstScreen = () => document.querySelector('textarea[aria-label="Message"]') !== null;
  let screenPending = false;
  let markerPending = false;
  new MutationObserver(() => {
    if (probe.measuring) {
      const frame = clock.target();
      probe.commits.set(frame, (probe.commits.get(frame) ?? 0) + 1);
    }
    if (probe.bootReadyAt !== null && probe.firstScreenAt === null && !screenPending && firstScreen()) {
      screenPending = true;
      whenDrawn((at) => (probe.firstScreenAt = at));
    }
    if (probe.markerArrivedAt !== undefined && probe.markerShownAt === null && !markerPending &&
        document.body.textContent.includes(marker)) {
      markerPending = true;
      whenDrawn((at) => (probe.markerShownAt = at));
    }
  }).observe(document, { subtree: true, childList: true, characterData: true, attributes: true });

  new PerformanceObserver((list) => {
    for (const entry of list.getEntries()) probe.longTasks.push({ start: entry.startTime, duration: entry.duration });
  }).observe({ type: "longtask", buffered: true });

  // A key typed into "Message": from the key's event to the frame that shows it.
  let keyDown = null;
  document.addEventListener("keydown", (event) => (keyDown = Math.min(event.timeStamp, now())), true);
  document.addEventListener("input", (event) => {
    const target = event.target;
    if (!(target instanceof HTMLTextAreaElement) || target.getAttribute("aria-label") !== "Message" || keyDown === null) return;
    const down = keyDown;
    keyDown = null;
    whenDrawn((at) => probe.keys.push({ down, shown: at }));
  }, true);

  probe.figures = () => {
    const inStream = (start) => start >= probe.sentAt && start <= (probe.finishedAt ?? now());
    const longest = probe.longTasks.filter((task) => inStream(task.start)).reduce((most, task) => Math.max(most, task.duration), 0);
    const frames = Math.max(1, probe.endFrame - probe.startFrame);
    const withCommits = [...probe.commits.values()].length;
    const keyFrames = probe.keys.map((key) => probe.frameStarts.filter((start) => start > key.down && start <= key.shown).length);
    // Whole views (of a large workspace): how long each holds the main
    // thread as it arrives, and the page's own work in it and after it.
    const median = (values) => {
      if (values.length === 0) return 0;
      const sorted = [...values].sort((a, b) => a - b);
      const middle = sorted.length >> 1;
      return sorted.length % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
    };
    const holds = probe.views.map((view) => view.hold);
    const pageWork = probe.views.map((view) => view.hold - view.parse + view.frames);
    const views = probe.views.length
      ? {
          views_seen: probe.views.length,
          view_hold_longest_ms: Math.max(...holds),
          view_hold_median_ms: median(holds),
          view_page_work_longest_ms: Math.max(...pageWork),
          view_page_work_median_ms: median(pageWork),
        }
      : {};
    return {
      ...views,
      longest_task_ms: longest,
      most_commits_in_a_frame: Math.max(0, ...probe.commits.values()),
      frames_with_commits_share: withCommits / frames,
      last_delta_to_screen_ms: probe.markerShownAt - probe.markerArrivedAt,
      key_to_screen_ms: Math.max(...probe.keys.map((key) => key.shown - key.down)),
      key_frames_most: Math.max(...keyFrames),
      keys_seen: probe.keys.length,
      delta_events: probe.deltas,
      frames,
    };
  };
}

// The Chromium trace of the last counted front-end stream (with the
// FRONTEND_STREAM_BENCH_TRACE setting): the main thread's tasks and the
// script's samples, to see where a long task goes.
const TRACE_CATEGORIES = ["devtools.timeline", "disabled-by-default-devtools.timeline", "v8.execute", "disabled-by-default-v8.cpu_profiler"];

const probeReady = (page) => page.waitForFunction(() => window.__streamProbe && window.__BRACKMOOR_IPC__);

async function firstScreen(page, path) {
  await page.goto(path);
  await probeReady(page);
  await waitFor(() => page.evaluate(() => window.__streamProbe.firstScreenAt !== null), `the first screen of ${path}`);
  return page.evaluate(() => window.__streamProbe.firstScreenAt - window.__streamProbe.bootReadyAt);
}

// Types a key into "Message" each `every` deltas while the answer streams.
async function typeDuringStream(page, composer) {
  for (let key = 1; key <= config.keys; key++) {
    const after = Math.round((key * config.deltas) / (config.keys + 2));
    await page.waitForFunction((after) => window.__streamProbe.deltas >= after || window.__streamProbe.finishedAt !== null, after, { timeout: 120_000, polling: 10 });
    await composer.press(String.fromCharCode(97 + (key % 26)));
  }
}

async function streamed(page) {
  await page.waitForFunction(() => window.__streamProbe.finishedAt !== null && window.__streamProbe.markerShownAt !== null, null, { timeout: 120_000 });
  await page.evaluate(() => window.__streamProbe.stop());
  return page.evaluate(() => window.__streamProbe.figures());
}

// Idle: once the turn has ended, the animation-frame callbacks the page asks
// for and the DOM mutations it makes over IDLE_MS, while nothing changes.
const IDLE_MS = 2_000;
async function idle(page) {
  return page.evaluate((ms) => new Promise((done) => {
    let frames = 0;
    let mutations = 0;
    const native = window.requestAnimationFrame;
    window.requestAnimationFrame = (callback) => native((time) => (frames++, callback(time)));
    const observer = new MutationObserver((records) => (mutations += records.length));
    observer.observe(document, { subtree: true, childList: true, characterData: true, attributes: true });
    setTimeout(() => {
      observer.disconnect();
      window.requestAnimationFrame = native;
      done({ idle_frame_callbacks: frames, idle_mutations: mutations });
    }, ms);
  }), IDLE_MS);
}

async function frontEndRound(page, origin, chatId, trace) {
  const screen = await firstScreen(page, `${origin}/`);
  const composer = page.getByRole("textbox", { name: "Message" });
  await composer.fill(config.prompt);
  if (trace) await page.context().browser().startTracing(page, { path: trace, categories: TRACE_CATEGORIES });
  await page.evaluate(() => window.__streamProbe.start());
  await composer.press("Enter");
  await waitFor(async () => (await composer.inputValue()) === "", "the composer to empty on Send");
  await typeDuringStream(page, composer);
  const figures = await streamed(page);
  if (trace) await page.context().browser().stopTracing();
  const typed = await composer.inputValue();
  if (typed.length !== config.keys) throw new Error(`the composer holds ${JSON.stringify(typed)}, not the ${config.keys} keys typed`);
  await page.getByRole("button", { name: "Stop", exact: true }).waitFor({ state: "detached", timeout: 60_000 });
  await page.getByRole("status").filter({ hasText: "Answer ended" }).waitFor({ state: "attached", timeout: 60_000 });
  return { first_screen_ms: screen, ...figures, ...(await idle(page)) };
}

async function bareRound(page, origin, chatId, _trace) {
  const screen = await firstScreen(page, `${origin}/bare.html`);
  const composer = page.getByRole("textbox", { name: "Message" });
  await composer.focus();
  await page.evaluate(() => window.__streamProbe.start());
  if (!chatId) throw new Error("the new chat has no id");
  const sent = await call(page, "send", { chatId, prompt: config.prompt, imageIds: [], fileIds: [] });
  if (!sent || !sent.started) throw new Error(`"send" did not start a turn: ${JSON.stringify(sent)}`);
  await typeDuringStream(page, composer);
  const figures = await streamed(page);
  return { first_screen_ms: screen, ...figures, ...(await idle(page)) };
}

// The engine's setup for a turn on the scripted model, unless the workspace
// written beforehand has it: answers the project to chat in.
async function prepare(page) {
  if (config.seed) return config.seedProject;
  const provider = await call(page, "mutate", {
    operation: "provider-save",
    value: { kind: "ollama", name: "Ollama", url: config.model, models: [{ id: "m1", name: "M1", tools: true, contextWindow: 131072 }] },
  });
  const providerId = provider.providers[0].id;
  await call(page, "mutate", { operation: "selection", value: { providerId, modelId: "m1", effort: "" } });
  await call(page, "mutate", { operation: "setup", value: null });
  const workspace = await call(page, "mutate", { operation: "project", value: { path: config.project, name: "Bench", access: "ask" } });
  return workspace.projects.find((project) => project.name === "Bench").id;
}

// Each round streams in a new chat of its own, chosen.
const inNewChat = (kind, drive) => [
  kind,
  async (page, bridge, { run, last, prepared }) => {
    const created = await call(page, "mutate", { operation: "chat-create", value: { projectId: prepared, title: `${kind} ${run}`, activate: true } });
    const trace = kind === "page" && last ? process.env.FRONTEND_STREAM_BENCH_TRACE : undefined;
    return drive(page, bridge.origin, created.createdChatId ?? created.activeChatId, trace);
  },
];

runMain(note, () =>
  runBench({
    note,
    seed: config.seed,
    instrument,
    argument: config.marker,
    ready: probeReady,
    prepare,
    kinds: [inNewChat("page", frontEndRound), inNewChat("bare", bareRound)],
    shot: process.env.FRONTEND_STREAM_BENCH_SHOT,
    shoot: async (page, bridge) => {
      await page.goto(`${bridge.origin}/`);
      await page.getByRole("textbox", { name: "Message" }).waitFor();
    },
  }),
);
