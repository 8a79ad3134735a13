import { render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, describe, expect, test } from "vitest";
import { pendingReveal } from "../../state/reveal";
import { chat, message, workspace } from "../../state/test-views";
import { takeAnswer } from "../../state/answer";
import { resetWorkspace, view } from "../../state/workspace";
import { testDom } from "../../ui/test-dom";
import { SearchChats } from "./SearchChats";
import { waitFor } from "../../ui/test-wait";
import { excerptAt } from "./search";

const dom = testDom();

afterEach(() => {
  resetWorkspace();
  pendingReveal.value = null;
});

const projects = [
  { id: "p1", name: "Site", path: "/tmp/site", access: "workspace" as const },
  { id: "p2", name: "Tools", path: "/tmp/tools", access: "workspace" as const },
];

const until = (condition: () => boolean, what: string): Promise<void> => waitFor(condition, what);

function mount(onActive: (searching: boolean) => void = () => undefined) {
  const state = workspace(
    [
      chat("c1", [message("m1", "user", "Plain words"), message("m2", "assistant", "The Comet returns")], { title: "Sky" }),
      chat("c2", [message("m3", "user", "a comet again")], { title: "Other", projectId: "p2" }),
    ],
    { projects },
  );
  takeAnswer(state);
  // The engine's search of the messages, over those this test's views hold
  // (plain texts, with no Markdown to read).
  dom.bridge.answer("search-chats", (args: Record<string, unknown>) => {
    const needle = String(args.query).trim().toLowerCase();
    const groups = [...view.value!.chats].reverse().flatMap((entry) => {
      const hits = entry.messages
        .filter((item) => item.content.toLowerCase().includes(needle))
        .map((item) => {
          const at = item.content.toLowerCase().indexOf(needle);
          return { messageId: item.id, role: item.role, excerpt: excerptAt(item.content, at, at + needle.length) };
        });
      return hits.length ? [{ chatId: entry.id, hits, more: false }] : [];
    });
    return { ok: true, value: { groups, capped: false } };
  });
  // Each mutation answers the view with what it chose.
  dom.bridge.answer("mutate", (args: Record<string, unknown>) => {
    const current = view.value!;
    const next =
      args.operation === "project-select"
        ? { ...current, activeProjectId: args.value as string, activeChatId: null }
        : { ...current, activeChatId: args.value as string };
    return { ok: true, value: next };
  });
  render(<SearchChats onActive={onActive} />, dom.root);
  return dom.root.querySelector<HTMLInputElement>("input")!;
}

async function type(input: HTMLInputElement, text: string) {
  input.value = text;
  await act(() => void input.dispatchEvent(new Event("input")));
}

function key(input: HTMLInputElement, name: string): KeyboardEvent {
  const event = new KeyboardEvent("keydown", { key: name, cancelable: true, bubbles: true });
  input.dispatchEvent(event);
  return event;
}

const mutations = () => dom.bridge.calls.filter((call) => call.method === "mutate");
const selected = () => dom.root.querySelector("[role=option][aria-selected=true]")?.textContent ?? "";

describe("the sidebar's search box", () => {
  test("moves through the hits with the arrows and opens the chosen one in its project, at its message", async () => {
    const input = mount();
    await type(input, "comet");
    await until(() => dom.root.querySelectorAll("[role=option]").length === 2, "the results");
    // The newest chat first.
    expect(selected()).toContain("a comet again");
    await act(() => void key(input, "ArrowDown"));
    expect(selected()).toContain("The Comet returns");
    expect(input.getAttribute("aria-activedescendant")).toBe(dom.root.querySelector("[role=option][aria-selected=true]")!.id);
    await act(() => void key(input, "ArrowDown"));
    expect(selected()).toContain("a comet again");

    await act(() => void key(input, "Enter"));
    await until(() => pendingReveal.value !== null, "the reveal");
    expect(mutations().map((call) => [call.args.operation, call.args.value])).toEqual([
      ["project-select", "p2"],
      ["chat-select", "c2"],
    ]);
    expect(pendingReveal.value).toEqual({ chatId: "c2", messageId: "m3", query: "comet" });
    expect(view.value?.activeChatId).toBe("c2");
  });

  test("a hit chosen while the last one's answer is on its way opens too, and the later one is brought into view", async () => {
    const input = mount();
    await type(input, "comet");
    await until(() => dom.root.querySelectorAll("[role=option]").length === 2, "the results");
    // The first choice's chat-select waits (a save on a busy machine) until
    // released; as the engine does, each answer comes after the one before.
    let release = () => undefined as void;
    const held = new Promise<void>((done) => (release = done));
    let before: Promise<unknown> = Promise.resolve();
    dom.bridge.answer("mutate", (args: Record<string, unknown>) => {
      const answered = before.then(async () => {
        if (args.operation === "chat-select" && args.value === "c2") await held;
        const current = view.value!;
        const next =
          args.operation === "project-select"
            ? { ...current, activeProjectId: args.value as string, activeChatId: null }
            : { ...current, activeChatId: args.value as string };
        return { ok: true, value: next };
      });
      before = answered;
      return answered;
    });
    expect(selected()).toContain("a comet again");
    await act(() => void key(input, "Enter"));
    await until(() => mutations().some((call) => call.args.value === "c2"), "the first chat's choice");
    await act(() => void key(input, "ArrowDown"));
    expect(selected()).toContain("The Comet returns");
    await act(() => void key(input, "Enter"));
    // The second choice is asked for while the first still waits.
    await until(() => mutations().some((call) => call.args.operation === "project-select" && call.args.value === "p1"), "the second chat's project");
    release();
    await until(() => view.value?.activeChatId === "c1" && pendingReveal.value?.chatId === "c1", "the second chat, at its message");
    expect(pendingReveal.value).toEqual({ chatId: "c1", messageId: "m2", query: "comet" });
    expect(mutations().map((call) => [call.args.operation, call.args.value])).toEqual([
      ["project-select", "p2"],
      ["chat-select", "c2"],
      ["project-select", "p1"],
      ["chat-select", "c1"],
    ]);
  });

  test("a chat already open is not chosen again; only its message is brought into view", async () => {
    const input = mount();
    await type(input, "plain");
    await until(() => dom.root.querySelectorAll("[role=option]").length === 1, "the result");
    await act(() => void key(input, "Enter"));
    await until(() => pendingReveal.value !== null, "the reveal");
    expect(mutations()).toEqual([]);
    expect(pendingReveal.value).toEqual({ chatId: "c1", messageId: "m1", query: "plain" });
  });

  test("Esc clears the search and keeps the key from the rest of the window; an empty box lets it go", async () => {
    const states: boolean[] = [];
    const input = mount((searching) => states.push(searching));
    await type(input, "sky");
    await until(() => dom.root.querySelectorAll("[role=option]").length === 1, "the title's result");
    expect(dom.root.textContent).toContain("Title:");
    let reached = false;
    const onWindow = (event: KeyboardEvent) => (reached = !event.defaultPrevented);
    window.addEventListener("keydown", onWindow);
    try {
      let event!: KeyboardEvent;
      await act(() => void (event = key(input, "Escape")));
      expect(event.defaultPrevented).toBe(true);
      expect(reached).toBe(false);
      expect(input.value).toBe("");
      expect(dom.root.querySelector("[role=listbox]")).toBeNull();
      await act(() => void (event = key(input, "Escape")));
      expect(event.defaultPrevented).toBe(false);
    } finally {
      window.removeEventListener("keydown", onWindow);
    }
    expect(states).toEqual([false, true, false]);
  });

  test("says when no chat holds the text, and searches again when a new view arrives", async () => {
    const input = mount();
    await type(input, "nebula");
    await until(() => (dom.root.textContent ?? "").includes("No chat holds this text."), "the empty answer");
    await act(() => {
      const state = view.value!;
      takeAnswer({ ...state, chats: [...state.chats, chat("c3", [message("m9", "user", "A nebula")], { title: "New" })] });
    });
    await until(() => dom.root.querySelectorAll("[role=option]").length === 1, "the new chat's hit");
    expect(selected()).toContain("A nebula");
  });
});
