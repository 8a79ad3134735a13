// The page half of frontend_longchat_bench.py: drives Debian's Chromium
// through scripts/ui-dev on the real engine, whose data folder already holds
// a chat of 10,000 messages, round after round, the main window's page and
// the bare page of the same bridge in turn, and prints one JSON line of every
// round's figures on standard output (notes on standard error).
//
//   node bench/frontend_longchat_bench.mjs CONFIG.json
//
// CONFIG: {engine, runtime, frontend, data, chromium, runs, longChat,
// longTitle, shortChat, shortTitle, lastWords, firstWords}. `frontend` is the built front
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
// garbage collection (CDP's Runtime.getHeapUsage). Around them, from each
// click on a chat's button (the long chat, then back to the short one) to
// the frame that first holds that chat's own composer (data-chat-id); last,
// the median of five keys typed at the end of a 10 MB draft, each from its
// press to the frame that holds it (the page's draft as a paste makes it;
// the bare page's box holds the 10 MB as its value).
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

  // The composer of the chat asked for (`selector` with its data-chat-id),
  // from the click to the frame that first holds it.
  probe.composer = null;
  probe.watchComposer = (selector, chatId) => (probe.composer = { selector, chatId, shownAt: null, pending: false });
  new MutationObserver(() => {
    const wanted = probe.composer;
    if (!wanted || wanted.pending || !document.querySelector(`${wanted.selector}[data-chat-id="${wanted.chatId}"]`)) return;
    wanted.pending = true;
    clock.whenDrawn((at) => (wanted.shownAt = at));
  }).observe(document, { subtree: true, childList: true, attributes: true, attributeFilter: ["data-chat-id"] });

  // From the next key's press to the end of the frame that holds what it
  // typed: armed before the key is pressed, read once it is.
  probe.armKey = () => {
    probe.key = new Promise((done, fail) => {
      setTimeout(() => fail(new Error("no key reached a frame within 30 s")), 30_000);
      let down = null;
      document.addEventListener("keydown", (event) => (down = Math.min(event.timeStamp, now())), { capture: true, once: true });
      document.addEventListener("input", () => clock.whenDrawn((at) => done(at - down)), { capture: true, once: true });
    });
  };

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

/** From the click on the chat's button to the frame that holds the chat's own composer. */
async function toComposer(page, chooser, box, chatId) {
  await page.evaluate(([box, chatId]) => window.__longProbe.watchComposer(box, chatId), [box, chatId]);
  await chooser.click();
  await page.waitForFunction(() => window.__longProbe.composer.shownAt !== null, null, { timeout: 60_000 });
  return page.evaluate(() => window.__longProbe.composer.shownAt - window.__longProbe.clickAt);
}

const KEYS = 5;
const DRAFT_CHARACTERS = 10_000_000;

/** The median of KEYS keys typed at the end of a 10 MB draft, each from its press to its frame. */
async function keysInLargeDraft(page, box, fill) {
  await page.evaluate(([box, fill, size]) => {
    const element = document.querySelector(box);
    const text = "w".repeat(size);
    element.focus();
    if (fill === "value") element.value = text;
    else {
      // Pasted as the clipboard does: the page takes it, or the box does.
      const data = new DataTransfer();
      data.setData("text/plain", text);
      if (element.dispatchEvent(new ClipboardEvent("paste", { clipboardData: data, bubbles: true, cancelable: true }))) {
        element.setRangeText(text, element.selectionStart, element.selectionEnd, "end");
        element.dispatchEvent(new InputEvent("input", { bubbles: true, inputType: "insertFromPaste" }));
      }
    }
    element.setSelectionRange(element.value.length, element.value.length);
  }, [box, fill, DRAFT_CHARACTERS]);
  // The paste's own frames pass first.
  await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
  const times = [];
  for (let key = 0; key < KEYS; key++) {
    await page.evaluate(() => window.__longProbe.armKey());
    await page.keyboard.press("a");
    times.push(await page.evaluate(() => window.__longProbe.key));
  }
  times.sort((a, b) => a - b);
  return times[Math.floor(KEYS / 2)];
}

async function round(page, origin, path, selector, box, fill) {
  await page.goto(`${origin}${path}`);
  await page.waitForFunction(() => window.__longProbe && window.__BRACKMOOR_IPC__);
  const chooser = page.getByRole("button", { name: config.longTitle, exact: true });
  await chooser.waitFor();
  const composerLongMs = await toComposer(page, chooser, box, config.longChat);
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
  const composerBackMs = await toComposer(page, page.getByRole("button", { name: config.shortTitle, exact: true }), box, config.shortChat);
  const keyMs = await keysInLargeDraft(page, box, fill);
  return {
    choose_to_last_ms: chooseMs,
    composer_long_ms: composerLongMs,
    composer_back_ms: composerBackMs,
    key_in_10mb_draft_ms: keyMs,
    dom_nodes: Math.max(atEnd, atStart),
    scroll_longest_task_ms: scroll.longestTask,
    scroll_longest_frame_gap_ms: scroll.longestGap,
    scroll_frames: scroll.frames,
    heap_mb: await heapMb(page),
  };
}

// Each round starts with the short chat chosen.
const fromShortChat = (kind, path, selector, box, fill) => [
  kind,
  async (page, bridge) => {
    await call(page, "mutate", { operation: "chat-select", value: config.shortChat });
    return round(page, bridge.origin, path, selector, box, fill);
  },
];

runMain(note, () =>
  runBench({
    note,
    data: config.data,
    instrument,
    argument: config.lastWords,
    ready: (page) => page.waitForFunction(() => window.__BRACKMOOR_IPC__),
    kinds: [
      fromShortChat("page", "/", '[role="log"]', "#composer-input", "paste"),
      fromShortChat("bare", "/bare.html", "#bare-log", "#bare-box", "value"),
    ],
    shot: process.env.FRONTEND_LONGCHAT_BENCH_SHOT,
    shoot: async (page, bridge) => {
      await call(page, "mutate", { operation: "chat-select", value: config.longChat });
      await page.goto(`${bridge.origin}/`);
      await waitFor(() => shown(page, '[role="log"]', config.lastWords), "the long chat's end");
    },
  }),
);
