// The search across chats in the sidebar, over a workspace written into the
// data folder: titles and messages of every project's chats, internal chats
// left out, the keyboard, and a chosen hit opening its chat.
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, test } from "vitest";
import { axeInEachPalette, NO_FINDINGS, openMain, shot, waitFor, type Watched } from "./support";

const AT = "2026-11-01T09:00:00.000Z";
const FILLER = "The build log of the release, kept for the record: step passed. ";

function messages(chatNumber: number, special: Record<number, string> = {}) {
  return Array.from({ length: 100 }, (_, index) => ({
    id: `c${chatNumber}-m${index}`,
    role: index % 2 === 0 ? "user" : "assistant",
    content: special[index] ?? `${FILLER}Chat ${chatNumber}, message ${index}.`,
    at: AT,
  }));
}

/** Two projects, 40 chats of 100 messages; the word "zephyr" where the test looks for it. */
function writeWorkspace(data: string, folder: string): void {
  const chat = (number: number, projectId: string, title: string, extra: Record<string, unknown> = {}, special: Record<number, string> = {}) => ({
    id: `c${number}`,
    projectId,
    title,
    access: "inherit",
    messages: messages(number, special),
    createdAt: AT,
    ...extra,
  });
  const chats = Array.from({ length: 36 }, (_, number) => chat(number, "p1", `Chat ${number}`));
  chats.push(chat(36, "p1", "Release notes", {}, { 60: "We named the release Zephyr after the west wind.", 80: "ZEPHYR ships on Friday." }));
  chats.push(chat(37, "p2", "Zephyr tooling"));
  chats.push(chat(38, "p1", "Helper run", { internalAgent: true }, { 3: "zephyr inside a helper" }));
  chats.push(chat(39, "p2", "Worker", { multiModelWorker: true }, { 3: "zephyr inside a worker" }));
  const workspace = {
    setupComplete: true,
    projects: [
      { id: "p1", name: "Site", path: join(folder, "site"), access: "workspace" },
      { id: "p2", name: "Tools", path: join(folder, "tools"), access: "workspace" },
    ],
    chats,
    activeChatId: "c0",
    activeProjectId: "p1",
  };
  mkdirSync(join(folder, "site"), { recursive: true });
  mkdirSync(join(folder, "tools"), { recursive: true });
  writeFileSync(join(data, "workspace.json"), JSON.stringify(workspace));
}

describe("the search across chats", () => {
  let watched: Watched;
  let folder: string;
  let page: Page;

  beforeAll(async () => {
    folder = mkdtempSync(join(tmpdir(), "main-ui-search-"));
    watched = await openMain({ prepare: (data) => writeWorkspace(data, folder) });
    page = watched.session.page;
    await page.getByRole("button", { name: "Chat 0", exact: true }).waitFor();
  });
  afterAll(async () => {
    await watched?.session.close();
    rmSync(folder, { recursive: true, force: true });
  });

  const box = () => page.getByRole("combobox", { name: "Search chats" });
  const results = () => page.getByRole("listbox", { name: "Chats that hold the text" });
  const groups = async () =>
    results()
      .getByRole("group")
      .evaluateAll((nodes) => nodes.map((node) => node.getAttribute("aria-label")));

  test("finds titles and messages of every project, whatever the case, and leaves internal chats out", async () => {
    await box().fill("zephyr");
    await page.getByRole("status").filter({ hasText: "2 chats." }).waitFor();
    expect(await groups()).toEqual(["Zephyr tooling", "Release notes"]);
    const notes = results().getByRole("group", { name: "Release notes" });
    const hits = await notes.getByRole("option").allTextContents();
    expect(hits).toHaveLength(2);
    expect(hits[0]).toContain("We named the release Zephyr after the west wind.");
    expect(hits[1]).toContain("ZEPHYR ships on Friday.");
    expect(await notes.locator("mark").allTextContents()).toEqual(["Zephyr", "ZEPHYR"]);
    // While it searches the lists of projects and chats make room for the results.
    expect(await page.getByRole("button", { name: "Add project" }).count()).toBe(0);
    await shot(page, "search-results");
    await page.setViewportSize({ width: 920, height: 680 });
    await box().press("ArrowDown");
    expect(await axeInEachPalette(page)).toEqual(NO_FINDINGS);

    await box().fill("no chat says this");
    await page.getByRole("status").filter({ hasText: "No chat holds this text." }).waitFor();
    expect(watched.problems).toEqual([]);
  });

  test("arrows move through the results, Enter opens the chat of the hit, Esc clears the search", async () => {
    await box().fill("ZEPHYR");
    await page.getByRole("status").filter({ hasText: "2 chats." }).waitFor();
    const active = () => page.locator("[role=option][aria-selected=true]").textContent();
    // The page draws a key's change in the next frame.
    const activeHolds = (text: string) => waitFor(async () => (await active())?.includes(text), `the hit "${text}" chosen`);
    // The first result is the title of the chat in the other project.
    await activeHolds("Zephyr tooling");
    await box().press("ArrowDown");
    await activeHolds("We named the release Zephyr");
    await box().press("ArrowDown");
    await activeHolds("ships on Friday");
    await box().press("ArrowDown");
    await activeHolds("Zephyr tooling");
    await box().press("ArrowUp");
    await activeHolds("ships on Friday");
    expect(await box().getAttribute("aria-activedescendant")).toBe(await page.locator("[role=option][aria-selected=true]").getAttribute("id"));

    await box().press("Enter");
    await waitFor(async () => (await page.getByRole("heading", { level: 1 }).textContent()) === "Release notes", "the chat of the hit to open");
    const state = (await watched.session.call("state")).value as { value: { activeChatId: string; activeProjectId: string } };
    expect([state.value.activeProjectId, state.value.activeChatId]).toEqual(["p1", "c36"]);
    await shot(page, "search-opened");

    // A hit in the other project selects that project too.
    await box().press("ArrowDown");
    await box().press("Enter");
    await waitFor(async () => (await page.getByRole("heading", { level: 1 }).textContent()) === "Zephyr tooling", "the other project's chat to open");
    const other = (await watched.session.call("state")).value as { value: { activeChatId: string; activeProjectId: string } };
    expect([other.value.activeProjectId, other.value.activeChatId]).toEqual(["p2", "c37"]);

    await box().press("Escape");
    await waitFor(async () => (await box().inputValue()) === "", "the search box cleared");
    await page.getByRole("button", { name: "Add project" }).waitFor();
    await page.getByRole("button", { name: "Zephyr tooling", exact: true }).waitFor();
    expect(watched.problems).toEqual([]);
  });

  test("a click on a hit opens its chat too", async () => {
    await box().fill("message 42.");
    await page.getByRole("status").filter({ hasText: "chats." }).waitFor();
    await results().getByRole("group", { name: "Chat 7" }).getByRole("option").first().click();
    await waitFor(async () => (await page.getByRole("heading", { level: 1 }).textContent()) === "Chat 7", "Chat 7 to open");
    await box().press("Escape");
    expect(watched.problems).toEqual([]);
  });
});
