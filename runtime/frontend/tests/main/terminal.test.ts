// The Terminal panel beside the chat and the Claude Code sign-in terminal,
// on the real engine: the engine runs the tests' interactive stand-in of
// the Claude Code program (tests/fakes/fake_claude_terminal.py, which
// echoes each line it reads and answers a few commands of its own) on real
// pseudo-terminals; what it prints is read off the drawn terminal, what it
// sees of its terminal's size it reports itself, and the page's policy
// must refuse nothing the terminal does.
import { mkdirSync, mkdtempSync, rmSync, symlinkSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import type { Locator, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, test } from "vitest";
import { REPOSITORY } from "../support/ui-dev";
import { oneProjectWorkspace } from "./history-support";
import { axeInEachPalette, NO_FINDINGS, openMain, shot, waitFor, openSettingsAt, type Watched } from "./support";

const FAKE = join(REPOSITORY, "tests/fakes/fake_claude_terminal.py");

describe("the Terminal panel", () => {
  let watched: Watched;
  let folder: string;
  let claude: string;
  let page: Page;
  let panel: Locator;

  const tab = (name: string) => panel.getByRole("tab", { name: new RegExp(`^${name} ·`) });
  /** Chooses a tab and waits until its page is the one drawn: the page draws a choice at its next frame. */
  async function choose(name: string): Promise<void> {
    await tab(name).click();
    await shownPage(name);
  }
  async function shownPage(name: string): Promise<void> {
    const controls = await tab(name).getAttribute("aria-controls");
    await waitFor(
      async () => (await tab(name).getAttribute("aria-selected")) === "true" && (await panel.locator(`[id="${controls}"]`).isVisible()),
      `the page of ${name} to be drawn`,
    );
  }
  /** The shown terminal's screen as text, one line a row. */
  const screen = () => panel.getByRole("tabpanel").locator(".xterm-rows");
  const screenText = () => screen().innerText();
  const seeOnScreen = (text: string, what = `"${text}" on the terminal`) => waitFor(async () => (await screenText()).includes(text), what);
  /** Types a line into the shown terminal, as a person would. */
  async function typeLine(text: string): Promise<void> {
    try {
      await panel.getByRole("tabpanel").locator(".terminal-box").click({ timeout: 15_000 });
    } catch (error) {
      // What the panel held when its terminal could not be reached, beside the error.
      const held = await panel.evaluate((element) =>
        element.outerHTML.replace(/<div class="xterm-rows"[\s\S]*?<\/div><\/div>/g, "[rows]").replace(/<style>[^<]*<\/style>/g, ""),
      );
      const boxes = await panel
        .locator(".terminal-box")
        .evaluateAll((found) => found.map((box) => `${JSON.stringify(box.getBoundingClientRect())} hidden=${(box as HTMLElement).hidden}`));
      await shot(page, "terminal-unreachable");
      throw new Error(`${error instanceof Error ? error.message : String(error)}\nthe boxes: ${boxes.join("; ")}\nthe panel: ${held.slice(0, 6000)}`);
    }
    await page.keyboard.type(text);
    await page.keyboard.press("Enter");
  }
  /** The fake's own answer to `!stty` on the shown terminal: its rows and columns. */
  async function sttySize(): Promise<[number, number]> {
    const before = ((await screenText()).match(/fake-result stty \d+ \d+/g) ?? []).length;
    await typeLine("!stty");
    let found: [number, number] | null = null;
    await waitFor(async () => {
      const all = [...(await screenText()).matchAll(/fake-result stty (\d+) (\d+)/g)];
      const last = all.length > before ? all.at(-1) : undefined;
      if (last) found = [Number(last[1]), Number(last[2])];
      return found !== null;
    }, "the program's report of its size");
    return found!;
  }
  const drawnRows = () => screen().evaluate((rows) => rows.children.length);

  beforeAll(async () => {
    folder = mkdtempSync(join(tmpdir(), "main-ui-terminal-"));
    mkdirSync(join(folder, "site"));
    mkdirSync(join(folder, "bin"));
    claude = join(folder, "bin", "claude");
    symlinkSync(FAKE, claude);
    watched = await openMain({ prepare: (data) => oneProjectWorkspace(data, "Site", join(folder, "site")) });
    page = watched.session.page;
    await page.setViewportSize({ width: 1280, height: 800 });
    await page.getByRole("heading", { level: 1, name: "Morning" }).waitFor();
  });
  afterAll(async () => {
    await watched?.session.close();
    if (folder) rmSync(folder, { recursive: true, force: true });
  });

  test("a session starts in the panel, draws the program's colours, and the typed line comes back on screen", async () => {
    await page.getByRole("button", { name: "Terminal", exact: true }).click();
    panel = page.getByRole("complementary", { name: /^Terminal/ });
    await panel.getByText("No terminal yet.").waitFor();
    // Before Claude Code is set up the panel says what is missing, and leads to it by the name the engine uses.
    expect(await panel.getByRole("button", { name: "New terminal" }).isDisabled()).toBe(true);
    await panel.getByText("A terminal runs Claude Code: turn on Native sessions in the settings first.", { exact: false }).waitFor();
    await panel.getByRole("button", { name: "Open Native sessions" }).click();
    const settings = page.getByRole("dialog", { name: "Settings", exact: true });
    await settings.getByText("Wrenhollow's configuration").waitFor();
    await waitFor(() => page.evaluate(() => document.activeElement?.textContent === "Native sessions"), "the Native sessions heading to take the focus");
    await shot(page, "terminal-native-sessions");
    // Turned on there as a person would: the program saved, then the box.
    const native = settings.getByRole("region", { name: "Native sessions", exact: true });
    await native.getByLabel("Claude Code program (empty to look for it)").fill(claude);
    await native.getByRole("button", { name: "Save", exact: true }).click();
    await native.getByRole("status").getByText("Saved.").waitFor();
    await native.getByRole("checkbox", { name: "Use Claude Code" }).check();
    await waitFor(
      async () =>
        ((await watched.session.call("state")).value as { value: { settings: { nativeClaude?: { enabled?: boolean } } } }).value.settings.nativeClaude
          ?.enabled === true,
      "Native sessions to be on",
    );
    await settings.getByRole("button", { name: "Close" }).click();
    await settings.waitFor({ state: "detached" });
    await panel.getByRole("button", { name: "New terminal" }).click();
    await tab("Terminal 1").waitFor();
    await shownPage("Terminal 1");
    await seeOnScreen("ready");
    expect(await screenText()).toContain("split € done");
    expect(await tab("Terminal 1").getAttribute("aria-selected")).toBe("true");
    await panel.getByText(`Running · ${claude} 2.0.14`).waitFor();

    await typeLine("hello from the page");
    await waitFor(async () => (await screenText()).split("\n").some((row) => row.trim() === "hello from the page"), "the echo on screen");
    // The version in its 24-bit colour, drawn through the cell's own style.
    const orange = await screen().evaluate((rows) =>
      [...rows.querySelectorAll("span")].some((span) => span.textContent === "2.0.14" && getComputedStyle(span).color === "rgb(255, 160, 0)"),
    );
    expect(orange).toBe(true);
    // The terminal's own style elements apply: its rows are laid out in cells of a measured size.
    const cell = await screen().evaluate((rows) => getComputedStyle(rows.querySelector("span")!).display);
    expect(cell).toBe("inline-block");
    expect(watched.problems).toEqual([]);
    await shot(page, "terminal-session");
    expect(await axeInEachPalette(page)).toEqual(NO_FINDINGS);
  });

  test("the program sees the size the terminal is fitted to, and the new one when the panel changes size", async () => {
    const [rows, cols] = await sttySize();
    expect(rows).toBe(await drawnRows());
    expect(cols).toBeGreaterThan(10);
    // The panel is a share of the window's width: a narrower window, fewer columns.
    await page.setViewportSize({ width: 900, height: 640 });
    let now: [number, number] = [rows, cols];
    await waitFor(
      async () => {
        now = await sttySize();
        return now[1] < cols && now[0] === (await drawnRows());
      },
      "the program to see the narrower terminal",
      30_000,
    );
    expect(now[0]).toBeLessThan(rows);
    await page.setViewportSize({ width: 1280, height: 800 });
  });

  test("a second session is its own; switching back shows the first as it was and typing reaches it", async () => {
    await panel.getByRole("button", { name: "New terminal" }).click();
    await tab("Terminal 2").waitFor();
    await shownPage("Terminal 2");
    await seeOnScreen("ready");
    expect(await screenText()).not.toContain("hello from the page");
    await typeLine("only in two");
    await seeOnScreen("only in two");

    // By keyboard: the arrow moves between the tabs.
    await tab("Terminal 2").focus();
    await page.keyboard.press("ArrowLeft");
    await shownPage("Terminal 1");
    expect(await tab("Terminal 1").evaluate((element) => element === document.activeElement)).toBe(true);
    await seeOnScreen("hello from the page");
    expect(await screenText()).not.toContain("only in two");
    await typeLine("back in one");
    await seeOnScreen("back in one");
    await choose("Terminal 2");
    await seeOnScreen("only in two");
    expect(await screenText()).not.toContain("back in one");
  });

  test("a stopped session and one whose program exits say how they ended, and take no more typing", async () => {
    await panel.getByRole("button", { name: "Stop Terminal 2" }).click();
    await tab("Terminal 2")
      .filter({ hasText: /Stopped/ })
      .waitFor();
    await panel
      .getByRole("tabpanel")
      .getByText(/^Stopped/)
      .waitFor();
    expect(await panel.getByRole("button", { name: "Stop Terminal 2" }).count()).toBe(0);

    await choose("Terminal 1");
    await typeLine("!exit 3");
    await tab("Terminal 1").filter({ hasText: "Exited with code 3" }).waitFor();
    await panel.getByRole("tabpanel").getByText("Exited with code 3").waitFor();
    const listed = (await watched.session.call("native-list", { projectId: "p1" })).value as { value: { status: string; exitCode: number | null }[] };
    expect(listed.value.map((each) => [each.status, each.exitCode])).toEqual([
      ["exited", 3],
      ["stopped", expect.anything()],
    ]);
    // Typing into an ended session sends nothing: the screen stays as it was.
    const before = await screenText();
    await typeLine("after the end");
    expect(await screenText()).toBe(before);
    await shot(page, "terminal-ended");
    expect(watched.problems).toEqual([]);
  });

  test("the sign-in terminal opens from the Claude Code settings and ends when its window closes", async () => {
    await page
      .getByRole("complementary", { name: /^Terminal/ })
      .getByRole("button", { name: "Close Terminal" })
      .click();
    await openSettingsAt(page, "Native sessions");
    const settings = page.getByRole("dialog", { name: "Settings", exact: true });
    const form = settings.getByRole("form", { name: "Claude Code" });
    await form.getByRole("button", { name: "Sign in to Claude Code" }).click();
    const dialog = page.getByRole("dialog", { name: "Sign in to Claude Code" });
    const signInScreen = dialog.locator(".xterm-rows");
    await waitFor(async () => (await signInScreen.innerText()).includes("ready"), "the sign-in program's greeting");
    // Run by itself: no project tools are handed to it.
    expect(await signInScreen.innerText()).toContain("mcp-config none");
    await dialog.locator(".terminal-box").click();
    await page.keyboard.type("signing in");
    await page.keyboard.press("Enter");
    await waitFor(async () => (await signInScreen.innerText()).includes("signing in"), "the echo in the sign-in terminal");
    await shot(page, "terminal-sign-in");
    expect(await axeInEachPalette(page)).toEqual(NO_FINDINGS);
    await dialog.getByRole("button", { name: "Close", exact: true }).click();
    await waitFor(async () => {
      const listed = (await watched.session.call("native-list", { authOnly: true })).value as { value: { status: string }[] };
      return listed.value.length === 1 && listed.value[0]!.status === "stopped";
    }, "the sign-in session to end");
    expect(watched.problems).toEqual([]);
  });
});
