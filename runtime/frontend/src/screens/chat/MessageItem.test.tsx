import { render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, describe, expect, it } from "vitest";
import type { Message } from "../../api/types";
import { testDom } from "../../ui/test-dom";
import { chat, message, workspace } from "../../state/test-views";
import { takeAnswer } from "../../state/answer";
import { flushStream, resetWorkspace } from "../../state/workspace";
import { handleEvent } from "../../state/app";
import { forgetTurnWaits } from "../../state/turn-waits";
import { MessageItem } from "./MessageItem";

const dom = testDom();
afterEach(() => {
  resetWorkspace();
  forgetTurnWaits();
});

async function shown(answer: Message, runningChats: string[]): Promise<{ text: string; red: string[] }> {
  takeAnswer(workspace([chat("c1", [message("u1", "user", "Go"), answer])], { runningChats }));
  await act(() => render(<MessageItem chatId="c1" messageId={answer.id} running={runningChats.includes("c1")} />, dom.root));
  const article = dom.root.querySelector("article")!;
  return {
    text: article.textContent ?? "",
    red: [...article.querySelectorAll(".error-text, .status-failed")].map((element) => element.textContent ?? ""),
  };
}

describe("the end under an answer", () => {
  it("says the person's stop quietly, with no Failed", async () => {
    const { text, red } = await shown(message("a1", "assistant", "Half", { status: "failed", error: "Stopped by you." }), []);
    expect(text).toContain("Stopped by you.");
    expect(text).not.toContain("Failed");
    expect(red).toEqual([]);
  });

  it("keeps a failure in red", async () => {
    const { red } = await shown(message("a1", "assistant", "", { status: "failed", error: "Ollama: HTTP 400" }), []);
    expect(red).toEqual(["Failed", "Ollama: HTTP 400"]);
  });

  it.each([[[]], [["c1"]]])(
    "says an answer the engine's end cut off was interrupted, in red, and does not stream it (running chats %j)",
    async (runningChats) => {
      const ended = "The engine ended before this answer finished.";
      const { text, red } = await shown(message("a1", "assistant", "Half", { status: "interrupted", error: ended }), runningChats);
      expect(text).toContain("Interrupted");
      expect(text).toContain(ended);
      expect(red).toEqual(["Interrupted", ended]);
      expect(text).not.toContain("Working…");
      expect(dom.root.querySelector("article")?.getAttribute("aria-busy")).not.toBe("true");
    },
  );
});

describe("an answer that has nothing in it yet", () => {
  const wait = (messageId: string, step: string, text: string) => ({ type: "turn-waiting", chatId: "c1", messageId, step, text }) as const;

  async function line(): Promise<string> {
    flushStream();
    await act(() => undefined);
    return dom.root.querySelector(".working")?.textContent ?? "";
  }

  it("says what the turn waits for until the model answers", async () => {
    const { text } = await shown(message("a1", "assistant", "", { status: "running" }), ["c1"]);
    expect(text).toContain("Working…");
    await act(() => handleEvent(wait("a1", "checkpoint", "Saving a checkpoint of the project…")));
    expect(await line()).toBe("Saving a checkpoint of the project…");
    // Another answer's wait is not this one's.
    await act(() => handleEvent(wait("a9", "model", "Waiting for the model…")));
    expect(await line()).toBe("Saving a checkpoint of the project…");
    await act(() => handleEvent(wait("a1", "model", "Waiting for the model…")));
    expect(await line()).toBe("Waiting for the model…");
    // The model's first step, here a tool card with no text yet, ends the wait.
    await act(() => handleEvent({ type: "activity", chatId: "c1", messageId: "a1", title: "read_file", status: "running" }));
    expect(await line()).toBe("Working…");
  });

  it("forgets the wait when the turn ends without an answer", async () => {
    const ends = [
      { type: "error", chatId: "c1", messageId: "a1", message: "Ollama: HTTP 400" },
      { type: "run-error", chatId: "c1", message: "The model could not be reached." },
    ];
    for (const end of ends) {
      await shown(message("a1", "assistant", "", { status: "running" }), ["c1"]);
      await act(() => handleEvent(wait("a1", "model", "Waiting for the model…")));
      expect(await line()).toBe("Waiting for the model…");
      await act(() => handleEvent(end as never));
      await shown(message("a1", "assistant", "", { status: "running" }), ["c1"]);
      expect(await line(), end.type).toBe("Working…");
    }
  });
});
