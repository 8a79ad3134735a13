// The sidebar's folding sections, through the real engine: a section closed
// stays closed once the page is loaded again (the engine keeps it), and a
// skill turned off in the sidebar is off for the engine.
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
});
