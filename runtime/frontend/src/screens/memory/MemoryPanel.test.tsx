import { render } from "preact";
import { act } from "preact/test-utils";
import { describe, expect, test } from "vitest";
import type { Project } from "../../api/types";
import { testDom } from "../../ui/test-dom";
import { buttonIn, settle } from "../../ui/panel/test-support";
import type { MemoryRecord } from "./api";
import { MemoryPanel } from "./MemoryPanel";

const dom = testDom();
const project: Project = { id: "p1", name: "Site", path: "/tmp/site", access: "workspace" };

const record = (n: number): MemoryRecord => ({
  id: `m${n}`,
  projectId: "p1",
  text: `Note ${n}.`,
  topic: "",
  kind: "fact",
  status: "active",
  source: null,
  createdAt: "2026-11-01T09:00:00.000Z",
  updatedAt: "2026-11-01T09:00:00.000Z",
  revision: 1,
  origin: "user",
  supersedesId: null,
  lastUsedAt: null,
  usageCount: 0,
});

const calls = (method: string) => dom.bridge.calls.filter((call) => call.method === method).map((call) => call.args);
const box = () => dom.root.querySelector<HTMLInputElement>('input[type="checkbox"]')!;

describe("the Memory panel's calls", () => {
  test("the setting comes with the list, is only written, and only its own project's change reads again", async () => {
    let learning = true;
    dom.bridge.answer("project-memory-list", () => ({
      ok: true,
      value: { records: [record(1), record(2)], total: 2, offset: 0, nextOffset: null, settings: { learning } },
    }));
    dom.bridge.answer("project-memory-settings", (args: Record<string, unknown>) => {
      learning = args.learning as boolean;
      return { ok: true, value: { learning } };
    });
    await act(() => render(<MemoryPanel project={project} />, dom.root));
    await settle(() => dom.root.textContent?.includes("2 of 2 records") ?? false, "the list");
    expect(box().checked).toBe(true);
    expect(calls("project-memory-list")).toEqual([{ projectId: "p1", offset: 0 }]);

    await act(() => {
      box().checked = false;
      box().dispatchEvent(new Event("change", { bubbles: true }));
    });
    await settle(() => !box().disabled && !box().checked, "learning to show as off");
    // The engine announces every settings call as a change: reading it again would never end.
    await act(() => dom.bridge.event({ type: "project-memory-changed", projectId: "p1" }));
    await settle(() => calls("project-memory-list").length === 2, "the list read again");
    expect(calls("project-memory-settings")).toEqual([{ projectId: "p1", learning: false }]);
    expect(box().checked).toBe(false);

    await act(() => dom.bridge.event({ type: "project-memory-changed", projectId: "p2" }));
    expect(calls("project-memory-list")).toHaveLength(2);
  });

  test("a memory added by keyboard gives the focus back to New memory; a record's edit cancelled, to its Edit", async () => {
    dom.bridge.answer("project-memory-list", { records: [record(1)], total: 1, offset: 0, nextOffset: null, settings: { learning: true } });
    dom.bridge.answer("project-memory-save", record(2));
    await act(() => render(<MemoryPanel project={project} />, dom.root));
    await settle(() => dom.root.textContent?.includes("Note 1.") ?? false, "the records");
    const press = async (name: string) => {
      const button = buttonIn(dom.root, name);
      button.focus();
      await act(() => button.click());
    };
    await press("New memory");
    const text = dom.root.querySelector<HTMLTextAreaElement>('form[aria-label="New memory"] textarea')!;
    await act(() => {
      text.value = "Note 2.";
      text.dispatchEvent(new Event("input", { bubbles: true }));
    });
    await press("Add memory");
    await settle(() => dom.root.querySelector('form[aria-label="New memory"]') === null, "the form to close");
    expect(document.activeElement).toBe(buttonIn(dom.root, "New memory"));
    await press("Edit Note 1.");
    await press("Cancel");
    expect(document.activeElement).toBe(buttonIn(dom.root, "Edit Note 1."));
  });

  test("Clear search pressed gives the focus back to the search field", async () => {
    dom.bridge.answer("project-memory-list", { records: [record(1)], total: 1, offset: 0, nextOffset: null, settings: { learning: true } });
    dom.bridge.answer("project-memory-search", { matches: [] });
    await act(() => render(<MemoryPanel project={project} />, dom.root));
    await settle(() => dom.root.textContent?.includes("Note 1.") ?? false, "the records");
    const field = dom.root.querySelector<HTMLInputElement>(".side-inline input")!;
    await act(() => {
      field.value = "tabs";
      field.dispatchEvent(new Event("input", { bubbles: true }));
    });
    await act(() => void field.form!.dispatchEvent(new Event("submit", { bubbles: true, cancelable: true })));
    await settle(() => dom.root.textContent?.includes("Nothing found.") ?? false, "the search");
    const clear = buttonIn(dom.root, "Clear search");
    clear.focus();
    await act(() => clear.click());
    expect(dom.root.textContent).not.toContain("Found for");
    expect(document.activeElement).toBe(dom.root.querySelector(".side-inline input"));
  });
});
