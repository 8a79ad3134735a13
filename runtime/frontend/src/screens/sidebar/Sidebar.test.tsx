import { render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, describe, expect, test } from "vitest";
import { App } from "../../main/App";
import { phase } from "../../state/session";
import { chat, workspace } from "../../state/test-views";
import { takeAnswer } from "../../state/answer";
import { resetWorkspace } from "../../state/workspace";
import { testDom } from "../../ui/test-dom";

const dom = testDom();
afterEach(() => resetWorkspace());

const settle = () =>
  act(async () => {
    for (let turn = 0; turn < 6; turn++) await new Promise((done) => setTimeout(done, 0));
  });
const buttons = (name: string, root: ParentNode = dom.root) =>
  [...root.querySelectorAll<HTMLButtonElement>("button")].filter((button) => (button.getAttribute("aria-label") ?? button.textContent?.trim()) === name);
const one = (name: string, root: ParentNode = dom.root) => {
  const found = buttons(name, root);
  if (found.length !== 1) throw new Error(`${found.length} buttons "${name}"`);
  return found[0]!;
};
/** Buttons drawn in red while nothing asked for them. */
const redAtRest = () => [...dom.root.querySelectorAll("button.danger")].map((button) => button.getAttribute("aria-label") ?? button.textContent);

async function show(view: ReturnType<typeof workspace>) {
  phase.value = "ready";
  takeAnswer(view);
  await act(() => render(<App />, dom.root));
  await settle();
}

describe("the empty places and the row menus", () => {
  test.each([
    ["no project: Add project stands where the chats would be", workspace([], { projects: [], activeProjectId: null }), "Add project", ".sidebar-start"],
    ["no chat: New chat stands where the transcript would be", workspace([], { activeChatId: null }), "New chat", ".workspace-empty"],
    ["a chat open: New chat heads the sidebar's chats", workspace([chat("c1", [])]), "New chat", ".sidebar-head"],
  ])("%s, once in the window", async (_name, view, label, place) => {
    await show(view);
    expect(one(label).closest(place)).not.toBeNull();
    expect(redAtRest()).toEqual([]);
  });

  test("the empty chat's New chat makes a chat in the open project", async () => {
    dom.bridge.answer("mutate", (args: { operation: string }) => {
      if (args.operation !== "chat-create") throw new Error(`unexpected ${args.operation}`);
      return workspace([chat("c9", [])], { activeChatId: "c9" });
    });
    await show(workspace([], { activeChatId: null }));
    await act(() => one("New chat").click());
    await settle();
    expect(dom.bridge.calls.filter((call) => call.method === "mutate").map((call) => call.args)).toEqual([
      { operation: "chat-create", value: { projectId: "p1" } },
    ]);
  });

  test("the sidebar's New chat clicked twice before its answer makes one chat", async () => {
    dom.bridge.answer("mutate", (args: { operation: string }) => {
      if (args.operation !== "chat-create") throw new Error(`unexpected ${args.operation}`);
      return workspace([chat("c1", []), chat("c9", [])], { activeChatId: "c9" });
    });
    await show(workspace([chat("c1", [])]));
    const button = one("New chat");
    await act(() => {
      button.click();
      button.click();
    });
    await settle();
    expect(dom.bridge.calls.filter((call) => call.method === "mutate").length).toBe(1);
  });

  test.each([
    ["Actions for Site", ["History", "Git", "Edit…", "Remove…"], "Remove…", "Remove project"],
    ["Chat actions", ["Chat settings", "Delete chat"], "Delete chat", "Delete chat"],
  ])("%s: a menu whose destructive item asks first", async (menu, items, destructive, confirm) => {
    await show(workspace([chat("c1", [])]));
    const button = one(menu);
    expect(button.getAttribute("aria-expanded")).toBe("false");
    await act(() => button.click());
    const list = dom.root.querySelector(`[role=menu][aria-label="${menu}"]`)!;
    expect([...list.querySelectorAll("[role=menuitem]")].map((item) => item.textContent)).toEqual(items);
    expect(document.activeElement?.textContent).toBe(items[0]);
    // The arrow keys move through the items; Esc closes the menu and gives the focus back.
    await act(() => void list.dispatchEvent(new KeyboardEvent("keydown", { key: "ArrowUp", bubbles: true })));
    expect(document.activeElement?.textContent).toBe(items.at(-1));
    await act(() => void list.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true })));
    expect(dom.root.querySelector("[role=menu]")).toBeNull();
    expect(document.activeElement).toBe(button);

    await act(() => button.click());
    await act(() => one(destructive, dom.root.querySelector("[role=menu]")!).click());
    await settle();
    // Nothing is removed until the confirmation says so.
    expect(dom.bridge.calls.filter((call) => call.method === "mutate")).toEqual([]);
    expect(dom.root.querySelector(`dialog[aria-label="${confirm}"]`)).not.toBeNull();
  });

  test("a project removed takes the drafts of its chats with it, and leaves the others'", async () => {
    localStorage.setItem("wrenhollow.draft.c1", JSON.stringify({ text: "in the project", pasted: [] }));
    localStorage.setItem("wrenhollow.draft.c2", JSON.stringify({ text: "kept", pasted: [] }));
    dom.bridge.answer("mutate", workspace([chat("c2", [])], { projects: [], activeProjectId: null, activeChatId: null }));
    await show(workspace([chat("c1", []), chat("c2", [])]));
    await act(() => one("Actions for Site").click());
    await act(() => one("Remove…", dom.root.querySelector("[role=menu]")!).click());
    await act(() => one("Remove", dom.root.querySelector('dialog[aria-label="Remove project"]')!).click());
    await settle();
    expect(dom.bridge.calls.filter((call) => call.method === "mutate").map((call) => (call.args as { operation: string }).operation)).toEqual([
      "project-delete",
    ]);
    expect([localStorage.getItem("wrenhollow.draft.c1"), localStorage.getItem("wrenhollow.draft.c2")]).toEqual([
      null,
      JSON.stringify({ text: "kept", pasted: [] }),
    ]);
    localStorage.clear();
  });
});
