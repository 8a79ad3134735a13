import { render } from "preact";
import { act } from "preact/test-utils";
import { describe, expect, test } from "vitest";
import type { Project } from "../../api/types";
import { testDom } from "../../ui/test-dom";
import { buttonIn, settle } from "../../ui/panel/test-support";
import type { Item, ItemEntry } from "./api";
import { itemPatch, WorkPanel } from "./WorkPanel";

const dom = testDom();
const project: Project = { id: "p1", name: "Site", path: "/tmp/site", access: "workspace" };

const entry = (n: number): ItemEntry => ({
  id: `i${n}`,
  ref: `ACT-${String(n).padStart(4, "0")}`,
  projectId: "p1",
  title: `Finding ${n}`,
  category: "correctness",
  kind: "task",
  preview: "",
  severity: "P2",
  status: "open",
  updatedAt: "2026-11-01T09:00:00.000Z",
  revision: 1,
});

const ITEM: Item = {
  ...entry(1),
  details: "Details.",
  evidence: [],
  suggestedFix: "",
  acceptance: "",
  resolution: "",
  createdAt: "2026-11-01T09:00:00.000Z",
  reportIds: [],
  history: [],
};

function answerBoard(total: number) {
  dom.bridge.answer("project-work-list", (args: Record<string, unknown>) => {
    const offset = Number(args.offset);
    const limit = Number(args.limit);
    const rows = Array.from({ length: Math.max(0, Math.min(limit, total - offset)) }, (_, n) => entry(offset + n + 1));
    return { ok: true, value: { items: rows, total, nextOffset: offset + limit < total ? offset + limit : null } };
  });
  dom.bridge.answer("project-work-reports", { reports: [], total: 0, nextOffset: null });
}

const calls = (method: string) => dom.bridge.calls.filter((call) => call.method === method).map((call) => call.args);

describe("the Board panel's calls", () => {
  test("reads the active items of its project a page at a time, and again only on its own project's change", async () => {
    answerBoard(30);
    await act(() => render(<WorkPanel project={project} />, dom.root));
    await settle(() => dom.root.textContent?.includes("20 of 30 items") ?? false, "the first page");
    expect(calls("project-work-list")).toEqual([{ projectId: "p1", query: "", status: "active", offset: 0, limit: 20 }]);
    expect(calls("project-work-reports")).toEqual([{ projectId: "p1", query: "", offset: 0, limit: 20 }]);

    await act(() => buttonIn(dom.root, "Show more items").click());
    await settle(() => dom.root.textContent?.includes("30 of 30 items") ?? false, "the second page");
    expect(calls("project-work-list")[1]).toMatchObject({ offset: 20, limit: 20 });

    // Another project's change, and an event of another kind, read nothing.
    await act(() => {
      dom.bridge.event({ type: "project-work-updated", projectId: "p2" });
      dom.bridge.event({ type: "project-memory-changed", projectId: "p1" });
    });
    expect(calls("project-work-list")).toHaveLength(2);
    // Its own reads the span shown again, from the start.
    await act(() => dom.bridge.event({ type: "project-work-updated", projectId: "p1" }));
    await settle(() => calls("project-work-list").length === 3, "the refresh");
    expect(calls("project-work-list")[2]).toMatchObject({ offset: 0, limit: 40 });
    expect(calls("project-work-reports")).toHaveLength(2);
  });

  test("a deleted item's row gives the focus to the row that takes its place", async () => {
    let gone = new Set<string>();
    dom.bridge.answer("project-work-list", () => {
      const rows = [1, 2, 3].map(entry).filter((row) => !gone.has(row.ref));
      return { ok: true, value: { items: rows, total: rows.length, nextOffset: null } };
    });
    dom.bridge.answer("project-work-reports", { reports: [], total: 0, nextOffset: null });
    dom.bridge.answer("project-work-get", (args: Record<string, unknown>) => ({ ok: true, value: { ...ITEM, ...entry(Number(String(args.ref).slice(-1))) } }));
    dom.bridge.answer("project-work-delete", () => {
      gone = new Set(["ACT-0002"]);
      return { ok: true, value: { deleted: true } };
    });
    await act(() => render(<WorkPanel project={project} />, dom.root));
    await settle(() => dom.root.textContent?.includes("3 of 3 items") ?? false, "the list");
    await act(() => buttonIn(dom.root, "ACT-0002 Finding 2").click());
    await settle(() => dom.root.querySelector('[aria-label="Delete ACT-0002"]') !== null, "the item to open");
    await act(() => buttonIn(dom.root, "Delete ACT-0002").click());
    const confirm = buttonIn(document.querySelector<HTMLElement>('dialog[aria-label="Delete ACT-0002?"]')!, "Delete");
    confirm.focus();
    await act(() => confirm.click());
    await settle(() => calls("project-work-delete").length === 1, "the deletion");
    await act(() => dom.bridge.event({ type: "project-work-updated", projectId: "p1" }));
    await settle(() => dom.root.textContent?.includes("2 of 2 items") ?? false, "the list without the item");
    expect(document.activeElement).toBe(buttonIn(dom.root, "ACT-0003 Finding 3"));
  });

  test.each([
    ["a new item's form", "New item", "New item"],
    ["an item's edit form", "Edit ACT-0001", "Edit ACT-0001"],
  ])("%s closed by keyboard gives the focus back to the button that opened it", async (_name, opener, back) => {
    answerBoard(1);
    dom.bridge.answer("project-work-get", ITEM);
    await act(() => render(<WorkPanel project={project} />, dom.root));
    await settle(() => dom.root.textContent?.includes("1 of 1 items") ?? false, "the list");
    await act(() => buttonIn(dom.root, "ACT-0001 Finding 1").click());
    await settle(() => dom.root.querySelector('[aria-label="Edit ACT-0001"]') !== null, "the item to open");
    await act(() => buttonIn(dom.root, opener).click());
    const cancel = buttonIn(dom.root.querySelector<HTMLElement>("form.work-form")!, "Cancel");
    cancel.focus();
    await act(() => cancel.click());
    expect(dom.root.querySelector("form.work-form")).toBeNull();
    expect(document.activeElement).toBe(buttonIn(dom.root, back));
  });

  test("an edit sends only what changed, with the revision it was opened at", () => {
    const draft = {
      title: " Finding 1, reworded ",
      kind: "bug",
      category: "correctness",
      severity: "P2",
      details: "Details.",
      suggestedFix: "",
      acceptance: "",
      status: "fixed",
      resolution: "Done.",
      note: "",
    };
    expect(itemPatch(ITEM, draft)).toEqual({ title: "Finding 1, reworded", kind: "bug", status: "fixed", resolution: "Done." });
    expect(itemPatch(ITEM, { ...draft, title: ITEM.title, kind: "task", status: "open", resolution: "" })).toEqual({});
  });

  test("the item's form saves at the revision it was opened at, even after the item was read again", async () => {
    answerBoard(1);
    let revision = 1;
    dom.bridge.answer("project-work-get", () => ({ ok: true, value: { ...ITEM, revision } }));
    dom.bridge.refuse("project-work-update", "Action Item changed since it was read. Reload it before updating.");
    await act(() => render(<WorkPanel project={project} />, dom.root));
    await settle(() => dom.root.textContent?.includes("1 of 1 items") ?? false, "the list");
    await act(() => buttonIn(dom.root, "ACT-0001 Finding 1").click());
    await settle(() => dom.root.querySelector('[aria-label="Edit ACT-0001"]') !== null, "the item to open");
    await act(() => buttonIn(dom.root, "Edit ACT-0001").click());
    revision = 2;
    await act(() => dom.bridge.event({ type: "project-work-updated", projectId: "p1" }));
    await settle(() => calls("project-work-get").length === 2, "the item read again");
    const title = dom.root.querySelector<HTMLInputElement>('form[aria-label="Edit ACT-0001"] input')!;
    await act(() => {
      title.value = "Late";
      title.dispatchEvent(new Event("input", { bubbles: true }));
    });
    await act(() => buttonIn(dom.root, "Save").click());
    await settle(() => dom.root.textContent?.includes("Action Item changed since it was read.") ?? false, "the refusal");
    expect(calls("project-work-update")).toEqual([{ projectId: "p1", ref: "ACT-0001", expectedRevision: 1, title: "Late" }]);
  });
});
