import { render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, describe, expect, it } from "vitest";
import { revealMessage, pendingReveal } from "../../state/reveal";
import { chat, message, workspace } from "../../state/test-views";
import { takeAnswer } from "../../state/answer";
import { resetWorkspace } from "../../state/workspace";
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
