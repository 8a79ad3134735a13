// The pet window's page, built as the shell serves it and driven in Debian's
// Chromium, with a strict stand-in for the shell's bridge that answers
// "state" with what the engine answered for its built-in pets.
import { execFileSync, spawnSync } from "node:child_process";
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createServer, type Server } from "node:http";
import type { AddressInfo } from "node:net";
import { tmpdir } from "node:os";
import { extname, join, normalize, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium, type Browser, type Page } from "playwright-core";
import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import { ANIMATIONS, CELL_HEIGHT, CELL_WIDTH } from "../../src/pet-format.mjs";
import { shellAccessScript } from "./shell-access-script.mjs";

const here = fileURLToPath(new URL(".", import.meta.url));
const frontend = resolve(here, "..", "..");
const TYPES: Record<string, string> = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript",
  ".mjs": "text/javascript",
  ".css": "text/css",
  ".json": "application/json",
  ".png": "image/png",
  ".svg": "image/svg+xml",
  ".woff2": "font/woff2",
};
const VIOLET = [0x8e, 0x5c, 0xd9];
const MERLIN = [0x2f, 0x6f, 0xc8];
// The sprite's box at the right and bottom, with the menu's button over its corner.
/** How long a test waits for what the page must do before it fails. */
const WAIT_MS = 5_000;
const PET_HIT = { x: 244, y: 444, width: 100, height: 108 };

interface Call {
  method: string;
  args: Record<string, unknown>;
}
interface Fake {
  calls: Call[];
  pending(): number;
  violations: string[];
  refusals: string[];
  emit(channel: string, payload: unknown): void;
}
declare global {
  interface Window {
    __fakePet: Fake;
  }
}

let work: string;
let out: string;
let shots: string;
let states: Record<string, unknown>[];
let served: Record<string, unknown>;
let server: Server;
let origin: string;
let browser: Browser;
let sampler: Page;
const open: { page: Page; problems: string[] }[] = [];

function required(name: string): string {
  const value = process.env[name];
  if (!value) throw new Error(`${name} must name the built engine's ${name === "BRACKMOOR_TEST_ENGINE" ? "program" : "runtime folder"}.`);
  return value;
}

function serve(): Promise<Server> {
  const ipc = readFileSync(join(here, "fake-ipc.js"));
  const access = shellAccessScript(
    readFileSync(join(frontend, "src", "api", "shell-rules.mjs"), "utf8"),
    readFileSync(join(frontend, "src", "api", "shell-access.json"), "utf8"),
  );
  const axe = readFileSync(join(frontend, "node_modules", "axe-core", "axe.min.js"));
  const page = createServer((request, reply) => {
    const path = decodeURIComponent(new URL(request.url ?? "/", "http://localhost").pathname);
    // Chromium asks every page for an icon; the shell's pages have none.
    if (path === "/favicon.ico") return void reply.writeHead(204).end();
    if (path === "/__fake__/shell-access.js") return void reply.writeHead(200, { "content-type": TYPES[".js"] }).end(access);
    if (path === "/__fake__/ipc.js") return void reply.writeHead(200, { "content-type": TYPES[".js"] }).end(ipc);
    if (path === "/__fake__/axe.js") return void reply.writeHead(200, { "content-type": TYPES[".js"] }).end(axe);
    if (path === "/__fake__/state.json") return void reply.writeHead(200, { "content-type": TYPES[".json"] }).end(JSON.stringify(served));
    const file = normalize(join(out, path));
    if (!file.startsWith(out + "/")) return void reply.writeHead(404).end();
    let body: Buffer;
    try {
      body = readFileSync(file);
    } catch {
      return void reply.writeHead(404).end();
    }
    if (path === "/src/pet.html") {
      // The shell sets its bridge up before any script of the page runs.
      const text = body.toString("utf8");
      const at = text.indexOf("<script");
      body = Buffer.from(
        text.slice(0, at) + '<script src="/__fake__/shell-access.js"></script>\n    <script src="/__fake__/ipc.js"></script>\n    ' + text.slice(at),
      );
    }
    reply.writeHead(200, { "content-type": TYPES[extname(file)] ?? "application/octet-stream" }).end(body);
  });
  return new Promise((done) => page.listen(0, "127.0.0.1", () => done(page)));
}

beforeAll(async () => {
  const engine = required("BRACKMOOR_TEST_ENGINE");
  const runtime = required("BRACKMOOR_TEST_RUNTIME");
  work = mkdtempSync(join(tmpdir(), "brackmoor-pet-page-"));
  out = join(work, "frontend");
  shots = process.env.BRACKMOOR_TEST_ARTIFACTS ? resolve(process.env.BRACKMOOR_TEST_ARTIFACTS, "pet") : join(work, "shots");
  mkdirSync(shots, { recursive: true });
  const built = spawnSync(join(frontend, "node_modules", ".bin", "vite"), ["build", "--logLevel", "error"], {
    cwd: frontend,
    env: { ...process.env, BRACKMOOR_FRONTEND_OUT: out },
    encoding: "utf8",
  });
  expect(built.status, built.stderr).toBe(0);
  const captured = execFileSync("python3", [join(here, "capture_state.py")], {
    env: { ...process.env, BRACKMOOR_ENGINE: engine, BRACKMOOR_RUNTIME: runtime },
    encoding: "utf8",
    maxBuffer: 64 << 20,
  });
  states = JSON.parse(captured) as Record<string, unknown>[];
  expect(states.map((state) => (state.pet as { id: string }).id)).toEqual(["violet-rabbit", "penelope", "merlin", "clippy", "jeeves"]);
  server = await serve();
  origin = `http://127.0.0.1:${(server.address() as AddressInfo).port}`;
  browser = await chromium.launch({ executablePath: process.env.BRACKMOOR_CHROMIUM ?? "/usr/bin/chromium", headless: true });
  sampler = await browser.newPage();
});

afterAll(async () => {
  await browser?.close();
  await new Promise((done) => (server ? server.close(done) : done(undefined)));
  // The screenshots stay only where BRACKMOOR_TEST_ARTIFACTS names a place for them.
  if (work) rmSync(work, { recursive: true, force: true });
});

afterEach(async () => {
  for (const { page, problems } of open.splice(0)) {
    const fake = await page.evaluate(() => ({ violations: window.__fakePet.violations, refusals: window.__fakePet.refusals }));
    await page.close();
    expect(fake.violations, "policy violations").toEqual([]);
    expect(fake.refusals, "requests the shell or the engine would refuse").toEqual([]);
    expect(problems, "console errors and page errors").toEqual([]);
  }
});

async function openPet(state = states[0]!): Promise<Page> {
  served = state;
  const page = await browser.newPage({ viewport: { width: 360, height: 560 } });
  const problems: string[] = [];
  page.on("console", (message) => {
    if (message.type() === "error") problems.push(message.text());
  });
  page.on("pageerror", (error) => problems.push(error.message));
  page.on("response", (response) => {
    if (response.status() >= 400) problems.push(`${response.status()} for ${response.url()}`);
  });
  open.push({ page, problems });
  await page.goto(`${origin}/src/pet.html`);
  await page.waitForSelector(".pet-sprite[data-frame]", { timeout: 10_000 });
  return page;
}

function calls(page: Page): Promise<Call[]> {
  return page.evaluate(() => window.__fakePet.calls);
}

async function until(page: Page, what: string, test: (calls: Call[]) => boolean): Promise<Call[]> {
  const deadline = Date.now() + WAIT_MS;
  for (;;) {
    const seen = await calls(page);
    if (test(seen)) return seen;
    if (Date.now() > deadline) throw new Error(`${what} did not happen within ${WAIT_MS} ms; the page sent ${JSON.stringify(seen)}`);
    await page.waitForTimeout(25);
  }
}

function emit(page: Page, payload: unknown): Promise<void> {
  return page.evaluate((value) => window.__fakePet.emit("brackmoor:pet-state", value), payload);
}

/** axe-core's serious and critical findings on the page as it stands. */
async function accessibilityFaults(page: Page): Promise<string[]> {
  await page.addScriptTag({ url: "/__fake__/axe.js" });
  return page.evaluate(async () => {
    const axe = (window as unknown as { axe: { run(): Promise<{ violations: { id: string; impact: string; nodes: unknown[] }[] }> } }).axe;
    const { violations } = await axe.run();
    return violations.filter((v) => v.impact === "serious" || v.impact === "critical").map((v) => `${v.id} (${v.nodes.length})`);
  });
}

function lastHitboxes(seen: Call[]): unknown {
  return seen.filter((call) => call.method === "hitboxes").at(-1)?.args.rects;
}

async function box(page: Page, selector: string) {
  return page.locator(selector).evaluate((node) => {
    const { x, y, width, height } = node.getBoundingClientRect();
    return { x, y, width, height };
  });
}

/** The page's pixels at these points, from a screenshot on a transparent ground. */
async function pixels(page: Page, name: string, points: [number, number][]): Promise<number[][]> {
  const shot = await page.screenshot({ omitBackground: true, path: join(shots, `${name}.png`) });
  return sampler.evaluate(
    async ({ url, points }) => {
      const image = new Image();
      image.src = url;
      await image.decode();
      const canvas = document.createElement("canvas");
      canvas.width = image.width;
      canvas.height = image.height;
      const context = canvas.getContext("2d")!;
      context.drawImage(image, 0, 0);
      return points.map(([x, y]) => Array.from(context.getImageData(x, y, 1, 1).data));
    },
    { url: `data:image/png;base64,${shot.toString("base64")}`, points },
  );
}

function expectColour(pixel: number[] | undefined, colour: number[]): void {
  expect(pixel?.[3]).toBe(255);
  pixel?.slice(0, 3).forEach((channel, index) => expect(Math.abs(channel - colour[index]!)).toBeLessThanOrEqual(3));
}

const note = (chatId: string, phase: string, extra: Record<string, unknown> = {}) => ({
  chatId,
  messageId: `m-${chatId}`,
  phase,
  excerpt: "The tests pass and the README is updated.",
  name: "Assistant",
  projectName: "Site",
  chatName: `Chat ${chatId}`,
  ...extra,
});
const light = (notification: unknown, notifications: unknown[]) => ({
  notification,
  notifications,
  nativeDrag: false,
  placement: { side: "right", vertical: "bottom" },
  size: 1,
});

describe("the pet window", () => {
  it("draws the engine's pet where the engine places it, animates it and reports its hit area", async () => {
    const page = await openPet();
    await expect(page.getByRole("button", { name: "Violet Rabbit" }).isVisible()).resolves.toBe(true);
    expect(await box(page, ".pet-box")).toEqual({ x: 248, y: 448, width: 96, height: 104 });
    const [centre, corner, middle] = await pixels(page, "pet-drawn", [
      [296, 500],
      [4, 4],
      [180, 280],
    ]);
    expectColour(centre, VIOLET);
    expect(corner?.[3]).toBe(0);
    expect(middle?.[3]).toBe(0);

    const first = await page.locator(".pet-sprite").getAttribute("data-frame");
    expect(await page.locator(".pet-sprite").getAttribute("data-animation")).toBe("idle");
    await page.waitForFunction((frame) => document.querySelector(".pet-sprite")?.getAttribute("data-frame") !== frame, first, { timeout: 5_000 });

    const seen = await until(page, "the hit area", (list) => lastHitboxes(list) !== undefined);
    expect(seen[0]).toEqual({ method: "state", args: {} });
    expect(lastHitboxes(seen)).toEqual([PET_HIT]);
  });

  it("shows the notifications and opens the chat one names", async () => {
    const page = await openPet();
    const done = note("c1", "done");
    await emit(page, light(done, [note("c0", "running"), note("c2", "failed", { seen: false }), done]));
    const bubble = page.getByRole("button", { name: "Chat c1 Site Done The tests pass and the README is updated." });
    await bubble.waitFor({ timeout: 5_000 });
    await page.getByRole("button", { name: "Chat c2 Site Failed", exact: true }).waitFor({ timeout: 5_000 });
    expect(await page.locator(".pet-bubble").count()).toBe(3);
    expect(await page.locator(".pet-bubble-unseen").count()).toBe(1);
    expect(await page.locator(".pet-sprite").getAttribute("data-animation")).toBe("review");
    await pixels(page, "pet-notifications", []);
    expect(await accessibilityFaults(page)).toEqual([]);

    const bubbles = await box(page, ".pet-bubbles");
    const seen = await until(page, "the bubbles' hit area", (list) => (lastHitboxes(list) as unknown[] | undefined)?.length === 2);
    const [pet, area] = lastHitboxes(seen) as { x: number; y: number; width: number; height: number }[];
    expect(pet).toEqual(PET_HIT);
    expect(area!.x).toBeLessThanOrEqual(bubbles.x);
    expect(area!.y).toBeLessThanOrEqual(bubbles.y);
    expect(area!.x + area!.width).toBeGreaterThanOrEqual(bubbles.x + bubbles.width);
    expect(area!.y + area!.height).toBeGreaterThanOrEqual(bubbles.y + bubbles.height);

    await bubble.click();
    await until(page, "opening the chat", (list) => list.some((call) => call.method === "open"));
    expect((await calls(page)).filter((call) => call.method === "open")).toEqual([{ method: "open", args: { chatId: "c1" } }]);

    await emit(page, light(null, []));
    await page.locator(".pet-bubbles").waitFor({ state: "hidden", timeout: 5_000 });
    await until(page, "the hit area without bubbles", (list) => (lastHitboxes(list) as unknown[]).length === 1);
    expect(await page.locator(".pet-sprite").getAttribute("data-animation")).toBe("idle");
  });

  it("rests once its animation has played, and animates again while a chat runs", async () => {
    const page = await openPet();
    // Idle plays twice, about 2.6 s, then nothing is left to run.
    const resting = Date.now() + 3 * WAIT_MS;
    while ((await page.evaluate(() => window.__fakePet.pending())) > 0) {
      expect(Date.now(), "timers or frames still pending").toBeLessThan(resting);
      await new Promise((done) => setTimeout(done, 25));
    }
    expect(await page.locator(".pet-sprite").getAttribute("data-frame")).toBe("0");
    await emit(page, light(note("c1", "running", { excerpt: "" }), [note("c1", "running", { excerpt: "" })]));
    await page.locator('.pet-sprite[data-animation="running"]').waitFor({ timeout: 5_000 });
    expect(await page.evaluate(() => window.__fakePet.pending())).toBeGreaterThan(0);
    await expect(page.getByRole("status").textContent()).resolves.toBe("Chat c1: Working");
  });

  it("drags the pet through the engine, in order, and Enter on the pet opens the chat", async () => {
    const page = await openPet();
    await page.mouse.move(296, 500);
    await page.mouse.down();
    for (let step = 1; step <= 8; step += 1) await page.mouse.move(296 - 6 * step, 500 - 4 * step);
    await page.mouse.up();
    const seen = await until(page, "the drag's end", (list) => list.some((call) => call.method === "drag-end"));
    const drag = seen.filter((call) => call.method.startsWith("drag-")).map((call) => call.method);
    expect(drag[0]).toBe("drag-start");
    expect(drag.at(-1)).toBe("drag-end");
    expect(drag.slice(1, -1).length).toBeGreaterThan(0);
    expect(new Set(drag.slice(1, -1))).toEqual(new Set(["drag-move"]));
    expect(seen.some((call) => call.method === "interactive" && call.args.active === true)).toBe(true);
    expect(seen.some((call) => call.method === "open")).toBe(false);

    await page.getByRole("button", { name: "Violet Rabbit" }).focus();
    await page.keyboard.press("Enter");
    await until(page, "opening the active chat", (list) => list.some((call) => call.method === "open"));
    expect((await calls(page)).filter((call) => call.method === "open")).toEqual([{ method: "open", args: {} }]);
  });

  it("follows the placement and the size, and passes over a malformed message", async () => {
    const page = await openPet();
    await emit(page, { hello: 1 });
    await emit(page, { placement: { side: "left", vertical: "top" } });
    await page.waitForFunction(() => document.querySelector(".pet-box")?.getBoundingClientRect().x === 16, undefined, { timeout: 5_000 });
    expect(await box(page, ".pet-box")).toEqual({ x: 16, y: 8, width: 96, height: 104 });
    await until(page, "the moved hit area", (list) => JSON.stringify(lastHitboxes(list)) === JSON.stringify([{ x: 16, y: 4, width: 100, height: 108 }]));

    // Under a pet at the top, on its side, the active notification first.
    await emit(page, { ...light(note("c1", "waiting"), [note("c1", "waiting"), note("c2", "done")]), placement: { side: "left", vertical: "top" } });
    await page.locator(".pet-bubble").first().waitFor({ timeout: 5_000 });
    const under = await box(page, ".pet-bubbles");
    expect(under.x).toBe(16);
    expect(under.y).toBeGreaterThanOrEqual(8 + 104);
    expect(await page.locator(".pet-bubble").first().getAttribute("data-chat-id")).toBe("c1");
    await pixels(page, "pet-left-top-notifications", []);
    await emit(page, { ...light(null, []), placement: { side: "left", vertical: "top" } });

    await emit(page, { size: 2 });
    await page.waitForFunction(() => document.querySelector(".pet-box")?.getBoundingClientRect().width === 192, undefined, { timeout: 5_000 });
    expect(await box(page, ".pet-box")).toEqual({ x: 16, y: 8, width: 192, height: 208 });
    const [centre] = await pixels(page, "pet-left-top-size-2", [[112, 112]]);
    expectColour(centre, VIOLET);
  });

  it("draws another pet when a full state brings it", async () => {
    const page = await openPet();
    await emit(page, states[2]);
    await page.getByRole("button", { name: "Merlin" }).waitFor({ timeout: 5_000 });
    const [centre] = await pixels(page, "pet-merlin", [[296, 500]]);
    expectColour(centre, MERLIN);
  });

  it("draws each built-in pet in every animation as frames that move, each animation its own", async () => {
    const rows = ANIMATIONS.map(({ name, row, frames }) => ({ name, row, frames }));
    for (const state of states) {
      const id = (state.pet as { id: string }).id;
      // Each played frame of each row: how many of its pixels are opaque, and a digest of them.
      const drawn = await sampler.evaluate(
        async ({ url, rows, width, height }) => {
          const image = new Image();
          image.src = url;
          await image.decode();
          const canvas = document.createElement("canvas");
          canvas.width = image.width;
          canvas.height = image.height;
          const context = canvas.getContext("2d")!;
          context.drawImage(image, 0, 0);
          return rows.map(({ name, row, frames }) => ({
            name,
            frames: Array.from({ length: frames }, (_, frame) => {
              const { data } = context.getImageData(frame * width, row * height, width, height);
              let digest = 2166136261;
              let opaque = 0;
              for (let at = 0; at < data.length; at += 1) {
                digest = Math.imul(digest ^ data[at]!, 16777619) >>> 0;
                if (at % 4 === 3 && data[at] === 255) opaque += 1;
              }
              return { digest, opaque };
            }),
          }));
        },
        { url: state.atlas as string, rows, width: CELL_WIDTH, height: CELL_HEIGHT },
      );
      for (const { name, frames } of drawn) {
        for (const { opaque } of frames) expect(opaque, `${id} ${name}: a figure in every frame`).toBeGreaterThan(3000);
        expect(new Set(frames.map((frame) => frame.digest)).size, `${id} ${name}: frames that move`).toBeGreaterThan(1);
      }
      const animations = new Set(drawn.map(({ frames }) => frames.map((frame) => frame.digest).join()));
      expect(animations.size, `${id}: every animation its own`).toBe(ANIMATIONS.length);
    }
  });

  it("shows each built-in pet's states in its window", async () => {
    // Looked at by a person: a screenshot of each state the window plays.
    for (const state of states) {
      const id = (state.pet as { id: string }).id;
      const page = await openPet(state);
      await pixels(page, `pet-${id}-idle`, []);
      for (const [phase, animation] of [
        ["running", "running"],
        ["waiting", "waiting"],
        ["done", "review"],
        ["failed", "failed"],
      ]) {
        await emit(page, light(note("c1", phase!), [note("c1", phase!)]));
        await page.locator(`.pet-sprite[data-animation="${animation}"]`).waitFor({ timeout: 5_000 });
        await page.waitForTimeout(400);
        await pixels(page, `pet-${id}-${animation}`, []);
      }
      await emit(page, light(null, []));
      await emit(page, { cursor: { x: 0, y: 0 } });
      await page.locator('.pet-sprite[data-animation="waving"]').waitFor({ timeout: 5_000 });
      await pixels(page, `pet-${id}-waving`, []);
      await page.mouse.move(296, 500);
      await page.mouse.down();
      for (let step = 1; step <= 6; step += 1) await page.mouse.move(296 - 8 * step, 500);
      await page.locator('.pet-sprite[data-animation="running-left"]').waitFor({ timeout: 5_000 });
      await pixels(page, `pet-${id}-running-left`, []);
      await page.mouse.up();
    }
  });

  it("turns the pet off from its menu", async () => {
    const page = await openPet();
    const menu = page.getByRole("button", { name: "Pet menu" });
    await page.mouse.move(296, 500);
    await menu.click();
    expect(await menu.getAttribute("aria-expanded")).toBe("true");
    await until(page, "the menu's hit area", (list) => (lastHitboxes(list) as unknown[] | undefined)?.length === 2);
    await pixels(page, "pet-menu", []);
    expect(await accessibilityFaults(page)).toEqual([]);
    await page.keyboard.press("Escape");
    expect(await menu.getAttribute("aria-expanded")).toBe("false");
    await menu.click();
    await page.getByRole("menuitem", { name: "Turn off pet" }).click();
    await until(page, "turning the pet off", (list) => list.some((call) => call.method === "disable"));
    expect((await calls(page)).filter((call) => call.method === "disable")).toEqual([{ method: "disable", args: {} }]);
  });
});
