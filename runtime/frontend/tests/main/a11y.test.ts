// axe-core on every screen of the main window, in each of the three
// palettes, and in the states that matter: the start, the first-run guide,
// the workspace with a chat, the settings, a turn streaming, a queue, an
// approval waiting, the lock screen (and its refusal) and the engine's end.
// Any serious or critical finding fails.
import { mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, test } from "vitest";
import { axeFindings } from "./a11y-support";
import {
  chatStep,
  closeAll,
  done,
  ENGINE_START_MS,
  FakeModel,
  line,
  ndjson,
  openMain,
  openSettingsAt,
  psStep,
  setUpWorkspace,
  shot,
  toolCall,
  waitFor,
  type Watched,
} from "./support";

const PALETTES = ["brackmoor", "zune", "kin"] as const;
type Palette = (typeof PALETTES)[number];
const PASSWORD = "correct horse";
const HOLD_BOOT = "a11y-hold-boot";

// Holds the page's "boot-ready" call on the bridge's socket while the
// session's storage asks for it, so the start screen stays up to be checked;
// window.__releaseBoot() sends what was held.
function holdBoot(flag: string) {
  const Native = window.WebSocket;
  const held: { socket: WebSocket; data: string }[] = [];
  const w = window as unknown as { __releaseBoot: () => void; WebSocket: typeof WebSocket };
  w.__releaseBoot = () => {
    sessionStorage.removeItem(flag);
    for (const { socket, data } of held.splice(0)) Native.prototype.send.call(socket, data);
  };
  w.WebSocket = class extends Native {
    override send(data: string) {
      if (sessionStorage.getItem(flag) === "1" && typeof data === "string" && data.includes('"boot-ready"')) held.push({ socket: this, data });
      else super.send(data);
    }
  };
}

describe("accessibility of every screen, in each palette", () => {
  let watched: Watched;
  let model: FakeModel;
  let folder: string;
  let page: Page;

  const composer = () => page.getByRole("textbox", { name: "Message" });
  const log = () => page.getByRole("log", { name: "Messages" });
  const queue = () => page.getByRole("region", { name: "Queued messages" });
  const call = async (method: string, args?: unknown) => {
    const answer = (await watched.session.call(method, args)).value as { ok: boolean; value?: unknown; error?: unknown };
    if (!answer.ok) throw new Error(`${method} was refused: ${JSON.stringify(answer.error)}`);
    return answer.value;
  };
  const shownPalette = () => page.evaluate(() => document.documentElement.dataset.palette);

  /** The palette saved through the engine, as Settings saves it. */
  const savePalette = (palette: Palette) =>
    call("mutate", { operation: "appearance-settings", value: { palette, uiScale: 100, chatScale: 100, animatedStars: false } });
  /**
   * The palette chosen in Settings, as a person chooses it, and applied by
   * the page; the dialog is left as it was. A screen without Settings (the
   * first run) takes it from the saved appearance on a reload.
   */
  async function usePalette(palette: Palette) {
    if ((await shownPalette()) === palette) return;
    const dialog = page.getByRole("dialog", { name: "Settings", exact: true });
    const open = await dialog.isVisible();
    const settings = page.getByRole("button", { name: "Settings", exact: true });
    if (!open && !(await settings.isVisible())) {
      await savePalette(palette);
      await page.reload();
      await waitFor(async () => (await shownPalette()) === palette, `the ${palette} palette on the page`);
      return;
    }
    if (!open) await settings.click();
    await dialog.getByRole("radio", { name: palette[0]!.toUpperCase() + palette.slice(1) }).check();
    await waitFor(async () => (await shownPalette()) === palette, `the ${palette} palette on the page`);
    if (!open) {
      await dialog.getByRole("button", { name: "Close" }).click();
      await dialog.waitFor({ state: "detached" });
    }
  }

  /** axe's findings on the page as it stands in each palette, `prepare(palette)` bringing the palette in. */
  async function inEachPalette(state: string, prepare: (palette: Palette) => Promise<void> = usePalette) {
    const found: Record<string, string[]> = {};
    for (const palette of PALETTES) {
      await prepare(palette);
      found[palette] = await axeFindings(page);
      await shot(page, `a11y-${state}-${palette}`);
    }
    return found;
  }
  const clean = { brackmoor: [], zune: [], kin: [] };

  beforeAll(async () => {
    folder = mkdtempSync(join(tmpdir(), "main-ui-a11y-"));
    model = await FakeModel.start([
      psStep,
      chatStep(
        { role: "user", content: "say hello" },
        ndjson([line("Hello, **Ada**. See [the site](https://example.com).\n\n"), line("```python\nprint('hi')\n```\n\nThat is all."), done]),
      ),
      chatStep(
        { role: "user", content: "stream slowly" },
        { ...ndjson([line("Streaming **now**, more to come.\n\n"), line("never sent"), done]), stallAfterChunks: 1 },
      ),
      chatStep({ role: "user", content: "write a note" }, ndjson([toolCall("write_file", { path: "note.txt", content: "A note.\n" }), done])),
      chatStep({ role: "tool" }, ndjson([line("The note was not written."), done])),
    ]);
    watched = await openMain();
    page = watched.session.page;
    await page.setViewportSize({ width: 920, height: 680 });
    await page.addInitScript(holdBoot, HOLD_BOOT);
  });
  afterAll(() => closeAll(watched, model, folder));

  test("the start screen, while the engine's start is awaited", async () => {
    const release = () => page.evaluate(() => (window as unknown as { __releaseBoot: () => void }).__releaseBoot());
    try {
      const found = await inEachPalette("start", async (palette) => {
        // The window's appearance is read from the data folder at each load.
        await savePalette(palette);
        await page.evaluate((flag) => sessionStorage.setItem(flag, "1"), HOLD_BOOT);
        await page.reload();
        await page.getByRole("status").filter({ hasText: "Starting…" }).waitFor();
        expect(await shownPalette()).toBe(palette);
      });
      expect(found).toEqual(clean);
    } finally {
      await release();
    }
    await page.getByRole("heading", { name: "Welcome to Wrenhollow" }).waitFor();
  });

  test("the first-run guide", async () => {
    await page.getByRole("heading", { name: "Welcome to Wrenhollow" }).waitFor();
    expect(await inEachPalette("first-run")).toEqual(clean);
  });

  test("the workspace with a chat and a finished answer", async () => {
    await setUpWorkspace(watched.session, model);
    await call("mutate", { operation: "assistant", value: { name: "Wren", user: { name: "Ada" } } });
    await call("mutate", { operation: "project", value: { path: folder, name: "Site", access: "ask" } });
    await call("mutate", { operation: "chat-create", value: { title: "Checks", activate: true } });
    await page.reload();
    await composer().fill("say hello");
    await composer().press("Enter");
    await log().getByRole("article", { name: "Wren" }).getByText("That is all.").waitFor();
    await page.getByRole("button", { name: "Stop", exact: true }).waitFor({ state: "detached" });
    await page.getByRole("button", { name: "Copy code" }).waitFor();
    expect(await inEachPalette("workspace")).toEqual(clean);
  });

  test("the settings", async () => {
    await page.getByRole("button", { name: "Settings", exact: true }).click();
    await page.getByRole("dialog", { name: "Settings", exact: true }).waitFor();
    expect(await inEachPalette("settings")).toEqual(clean);
    const dialog = page.getByRole("dialog", { name: "Settings", exact: true });
    await dialog.getByRole("button", { name: "Close" }).click();
    // While it is still open the rest of the page is inert: what the next
    // test types would go nowhere.
    await dialog.waitFor({ state: "detached" });
  });

  test("a turn streaming, then a prompt queued behind it, then the queue paused", async () => {
    await composer().fill("stream slowly");
    await composer().press("Enter");
    await log().getByText("Streaming now, more to come.").waitFor();
    await page.getByRole("button", { name: "Stop", exact: true }).waitFor();
    expect(await inEachPalette("streaming")).toEqual(clean);

    await composer().fill("a prompt that waits");
    await page.getByRole("button", { name: "Send", exact: true }).click();
    await queue().getByText("a prompt that waits").waitFor();
    expect(await inEachPalette("queue")).toEqual(clean);

    await page.getByRole("button", { name: "Stop", exact: true }).click();
    await queue().getByRole("button", { name: "Continue" }).waitFor();
    expect(await inEachPalette("queue-paused")).toEqual(clean);
    await queue().getByRole("button", { name: "Remove: a prompt that waits" }).click();
    await queue().getByText("a prompt that waits").waitFor({ state: "detached" });
  });

  test("an approval waiting", async () => {
    await composer().fill("write a note");
    await composer().press("Enter");
    const approval = page.getByRole("group").filter({ has: page.getByRole("button", { name: "Allow", exact: true }) });
    await approval.waitFor();
    expect(await inEachPalette("approval")).toEqual(clean);
    await approval.getByRole("button", { name: "Deny", exact: true }).click();
    await log().getByText("The note was not written.").waitFor();
  });

  test("the lock screen, and its refusal of a wrong password", async () => {
    await openSettingsAt(page, "App lock");
    const settings = page.getByRole("dialog", { name: "Settings", exact: true });
    await settings.getByLabel("Password (at least 8 characters)").fill(PASSWORD);
    await settings.getByLabel("Repeat the password").fill(PASSWORD);
    await settings.getByRole("button", { name: "Set password" }).click();
    await settings.getByText("Password set.").waitFor();
    await settings.getByRole("button", { name: "Close" }).click();
    // Closed in the next frame: until then the palette's step would take it for open.
    await settings.waitFor({ state: "detached" });
    const heading = page.getByRole("heading", { name: "Wrenhollow is locked" });
    const found = await inEachPalette("lock", async (palette) => {
      if (await heading.isVisible()) {
        await page.getByLabel("Password").fill(PASSWORD);
        await page.getByRole("button", { name: "Unlock", exact: true }).click();
        await page.getByRole("button", { name: "Add project" }).waitFor();
      }
      await usePalette(palette);
      await openSettingsAt(page, "App lock");
      await settings.getByRole("button", { name: "Lock now" }).click();
      await heading.waitFor();
      expect(await shownPalette()).toBe(palette);
    });
    expect(found).toEqual(clean);

    // The refusal, in the last palette: its alert and the back-off.
    await page.getByLabel("Password").fill("wrong password");
    await page.getByRole("button", { name: "Unlock", exact: true }).click();
    await page.getByRole("alert").waitFor();
    expect(await axeFindings(page)).toEqual([]);
    await shot(page, "a11y-lock-refused");
    await page.getByLabel("Password").fill(PASSWORD);
    await waitFor(async () => !(await page.getByRole("button", { name: "Unlock", exact: true }).isDisabled()), "the back-off to pass", 30_000);
    await page.getByRole("button", { name: "Unlock", exact: true }).click();
    await page.getByRole("button", { name: "Add project" }).waitFor();
  });

  test("the engine's end, with its Restart", async () => {
    const [pid] = watched.session.enginePids();
    expect(pid).toBeDefined();
    process.kill(pid!, "SIGKILL");
    await page.getByRole("alertdialog", { name: "The engine stopped" }).waitFor();
    // With no engine the palette cannot be saved: it is set on the page's
    // root as the page sets it from the saved appearance.
    const found = await inEachPalette("engine-stopped", async (palette) => {
      await page.evaluate((name) => (document.documentElement.dataset.palette = name), palette);
    });
    expect(found).toEqual(clean);
    await page.getByRole("button", { name: "Restart" }).click();
    await page.getByRole("button", { name: "Add project" }).waitFor({ timeout: ENGINE_START_MS });
  });

  test("nothing broke the page's policy or threw", () => {
    expect(model.requests().filter((request) => request.violation)).toEqual([]);
    expect(watched.problems).toEqual([]);
  });
});
