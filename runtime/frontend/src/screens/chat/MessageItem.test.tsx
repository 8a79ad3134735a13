import { render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, describe, expect, it } from "vitest";
import type { Message } from "../../api/types";
import { testDom } from "../../ui/test-dom";
import { chat, message, workspace } from "../../state/test-views";
import { takeAnswer } from "../../state/answer";
import { resetWorkspace } from "../../state/workspace";
import { MessageItem } from "./MessageItem";

const dom = testDom();
afterEach(() => resetWorkspace());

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
