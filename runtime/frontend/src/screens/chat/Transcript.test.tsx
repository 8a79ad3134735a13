import { render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, describe, expect, it } from "vitest";
import { revealMessage, pendingReveal } from "../../state/reveal";
import { chat, message, workspace } from "../../state/test-views";
import { takeAnswer } from "../../state/answer";
import { resetWorkspace } from "../../state/workspace";
import { testDom } from "../../ui/test-dom";
import { Transcript } from "./Transcript";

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

async function until(condition: () => boolean, what: string): Promise<void> {
  for (let tries = 0; tries < 200; tries++) {
    if (condition()) return;
    await act(() => new Promise((done) => setTimeout(done, 10)));
  }
  throw new Error(`${what} did not happen`);
}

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
