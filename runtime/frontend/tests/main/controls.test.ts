// Every control on every screen in each palette, read from the computed
// styles: drawn in the palette's colours rather than the toolkit's, its
// edge or fill and the focus ring at least 3:1 against the surface it
// stands on. The screens: the first-run guide, the workspace with a chat,
// its queue, its menus and each side panel, every section of the settings
// and the lock screen.
import { mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, test } from "vitest";
import { controlFaults, focusRingFault } from "./controls-support";
import {
  chatStep,
  closeAll,
  done,
  FakeModel,
  line,
  ndjson,
  openMain,
  openSettingsAt,
  psStep,
  SECTION_LABELS,
  setUpWorkspace,
  shot,
  waitFor,
  type Watched,
} from "./support";

const PALETTES = ["brackmoor", "zune", "kin"] as const;
const SECTIONS = SECTION_LABELS;
const PANELS = ["History", "Git", "Board", "Memory", "Activity"];

describe("the controls follow the palette", () => {
  let watched: Watched;
  let model: FakeModel;
  let folder: string;
  let page: Page;

  const composer = () => page.getByRole("textbox", { name: "Message" });

  /** The faults of the page in each palette, set on the page's root as the page sets it. */
  async function inEachPalette(screen: string): Promise<Record<string, string[]>> {
    const own = await page.evaluate(() => document.documentElement.dataset.palette ?? "brackmoor");
    const found: Record<string, string[]> = {};
    for (const palette of PALETTES) {
      await page.evaluate((name) => (document.documentElement.dataset.palette = name), palette);
      found[palette] = await controlFaults(page);
      if (screen) await shot(page, `controls-${screen}-${palette}`);
    }
    await page.evaluate((name) => (document.documentElement.dataset.palette = name), own);
    return found;
  }
  const clean = { brackmoor: [], zune: [], kin: [] };

  beforeAll(async () => {
    folder = mkdtempSync(join(tmpdir(), "main-ui-controls-"));
    model = await FakeModel.start([
      psStep,
      chatStep({ role: "user", content: "say hello" }, ndjson([line("Hello. See [the site](https://example.com).\n\n"), done])),
      chatStep({ role: "user", content: "hold on" }, { stall: true }),
    ]);
    watched = await openMain();
    page = watched.session.page;
    await page.setViewportSize({ width: 1100, height: 760 });
  });
  afterAll(() => closeAll(watched, model, folder));

  test("the first-run guide", async () => {
    await page.getByRole("heading", { name: "Welcome to Wrenhollow" }).waitFor();
    expect(await inEachPalette("first-run")).toEqual(clean);
  });

  test("the workspace: a chat, its queue, its menus, and each side panel", async () => {
    const { session } = watched;
    await setUpWorkspace(session, model);
    await session.call("mutate", { operation: "project", value: { path: folder, name: "Site", access: "workspace" } });
    await session.call("mutate", { operation: "chat-create", value: { title: "Checks", activate: true } });
    await page.reload();
    await composer().fill("say hello");
    await composer().press("Enter");
    await page.getByText("See the site").waitFor();
    await page.getByRole("button", { name: "Stop", exact: true }).waitFor({ state: "detached" });
    await composer().fill("hold on");
    await composer().press("Enter");
    await page.getByRole("button", { name: "Stop", exact: true }).waitFor();
    await composer().fill("a prompt that waits");
    await page.getByRole("button", { name: "Send", exact: true }).click();
    await page.getByRole("region", { name: "Queued messages" }).getByText("a prompt that waits").waitFor();
    expect(await inEachPalette("workspace")).toEqual(clean);

    // The focus ring of a control reached by the keyboard.
    await composer().focus();
    await page.keyboard.press("Shift+Tab");
    expect(await focusRingFault(page)).toBe("");

    for (const [menu, screen] of [
      ["Actions for Site", "menu-project"],
      ["Chat actions", "menu-chat"],
    ]) {
      await page.getByRole("button", { name: menu }).click();
      await page.getByRole("menu", { name: menu }).waitFor();
      expect(await inEachPalette(screen!)).toEqual(clean);
      await page.keyboard.press("Escape");
      await page.getByRole("menu").waitFor({ state: "detached" });
    }
    for (const name of PANELS) {
      await page.getByRole("toolbar", { name: "Panels" }).getByRole("button", { name, exact: true }).click();
      const panel = page.getByRole("complementary");
      await panel.waitFor();
      await waitFor(async () => (await panel.getByText("Loading…").count()) === 0, `the ${name} panel to load`);
      expect(await inEachPalette(`panel-${name.toLowerCase()}`)).toEqual(clean);
      await panel.getByRole("button", { name: `Close ${name}` }).click();
      await panel.waitFor({ state: "detached" });
    }
  });

  test("every section of the settings", async () => {
    const found: Record<string, Record<string, string[]>> = {};
    for (const section of SECTIONS) {
      await openSettingsAt(page, section);
      const faults = await inEachPalette("");
      if (JSON.stringify(faults) !== JSON.stringify(clean)) found[section] = faults;
    }
    await shot(page, "controls-settings");
    expect(found).toEqual({});
    const dialog = page.getByRole("dialog", { name: "Settings", exact: true });
    await dialog.getByRole("button", { name: "Close" }).click();
    await dialog.waitFor({ state: "detached" });
  });

  test("the lock screen", async () => {
    await watched.session.call("lock-configure", { password: "correct horse", requireOnStartup: false });
    await watched.session.call("lock-now");
    await page.getByRole("heading", { name: "Wrenhollow is locked" }).waitFor();
    expect(await inEachPalette("lock")).toEqual(clean);
    await page.getByLabel("Password").fill("correct horse");
    await page.getByRole("button", { name: "Unlock", exact: true }).click();
    await page.getByRole("log", { name: "Messages" }).waitFor();
  });

  test("nothing broke the page's policy or threw", () => {
    expect(model.requests().filter((request) => request.violation)).toEqual([]);
    expect(watched.problems).toEqual([]);
  });
});
