// The Browser panel beside the chat, on the real engine driving Debian's
// Chromium as the chat's shared browser: a page the test serves is opened
// from the address bar, its live picture drawn, a click and typed text on
// the picture reach the page (which reports what it saw to the test's
// server), another page is navigated to and back and forward again, the
// page's text and a capture are taken, and the browser quits and the panel closes.
import { createServer, type Server } from "node:http";
import type { AddressInfo } from "node:net";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import type { Locator, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, test } from "vitest";
import { REPOSITORY } from "../support/ui-dev";
import { oneProjectWorkspace } from "./history-support";
import {
  axeInEachPalette,
  chatStep,
  done,
  FakeModel,
  holdChromiumLock,
  line,
  ndjson,
  NO_FINDINGS,
  openMain,
  psStep,
  setUpWorkspace,
  shot,
  toolCall,
  waitFor,
  type Watched,
} from "./support";

// The first page's colour, looked for in the drawn picture.
const PAGE_ONE_RGB = [32, 140, 96];

function pageOne(): string {
  return `<!doctype html><html><head><meta charset="utf-8"><title>Page one</title>
<style>body{margin:0;height:3000px;background:rgb(${PAGE_ONE_RGB.join(",")});font:16px sans-serif}
#press{position:absolute;left:20px;top:20px;width:200px;height:80px}
#words{position:absolute;left:20px;top:140px;width:200px;height:30px}</style></head>
<body><button id="press">Press</button><input id="words" aria-label="Words"><a href="/two" style="position:absolute;left:20px;top:200px">Two</a>
<script>
const seen = { clicks: 0, text: "", scrolled: 0 };
const tell = () => fetch("/seen", { method: "POST", body: JSON.stringify(seen) });
console.warn("page one is ready");
document.getElementById("press").addEventListener("click", () => { seen.clicks += 1; tell(); });
document.getElementById("words").addEventListener("input", (event) => { seen.text = event.target.value; tell(); });
addEventListener("scroll", () => { seen.scrolled = scrollY; tell(); });
</script></body></html>`;
}

const PAGE_TWO = `<!doctype html><html><head><meta charset="utf-8"><title>Page two</title></head>
<body style="background:#fff"><p>The second page.</p></body></html>`;

interface Seen {
  clicks: number;
  text: string;
  scrolled: number;
}

/** The served pages, and what the first one last reported. */
async function servePages(): Promise<{ server: Server; origin: string; seen: () => Seen; hits: (path: string) => number }> {
  let seen: Seen = { clicks: 0, text: "", scrolled: 0 };
  const hits = new Map<string, number>();
  const server = createServer((request, response) => {
    if (request.method === "POST" && request.url === "/seen") {
      let body = "";
      request.on("data", (chunk) => (body += chunk));
      request.on("end", () => {
        seen = JSON.parse(body) as Seen;
        response.writeHead(204).end();
      });
      return;
    }
    hits.set(request.url ?? "", (hits.get(request.url ?? "") ?? 0) + 1);
    const html = request.url === "/one" ? pageOne() : request.url === "/two" ? PAGE_TWO : null;
    if (!html) return void response.writeHead(404).end();
    response.writeHead(200, { "content-type": "text/html; charset=utf-8", "cache-control": "no-store" }).end(html);
  });
  await new Promise<void>((done) => server.listen(0, "127.0.0.1", done));
  const { port } = server.address() as AddressInfo;
  return { server, origin: `http://127.0.0.1:${port}`, seen: () => seen, hits: (path: string) => hits.get(path) ?? 0 };
}

/** The drawn picture's size and the colour at (x, y) of it, read from the canvas. */
function pictureAt(picture: Locator, x: number, y: number) {
  return picture.evaluate(
    (canvas, [x, y]) => {
      const element = canvas as HTMLCanvasElement;
      if (!element.width) return null;
      const pixel = element.getContext("2d")!.getImageData(x!, y!, 1, 1).data;
      return { width: element.width, height: element.height, rgb: [pixel[0]!, pixel[1]!, pixel[2]!] };
    },
    [x, y],
  );
}

const near = (rgb: number[], want: number[]) => rgb.every((value, at) => Math.abs(value - want[at]!) <= 12);

describe("the Browser panel", () => {
  let watched: Watched;
  let model: FakeModel;
  let served: Awaited<ReturnType<typeof servePages>>;
  let folder: string;
  let page: Page;
  let panel: Locator;
  let picture: Locator;
  const status = () => panel.getByRole("status").first();

  let unlock: () => Promise<void> = async () => undefined;

  beforeAll(async () => {
    // The engine's shared browser runs all through this file.
    unlock = await holdChromiumLock();
    folder = mkdtempSync(join(tmpdir(), "main-ui-browser-"));
    served = await servePages();
    model = await FakeModel.start([
      psStep,
      chatStep({ role: "user", content: "open the first page" }, ndjson([toolCall("browser_navigate", { url: `${served.origin}/one` }), done])),
      chatStep({ role: "tool" }, ndjson([line("The first page is open."), done])),
    ]);
    watched = await openMain({ prepare: (data) => oneProjectWorkspace(data, "Site", folder) });
    page = watched.session.page;
    // Chromium as the engine's own end-to-end tests start it: as root, Debian's
    // Chromium refuses to run without --no-sandbox, which its wrapper adds.
    const saved = await watched.session.call("mutate", {
      operation: "browser-settings",
      value: { executable: join(REPOSITORY, "tests/browser/chromium-test.sh"), allowedOrigins: [served.origin] },
    });
    expect((saved.value as { ok: boolean }).ok).toBe(true);
    await setUpWorkspace(watched.session, model);
    await page.reload();
    await page.setViewportSize({ width: 1280, height: 800 });
    await page.getByRole("heading", { level: 1, name: "Morning" }).waitFor();
  }, 720_000);
  afterAll(async () => {
    await watched?.session.close();
    await model?.stop();
    await new Promise((done) => served?.server.close(done));
    rmSync(folder, { recursive: true, force: true });
    await unlock();
  });

  test("the model's opening of the chat's browser opens the panel, with the page's live picture", async () => {
    const composer = page.getByRole("textbox", { name: "Message" });
    await composer.fill("open the first page");
    await composer.press("Enter");
    panel = page.getByRole("complementary", { name: /^Browser/ });
    picture = panel.getByRole("application", { name: "Live page" });
    await status().getByText("Page one").waitFor({ timeout: 60_000 });
    await page.getByText("The first page is open.").waitFor();
    expect(await panel.getByRole("textbox", { name: "Address", exact: true }).inputValue()).toBe(`${served.origin}/one`);
    // A frame of the page drawn: its own colour where it has no controls.
    const drawn = await waitFor(
      async () => {
        const found = await pictureAt(picture, 300, 250);
        return found && near(found.rgb, PAGE_ONE_RGB) ? found : null;
      },
      "a frame of the first page to be drawn",
      30_000,
    );
    const box = (await picture.boundingBox())!;
    // The browser is emulated at the picture's size, so a frame fills it.
    expect(Math.abs(drawn.width - box.width)).toBeLessThanOrEqual(3);
    expect(Math.abs(drawn.height - box.height)).toBeLessThanOrEqual(3);
    await shot(page, "browser-page-one");
    expect(await axeInEachPalette(page)).toEqual(NO_FINDINGS);
  });

  test("a click, typed and pasted text and a wheel turn on the picture reach the page, and Esc leaves the picture", async () => {
    await picture.click({ position: { x: 120, y: 60 } });
    await waitFor(() => served.seen().clicks === 1, "the page's button to be pressed");
    await picture.click({ position: { x: 120, y: 155 } });
    expect(await picture.evaluate((element) => element === document.activeElement)).toBe(true);
    await page.keyboard.type("Hi there");
    await page.keyboard.press("Backspace");
    await waitFor(() => served.seen().text === "Hi ther", "the typed text to reach the page's field");
    // A paste gives the person's own clipboard to the page as text.
    await page.context().grantPermissions(["clipboard-read", "clipboard-write"], { origin: watched.session.origin });
    await page.evaluate(() => navigator.clipboard.writeText("e, pasted"));
    await page.keyboard.press("Control+V");
    await waitFor(() => served.seen().text === "Hi there, pasted", "the pasted text to reach the page's field");
    // A wheel turn over the picture scrolls the page, not the panel.
    await page.mouse.wheel(0, 400);
    await waitFor(() => served.seen().scrolled > 0, "the page to scroll");
    await page.keyboard.press("Escape");
    // Esc leaves the picture for the address bar; the panel stays.
    await waitFor(
      () => panel.getByRole("textbox", { name: "Address", exact: true }).evaluate((element) => element === document.activeElement),
      "the address bar to take the focus",
    );
    expect(await panel.count()).toBe(1);
  });

  test("navigates, goes back and forward, reloads, and reads the page's text, elements and console", async () => {
    const address = panel.getByRole("textbox", { name: "Address", exact: true });
    await address.fill(`${served.origin}/two`);
    await address.press("Enter");
    await status().getByText("Page two").waitFor({ timeout: 30_000 });
    await waitFor(
      async () => {
        const found = await pictureAt(picture, 300, 250);
        return found && near(found.rgb, [255, 255, 255]);
      },
      "a frame of the second page to be drawn",
      30_000,
    );
    await panel.getByRole("button", { name: "Back" }).click();
    await status().getByText("Page one").waitFor({ timeout: 30_000 });
    expect(await address.inputValue()).toBe(`${served.origin}/one`);
    await panel.getByRole("button", { name: "Forward" }).click();
    await status().getByText("Page two").waitFor({ timeout: 30_000 });
    expect(await panel.getByRole("button", { name: "Forward" }).isDisabled()).toBe(true);
    // Reload asks the server for the page again.
    const loads = served.hits("/two");
    await panel.getByRole("button", { name: "Reload" }).click();
    await waitFor(() => served.hits("/two") > loads, "the second page to load again");
    await status().getByText("Page two").waitFor();

    await panel.getByRole("button", { name: "Page text" }).click();
    await panel.getByLabel("The page's text").getByText("The second page.").waitFor();
    await panel.getByRole("button", { name: "Back" }).click();
    await status().getByText("Page one").waitFor({ timeout: 30_000 });
    await panel.getByRole("button", { name: "Elements" }).click();
    const elements = panel.getByRole("list", { name: "Elements on the page" });
    await elements.getByRole("combobox", { name: /^Action on e\d+ Press$/ }).waitFor();
    // An element acted on by hand: the field filled, the button clicked, each seen by the page;
    // each action spends the list, which is taken again.
    const words = elements.getByRole("listitem").filter({ has: page.getByRole("combobox", { name: /^Action on e\d+ Words$/ }) });
    await words.getByRole("combobox", { name: /^Action on/ }).selectOption("fill");
    await words.getByRole("textbox", { name: /^Text for e\d+$/ }).fill("filled by hand");
    const before = served.seen().clicks;
    await words.getByRole("button", { name: "Do it" }).click();
    await waitFor(() => served.seen().text === "filled by hand", "the field filled in the page");
    const press = elements.getByRole("listitem").filter({ has: page.getByRole("combobox", { name: /^Action on e\d+ Press$/ }) });
    await waitFor(
      async () => (await press.getByRole("button", { name: "Do it" }).isEnabled()) && !(await words.getByRole("button", { name: "Do it" }).isDisabled()),
      "the list taken again",
    );
    // Scrolled away from it (the wheel above), the page is first scrolled back to the button.
    await panel.getByRole("button", { name: "Scroll the page up" }).click();
    await waitFor(() => served.seen().scrolled < 20, "the page scrolled to the button");
    await waitFor(() => press.getByRole("button", { name: "Do it" }).isEnabled(), "the list taken again");
    await press.getByRole("combobox", { name: /^Action on/ }).selectOption("click");
    await press.getByRole("button", { name: "Do it" }).click();
    await waitFor(() => served.seen().clicks === before + 1, "the button clicked in the page");
    await panel.getByRole("button", { name: /^Console/ }).click();
    await panel.getByRole("region", { name: "Console" }).getByText("page one is ready").first().waitFor();
    await shot(page, "browser-console");
  });

  test("a capture and a local page's picture go into the chat; the browser quits, opens again, and the panel closes", async () => {
    await panel.getByRole("button", { name: "Capture to chat" }).click();
    await panel.getByText("Added a capture of the page to the chat.").waitFor();
    await page.getByText("Shared browser capture").first().waitFor();
    // The capture's message shows its picture, read from the engine's record.
    const capture = page.getByRole("article").filter({ hasText: "Shared browser capture" }).first();
    await waitFor(
      async () => (await capture.locator("img").evaluateAll((images) => images.filter((image) => (image as HTMLImageElement).naturalWidth > 0).length)) === 1,
      "the capture's picture",
    );
    await panel.getByRole("textbox", { name: "Local page address" }).fill(`${served.origin}/two`);
    await panel.getByRole("button", { name: "Add to chat" }).click();
    await panel.getByText("Added a picture of Page two to the chat.").waitFor({ timeout: 60_000 });
    await page.getByText("Browser inspector capture").first().waitFor();

    await panel.getByRole("button", { name: "Quit browser" }).click();
    await panel.getByText("The browser is closed.").waitFor();
    expect(await picture.count()).toBe(0);
    const state = await watched.session.call("shared-browser:state", { chatId: "c1" });
    expect((state.value as { value: { open: boolean } }).value.open).toBe(false);
    await shot(page, "browser-closed");
    expect(await axeInEachPalette(page)).toEqual(NO_FINDINGS);
    // Opened again from the address bar, at the address given.
    const address = panel.getByRole("textbox", { name: "Address", exact: true });
    await address.fill(`${served.origin}/one`);
    await address.press("Enter");
    await status().getByText("Page one").waitFor({ timeout: 60_000 });
    await picture.waitFor();
    await page.getByRole("button", { name: "Close Browser" }).click();
    await panel.waitFor({ state: "detached" });
    expect(watched.problems).toEqual([]);
  });
});
