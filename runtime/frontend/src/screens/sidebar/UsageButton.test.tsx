import { render } from "preact";
import { act } from "preact/test-utils";
import { describe, expect, test } from "vitest";
import { testDom } from "../../ui/test-dom";
import { UsageButton } from "./UsageButton";

const settle = () => act(() => new Promise((done) => setTimeout(done, 0)));

/** Waits, a few seconds at most, for `condition`: the dialog's code loads the first time it opens. */
async function until(condition: () => boolean, what: string): Promise<void> {
  const deadline = Date.now() + 5000;
  while (!condition()) {
    if (Date.now() > deadline) throw new Error(`${what} did not happen within 5000 ms`);
    await act(() => new Promise((done) => setTimeout(done, 10)));
  }
}

describe("the sidebar's Usage button", () => {
  const dom = testDom();

  test("opens the dialog, which the pet's request for a chat closes so the chat shows", async () => {
    // The dialog opens whatever its reads answer.
    dom.bridge.refuse("usage-summary", "The usage ledger could not be read.").refuse("usage-report", "The usage ledger could not be read.");
    await act(() => render(<UsageButton />, dom.root));
    await act(() => dom.root.querySelector("button")!.click());
    await until(() => document.querySelector("dialog[open]") !== null, "the Usage dialog to open");
    await act(() => dom.bridge.event({ type: "pet-open-chat", state: null }));
    await settle();
    expect(document.querySelector("dialog[open]")).toBeNull();
  });
});
