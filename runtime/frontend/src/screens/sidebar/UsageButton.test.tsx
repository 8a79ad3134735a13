import { render } from "preact";
import { act } from "preact/test-utils";
import { describe, expect, test } from "vitest";
import { testDom } from "../../ui/test-dom";
import { waitFor } from "../../ui/test-wait";
import { UsageButton } from "./UsageButton";

const settle = () => act(() => new Promise((done) => setTimeout(done, 0)));

describe("the sidebar's Usage button", () => {
  const dom = testDom();

  test("opens the dialog, which the pet's request for a chat closes so the chat shows", async () => {
    // The dialog opens whatever its reads answer.
    dom.bridge.refuse("usage-summary", "The usage ledger could not be read.").refuse("usage-report", "The usage ledger could not be read.");
    await act(() => render(<UsageButton />, dom.root));
    await act(() => dom.root.querySelector("button")!.click());
    // The dialog and its chart load when first shown.
    await waitFor(() => document.querySelector("dialog[open]") !== null, "the Usage dialog opening");
    await act(() => dom.bridge.event({ type: "pet-open-chat", state: null }));
    await settle();
    expect(document.querySelector("dialog[open]")).toBeNull();
  });
});
