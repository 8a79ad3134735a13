// The page half of frontend_browser_bench.py: drives Debian's Chromium
// through scripts/ui-dev on the real engine, whose shared browser (Debian's
// Chromium again) shows a page this driver serves; the main window's
// Browser panel and the bare page of the same bridge are fed the same
// frames, faster than a frame's time, round after round, and one JSON line
// of every round's figures goes to standard output (notes to standard error).
//
//   node bench/frontend_browser_bench.mjs CONFIG.json
//
// CONFIG: {engine, runtime, frontend, data, chromium, browserExecutable,
// runs, frames, gapMs}. `frontend` is the built front end with bare.html
// and bare.js beside it; `data` the data folder (a workspace of one project
// with its chat "Morning", chosen); `browserExecutable` the browser the
// engine starts for the chat.
//
// The frames are a real frame of the served page, taken from the engine's
// own "browser-surface" records as the panel shows it, handed to the page
// where the shell hands them (the bridge's emit on "brackmoor-native") every
// `gapMs` ms, `frames` of them. The front end's figures are its picture's
// own counts (the canvas's frameCounts): frames drawn, dropped (replaced
// while waiting, or let go), and the longest queue behind the one in hand;
// the bare page draws each frame the plainest way, decoded and drawn as soon
// as it is decoded, and counts the same, its queue being the frames handed
// to it and not yet drawn.
import { createServer } from "node:http";
import { config, call, noter, runBench, runMain, waitFor } from "./frontend_page_driver.mjs";

const note = noter("frontend_browser_bench");

const PAGE = `<!doctype html><html><head><meta charset="utf-8"><title>Bench page</title></head>
<body style="margin:0;background:linear-gradient(135deg,#1d6f8c,#d4a017);font:20px sans-serif">
<h1 style="margin:24px">A page with a picture to send</h1>
<p style="margin:24px">${"Words to give the frame some detail. ".repeat(40)}</p></body></html>`;

function servePage() {
  const server = createServer((request, response) => {
    response.writeHead(200, { "content-type": "text/html; charset=utf-8" }).end(PAGE);
  });
  return new Promise((done) => server.listen(0, "127.0.0.1", () => done(server)));
}

// Runs in every page before its scripts: keeps the surface records the main
// window's page is given, so the driver can take a real frame and the shown
// surface's id.
function instrument() {
  const probe = { surface: null, frame: null };
  window.__browserProbe = probe;
  const watch = () => {
    const ipc = window.__BRACKMOOR_IPC__;
    if (!ipc) return void setTimeout(watch, 5);
    ipc.listen("brackmoor-native", (record) => {
      if (!record || record.type !== "browser-surface") return;
      if (record.action === "show" || record.action === "bounds") probe.surface = record.id;
      if (record.action === "hide" && probe.surface === record.id) probe.surface = null;
      if (record.action === "frame") probe.frame = record;
    });
  };
  watch();
}

/**
 * In the page: `count` copies of `record` handed to the page as the shell
 * hands them, `gapMs` apart; then waits until `settled()` holds (every frame
 * drawn or let go) and answers how long the feed took.
 */
function feedIn(page, record, count, gapMs, counter) {
  return page.evaluate(
    async ([record, count, gapMs, counter]) => {
      const counts = new Function(`return (${counter})`)();
      const before = { ...counts() };
      const ipc = window.__BRACKMOOR_IPC__;
      const started = performance.now();
      await new Promise((done) => {
        let sent = 0;
        const next = () => {
          ipc.emit("brackmoor-native", { ...record });
          sent += 1;
          if (sent < count) setTimeout(next, gapMs);
          else done();
        };
        next();
      });
      const fed = performance.now() - started;
      const deadline = performance.now() + 30_000;
      for (;;) {
        const now = counts();
        if (now.received - before.received >= count && now.drawn + now.dropped - before.drawn - before.dropped >= now.received - before.received) break;
        if (performance.now() > deadline) throw new Error(`the frames did not settle: ${JSON.stringify(now)}`);
        await new Promise((done) => setTimeout(done, 10));
      }
      const after = counts();
      return {
        frames_fed: after.received - before.received,
        frames_drawn: after.drawn - before.drawn,
        frames_dropped: after.dropped - before.dropped,
        longest_queue: after.longestQueue,
        feed_ms: fed,
      };
    },
    [record, count, gapMs, counter],
  );
}

// The panel's picture keeps its counts; its longest queue is reset each round.
const PANEL_COUNTS = `() => document.querySelector('canvas[aria-label="Live page"]').frameCounts`;
const BARE_COUNTS = `() => window.__bareFrames`;

runMain(note, async () => {
  const server = await servePage();
  const origin = `http://127.0.0.1:${server.address().port}`;
  try {
    await runBench({
      note,
      data: config.data,
      instrument,
      argument: null,
      ready: (page) => page.getByRole("heading", { level: 1, name: "Morning" }).waitFor({ timeout: 60_000 }),
      prepare: async (page, bridge) => {
        await call(page, "mutate", {
          operation: "browser-settings",
          value: { executable: config.browserExecutable, allowedOrigins: [origin] },
        });
        await page.getByRole("button", { name: "Browser", exact: true }).click();
        const address = page.getByRole("textbox", { name: "Address", exact: true });
        await address.fill(`${origin}/`);
        await address.press("Enter");
        await waitFor(() => page.evaluate(() => window.__browserProbe.surface && window.__browserProbe.frame), "a frame of the served page", 90_000);
        const record = await page.evaluate(() => ({ ...window.__browserProbe.frame, id: window.__browserProbe.surface }));
        note(`a frame of ${record.viewport.width}x${record.viewport.height}, ${record.data.length} characters of Base64`);
        const bare = await page.context().newPage();
        await bare.goto(`${bridge.origin}/bare.html?token=${bridge.token}`);
        await bare.waitForFunction(() => window.__bareFrames && window.__BRACKMOOR_IPC__);
        return { record, bare };
      },
      kinds: [
        [
          "page",
          async (page, _bridge, { prepared }) => {
            await page.bringToFront();
            await page.evaluate(`(${PANEL_COUNTS})().longestQueue = 0`);
            return feedIn(page, prepared.record, config.frames, config.gapMs, PANEL_COUNTS);
          },
        ],
        [
          "bare",
          async (_page, _bridge, { prepared }) => {
            await prepared.bare.bringToFront();
            await prepared.bare.evaluate(() => (window.__bareFrames.longestQueue = 0));
            return feedIn(prepared.bare, prepared.record, config.frames, config.gapMs, BARE_COUNTS);
          },
        ],
      ],
      shot: process.env.FRONTEND_BROWSER_BENCH_SHOT,
      shoot: (page) => page.bringToFront(),
    });
  } finally {
    server.close();
  }
});
