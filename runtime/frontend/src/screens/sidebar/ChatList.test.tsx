import { render } from "preact";
import { act } from "preact/test-utils";
import { afterAll, beforeAll, describe, expect, it, vi } from "vitest";
import type { Chat } from "../../api/types";
import { testDom } from "../../ui/test-dom";
import { ChatList } from "./ChatList";

const dom = testDom();

// happy-dom lays nothing out: each row is given the height of a line, read
// when it is drawn (its resize observer would report nothing).
const ROW = 30;
const height = Object.getOwnPropertyDescriptor(HTMLElement.prototype, "offsetHeight")!;
const Observer = window.ResizeObserver;
beforeAll(() => {
  (window as { ResizeObserver?: unknown }).ResizeObserver = undefined;
  Object.defineProperty(HTMLElement.prototype, "offsetHeight", {
    configurable: true,
    get(this: HTMLElement) {
      return this.classList.contains("chat-row") ? ROW : (height.get!.call(this) as number);
    },
  });
});
afterAll(() => {
  window.ResizeObserver = Observer;
  Object.defineProperty(HTMLElement.prototype, "offsetHeight", height);
});

function chats(count: number, title = (at: number) => `Chat ${at}`): Chat[] {
  return Array.from({ length: count }, (_, at) => ({ id: `c${at}`, projectId: "p1", title: title(at), messages: [], messageCount: 0 }));
}

const rows = () => [...dom.root.querySelectorAll<HTMLButtonElement>(".chat-open")];
const titles = () => rows().map((row) => row.querySelector(".chat-title")!.textContent);

async function show(list: Chat[], options: { active?: string | null; running?: string[]; onOpen?: (id: string) => void } = {}) {
  await act(() =>
    render(
      <ChatList
        label="Chats of Site"
        chats={list}
        activeChatId={options.active ?? null}
        running={new Set(options.running ?? [])}
        onOpen={options.onOpen ?? (() => undefined)}
        empty="No chats yet."
      />,
      dom.root,
    ),
  );
}

describe("the sidebar's chat list", () => {
  it("opens a long list at the chosen chat: its first rows drawn are those around it", async () => {
    const drawnTitles: string[] = [];
    const watcher = new MutationObserver((records) => {
      for (const record of records)
        for (const node of record.addedNodes)
          if (node instanceof HTMLElement) for (const title of node.querySelectorAll(".chat-title")) drawnTitles.push(title.textContent ?? "");
    });
    watcher.observe(dom.root, { childList: true, subtree: true });
    await show(chats(2000), { active: "c1500" });
    watcher.disconnect();
    expect(titles()).toContain("Chat 1500");
    // Never the top of the list first and then the rows around the chosen one.
    expect(drawnTitles).not.toContain("Chat 0");
    await show([]);
  });

  it("draws the rows in sight of a long list, not all of them, and every row of a short one", async () => {
    await show(chats(2000));
    const drawn = rows().length;
    expect(drawn).toBeGreaterThan(0);
    expect(drawn).toBeLessThan(100);
    expect(titles()[0]).toBe("Chat 0");
    expect(dom.root.querySelector("ul")!.getAttribute("aria-label")).toBe("Chats of Site");
    const first = dom.root.querySelector("li")!;
    expect([first.getAttribute("aria-posinset"), first.getAttribute("aria-setsize")]).toEqual(["1", "2000"]);

    await show(chats(3, (at) => (at === 1 ? "" : `Chat ${at}`)));
    expect(titles()).toEqual(["Chat 0", "New chat", "Chat 2"]);
  });

  it("marks the chosen and the running chats, and opens the one clicked", async () => {
    const onOpen = vi.fn();
    await show(chats(4), { active: "c2", running: ["c1"], onOpen });
    expect(rows().map((row) => row.getAttribute("aria-current"))).toEqual([null, null, "true", null]);
    expect(rows().map((row) => row.querySelector(".running-mark .visually-hidden")?.textContent ?? null)).toEqual([null, " (running)", null, null]);
    await act(() => rows()[3]!.click());
    expect(onOpen).toHaveBeenCalledWith("c3");
  });

  it("changes only the row whose chat changed when a new list comes", async () => {
    const first = chats(2000);
    await show(first, { active: "c0" });
    const before = rows();
    const changed = new MutationObserver(() => undefined);
    changed.observe(dom.root, { subtree: true, childList: true, characterData: true, attributes: true });
    // A new view: new chat objects, one title changed, one chat running.
    await show(
      chats(2000, (at) => (at === 3 ? "Renamed" : `Chat ${at}`)),
      { active: "c0", running: ["c5"] },
    );
    const records = changed.takeRecords();
    changed.disconnect();
    const touched = new Set(records.map((record) => (record.target instanceof Element ? record.target : record.target.parentElement)!.closest("li")));
    expect([...touched].map((row) => row?.querySelector(".chat-title")?.textContent).sort()).toEqual(["Chat 5", "Renamed"]);
    expect(records.length).toBeGreaterThan(0);
    expect(rows()).toEqual(before);
  });

  it.each([
    ["ArrowDown", "c0", "c1"],
    ["ArrowUp", "c1", "c0"],
    ["ArrowUp", "c0", "c0"],
    ["End", "c0", "c1999"],
    ["Home", "c1999", "c0"],
  ])("moves the focus with %s from %s to %s, drawing a row out of sight", async (key, from, to) => {
    await show(chats(2000));
    if (from === "c1999") {
      await act(() => void rows()[0]!.dispatchEvent(new KeyboardEvent("keydown", { key: "End", bubbles: true })));
    }
    const start = rows().find((row) => row.closest("li")!.dataset.index === from.slice(1))!;
    await act(() => start.focus());
    await act(() => void start.dispatchEvent(new KeyboardEvent("keydown", { key, bubbles: true })));
    const focused = document.activeElement as HTMLElement;
    expect(focused.closest("li")?.dataset.index).toBe(to.slice(1));
    expect(focused.textContent).toBe(`Chat ${to.slice(1)}`);
  });
});
