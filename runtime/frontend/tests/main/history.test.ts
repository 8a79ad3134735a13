// The History panel beside the chat, on the real engine: the project's
// checkpoints made by hand, paged, opened to their files and diffs, local
// history turned off (the engine refuses a checkpoint) and on again, and the
// managed worktrees created, reviewed, archived and opened.
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import type { Locator, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, test } from "vitest";
import { oneProjectWorkspace } from "./history-support";
import { axeInEachPalette, NO_FINDINGS, openMain, shot, waitFor, type Watched } from "./support";

describe("the History panel", () => {
  let watched: Watched;
  let folder: string;
  let project: string;
  let page: Page;
  let panel: Locator;
  const checkpoints = () => panel.getByRole("list", { name: "Checkpoints" });
  const checkpoint = (title: string) =>
    checkpoints()
      .getByRole("listitem")
      .filter({ has: page.getByRole("button", { name: title, exact: true }) });

  async function makeCheckpoint(message: string): Promise<void> {
    await panel.getByRole("textbox", { name: "Checkpoint message" }).fill(message);
    await panel.getByRole("button", { name: "Make checkpoint" }).click();
    await panel.getByText(`Checkpoint made: ${message}.`, { exact: false }).waitFor();
  }

  beforeAll(async () => {
    folder = mkdtempSync(join(tmpdir(), "main-ui-history-"));
    project = join(folder, "notes");
    mkdirSync(project);
    writeFileSync(join(project, "plan.txt"), "first line\nold line\n");
    watched = await openMain({ prepare: (data) => oneProjectWorkspace(data, "Notes", project) });
    page = watched.session.page;
    await page.setViewportSize({ width: 1280, height: 800 });
    await page.getByRole("heading", { level: 1, name: "Morning" }).waitFor();
  });
  afterAll(async () => {
    await watched?.session.close();
    rmSync(folder, { recursive: true, force: true });
  });

  test("opens from the chat's header, starts with no checkpoints and takes one by hand", async () => {
    await page.getByRole("button", { name: "History", exact: true }).click();
    panel = page.getByRole("complementary", { name: /^History/ });
    await panel.getByText("No checkpoints yet.").waitFor();
    await waitFor(() => panel.getByRole("checkbox", { name: "Keep local history" }).isChecked(), "history to show as on");

    await makeCheckpoint("Before the edit");
    await checkpoint("Before the edit").waitFor();
    // Nothing changed since: the engine makes no commit, and the panel says so.
    await panel.getByRole("button", { name: "Make checkpoint" }).click();
    await panel.getByText("Nothing changed since the last checkpoint.", { exact: false }).waitFor();
    expect(await checkpoints().getByRole("listitem").count()).toBe(1);

    // At the window's smallest size the chat keeps its head, its composer and its Send beside the panel.
    await page.setViewportSize({ width: 920, height: 680 });
    for (const control of [
      page.getByRole("button", { name: "Send", exact: true }),
      page.getByRole("textbox", { name: "Message", exact: true }),
      panel.getByRole("button", { name: "Make checkpoint" }),
    ]) {
      const box = await control.boundingBox();
      expect(box && box.x >= 0 && box.x + box.width <= 920).toBe(true);
    }
    await shot(page, "history-narrow");
    // Narrower still (the page in a browser), the panel stands over the chat, whose column keeps its width.
    await page.setViewportSize({ width: 800, height: 600 });
    const column = await page.locator(".workspace-main").boundingBox();
    const over = await panel.boundingBox();
    expect(column && over && column.x + column.width > over.x && column.width >= 500).toBe(true);
    await shot(page, "history-over-chat");
    await page.setViewportSize({ width: 1280, height: 800 });
  });

  test("a checkpoint opens to its files, each file's diff and its content at that point", async () => {
    writeFileSync(join(project, "plan.txt"), "first line\nnew line\n");
    writeFileSync(join(project, "added.txt"), "added\n");
    await makeCheckpoint("After the edit");
    const item = checkpoint("After the edit");
    await item.getByRole("button", { name: "After the edit", exact: true }).click();
    const files = item.getByRole("list", { name: "Files of After the edit" });
    await files.getByRole("button", { name: "Diff of plan.txt" }).waitFor();
    const kinds = Object.fromEntries(
      await files
        .getByRole("listitem")
        .evaluateAll((rows) => rows.map((row) => [row.querySelector(".side-code")?.textContent, row.querySelector(".muted")?.textContent])),
    );
    expect(kinds).toEqual({ "added.txt": "added", "plan.txt": "modified" });

    const plan = files.getByRole("listitem").filter({ hasText: "plan.txt" });
    await plan.getByRole("button", { name: "Diff of plan.txt" }).click();
    const diff = plan.getByLabel("Changes to plan.txt");
    await diff.waitFor();
    expect(await diff.locator(".side-diff-del").allTextContents()).toEqual(["-old line"]);
    expect(await diff.locator(".side-diff-add").allTextContents()).toEqual(["+new line"]);
    expect(await diff.locator(".side-diff-same").allTextContents()).toEqual([" first line"]);

    await plan.getByRole("button", { name: "File plan.txt" }).click();
    expect(await plan.getByLabel("plan.txt at this checkpoint").textContent()).toBe("first line\nnew line\n");
    // The earlier checkpoint still holds the old text.
    const before = checkpoint("Before the edit");
    await before.getByRole("button", { name: "Before the edit", exact: true }).click();
    const earlier = before.getByRole("listitem").filter({ hasText: "plan.txt" });
    await earlier.getByRole("button", { name: "File plan.txt" }).click();
    expect(await earlier.getByLabel("plan.txt at this checkpoint").textContent()).toBe("first line\nold line\n");
    await shot(page, "history-diff");
    expect(await axeInEachPalette(page)).toEqual(NO_FINDINGS);
  });

  test("a long log comes a page at a time", async () => {
    for (let n = 0; n < 30; n += 1) {
      writeFileSync(join(project, "count.txt"), `${n}\n`);
      const made = await watched.session.call("history-operation", { projectId: "p1", action: "checkpoint", message: `Step ${n}` });
      expect((made.value as { ok: boolean }).ok).toBe(true);
    }
    await panel.getByRole("button", { name: "Refresh log" }).click();
    await checkpoint("Step 29").waitFor();
    expect(await checkpoints().getByRole("listitem").count()).toBe(30);
    await panel.getByRole("button", { name: "Show older" }).click();
    await checkpoint("Before the edit").waitFor();
    expect(await checkpoints().getByRole("listitem").count()).toBe(32);
    expect(await panel.getByRole("button", { name: "Show older" }).count()).toBe(0);
  });

  test("a checkpoint of many files scrolls inside the panel, and the window stays where it is", async () => {
    for (let n = 0; n < 40; n += 1) writeFileSync(join(project, `page-${String(n).padStart(2, "0")}.txt`), `page ${n}\n`);
    await makeCheckpoint("Many pages");
    const item = checkpoint("Many pages");
    await item.getByRole("button", { name: "Many pages", exact: true }).click();
    await item.getByRole("list", { name: "Files of Many pages" }).getByRole("button", { name: "Diff of page-39.txt" }).waitFor();
    const body = panel.locator(".side-panel-body");
    const where = () =>
      page.evaluate(() => ({
        document: document.documentElement.scrollHeight,
        window: window.innerHeight,
        scrolled: document.scrollingElement!.scrollTop,
        app: Math.round(document.querySelector(".workspace")!.getBoundingClientRect().top),
      }));
    expect(await where()).toEqual({ document: 800, window: 800, scrolled: 0, app: 0 });
    // The wheel over the panel scrolls the panel to its end, and the window not at all.
    await body.hover();
    for (let n = 0; n < 12; n += 1) await page.mouse.wheel(0, 600);
    await waitFor(() => body.evaluate((box) => box.scrollTop + box.clientHeight >= box.scrollHeight - 1), "the panel scrolled to its end");
    expect(await where()).toEqual({ document: 800, window: 800, scrolled: 0, app: 0 });
    // Reaching a file's buttons by keyboard keeps the window still too.
    await item.getByRole("button", { name: "Diff of page-00.txt" }).focus();
    await page.keyboard.press("Tab");
    expect(await where()).toEqual({ document: 800, window: 800, scrolled: 0, app: 0 });
    await shot(page, "history-many-files");
    await item.getByRole("button", { name: "Many pages", exact: true }).click();
  });

  test("history turned off refuses a checkpoint with the engine's text, and on again takes one", async () => {
    const box = panel.getByRole("checkbox", { name: "Keep local history" });
    await box.uncheck();
    await waitFor(async () => !(await box.isChecked()) && (await box.isEnabled()), "history to show as off");
    writeFileSync(join(project, "plan.txt"), "first line\nthird line\n");
    await panel.getByRole("textbox", { name: "Checkpoint message" }).fill("While off");
    await panel.getByRole("button", { name: "Make checkpoint" }).click();
    await panel.getByText("Automatic local history is disabled for this project.", { exact: true }).waitFor();
    await shot(page, "history-off");

    await box.check();
    await waitFor(async () => (await box.isChecked()) && (await box.isEnabled()), "history to show as on");
    await makeCheckpoint("Back on");
    expect(await panel.getByText("Automatic local history is disabled for this project.").count()).toBe(0);
  });

  test("a worktree is created, reviewed, archived and opened as its own chat", async () => {
    await panel.getByRole("textbox", { name: "Worktree name" }).fill("Try an idea");
    await panel.getByRole("button", { name: "Create worktree" }).click();
    await panel.getByText("Open the worktree chat to work in its isolated folder and branch.", { exact: false }).waitFor();
    const worktree = panel.getByRole("list", { name: "Worktrees" }).getByRole("listitem").filter({ hasText: "Try an idea" });
    await worktree.waitFor();

    await worktree.getByRole("button", { name: "Review Try an idea" }).click();
    await worktree.getByRole("region", { name: "Review of Try an idea" }).getByText("No file changed since it was made.").waitFor();

    await worktree.getByRole("button", { name: "Archive Try an idea" }).click();
    await worktree.getByText("(archived)").waitFor();
    await shot(page, "history-worktrees");
    expect(await axeInEachPalette(page)).toEqual(NO_FINDINGS);

    await worktree.getByRole("button", { name: "Open Try an idea" }).click();
    await page.getByRole("heading", { level: 1, name: "Try an idea" }).waitFor();
    await worktree.getByRole("button", { name: "Archive Try an idea" }).waitFor();
    expect(watched.problems).toEqual([]);
  });
});
