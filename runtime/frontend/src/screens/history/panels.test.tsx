import { render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, describe, expect, test } from "vitest";
import { view } from "../../state/workspace";
import { chat, workspace } from "../../state/test-views";
import { testDom } from "../../ui/test-dom";
import { buttonIn, settle } from "../../ui/panel/test-support";
import type { Commit } from "./api";
import { HistoryPanel } from "./HistoryPanel";
import { SidePanel } from "../../ui/panel/SidePanel";
import { panels, registerPanel, sidePanel, toggleSidePanel } from "../../ui/panel/side-panel";
import "../../main/panels";

const dom = testDom();
const project = { id: "p1", name: "Site", path: "/tmp/site", access: "workspace" as const };

const button = (name: string) => buttonIn(dom.root, name);

const historyCalls = () => dom.bridge.calls.filter((call) => call.method === "history-operation").map((call) => call.args);

afterEach(() => {
  sidePanel.value = null;
  view.value = null;
});

describe("the panel beside the chat", () => {
  test("opens for the active project, closes with Esc unless a dialog is open, and gives the focus back", async () => {
    view.value = workspace([]);
    dom.bridge.answer("history-operation", (args: Record<string, unknown>) => ({
      ok: true,
      value:
        args.action === "status"
          ? { enabled: true, source: "local", limits: { files: 1, fileBytes: 1, totalBytes: 1 } }
          : args.action === "worktrees"
            ? { worktrees: [] }
            : { commits: [], nextBefore: null },
    }));
    const opener = document.createElement("button");
    document.body.append(opener);
    opener.focus();
    await act(() => render(<SidePanel />, dom.root));
    expect(dom.root.querySelector("aside")).toBeNull();
    await act(() => toggleSidePanel("history"));
    const aside = dom.root.querySelector("aside")!;
    expect(aside.querySelector("h2")?.textContent).toBe("History · Site");
    expect(document.activeElement?.id).toBe("side-panel-title");
    await settle(() => aside.textContent?.includes("No checkpoints yet.") ?? false, "the history panel to load");

    const dialog = document.createElement("dialog");
    dialog.setAttribute("open", "");
    document.body.append(dialog);
    await act(() => {
      aside.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true, cancelable: true }));
    });
    expect(sidePanel.value).toBe("history");
    dialog.remove();

    const escape = new KeyboardEvent("keydown", { key: "Escape", bubbles: true, cancelable: true });
    await act(() => {
      aside.dispatchEvent(escape);
    });
    expect(escape.defaultPrevented).toBe(true);
    expect(sidePanel.value).toBeNull();
    expect(dom.root.querySelector("aside")).toBeNull();
    expect(document.activeElement).toBe(opener);
    opener.remove();
  });

  test("the same kind again closes it, the other kind takes its place, and no project asks for one", async () => {
    view.value = workspace([], { activeProjectId: null });
    await act(() => render(<SidePanel />, dom.root));
    await act(() => toggleSidePanel("git"));
    expect(dom.root.textContent).toContain("Choose a project.");
    await act(() => toggleSidePanel("history"));
    expect(sidePanel.value).toBe("history");
    await act(() => toggleSidePanel("history"));
    expect(sidePanel.value).toBeNull();
  });
});

describe("the panels' rows", () => {
  test("stand in the order their screens registered them, and a kind registered twice is refused", () => {
    expect(panels().map((row) => row.label)).toEqual(["History", "Git", "Board", "Memory", "Activity", "Browser", "Terminal"]);
    expect(() => registerPanel("history", "History again", async () => () => null)).toThrow('The panel "history" is registered twice.');
    expect(panels()).toHaveLength(7);
  });
});

describe("a panel whose code does not load", () => {
  test("says why in its place and loads with Try again", async () => {
    let fails = true;
    registerPanel("flaky", "Flaky", async () => {
      if (fails) throw new Error("Failed to fetch dynamically imported module");
      return () => <p>The flaky panel</p>;
    });
    view.value = workspace([]);
    await act(() => render(<SidePanel />, dom.root));
    await act(() => toggleSidePanel("flaky"));
    await settle(() => dom.root.querySelector("[role=alert]") !== null, "the failure to show");
    expect(dom.root.querySelector("[role=alert]")?.textContent).toBe("Failed to fetch dynamically imported module");
    fails = false;
    await act(() => button("Try again").click());
    await settle(() => dom.root.textContent?.includes("The flaky panel") ?? false, "the panel after Try again");
    expect(dom.root.querySelector("[role=alert]")).toBeNull();
  });
});

describe("the History panel's calls", () => {
  const first: Commit = { id: "a".repeat(40), parent: null, title: "First", message: "First", timestamp: 1 };
  const second: Commit = { id: "b".repeat(40), parent: first.id, title: "Second", message: "Second\n\nWith a body", timestamp: 2 };

  test("a checkpoint's files are read against its parent, the first one against nothing, and a checkpoint without a message sends none", async () => {
    dom.bridge.answer("history-operation", (args: Record<string, unknown>) => {
      switch (args.action) {
        case "status":
          return { ok: true, value: { enabled: true, source: "local", limits: { files: 1, fileBytes: 1, totalBytes: 1 } } };
        case "log":
          return { ok: true, value: { commits: [second, first], nextBefore: null } };
        case "diff":
          return { ok: true, value: { changes: [{ path: "plan.txt", kind: "modified", binary: false }] } };
        case "checkpoint":
          return { ok: true, value: { commit: null, complete: true, changedFiles: 0, notice: "" } };
        default:
          return { ok: true, value: { worktrees: [] } };
      }
    });
    await act(() => render(<HistoryPanel project={project} />, dom.root));
    await settle(() => dom.root.textContent?.includes("Second") ?? false, "the log");
    await act(() => button("Second").click());
    await settle(() => dom.root.textContent?.includes("With a body") ?? false, "the second checkpoint's files");
    await act(() => button("First").click());
    await settle(() => historyCalls().filter((call) => call.action === "diff").length === 2, "the first checkpoint's files");
    expect(historyCalls().filter((call) => call.action === "diff")).toEqual([
      { projectId: "p1", action: "diff", commit: second.id, before: first.id },
      { projectId: "p1", action: "diff", commit: first.id, before: "" },
    ]);
    await act(() => button("Make checkpoint").click());
    await settle(() => dom.root.textContent?.includes("Nothing changed since the last checkpoint.") ?? false, "the checkpoint's answer");
    expect(historyCalls().find((call) => call.action === "checkpoint")).toEqual({ projectId: "p1", action: "checkpoint" });
  });

  test("a checkpoint made around a turn is named by its chat's title, not the chat's id", async () => {
    view.value = workspace([chat("c1", [], { title: "Morning" })]);
    // The engine's message of each checkpoint beside the name the panel gives it.
    const named: [string, string][] = [
      ["Before chat c1", "Before a turn in “Morning”"],
      ["Finished chat c1", "After a turn in “Morning”"],
      ["Failed chat c1", "After a failed turn in “Morning”"],
      ["Stopped chat c1", "After a stopped turn in “Morning”"],
      ["Finished chat aca25c0b-1111", "After a turn in a removed chat"],
      ["Before chat aca25c0b-1111", "Before a turn in a removed chat"],
      ["Finished chat notes", "Finished chat notes"],
      ["Stopped chat c1 early", "Stopped chat c1 early"],
    ];
    const commits = named.map(([title], at): Commit => ({ id: String(at).repeat(40), parent: null, title, message: title, timestamp: 10 - at }));
    dom.bridge.answer("history-operation", (args: Record<string, unknown>) => ({
      ok: true,
      value:
        args.action === "status"
          ? { enabled: true, source: "local", limits: { files: 1, fileBytes: 1, totalBytes: 1 } }
          : args.action === "worktrees"
            ? { worktrees: [] }
            : { commits: [...commits, first], nextBefore: null },
    }));
    await act(() => render(<HistoryPanel project={project} />, dom.root));
    const names = () => [...dom.root.querySelectorAll("ul[aria-label=Checkpoints] > li .side-item-head button")].map((each) => each.textContent);
    await settle(() => names().length === named.length + 1, "the log");
    expect(names()).toEqual([...named.map(([, name]) => name), "First"]);
  });

  test("history turned off is sent for every project, and the box follows the engine's status", async () => {
    let enabled = true;
    dom.bridge.answer("history-operation", (args: Record<string, unknown>) => ({
      ok: true,
      value:
        args.action === "status"
          ? { enabled, source: "local", limits: { files: 1, fileBytes: 1, totalBytes: 1 } }
          : args.action === "worktrees"
            ? { worktrees: [] }
            : { commits: [], nextBefore: null },
    }));
    dom.bridge.answer("history-configure", (args: Record<string, unknown>) => {
      enabled = Boolean(args.enabled);
      return { ok: true, value: { enabled } };
    });
    await act(() => render(<HistoryPanel project={project} />, dom.root));
    const box = () => dom.root.querySelector<HTMLInputElement>("input[type=checkbox]")!;
    await settle(() => box().checked && !box().disabled, "the status");
    await act(() => {
      box().checked = false;
      box().dispatchEvent(new Event("change", { bubbles: true }));
    });
    await settle(() => !box().checked && !box().disabled, "history to show as off");
    expect(dom.bridge.calls.find((call) => call.method === "history-configure")?.args).toEqual({ enabled: false });
  });
});
