// The browser bridge on the real engine: its refusals, the page API it
// carries with the desktop program's checks and texts, the engine's events,
// its death and restart, and the dialogs.
import { request } from "node:http";
import { createHash } from "node:crypto";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, test } from "vitest";
import WebSocket from "ws";
import { startUiDev, TEST_PAGE, waitFor, type UiDevSession } from "../support/ui-dev";

interface Heard {
  channel: string;
  payload: { type?: string; message?: string } | null;
}
interface TestPage {
  heard: Heard[];
  violations: string[];
  globals: { platform: unknown; window: unknown; appearance: Record<string, unknown> };
}

function status(port: number, path: string, headers: Record<string, string>): Promise<number> {
  return new Promise((done, failed) => {
    const call = request({ host: "127.0.0.1", port, path, headers }, (response) => {
      response.resume();
      done(response.statusCode ?? 0);
    });
    call.on("error", failed);
    call.end();
  });
}

function headersOf(port: number, path: string, headers: Record<string, string>): Promise<{ status: number; headers: Record<string, unknown> }> {
  return new Promise((done, failed) => {
    const call = request({ host: "127.0.0.1", port, path, headers }, (response) => {
      response.resume();
      done({ status: response.statusCode ?? 0, headers: response.headers });
    });
    call.on("error", failed);
    call.end();
  });
}

function socketStatus(port: number, path: string, headers: Record<string, string>): Promise<number> {
  return new Promise((done) => {
    const socket = new WebSocket(`ws://127.0.0.1:${port}${path}`, { headers });
    socket.on("open", () => {
      socket.close();
      done(101);
    });
    socket.on("unexpected-response", (_, response) => done(response.statusCode ?? 0));
    socket.on("error", () => done(-1));
  });
}

const testPage = (session: UiDevSession, page = session.page) => page.evaluate(() => (window as unknown as { uiDevTest: TestPage }).uiDevTest);

describe("the bridge on the test page", () => {
  let session: UiDevSession;
  let dialogFolder: string;

  beforeAll(async () => {
    dialogFolder = mkdtempSync(join(tmpdir(), "ui-dev-answer-"));
    session = await startUiDev({ frontend: TEST_PAGE, dialogAnswers: [dialogFolder] });
  });
  afterAll(async () => {
    await session?.close();
    rmSync(dialogFolder, { recursive: true, force: true });
  });

  test("refuses a request without the token, from another Origin or to another Host", async () => {
    const { port, token, origin } = session;
    const own = `127.0.0.1:${port}`;
    const cookie = `ui_dev_${port}=${token}`;
    const cases: [string, string, Record<string, string>, number][] = [
      ["no token", "/", { host: own }, 403],
      ["a wrong token", "/?token=0123", { host: own }, 403],
      ["the token", `/?token=${token}`, { host: own }, 303],
      ["the token's cookie", "/page.js", { host: own, cookie }, 200],
      ["another Origin", `/?token=${token}`, { host: own, origin: "http://127.0.0.1:1" }, 403],
      ["its own Origin", `/?token=${token}`, { host: own, origin }, 303],
      ["another Host name", `/?token=${token}`, { host: `localhost:${port}` }, 403],
      ["another Host port", `/?token=${token}`, { host: "127.0.0.1:1" }, 403],
      ["a picture without the token", "/__ui-dev/image/saved/x.png", { host: own }, 403],
      ["the bridge's script without the token", "/__ui-dev/ipc.js?window=main", { host: own }, 403],
    ];
    for (const [what, path, headers, expected] of cases) {
      expect([what, await status(port, path, headers)]).toEqual([what, expected]);
    }
    const socket = "/__ui-dev/socket?window=main";
    const sockets: [string, string, Record<string, string>, number][] = [
      ["no token", socket, { origin }, 403],
      ["no Origin", `${socket}&token=${token}`, {}, 403],
      ["another Origin", `${socket}&token=${token}`, { origin: "http://evil.example" }, 403],
      ["the cookie and its Origin", socket, { origin, cookie }, 101],
    ];
    for (const [what, path, headers, expected] of sockets) {
      expect([what, await socketStatus(port, path, headers)]).toEqual([what, expected]);
    }
  });

  test("takes the token out of the address once its cookie is set", async () => {
    const { port, token } = session;
    const answer = await headersOf(port, `/src/pet.html?token=${token}&x=1`, { host: `127.0.0.1:${port}` });
    expect(answer.status).toBe(303);
    expect(answer.headers.location).toBe("/src/pet.html?x=1");
    expect(String(answer.headers["set-cookie"])).toContain(`ui_dev_${port}=${token}`);
    // A path that would read as another host stays on the bridge.
    const doubled = await headersOf(port, `/.//evil.example/?token=${token}`, { host: `127.0.0.1:${port}` });
    expect([doubled.status, doubled.headers.location]).toEqual([303, "/evil.example/"]);
    // The page opened with the printed address holds no token, and works.
    expect(session.page.url()).toBe(`${session.origin}/`);
    expect(await session.call("boot-ready")).toMatchObject({ value: { ok: true } });
  });

  test("sets the window globals before the page's scripts, with no policy violation", async () => {
    const page = await testPage(session);
    expect(page.globals.platform).toBe("linux");
    expect(page.globals.window).toBe("main");
    expect(Object.keys(page.globals.appearance).sort()).toEqual(["animatedStars", "chatScale", "palette", "uiScale"]);
    expect(page.violations).toEqual([]);
  });

  test("carries desktop_invoke to the engine and back", async () => {
    expect(await session.call("boot-ready")).toEqual({ value: { ok: true, value: { ready: true, version: "0.9.2", bootId: expect.any(String) } } });
    // "args" absent reaches the engine as {}.
    const state = await session.invoke("desktop_invoke", { channel: "brackmoor:invoke", method: "state" });
    expect(state.value).toMatchObject({ ok: true, value: { setupComplete: false } });
  });

  test("refuses with the desktop program's texts", async () => {
    const pet = await session.open("/src/pet.html");
    expect(await pet.evaluate(() => (window as unknown as { __BRACKMOOR_WINDOW__: string }).__BRACKMOOR_WINDOW__)).toBe("pet-assistant");
    const main = session.page;
    const cases: [string, typeof main, string, unknown, string][] = [
      ["main on the pet's channel", main, "desktop_invoke", { channel: "brackmoor:pet", method: "state" }, "Untrusted app window."],
      ["the pet on the main channel", pet, "desktop_invoke", { channel: "brackmoor:invoke", method: "state" }, "Untrusted app window."],
      ["the pet restarting the engine", pet, "desktop_restart_service", undefined, "Untrusted app window."],
      ["a restart while the engine runs", main, "desktop_restart_service", undefined, "The service is still connected."],
      ["an invoke without a method", main, "desktop_invoke", { channel: "brackmoor:invoke" }, "Invalid arguments for desktop_invoke."],
      ["an invoke with no arguments", main, "desktop_invoke", undefined, "Invalid arguments for desktop_invoke."],
      ["an eval result without an id", main, "desktop_eval_result", { value: 1 }, "Invalid arguments for desktop_eval_result."],
      ["an eval result with an error not text", main, "desktop_eval_result", { id: 1, error: 5 }, "Invalid arguments for desktop_eval_result."],
      ["an operation not granted", main, "window:set_title", { title: "x" }, "Command window:set_title not allowed by ACL"],
      ["a command of no kind", main, "open_everything", {}, "Command open_everything not allowed by ACL"],
      ["a granted operation not carried out", pet, "menu:new", {}, "Command menu:new is not available on Linux."],
      ["a window read of a window never created", pet, "window:inner_size", {}, "Window closed"],
    ];
    for (const [what, page, name, args, text] of cases) {
      expect([what, await session.invoke(name, args, page)]).toEqual([what, { error: text }]);
    }
    // The pet's own channel reaches the engine, whose answer comes as it gives it.
    const petCall = await session.invoke("desktop_invoke", { channel: "brackmoor:pet", method: "state" }, pet);
    expect(petCall.error ?? petCall.value).toBeDefined();
    expect(await session.invoke("app:name", undefined, pet)).toEqual({ value: "Wrenhollow" });
    expect(await session.invoke("window:inner_size")).toEqual({
      value: { width: expect.any(Number), height: expect.any(Number) },
    });
    await pet.close();
    session.pages.splice(session.pages.indexOf(pet), 1);
  });

  test("delivers the engine's events to the window they name", async () => {
    expect((await session.call("lock-configure", { password: "correct horse battery" })).value).toMatchObject({ ok: true });
    expect((await session.call("lock-now")).value).toMatchObject({ ok: true });
    const heard = await waitFor(async () => (await testPage(session)).heard.find((entry) => entry.payload?.type === "app-lock"), "the app-lock event");
    expect(heard.channel).toBe("brackmoor:event");
    expect((await session.call("lock-unlock", { password: "correct horse battery" })).value).toMatchObject({ ok: true });
  });

  test("serves the engine's pictures through its own path", async () => {
    // A 1×1 PNG in the engine's store of saved images, named by its digest.
    const png = Buffer.from("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==", "base64");
    const name = `${createHash("sha256").update(png).digest("hex")}.png`;
    mkdirSync(join(session.data, "saved-changes", "images"), { recursive: true });
    writeFileSync(join(session.data, "saved-changes", "images", name), png);
    const seen = await session.page.evaluate(async (reference) => {
      const base = (window as unknown as { __BRACKMOOR_UI_DEV__: { imageBase: string } }).__BRACKMOOR_UI_DEV__.imageBase;
      const url = base + reference.slice("brackmoor-image://".length);
      const image = new Image();
      image.src = url;
      await image.decode();
      const found = await fetch(url);
      const missing = await fetch(base + "saved/" + "0".repeat(64) + ".png");
      return {
        width: image.naturalWidth,
        status: found.status,
        type: found.headers.get("content-type"),
        cache: found.headers.get("cache-control"),
        missing: missing.status,
      };
    }, `brackmoor-image://saved/${name}`);
    expect(seen).toEqual({ width: 1, status: 200, type: "image/png", cache: "no-store", missing: 404 });
    expect((await testPage(session)).violations).toEqual([]);
  });

  test("answers a file dialog with --dialog-answer", async () => {
    expect(await session.call("pick-directory")).toEqual({ value: { ok: true, value: dialogFolder } });
  });

  test("tells the page when the engine stops, and starts a new one on desktop_restart_service", async () => {
    const [engine] = session.enginePids();
    expect(engine).toBeDefined();
    const before = ((await session.call("boot-ready")).value as { value: { bootId: string } }).value.bootId;
    process.kill(engine!, "SIGKILL");
    const stopped = await waitFor(
      async () => (await testPage(session)).heard.find((entry) => entry.channel === "brackmoor-service-stopped"),
      "brackmoor-service-stopped",
    );
    expect(stopped.payload).toEqual({ message: "The agent service stopped. Your saved work is retained." });
    expect(await session.call("state")).toEqual({ error: "Agent service is not connected." });

    // The new engine opens its main window again, which reloads the page.
    const reloaded = session.page.waitForEvent("load");
    expect(await session.invoke("desktop_restart_service")).toEqual({ value: null });
    await reloaded;
    await session.page.waitForFunction(() => Boolean((window as unknown as { uiDevTest?: unknown }).uiDevTest));
    // The new engine is another start.
    const after = await session.call("boot-ready");
    expect(after).toEqual({ value: { ok: true, value: { ready: true, version: "0.9.2", bootId: expect.any(String) } } });
    expect((after.value as { value: { bootId: string } }).value.bootId).not.toBe(before);
    const now = session.enginePids();
    expect(now).toHaveLength(1);
    expect(now[0]).not.toBe(engine);
  });
});

describe("the bridge's own dialog prompt", () => {
  let session: UiDevSession;
  beforeAll(async () => {
    session = await startUiDev({ frontend: TEST_PAGE });
  });
  afterAll(async () => {
    await session?.close();
  });

  test("asks for the path over the page and answers with it, or cancels", async () => {
    const page = session.page;
    expect((await session.call("boot-ready")).value).toMatchObject({ ok: true });
    const asked = session.call("pick-directory");
    const box = page.getByRole("dialog");
    await box.waitFor();
    await page.screenshot({ path: join(tmpdir(), "ui-dev-dialog.png") });
    await box.getByRole("textbox").fill("/usr/share");
    await box.getByRole("button", { name: "Choose" }).click();
    expect(await asked).toEqual({ value: { ok: true, value: "/usr/share" } });
    await box.waitFor({ state: "detached" });

    const cancelled = session.call("pick-directory");
    await box.waitFor();
    await page.keyboard.press("Escape");
    const answer = await cancelled;
    expect(answer.value).toMatchObject({ ok: true });
    expect((answer.value as { value: unknown }).value).not.toBe("/usr/share");

    // Over a modal dialog of the page's own (the settings), the prompt is the one a person can use.
    await page.evaluate(() => {
      const modal = document.createElement("dialog");
      modal.id = "page-modal";
      modal.textContent = "The page's own dialog";
      document.body.append(modal);
      modal.showModal();
    });
    const over = session.call("pick-directory");
    // By its name: until the prompt is shown modal, the page's own dialog is not yet inert.
    const prompt = page.getByRole("dialog", { name: "Choose a folder" });
    await prompt.waitFor();
    await prompt.getByRole("textbox").fill("/usr/lib");
    await prompt.getByRole("button", { name: "Choose" }).click({ timeout: 5000 });
    expect(await over).toEqual({ value: { ok: true, value: "/usr/lib" } });
    expect(await page.evaluate(() => (document.getElementById("page-modal") as HTMLDialogElement).open)).toBe(true);
    await page.evaluate(() => document.getElementById("page-modal")!.remove());
    expect((await testPage(session)).violations).toEqual([]);
  });
});

describe("the bridge's end", () => {
  // The end of its input is how a test that started it and was killed
  // (no teardown run) takes it along: the pipe from the test closes.
  test.each(["SIGTERM", "SIGINT", "its input's end"] as const)("%s ends the engine in order, then the bridge", async (ending) => {
    const session = await startUiDev({ frontend: TEST_PAGE, open: false });
    const [engine] = session.enginePids();
    expect(engine).toBeDefined();
    if (ending === "its input's end") session.process.stdin!.end();
    else session.process.kill(ending);
    expect(await session.exited).toBe(0);
    let alive = true;
    try {
      process.kill(engine!, 0);
    } catch {
      alive = false;
    }
    expect(alive).toBe(false);
    // The engine was asked to quit and ended by itself.
    const ends = session
      .engineLog()
      .filter((record) => record.pid === engine && record.event !== "session-start")
      .map((record) => [record.event, record.reason]);
    expect(ends).toEqual([
      ["session-end", "quit"],
      ["engine-exit", "normal"],
    ]);
    await session.close();
  });
});
