// The host requests the bridge answers as the desktop program does, sent by
// a stand-in engine (fake-engine.mjs) that asks for whatever the test names.
import { appendFileSync, chmodSync, cpSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createServer } from "node:net";
import { fileURLToPath } from "node:url";
import { afterAll, beforeAll, describe, expect, test } from "vitest";
import { startUiDev, TEST_PAGE, waitFor, type UiDevOptions, type UiDevSession } from "../support/ui-dev";

const FAKE_ENGINE = fileURLToPath(new URL("./fake-engine.mjs", import.meta.url));
chmodSync(FAKE_ENGINE, 0o755);

interface Heard {
  channel: string;
  payload: unknown;
}

let runtime: string;
beforeAll(() => {
  runtime = mkdtempSync(join(tmpdir(), "ui-dev-runtime-"));
});
afterAll(() => rmSync(runtime, { recursive: true, force: true }));

const startFake = (options: UiDevOptions = {}) =>
  startUiDev({ frontend: TEST_PAGE, ...options, args: ["--engine", FAKE_ENGINE, "--runtime", runtime, ...(options.args ?? [])] });

/** The host-result the bridge gave the request `method` with `args`. */
async function hostRequest(session: UiDevSession, method: string, args?: unknown) {
  const answer = await session.call("host", { method, args });
  return (answer.value as { value: { value?: unknown; error?: string } }).value;
}

const heard = (session: UiDevSession, page = session.page) => page.evaluate(() => (window as unknown as { uiDevTest: { heard: Heard[] } }).uiDevTest.heard);

describe("host requests", () => {
  let session: UiDevSession;
  beforeAll(async () => {
    session = await startFake();
    await session.context!.grantPermissions(["clipboard-read", "clipboard-write"], { origin: session.origin });
  });
  afterAll(async () => {
    await session?.close();
  });

  test("are answered with the desktop program's values and texts", async () => {
    const cases: [string, unknown, unknown][] = [
      ["update-ready", { version: "0.0.1" }, { error: "Native startup version does not match the verified release." }],
      ["update-ready", { version: "0.9.2" }, { value: { ready: true, version: "0.9.2" } }],
      ["window-op", { window: "pet-none", op: "show" }, { error: "Window closed" }],
      ["window-op", { op: "spin" }, { error: "Unknown window action" }],
      ["window-op", { op: "bounds", bounds: { x: 1, y: 2, width: 900, height: 700 } }, { value: true }],
      ["eval", { window: "pet-none", script: "1", evaluation: 1 }, { error: "Window closed" }],
      ["eval", { evaluation: 1 }, { error: "Missing script" }],
      ["eval", { script: "1", evaluation: -1 }, { error: "Missing evaluation" }],
      ["open-external", {}, { error: "Missing URL" }],
      ["open-external", { url: "ftp://example.com/" }, { error: "Unsupported URL scheme" }],
      ["open-external", { url: "javascript:alert(1)" }, { error: "Unsupported URL scheme" }],
      ["reveal", {}, { error: "Missing path" }],
      ["frontend-root", {}, { error: "Missing frontend root" }],
      ["frontend-root", { path: "/nonexistent/ui-dev" }, { error: "No such file or directory" }],
      ["open-with-dialog", { path: "relative/file" }, { error: "Choose a valid file to open." }],
      ["open-with-dialog", { path: "/tmp/a\u0007b" }, { error: "Choose a valid file to open." }],
      ["teleport", {}, { error: "Unsupported native operation: teleport" }],
    ];
    for (const [method, args, expected] of cases) {
      expect([method, args, await hostRequest(session, method, args)]).toEqual([method, args, expected]);
    }
    const memory = (await hostRequest(session, "memory", { summary: true })) as {
      value: { processes: { pid: number; memory: { workingSetSize: number } }[]; hostTotal: number; hostUsed: number };
    };
    expect(memory.value.processes.length).toBe(2);
    expect(memory.value.processes.every((entry) => entry.memory.workingSetSize > 0)).toBe(true);
    expect(memory.value.hostTotal).toBeGreaterThan(memory.value.hostUsed);
    expect(Array.isArray(((await hostRequest(session, "memory", {})) as { value: unknown }).value)).toBe(true);
  });

  test("eval runs the engine's script in the window's page, which answers by itself", async () => {
    const script = "document.title + ' in ' + window.__BRACKMOOR_WINDOW__;";
    expect(await hostRequest(session, "eval", { window: "main", script, evaluation: 41 })).toEqual({ value: true });
    expect(await hostRequest(session, "eval", { script: "Promise.reject(new Error('no room'))", evaluation: 42 })).toEqual({ value: true });
    const results = await waitFor(async () => {
      const answer = (await session.call("eval-results")).value as { value: unknown[] };
      return answer.value.length >= 2 ? answer.value : null;
    }, "both eval results");
    expect(results).toEqual([
      { type: "eval-result", window: "main", id: 41, value: "ui-dev test page in main", error: null },
      { type: "eval-result", window: "main", id: 42, value: null, error: "no room" },
    ]);
    const violations = await session.page.evaluate(() => (window as unknown as { uiDevTest: { violations: string[] } }).uiDevTest.violations);
    expect(violations).toEqual([]);
  });

  test("surface, title and clipboard reach the main window's page", async () => {
    expect(await hostRequest(session, "surface", { reason: "attention" })).toEqual({ value: true });
    await waitFor(async () => (await heard(session)).find((entry) => entry.channel === "brackmoor-native"), "the brackmoor-native event");
    expect((await heard(session)).filter((entry) => entry.channel === "brackmoor-native")).toEqual([
      { channel: "brackmoor-native", payload: { reason: "attention" } },
    ]);
    expect(await hostRequest(session, "window-op", { op: "title", title: "A new title" })).toEqual({ value: true });
    await waitFor(async () => (await session.page.title()) === "A new title", "the title");
    expect(await hostRequest(session, "clipboard", { text: "copied text" })).toEqual({ value: true });
    expect(await session.page.evaluate(() => navigator.clipboard.readText())).toBe("copied text");
  });

  test("an engine event reaches only the windows it names, once they exist", async () => {
    const pet = await session.open("/src/pet.html");
    const event = (value: unknown) => session.call("event", { window: "pet-assistant", channel: "brackmoor:pet-state", value });
    await event({ n: 1 }); // no pet window yet: nobody hears it
    expect(await hostRequest(session, "window-create", { window: "pet-assistant" })).toEqual({ value: true });
    await event({ n: 2 });
    await waitFor(async () => (await heard(session, pet)).length > 0, "the pet's event");
    expect(await heard(session, pet)).toEqual([{ channel: "brackmoor:pet-state", payload: { n: 2 } }]);
    expect((await heard(session)).some((entry) => entry.channel === "brackmoor:pet-state")).toBe(false);
    // Its reads now answer, from the pet's own page.
    expect(await session.invoke("window:is_always_on_top", undefined, pet)).toEqual({ value: true });
    await pet.close();
    session.pages.splice(session.pages.indexOf(pet), 1);
  });

  test("long answers and events reach the page as the engine wrote them", async () => {
    // Past the length from which the bridge carries the engine's own text,
    // with what JSON escapes and characters of several bytes.
    const text = 'a "quoted" \\ line\nwith é, ✓ and 🦊\u2028 '.repeat(12_000);
    const value = { text, list: [1, -2.5, true, null, { nested: { key: "}" } }], "": "", 'odd"key': "}" };
    expect(await session.call("echo", { value })).toEqual({ value: { ok: true, value } });
    await session.call("event", { window: "main", channel: "brackmoor:event", value: { type: "long", value } });
    const found = await waitFor(
      async () => (await heard(session)).find((entry) => (entry.payload as { type?: string } | null)?.type === "long"),
      "the long event",
    );
    expect(found).toEqual({ channel: "brackmoor:event", payload: { type: "long", value } });
  });

  test("an error dialog waits for the bridge's prompt to be closed", async () => {
    const shown = hostRequest(session, "error-dialog", { title: "Backup", message: "The backup could not be written." });
    const box = session.page.getByRole("dialog", { name: "Backup" });
    await box.waitFor();
    await expect(box.getByText("The backup could not be written.").isVisible()).resolves.toBe(true);
    await box.getByRole("button", { name: "OK" }).click();
    expect(await shown).toEqual({ value: true });
  });
});

describe("calls waiting for the engine", () => {
  test("are at most 256, and fail with the stop's text when the engine ends", async () => {
    const session = await startFake();
    try {
      const refused = await session.page.evaluate(async () => {
        const scope = window as unknown as {
          __BRACKMOOR_IPC__: { invoke(n: string, a: unknown): Promise<unknown> };
          held?: Promise<string[]>;
        };
        const hold = () =>
          scope.__BRACKMOOR_IPC__.invoke("desktop_invoke", { channel: "brackmoor:invoke", method: "hold" }).then(
            () => "answered",
            (error: Error) => error.message,
          );
        const held = Array.from({ length: 256 }, hold);
        scope.held = Promise.all(held);
        return hold();
      });
      expect(refused).toBe("Too many pending app requests.");
      process.kill(session.enginePids()[0]!, "SIGKILL");
      const held = await session.page.evaluate(async () => {
        const all = await (window as unknown as { held: Promise<string[]> }).held;
        return [...new Set(all)];
      });
      expect(held).toEqual(["The agent service stopped. Saved work is retained."]);
    } finally {
      await session.close();
    }
  });
});

describe("relaunch", () => {
  test("starts a new engine, and the pages reload once it shows its window", async () => {
    const session = await startFake();
    try {
      const [first] = session.enginePids();
      const reloaded = session.page.waitForEvent("load");
      // The reload it brings cuts the call short.
      session.call("host", { method: "relaunch", args: {} }).catch(() => undefined);
      await reloaded;
      const [second] = await waitFor(() => {
        const now = session.enginePids();
        return now.length === 1 && now[0] !== first ? now : null;
      }, "the new engine");
      expect(isAlive(first!)).toBe(false);
      expect(second).toBeDefined();
      await session.page.waitForFunction(() => Boolean((window as unknown as { uiDevTest?: unknown }).uiDevTest));
      expect(await session.call("eval-results")).toEqual({ value: { ok: true, value: [] } });
      // The old engine's end was no death to report.
      expect(await heard(session)).toEqual([]);
      expect(session.process.exitCode).toBeNull();
    } finally {
      await session.close();
    }
  });
});

describe("--dev", () => {
  test("serves Vite's development server, where a change shows at once", async () => {
    const folder = mkdtempSync(join(tmpdir(), "ui-dev-page-"));
    cpSync(TEST_PAGE, folder, { recursive: true });
    const session = await startFake({ frontend: folder, args: ["--dev"] });
    try {
      const page = session.page;
      await page.waitForFunction(() => Boolean((window as unknown as { uiDevTest?: unknown }).uiDevTest));
      expect(await page.evaluate(() => document.body.dataset.changed)).toBeUndefined();
      appendFileSync(join(folder, "page.js"), 'document.body.dataset.changed = "yes";\n');
      await page.waitForFunction(() => document.body.dataset.changed === "yes", undefined, { timeout: 15_000 });
      // The page API is there after the change, as before it.
      expect(await session.call("eval-results")).toEqual({ value: { ok: true, value: [] } });
      const violations = await page.evaluate(() => (window as unknown as { uiDevTest: { violations: string[] } }).uiDevTest.violations);
      expect(violations).toEqual([]);
    } finally {
      await session.close();
      rmSync(folder, { recursive: true, force: true });
    }
  });
});

describe("--port", () => {
  test("listens on the port it is given", async () => {
    const free = await new Promise<number>((done) => {
      const probe = createServer().listen(0, "127.0.0.1", () => {
        const { port } = probe.address() as { port: number };
        probe.close(() => done(port));
      });
    });
    const session = await startFake({ args: ["--port", String(free)] });
    try {
      expect(session.address).toBe(`http://127.0.0.1:${free}/?token=${session.token}`);
      expect(session.token).toMatch(/^[0-9a-f]{48}$/);
    } finally {
      await session.close();
    }
  });
});

describe("the program's end", () => {
  test.each([
    ["the engine's quit", "quit", {}],
    ["the last window destroyed", "window-op", { op: "destroy" }],
  ])("%s ends the engine and the bridge", async (_, method, args) => {
    const session = await startFake();
    const engine = session.enginePids();
    expect(engine).toHaveLength(1);
    // The program's end cuts the call short: its page goes with it.
    session.call("host", { method, args }).catch(() => undefined);
    expect(await session.exited).toBe(0);
    expect(isAlive(engine[0]!)).toBe(false);
    await session.close();
  });

  test("an engine that ends before its window ends the bridge with its text", async () => {
    await expect(startFake({ env: { FAKE_ENGINE_EXIT_EARLY: "1" }, open: false })).rejects.toThrow("The agent service exited before opening a window.");
  });
});

function isAlive(pid: number): boolean {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
}
