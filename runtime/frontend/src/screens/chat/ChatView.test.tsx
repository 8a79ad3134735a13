import { render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import type { FakeBridge } from "../../api/fake-bridge";
import { testDom } from "../../ui/test-dom";
import { chat, message, workspace } from "../../state/test-views";
import { takeAnswer } from "../../state/answer";
import { resetWorkspace } from "../../state/workspace";
import { ChatView } from "./ChatView";

const dom = testDom();
let root: HTMLElement;
let bridge: FakeBridge;

beforeEach(() => {
  root = dom.root;
  bridge = dom.bridge.answer("stop", true);
});
afterEach(() => {
  resetWorkspace();
});

describe("the open chat", () => {
  it("shows an allowance wait with each window's reset and stops waiting on request", async () => {
    const waiting = chat("c1", [message("m1", "user", "Hi")], {
      quotaPause: { windows: [{ id: "Five-hour", resetsAt: "2027-01-01T05:00:00Z" }], waitReason: "The five-hour allowance is used up." },
    });
    takeAnswer(workspace([waiting]));
    await act(() => render(<ChatView chat={waiting} running={false} />, root));
    const wait = root.querySelector("[aria-label='Waiting for the allowance']");
    expect(wait?.textContent).toContain("The five-hour allowance is used up.");
    expect(wait?.textContent).toContain("Five-hour: resets");
    await act(async () => {
      [...root.querySelectorAll("button")].find((button) => button.textContent === "Stop waiting")?.click();
    });
    expect(bridge.calls).toEqual([{ method: "stop", args: { chatId: "c1" } }]);
  });

  it("is a log named Messages with an article a message, quiet while it streams", async () => {
    const open = chat("c1", [message("m1", "user", "Hi"), message("m2", "assistant", "Hello", { status: "running" })]);
    takeAnswer(workspace([open]));
    await act(() => render(<ChatView chat={open} running={true} />, root));
    const log = root.querySelector("[role=log]");
    expect([log?.getAttribute("aria-label"), log?.getAttribute("aria-live")]).toEqual(["Messages", "off"]);
    expect([...log!.querySelectorAll("article")].map((article) => article.getAttribute("aria-label"))).toEqual(["You", "Wren"]);
  });

  it("stops the turn on Esc unless a dialog is open", async () => {
    const open = chat("c1", []);
    takeAnswer(workspace([open]));
    await act(() => render(<ChatView chat={open} running={true} />, root));
    const dialog = document.createElement("dialog");
    dialog.setAttribute("open", "");
    document.body.append(dialog);
    window.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", cancelable: true }));
    expect(bridge.methods()).toEqual([]);
    dialog.remove();
    window.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", cancelable: true }));
    expect(bridge.methods()).toEqual(["stop"]);
  });

  it("hears Esc as soon as a turn shows, before its effects have run; not once the turn ended", async () => {
    const open = chat("c1", []);
    takeAnswer(workspace([open]));
    await act(() => render(<ChatView chat={open} running={false} />, root));
    window.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", cancelable: true }));
    expect(bridge.methods()).toEqual([]);
    // Drawn running, with no chance yet for the effects that follow a paint.
    render(<ChatView chat={open} running={true} />, root);
    window.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", cancelable: true }));
    expect(bridge.methods()).toEqual(["stop"]);
    await act(() => render(<ChatView chat={open} running={false} />, root));
    window.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", cancelable: true }));
    expect(bridge.methods()).toEqual(["stop"]);
  });

  it("shows a step recorded only at its start as running while its message streams, and not after", async () => {
    const reading = { title: "Reading image text", detail: "card.png", status: "running" };
    const saved = { title: "Image record saved", detail: "card.png: OCR complete", status: "completed" };
    const statuses = () => [...root.querySelectorAll(".activity-status")].map((status) => status.textContent);
    for (const [running, status, shown] of [
      [true, "running", ["Running", "Done"]],
      [false, "completed", ["", "Done"]],
    ] as const) {
      const open = chat("c1", [message("m1", "user", "Hi"), message("m2", "assistant", "Seen.", { status, activities: [reading, saved] })]);
      // The answer names the chat running while it is: else the running message was left by an ended engine.
      takeAnswer(workspace([open], { runningChats: running ? ["c1"] : [] }));
      await act(() => render(<ChatView chat={open} running={running} />, root));
      expect(statuses()).toEqual(shown);
    }
  });
});
