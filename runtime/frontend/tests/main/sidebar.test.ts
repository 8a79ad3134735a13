// The sidebar's folding sections, through the real engine: a section closed
// stays closed once the page is loaded again (the engine keeps it), and a
// skill turned off in the sidebar is off for the engine. Then the chats
// deleted one by one: the focus goes to the next chat, and with none left
// to the New chat button, while "No chats yet." stands under the heading.
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, test } from "vitest";
import { axeInEachPalette, NO_FINDINGS, openMorning, shot, waitFor, type Watched } from "./support";

interface Stored {
  sidebar?: { projectsExpanded?: boolean; skillsExpanded?: boolean };
  skills: { name: string; enabled: boolean }[];
}

describe("the sidebar's sections", () => {
  let watched: Watched;
  let folder: string;
  let page: Page;
  const stored = async () => ((await watched.session.call("state")).value as { value: Stored }).value;

  beforeAll(async () => {
    folder = mkdtempSync(join(tmpdir(), "main-ui-sidebar-"));
    watched = await openMorning(folder);
    page = watched.session.page;
    // A skill made behind the page's back: the page reads it on its next load.
    await watched.session.call("mutate", { operation: "skill-add", value: { name: "Tidy commits", content: "# Tidy commits\nOne change a commit." } });
    await page.reload();
    await page.getByRole("heading", { level: 1, name: "Morning" }).waitFor();
  });
  afterAll(async () => {
    await watched?.session.close();
    rmSync(folder, { recursive: true, force: true });
  });

  const fold = (name: string) => page.getByRole("navigation", { name: "Projects and chats" }).getByRole("button", { name, exact: true });

  test("a section closed stays closed after a reload, and opens again", async () => {
    await expect.poll(() => fold("Projects").getAttribute("aria-expanded")).toBe("true");
    await fold("Projects").click();
    await expect.poll(() => fold("Projects").getAttribute("aria-expanded")).toBe("false");
    await page.getByRole("button", { name: "Site", exact: true }).waitFor({ state: "detached" });
    expect((await stored()).sidebar?.projectsExpanded).toBe(false);
    // The chats of the open project stay in sight.
    await page.getByRole("button", { name: "Morning" }).waitFor();
    await page.reload();
    await page.getByRole("heading", { level: 1, name: "Morning" }).waitFor();
    expect(await fold("Projects").getAttribute("aria-expanded")).toBe("false");
    expect(await page.getByRole("button", { name: "Site", exact: true }).count()).toBe(0);
    await fold("Projects").press("Enter");
    await page.getByRole("button", { name: "Site", exact: true }).waitFor();
    expect((await stored()).sidebar?.projectsExpanded).toBe(true);
  });

  test("the skills are listed and turned on or off where they stand", async () => {
    const skills = page.getByRole("region", { name: "Skills" });
    const tidy = skills.getByRole("checkbox", { name: "Tidy commits" });
    await waitFor(async () => (await tidy.count()) === 1, "the skill in the sidebar");
    expect(await tidy.isChecked()).toBe(true);
    await tidy.click();
    await expect.poll(async () => (await stored()).skills.find((skill) => skill.name === "Tidy commits")?.enabled).toBe(false);
    await expect.poll(() => tidy.isChecked()).toBe(false);
    await shot(page, "sidebar-sections");
    expect(await axeInEachPalette(page)).toEqual(NO_FINDINGS);
    await fold("Skills").click();
    await tidy.waitFor({ state: "detached" });
    expect((await stored()).sidebar?.skillsExpanded).toBe(false);
  });

  test("a chat deleted gives the focus to the next chat, and the last one to New chat", async () => {
    for (const title of ["Second", "Third"]) await watched.session.call("mutate", { operation: "chat-create", value: { title, activate: false } });
    await page.reload();
    await page.getByRole("heading", { level: 1, name: "Morning" }).waitFor();
    const sidebar = page.getByRole("navigation", { name: "Projects and chats" });
    const rows = () => sidebar.getByRole("list", { name: "Chats of Site" }).getByRole("button").allTextContents();
    const focused = () => page.evaluate(() => (document.activeElement as HTMLElement | null)?.textContent?.trim() ?? "");
    const remove = async (title: string) => {
      await sidebar.getByRole("button", { name: title, exact: true }).click();
      await page.getByRole("heading", { level: 1, name: title }).waitFor();
      await page.getByRole("button", { name: "Chat actions" }).click();
      await page.getByRole("menuitem", { name: "Delete chat" }).click();
      await page.getByRole("dialog", { name: "Delete chat" }).getByRole("button", { name: "Delete", exact: true }).click();
      await sidebar.getByRole("button", { name: title, exact: true }).waitFor({ state: "detached" });
    };
    await waitFor(async () => (await rows()).join() === "Third,Second,Morning", "the three chats, newest first");
    // The one below it in the list, else the one above.
    await remove("Second");
    await waitFor(async () => (await focused()) === "Morning", "the focus on the next chat");
    await remove("Morning");
    await waitFor(async () => (await focused()) === "Third", "the focus on the chat above");
    await remove("Third");
    await waitFor(async () => (await focused()) === "New chat", "the focus on New chat");
    // The word that no chat is there stands where the chats would, under their heading.
    const head = (await sidebar.getByRole("heading", { name: "Chats" }).boundingBox())!;
    const empty = (await sidebar.getByText("No chats yet.").boundingBox())!;
    expect(empty.y - (head.y + head.height)).toBeLessThan(32);
    await shot(page, "sidebar-no-chats");
  });
});
