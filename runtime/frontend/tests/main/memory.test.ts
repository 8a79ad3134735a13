// The Memory panel beside the chat, on the real engine: records written
// through the engine's methods reach the open panel, one is added by hand;
// the panel searches them, edits one (its kind, topic and what it
// supersedes), refuses a stale edit with the engine's text, deletes one,
// turns learning off and on, and reads a long memory a page at a time.
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import type { Locator, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, test } from "vitest";
import { oneProjectWorkspace } from "./history-support";
import { projectCall } from "./work-support";
import { axeInEachPalette, NO_FINDINGS, openMain, shot, waitFor, type Watched } from "./support";

interface MemoryRecord {
  id: string;
  text: string;
  topic: string;
  kind: string;
  status: string;
  revision: number;
  supersedesId: string | null;
}

describe("the Memory panel", () => {
  let watched: Watched;
  let folder: string;
  let page: Page;
  let panel: Locator;
  const rows = () => panel.getByRole("list", { name: "Memory records" }).getByRole("listitem");
  const row = (text: string) => rows().filter({ hasText: text });
  const counted = (text: string) => panel.getByRole("status").filter({ hasText: text }).waitFor();

  const engine = <T>(method: string, args: { [key: string]: unknown }) => projectCall<T>(watched.session, method, args);

  async function records(): Promise<MemoryRecord[]> {
    const all: MemoryRecord[] = [];
    for (let offset: number | null = 0; offset !== null;) {
      const listed: { value?: { records: MemoryRecord[]; nextOffset: number | null } } = await engine<{ records: MemoryRecord[]; nextOffset: number | null }>(
        "project-memory-list",
        { offset },
      );
      all.push(...listed.value!.records);
      offset = listed.value!.nextOffset;
    }
    return all;
  }

  const find = async (text: string) => (await records()).find((record) => record.text.startsWith(text));

  beforeAll(async () => {
    folder = mkdtempSync(join(tmpdir(), "main-ui-memory-"));
    watched = await openMain({ prepare: (data) => oneProjectWorkspace(data, "Site", folder) });
    page = watched.session.page;
    await page.setViewportSize({ width: 1280, height: 860 });
    await page.getByRole("heading", { level: 1, name: "Morning" }).waitFor();
  });
  afterAll(async () => {
    await watched?.session.close();
    rmSync(folder, { recursive: true, force: true });
  });

  test("records written through the engine reach the open panel, one is added by hand, and a search finds one", async () => {
    await page.getByRole("button", { name: "Memory", exact: true }).click();
    panel = page.getByRole("complementary", { name: /^Memory/ });
    await panel.getByText("Nothing remembered yet.").waitFor();
    await waitFor(() => panel.getByRole("checkbox", { name: "Learn from this project's chats" }).isChecked(), "learning to show as on");

    for (const record of [
      { text: "The site deploys from the main branch.", topic: "deploy", kind: "decision" },
      { text: "Use tabs in the Makefile.", topic: "style", kind: "preference" },
      { text: "Pages are built with make site.", topic: "build", kind: "fact" },
    ]) {
      expect((await engine("project-memory-save", record)).error).toBeUndefined();
    }
    await counted("3 of 3 records");
    await row("Use tabs in the Makefile.").getByText("style · preference · active").waitFor();

    await panel.getByRole("button", { name: "New memory" }).click();
    const adding = panel.getByRole("form", { name: "New memory" });
    await adding.getByRole("textbox", { name: "Text" }).fill("Ask before deploying on a Friday.");
    await adding.getByRole("textbox", { name: "Topic" }).fill("deploy");
    await adding.getByRole("combobox", { name: "Kind" }).selectOption("preference");
    await adding.getByRole("button", { name: "Add memory" }).click();
    await counted("4 of 4 records");
    expect(await find("Ask before deploying")).toMatchObject({ topic: "deploy", kind: "preference", status: "active" });

    await panel.getByRole("textbox", { name: "Search memory" }).fill("deploys branch");
    await panel.getByRole("textbox", { name: "Search memory" }).press("Enter");
    const results = panel.getByRole("list", { name: "Search results" });
    await results.getByText("The site deploys from the main branch.").waitFor();
    expect(await results.getByRole("listitem").count()).toBe(1);
    await shot(page, "memory-search");
    await panel.getByRole("button", { name: "Clear search" }).click();
    await counted("4 of 4 records");
    expect(await axeInEachPalette(page)).toEqual(NO_FINDINGS);
  });

  test("a record is edited, supersedes another, a stale edit is refused, and one is deleted", async () => {
    const build = row("Pages are built with make site.");
    await build.getByRole("button", { name: "Edit Pages are built with make site." }).click();
    const form = panel.getByRole("form", { name: "Edit memory" });
    await form.getByRole("textbox", { name: "Text" }).fill("Pages are built with make all.");
    await form.getByRole("textbox", { name: "Topic" }).fill("make");
    await form.getByRole("combobox", { name: "Kind" }).selectOption("outcome");
    await form.getByRole("combobox", { name: "Supersedes" }).selectOption({ label: "Use tabs in the Makefile." });
    await form.getByRole("button", { name: "Save" }).click();
    await row("Pages are built with make all.").getByText("make · outcome · active").waitFor();
    // The superseded record stays, marked as such.
    await row("Use tabs in the Makefile.").getByText("style · preference · superseded").waitFor();
    const tabs = await find("Use tabs");
    expect(await find("Pages are built")).toMatchObject({ text: "Pages are built with make all.", topic: "make", kind: "outcome", supersedesId: tabs!.id });

    // The form keeps the revision it was opened at.
    const deploy = row("The site deploys");
    await deploy.getByRole("button", { name: /^Edit The site deploys/ }).click();
    const stale = panel.getByRole("form", { name: "Edit memory" });
    const before = (await find("The site deploys"))!;
    expect(
      (
        await engine("project-memory-save", {
          id: before.id,
          expectedRevision: before.revision,
          text: "The site deploys from the release branch.",
          topic: "deploy",
          kind: "decision",
        })
      ).error,
    ).toBeUndefined();
    await stale.getByRole("textbox", { name: "Text" }).fill("The site deploys by hand.");
    await stale.getByRole("button", { name: "Save" }).click();
    await stale.getByText("Project memory changed since it was read", { exact: true }).waitFor();
    expect((await find("The site deploys"))!.text).toBe("The site deploys from the release branch.");
    await shot(page, "memory-stale-edit");
    await stale.getByRole("button", { name: "Cancel" }).click();

    const gone = row("Use tabs in the Makefile.");
    await gone.getByRole("button", { name: "Delete Use tabs in the Makefile." }).click();
    await page.getByRole("dialog", { name: "Delete this memory?" }).getByRole("button", { name: "Delete" }).click();
    await counted("3 of 3 records");
    expect((await records()).map((record) => record.text).sort()).toEqual([
      "Ask before deploying on a Friday.",
      "Pages are built with make all.",
      "The site deploys from the release branch.",
    ]);
    expect(await axeInEachPalette(page)).toEqual(NO_FINDINGS);
  });

  test("learning is turned off and on again", async () => {
    const box = panel.getByRole("checkbox", { name: "Learn from this project's chats" });
    // The setting comes with the list's first page: until it is read the box stays disabled.
    await waitFor(async () => (await box.isEnabled()) && (await box.isChecked()), "the setting to be read");
    for (const on of [false, true]) {
      await (on ? box.check() : box.uncheck());
      await waitFor(async () => (await box.isChecked()) === on && (await box.isEnabled()), `learning to show as ${on ? "on" : "off"}`);
      expect((await engine<{ settings: { learning: boolean } }>("project-memory-list", { offset: 0 })).value?.settings.learning).toBe(on);
    }
  });

  test("a long memory comes a page at a time, each record once", async () => {
    // Written with the panel closed.
    await page.getByRole("button", { name: "Close Memory" }).click();
    const made = await page.evaluate(async () => {
      const ipc = (window as unknown as { __BRACKMOOR_IPC__: { invoke(n: string, a?: unknown): Promise<{ ok: boolean }> } }).__BRACKMOOR_IPC__;
      // A few at a time: the shell keeps a bound on the requests a page has pending.
      let next = 0;
      let saved = 0;
      const worker = async () => {
        for (let n = next++; n < 505; n = next++) {
          const args = { projectId: "p1", text: `Bulk note ${n}.`, topic: "bulk", kind: "fact" };
          if ((await ipc.invoke("desktop_invoke", { channel: "brackmoor:invoke", method: "project-memory-save", args })).ok) saved += 1;
        }
      };
      await Promise.all(Array.from({ length: 8 }, worker));
      return saved;
    });
    expect(made).toBe(505);
    await page.getByRole("button", { name: "Memory", exact: true }).click();
    await counted("500 of 508 records");
    await panel.getByRole("button", { name: "Show more records" }).click();
    await counted("508 of 508 records");
    expect(await panel.getByRole("button", { name: "Show more records" }).count()).toBe(0);
    const texts = await rows().locator(":scope > p.work-text").allTextContents();
    expect(texts).toHaveLength(508);
    expect(new Set(texts).size).toBe(508);

    // A change landing while the long list is open reads the whole span again.
    const first = (await find("Pages are built"))!;
    expect((await engine("project-memory-delete", { id: first.id, expectedRevision: first.revision })).error).toBeUndefined();
    await counted("507 of 507 records");
    expect(await row("Pages are built").count()).toBe(0);
    await shot(page, "memory-long");
    expect(watched.problems).toEqual([]);
  });
});
