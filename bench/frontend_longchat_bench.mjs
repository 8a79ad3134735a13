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
// that first holds the chat's last words ("on screen": the frame clock's
// message of that frame, which runs once it is drawn; see
// frontend_page_driver.mjs); then the DOM's
// element count; then the chat scrolled from its end to its very first
// message, 3,000 pixels a frame, with the longest main-thread task the
// browser reports meanwhile (it reports only those over 50 ms: 0 means none)
// and the longest gap between two frames; then the JavaScript heap after a
// garbage collection (CDP's Runtime.getHeapUsage).
import { config, call, noter, runBench, runMain, waitFor } from "./frontend_page_driver.mjs";

const note = noter("frontend_longchat_bench");
const SCROLL_STEP = 3000;

// Runs in every page before its scripts. `marker` is the chat's last words.
function instrument(marker) {
  const now = () => performance.now();
  const clock = window.__benchClock;
  const nativeFrame = clock.nativeFrame;
  const probe = { clickAt: null, shownAt: null, longTasks: [] };
  window.__longProbe = probe;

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
    clock.whenDrawn((at) => (probe.shownAt = at));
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

// Each round starts with the short chat chosen.
const fromShortChat = (kind, path, selector) => [
  kind,
  async (page, bridge) => {
    await call(page, "mutate", { operation: "chat-select", value: config.shortChat });
    return round(page, bridge.origin, path, selector);
  },
];

runMain(note, () =>
  runBench({
    note,
    data: config.data,
    instrument,
    argument: config.lastWords,
    ready: (page) => page.waitForFunction(() => window.__BRACKMOOR_IPC__),
    kinds: [fromShortChat("page", "/", '[role="log"]'), fromShortChat("bare", "/bare.html", "#bare-log")],
    shot: process.env.FRONTEND_LONGCHAT_BENCH_SHOT,
    shoot: async (page, bridge) => {
      await call(page, "mutate", { operation: "chat-select", value: config.longChat });
      await page.goto(`${bridge.origin}/`);
      await waitFor(() => shown(page, '[role="log"]', config.lastWords), "the long chat's end");
    },
  }),
);
