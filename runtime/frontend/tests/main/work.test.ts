// The Board panel beside the chat, on the real engine: a model's review
// report files Action Items through its tool while the panel is open, items
// are added through the engine's methods, and the board shows them filtered,
// searched and paged; an item is added by hand, edited, a stale edit refused
// with the engine's text, and deleted; a report is closed, exported through the save
// dialog and deleted.
import { existsSync, mkdirSync, mkdtempSync, readFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import type { Locator, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, test } from "vitest";
import { oneProjectWorkspace } from "./history-support";
import { projectCall } from "./work-support";
import {
  axeInEachPalette,
  chatStep,
  closeAll,
  done,
  FakeModel,
  line,
  ndjson,
  NO_FINDINGS,
  openMain,
  psStep,
  setUpWorkspace,
  shot,
  toolCall,
  waitFor,
  type Watched,
} from "./support";

const FINDINGS = Array.from({ length: 25 }, (_, n) => ({
  title: `Finding ${String(n + 1).padStart(2, "0")}`,
  kind: n % 2 ? "bug" : "task",
  severity: n < 3 ? "P1" : "P2",
  details: n === 7 ? "The needle hides in the footer." : `Details of finding ${n + 1}.`,
  acceptance: "The page reads well.",
}));

describe("the Board panel", () => {
  let watched: Watched;
  let model: FakeModel;
  let folder: string;
  let page: Page;
  let panel: Locator;
  const exported = () => join(folder, "out", "review.md");
  const items = () => panel.getByRole("list", { name: "Action Items" }).getByRole("listitem");
  const item = (ref: string) => items().filter({ has: page.getByRole("button", { name: new RegExp(`^${ref} `) }) });
  const reports = () => panel.getByRole("list", { name: "Reports" }).getByRole("listitem");
  const counted = (text: string) => panel.getByRole("status").filter({ hasText: text }).waitFor();
  const refsShown = () => panel.getByRole("list", { name: "Action Items" }).locator(":scope > li .side-item-head .side-code").allTextContents();

  beforeAll(async () => {
    folder = mkdtempSync(join(tmpdir(), "main-ui-work-"));
    mkdirSync(join(folder, "site"));
    mkdirSync(join(folder, "out"));
    model = await FakeModel.start([
      psStep,
      chatStep(
        { role: "user", content: "review the site" },
        ndjson([toolCall("project_work_create_report", { title: "Site review", summary: "Read every page.", findings: FINDINGS }), done]),
      ),
      chatStep({ role: "tool" }, ndjson([line("Filed the review."), done])),
    ]);
    watched = await openMain({ dialogAnswers: [exported()], prepare: (data) => oneProjectWorkspace(data, "Site", join(folder, "site")) });
    page = watched.session.page;
    await setUpWorkspace(watched.session, model);
    await page.reload();
    await page.setViewportSize({ width: 1280, height: 860 });
    await page.getByRole("heading", { level: 1, name: "Morning" }).waitFor();
  });
  afterAll(() => closeAll(watched, model, folder));

  const engine = <T>(method: string, args: { [key: string]: unknown }) => projectCall<T>(watched.session, method, args);

  /** The item as the engine holds it now. */
  async function engineItem(ref: string): Promise<{ revision: number; title: string; kind: string; status: string }> {
    const answer = await engine<{ revision: number; title: string; kind: string; status: string }>("project-work-get", { ref });
    if (!answer.value) throw new Error(`no item ${ref}: ${answer.error}`);
    return answer.value;
  }

  test("a model's review fills the open board, which pages its items without repeating one", async () => {
    await page.getByRole("button", { name: "Board", exact: true }).click();
    panel = page.getByRole("complementary", { name: /^Board/ });
    await panel.getByText("No items.").waitFor();
    await panel.getByText("No reports.").waitFor();

    await page.getByRole("textbox", { name: "Message", exact: true }).fill("review the site");
    await page.getByRole("button", { name: "Send", exact: true }).click();
    await page.getByText("Filed the review.").waitFor();
    // The tool's change reached the open panel through the board's event.
    await counted("20 of 25 items");
    await reports().filter({ hasText: "Site review" }).waitFor();

    await panel.getByRole("button", { name: "Show more items" }).click();
    await counted("25 of 25 items");
    expect(await panel.getByRole("button", { name: "Show more items" }).count()).toBe(0);
    // Severity first: the three P1 findings lead.
    const shown = await refsShown();
    expect(shown.slice(0, 3).sort()).toEqual(["ACT-0001", "ACT-0002", "ACT-0003"]);
    expect(new Set(shown).size).toBe(25);

    // An item added through the engine's method while the long list is open: it joins once, in its place.
    const added = await engine("project-work-save", { title: "Fix the broken link", kind: "bug", severity: "P0", details: "The footer links nowhere." });
    expect(added.error).toBeUndefined();
    await counted("26 of 26 items");
    expect((await refsShown())[0]).toBe("ACT-0026");
    expect(new Set(await refsShown()).size).toBe(26);
    await shot(page, "work-board");
    expect(await axeInEachPalette(page)).toEqual(NO_FINDINGS);
  });

  test("the status filter and the search narrow the list", async () => {
    const before = await engineItem("ACT-0010");
    const blocked = await engine("project-work-update", { ref: "ACT-0010", expectedRevision: before.revision, status: "blocked", note: "Waits on the host." });
    expect(blocked.error).toBeUndefined();
    const show = panel.getByRole("combobox", { name: "Show" });
    const cases: [string, string[], string][] = [
      ["blocked", ["ACT-0010"], "1 of 1 items"],
      ["fixed", [], "No items."],
    ];
    for (const [status, expected, said] of cases) {
      await show.selectOption(status);
      await counted(said);
      expect(await refsShown()).toEqual(expected);
    }
    await show.selectOption("active");
    await counted("20 of 26 items");

    await panel.getByRole("textbox", { name: "Search items" }).fill("needle");
    await panel.getByRole("textbox", { name: "Search items" }).press("Enter");
    await waitFor(async () => JSON.stringify(await refsShown()) === JSON.stringify(["ACT-0008"]), "the one match");
    await panel.getByRole("textbox", { name: "Search items" }).fill("nothing like it");
    await panel.getByRole("button", { name: "Search", exact: true }).first().click();
    await panel.getByText("No item matches.").waitFor();
    await panel.getByRole("textbox", { name: "Search items" }).fill("");
    await panel.getByRole("textbox", { name: "Search items" }).press("Enter");
    await counted("20 of 26 items");
  });

  test("an item is added by hand, opened, edited, a stale edit is refused as the engine says, and one is deleted", async () => {
    await panel.getByRole("button", { name: "New item" }).click();
    const adding = panel.getByRole("form", { name: "New item" });
    await adding.getByRole("textbox", { name: "Title" }).fill("Add alt text to the logo");
    await adding.getByRole("combobox", { name: "Kind" }).selectOption("bug");
    await adding.getByRole("combobox", { name: "Severity" }).selectOption("P0");
    await adding.getByRole("button", { name: "Add item" }).click();
    await panel.getByRole("status").filter({ hasText: "Added ACT-0027." }).waitFor();
    await item("ACT-0027").getByText("bug").waitFor();
    expect(await engineItem("ACT-0027")).toMatchObject({ title: "Add alt text to the logo", kind: "bug" });

    const row = item("ACT-0002");
    await row.getByRole("button", { name: /^ACT-0002 / }).click();
    const detail = row.getByRole("region", { name: "Details of ACT-0002" });
    await detail.getByText("The page reads well.").waitFor();

    await detail.getByRole("button", { name: "Edit ACT-0002" }).click();
    const form = detail.getByRole("form", { name: "Edit ACT-0002" });
    await form.getByRole("textbox", { name: "Title" }).fill("Finding 02, reworded");
    await form.getByRole("combobox", { name: "Kind" }).selectOption("feature");
    await form.getByRole("button", { name: "Save" }).click();
    await row.getByRole("button", { name: "ACT-0002 Finding 02, reworded" }).waitFor();
    expect(await engineItem("ACT-0002")).toMatchObject({ title: "Finding 02, reworded", kind: "feature" });

    // The form keeps the revision it opened at; a change made meanwhile makes the engine refuse it.
    await detail.getByRole("button", { name: "Edit ACT-0002" }).click();
    const fresh = await engineItem("ACT-0002");
    expect((await engine("project-work-update", { ref: "ACT-0002", expectedRevision: fresh.revision, title: "Changed elsewhere" })).error).toBeUndefined();
    await form.getByRole("textbox", { name: "Title" }).fill("My late wording");
    await form.getByRole("button", { name: "Save" }).click();
    await form.getByText("Action Item changed since it was read. Reload it before updating.", { exact: true }).waitFor();
    expect((await engineItem("ACT-0002")).title).toBe("Changed elsewhere");
    await shot(page, "work-stale-edit");
    await form.getByRole("button", { name: "Cancel" }).click();
    await row.getByRole("button", { name: "ACT-0002 Changed elsewhere" }).waitFor();

    // Marking it fixed without a resolution: the engine's refusal shows in the form.
    await detail.getByRole("button", { name: "Edit ACT-0002" }).click();
    await form.getByRole("combobox", { name: "Status" }).selectOption("fixed");
    await form.getByRole("button", { name: "Save" }).click();
    await form.getByText("Marking fixed requires a resolution note.", { exact: true }).waitFor();
    await form.getByRole("textbox", { name: "Resolution" }).fill("Reworded the heading.");
    await form.getByRole("button", { name: "Save" }).click();
    // Fixed is not active: it leaves the list shown.
    await waitFor(async () => !(await refsShown()).includes("ACT-0002"), "the fixed item to leave the active list");
    expect((await engineItem("ACT-0002")).status).toBe("fixed");

    const other = item("ACT-0003");
    await other.getByRole("button", { name: /^ACT-0003 / }).click();
    await other.getByRole("button", { name: "Delete ACT-0003" }).click();
    await page.getByRole("dialog", { name: "Delete ACT-0003?" }).getByRole("button", { name: "Delete" }).click();
    await waitFor(async () => !(await refsShown()).includes("ACT-0003"), "the deleted item to leave the list");
    expect((await engine("project-work-get", { ref: "ACT-0003" })).error).toBe("Action Item was not found in this project.");
  });

  test("a report is opened, closed, exported through the save dialog and deleted, its items kept", async () => {
    const report = reports().filter({ hasText: "Site review" });
    await report.getByRole("button", { name: "RPT-0001 Site review" }).click();
    const detail = report.getByRole("region", { name: "Details of RPT-0001" });
    await detail.getByText("Read every page.").waitFor();
    await detail.getByRole("list", { name: "Items of RPT-0001" }).getByText("Finding 25").waitFor();

    await report.getByRole("combobox", { name: "Status of RPT-0001" }).selectOption("closed");
    await waitFor(async () => {
      const answer = await engine<{ report: { status: string } }>("project-work-report", { id: "RPT-0001" });
      return answer.value?.report.status === "closed";
    }, "the report to be closed");
    await waitFor(async () => (await report.getByRole("combobox", { name: "Status of RPT-0001" }).inputValue()) === "closed", "the closed status to show");

    await report.getByRole("button", { name: "Export RPT-0001" }).click();
    await report.getByRole("status").filter({ hasText: "Saved." }).waitFor();
    const markdown = readFileSync(exported(), "utf8");
    expect(markdown).toContain("Site review");
    expect(markdown).toContain("Finding 25");
    await shot(page, "work-report");
    expect(await axeInEachPalette(page)).toEqual(NO_FINDINGS);

    await report.getByRole("button", { name: "Delete RPT-0001" }).click();
    await page.getByRole("dialog", { name: "Delete RPT-0001?" }).getByRole("button", { name: "Delete" }).click();
    await panel.getByText("No reports.").waitFor();
    await counted("of 25 items");
    expect(existsSync(exported())).toBe(true);
    expect(watched.problems).toEqual([]);
  });
});
