import { render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, describe, expect, it } from "vitest";
import { revealMessage, pendingReveal } from "../../state/reveal";
import { chat, message, workspace } from "../../state/test-views";
import { takeAnswer } from "../../state/answer";
import { activeChat, resetWorkspace } from "../../state/workspace";
import { testDom } from "../../ui/test-dom";
import { Transcript } from "./Transcript";
import { waitFor } from "../../ui/test-wait";

const dom = testDom();
afterEach(() => {
  resetWorkspace();
  pendingReveal.value = null;
});

const long = chat(
  "c1",
  Array.from({ length: 400 }, (_, index) =>
    message(`m${index}`, index % 2 ? "assistant" : "user", index === 8 ? "Where does the quillwort grow?" : `Message ${index}.`),
  ),
);

const until = (condition: () => boolean, what: string): Promise<void> => waitFor(condition, what);

// Rows have no height under happy-dom, so every row is drawn here: how few
// are drawn is for the page tests in Chromium (tests/main/longchat.test.ts).
describe("the transcript", () => {
  it("takes a request to show a message: marks the asked text in it and focuses it; a request for another chat waits for that chat", async () => {
    takeAnswer(workspace([long]));
    await act(() => render(<Transcript chat={long} running={false} />, dom.root));
    await act(() => revealMessage({ chatId: "other", messageId: "m8", query: "quillwort" }));
    expect(pendingReveal.value?.chatId).toBe("other");
    expect(dom.root.querySelector("mark")).toBeNull();
    await act(() => revealMessage({ chatId: "c1", messageId: "m8", query: "quillwort" }));
    expect(pendingReveal.value).toBeNull();
    await until(() => dom.root.querySelector("mark.find-current") !== null, "the mark");
    const article = dom.root.querySelector("mark.find-current")!.closest("article")!;
    expect(article.textContent).toContain("Where does the quillwort grow?");
    expect(dom.root.querySelector("mark")!.textContent).toBe("quillwort");
    await until(() => document.activeElement === article, "the focus on the message");
  });
});

describe("the transcript of a chat longer than the view shows", () => {
  // 200 messages, of which the view shows the newest 50; the engine's pages
  // hold the 50 before the first asked for. Not laid out here, the
  // transcript reads older ones only when they are asked for (reading them
  // as its start comes near is for the page tests in Chromium).
  const all = Array.from({ length: 200 }, (_, index) =>
    message(`m${index}`, index % 2 ? "assistant" : "user", index === 5 || index === 160 ? `The quillwort ${index}.` : `Message ${index}.`),
  );
  const partial = chat("c1", all.slice(150), { messageCount: 200 });

  function mount() {
    dom.bridge.answer("chat-messages", (args: Record<string, unknown>) => {
      const end = all.findIndex((entry) => entry.id === args.before);
      return { ok: true, value: { messages: all.slice(Math.max(0, end - 50), end), messageCount: 200 } };
    });
    dom.bridge.answer("chat-find", (args: Record<string, unknown>) => {
      const end = all.findIndex((entry) => entry.id === args.before);
      const needle = String(args.query).toLowerCase();
      const hits = all.slice(0, end).filter((entry) => entry.content.toLowerCase().includes(needle));
      return { ok: true, value: { hits: hits.map((entry) => ({ messageId: entry.id, occurrences: 1 })), more: false } };
    });
    dom.bridge.answer("chat-search", { matches: [] });
    takeAnswer(workspace([partial]));
    const Live = () => (activeChat.value ? <Transcript chat={activeChat.value} running={false} /> : null);
    return act(() => render(<Live />, dom.root));
  }

  const held = () => activeChat.value?.messages.length;

  it("reads the page before the first message held when asked, and an older message asked for until it holds it", async () => {
    await mount();
    expect(held()).toBe(50);
    const earlier = [...dom.root.querySelectorAll("button")].find((button) => button.textContent === "Show earlier messages")!;
    await act(() => earlier.click());
    await until(() => held() === 100, "the page before");
    expect(dom.bridge.calls.filter((call) => call.method === "chat-messages").map((call) => call.args.before)).toEqual(["m150"]);
    await act(() => revealMessage({ chatId: "c1", messageId: "m5", query: "quillwort" }));
    await until(() => dom.root.querySelector("mark.find-current") !== null, "the mark in the older message");
    expect(dom.root.querySelector("mark.find-current")!.closest("article")!.textContent).toContain("The quillwort 5.");
    expect(dom.bridge.calls.filter((call) => call.method === "chat-messages").map((call) => call.args.before)).toEqual(["m150", "m100", "m50"]);
  });

  it("finds in the older messages it does not hold, and reads one when its hit is chosen", async () => {
    await mount();
    await act(() => void window.dispatchEvent(new KeyboardEvent("keydown", { key: "f", ctrlKey: true, cancelable: true })));
    const box = dom.root.querySelector<HTMLInputElement>(".find-bar input")!;
    box.value = "quillwort";
    await act(() => void box.dispatchEvent(new Event("input")));
    const count = () => dom.root.querySelector(".find-count")?.textContent;
    await until(() => count() === "2 of 2", "the older message's hit counted");
    expect(dom.bridge.calls.find((call) => call.method === "chat-find")?.args).toEqual({ chatId: "c1", query: "quillwort", before: "m150" });
    await act(() => void box.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", shiftKey: true, bubbles: true, cancelable: true })));
    await until(() => count() === "1 of 2", "the older hit chosen");
    await until(() => dom.root.querySelector("mark.find-current")?.closest("article")?.textContent?.includes("The quillwort 5.") === true, "its mark");
  });
});
