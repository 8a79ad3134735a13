// A workspace larger than the link's line (64 MiB), written into the data
// folder before the engine starts: the window opens on it and lists its
// chats, a chosen chat shows its messages, the search across chats finds a
// message of a chat never opened and opens it there, and a long chat reads
// its older messages when they are asked for and as its start comes near, so
// that Home, find and scrolling reach its first ones.
import { mkdirSync, mkdtempSync, rmSync, statSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, test } from "vitest";
import { openMain, shot, waitFor, type Watched } from "./support";

const AT = "2026-11-01T09:00:00.000Z";
// 1,400 chats of 24 messages of 2,000 characters, and a long chat of 6 MB.
const CHATS = 1400;
const MESSAGES = 24;
const LONG_MESSAGES = 3000;
const FILLER = "The build log of the release, kept for the record: step passed. ".repeat(32).slice(0, 2000);
const NEVER_OPENED = "Chat 987";
const NEEDLE = "The quillwort grows by the north gate.";
const LONG_FIRST = "The very first prompt of the long chat.";
const LONG_EARLY = "bramblewood";
const LONG_LAST = "The last answer of the long chat.";

function message(chatId: string, index: number, content: string) {
  return { id: `${chatId}-m${index}`, role: index % 2 === 0 ? "user" : "assistant", content, at: AT, ...(index % 2 ? { status: "completed" } : {}) };
}

function writeWorkspace(data: string, folder: string): void {
  const chat = (id: string, title: string, messages: unknown[]) => ({ id, projectId: "p1", title, access: "inherit", messages, createdAt: AT });
  const chats = Array.from({ length: CHATS }, (_, number) =>
    chat(
      `c${number}`,
      `Chat ${number}`,
      Array.from({ length: MESSAGES }, (_, index) =>
        message(`c${number}`, index, number === 987 && index === 7 ? NEEDLE : index === MESSAGES - 1 ? `The last of chat ${number}.` : FILLER),
      ),
    ),
  );
  const long = Array.from({ length: LONG_MESSAGES }, (_, index) =>
    message("long", index, index === 0 ? LONG_FIRST : index === 4 ? `Prompt 4 names the ${LONG_EARLY}.` : index === LONG_MESSAGES - 1 ? LONG_LAST : FILLER),
  );
  chats.push(chat("long", "Long chat", long));
  mkdirSync(join(folder, "site"), { recursive: true });
  const workspace = {
    setupComplete: true,
    projects: [{ id: "p1", name: "Site", path: join(folder, "site"), access: "workspace" }],
    chats,
    activeChatId: "c0",
    activeProjectId: "p1",
  };
  writeFileSync(join(data, "workspace.json"), JSON.stringify(workspace));
  if (statSync(join(data, "workspace.json")).size <= 64 << 20) throw new Error("the workspace is not past the line");
}

describe("a workspace past the link's line", () => {
  let watched: Watched;
  let folder: string;
  let page: Page;

  beforeAll(async () => {
    folder = mkdtempSync(join(tmpdir(), "main-ui-large-"));
    watched = await openMain({ prepare: (data) => writeWorkspace(data, folder) });
    page = watched.session.page;
  });
  afterAll(async () => {
    await watched?.session.close();
    rmSync(folder, { recursive: true, force: true });
  });

  const log = () => page.getByRole("log", { name: "Messages" });
  const lastArticle = () => log().locator("article").last();
  const heading = () => page.getByRole("heading", { level: 1 }).textContent();

  test("opens on its chats and shows the open chat's messages; a chosen chat shows its own", async () => {
    await page.getByRole("textbox", { name: "Message" }).waitFor();
    await page.getByRole("button", { name: "Chat 0", exact: true }).waitFor();
    await waitFor(async () => (await lastArticle().textContent())?.includes("The last of chat 0.") ?? false, "the open chat's last message");
    await shot(page, "large-workspace-open");
    await page.getByRole("button", { name: "Chat 1", exact: true }).click();
    await waitFor(async () => (await lastArticle().textContent())?.includes("The last of chat 1.") ?? false, "the chosen chat's last message");
    expect(await heading()).toBe("Chat 1");
    expect(watched.problems).toEqual([]);
  });

  test("the search across chats finds a message of a chat never opened and opens it at the hit", async () => {
    const box = page.getByRole("combobox", { name: "Search chats" });
    await box.fill("quillwort grows");
    await page.getByRole("status").filter({ hasText: "1 chat." }).waitFor();
    const results = page.getByRole("listbox", { name: "Chats that hold the text" });
    const hit = results.getByRole("group", { name: NEVER_OPENED }).getByRole("option");
    expect(await hit.textContent()).toContain(NEEDLE);
    await box.press("Enter");
    await waitFor(async () => (await heading()) === NEVER_OPENED, "the chat of the hit to open");
    await waitFor(async () => (await log().locator("mark.find-current").textContent()) === "quillwort grows", "the hit marked in its message");
    await box.press("Escape");
    expect(watched.problems).toEqual([]);
  });

  /** Opens a chat by its title through the search across chats (the list draws only the rows in sight). */
  async function openByTitle(title: string) {
    const box = page.getByRole("combobox", { name: "Search chats" });
    await box.fill(title);
    await page.getByRole("listbox", { name: "Chats that hold the text" }).getByRole("group", { name: title, exact: true }).getByRole("option").first().click();
    await waitFor(async () => (await heading()) === title, `${title} to open`);
    await box.press("Escape");
  }

  test("a long chat reads its older messages when asked and as its start comes near: Home, find and scrolling reach its first ones", async () => {
    await openByTitle("Long chat");
    await waitFor(async () => (await lastArticle().textContent())?.includes(LONG_LAST) ?? false, "the long chat's last answer");
    await log().focus();
    // Home reads the older messages back to the first, and the view goes there.
    await page.keyboard.press("Home");
    await waitFor(async () => (await log().textContent())?.includes(LONG_FIRST) ?? false, "the long chat's first message", 60_000);
    await waitFor(async () => (await log().evaluate((element) => element.scrollTop)) === 0, "the view at the very top");
    await page.keyboard.press("End");
    await openByTitle("Chat 1399");
    await openByTitle("Long chat");
    await waitFor(async () => (await lastArticle().textContent())?.includes(LONG_LAST) ?? false, "the long chat again");
    await page.keyboard.press("Control+f");
    await page.getByRole("searchbox", { name: "Find in chat" }).fill(LONG_EARLY);
    await waitFor(async () => (await page.locator(".find-count").textContent()) === "0 of 1", "the older message's hit counted");
    await page.keyboard.press("Enter");
    await waitFor(async () => (await log().locator("mark.find-current").textContent()) === LONG_EARLY, "the hit in the older message marked");
    await shot(page, "large-workspace-find");
    await page.keyboard.press("Escape");

    // Scrolled up as a person scrolls, it reads the older ones as its start comes near.
    await openByTitle("Chat 1398");
    await openByTitle("Long chat");
    await waitFor(async () => (await lastArticle().textContent())?.includes(LONG_LAST) ?? false, "the long chat once more");
    await waitFor(
      async () => {
        await log().evaluate((element) => (element.scrollTop = 0));
        return (await log().textContent())?.includes(LONG_FIRST) ?? false;
      },
      "the first message, scrolled to",
      60_000,
    );
    expect(watched.problems).toEqual([]);
  });
});
