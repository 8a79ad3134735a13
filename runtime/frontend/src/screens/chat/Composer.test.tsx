import { render } from "preact";
import { act } from "preact/test-utils";
import { beforeEach, describe, expect, it } from "vitest";
import type { FakeBridge } from "../../api/fake-bridge";
import { testDom } from "../../ui/test-dom";
import { recalled } from "../../state/session";
import { chat, workspace } from "../../state/test-views";
import { Composer } from "./Composer";

const dom = testDom();
let root: HTMLElement;
let bridge: FakeBridge;

function box(): HTMLTextAreaElement {
  const found = root.querySelector<HTMLTextAreaElement>("textarea[aria-label=Message]");
  if (!found) throw new Error("no Message box");
  return found;
}

async function type(text: string) {
  await act(() => {
    box().value = text;
    box().dispatchEvent(new Event("input", { bubbles: true }));
  });
}

async function key(init: KeyboardEventInit) {
  await act(async () => {
    box().dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true, cancelable: true, ...init }));
  });
}

async function show(chatId: string, running = false) {
  await act(() => render(<Composer chat={chat(chatId, [])} running={running} />, root));
}

beforeEach(() => {
  sessionStorage.clear();
  root = dom.root;
  bridge = dom.bridge.answer("send", { started: true }).answer("queue-prompt", workspace([chat("c1", [])]));
});

describe("the composer", () => {
  it.each<[string, KeyboardEventInit, boolean]>([
    ["Enter sends", {}, true],
    ["Shift+Enter only breaks the line", { shiftKey: true }, false],
    ["Enter while an input method composes does not send", { isComposing: true }, false],
    ["the composing key code does not send", { keyCode: 229 }, false],
  ])("%s", async (_name, init, sends) => {
    await show("c1");
    await type("Hello there");
    await key(init);
    expect(bridge.calls.filter((call) => call.method === "send")).toEqual(sends ? [{ method: "send", args: { chatId: "c1", prompt: "Hello there" } }] : []);
    expect(box().value).toBe(sends ? "" : "Hello there");
  });

  it("does not send between a composition's start and its end", async () => {
    await show("c1");
    await type("にほ");
    await act(() => {
      box().dispatchEvent(new Event("compositionstart", { bubbles: true }));
    });
    await key({});
    await act(() => {
      box().dispatchEvent(new Event("compositionend", { bubbles: true }));
    });
    expect(bridge.methods()).toEqual([]);
    await key({});
    expect(bridge.methods()).toEqual(["send"]);
  });

  it("queues while the chat runs, and shows Stop", async () => {
    await show("c1", true);
    expect([...root.querySelectorAll("button")].map((button) => button.textContent)).toEqual(["Send", "Stop"]);
    await type("next, please");
    await key({});
    expect(bridge.calls[0]).toMatchObject({ method: "queue-prompt", args: { chatId: "c1", prompt: "next, please" } });
  });

  it("keeps each chat's draft, and takes back an earlier prompt", async () => {
    await show("c1");
    await type("draft one");
    await show("c2");
    expect(box().value).toBe("");
    await type("draft two");
    await show("c1");
    expect(box().value).toBe("draft one");
    await act(() => {
      recalled.value = { chatId: "c1", text: "an earlier prompt" };
    });
    expect(box().value).toBe("an earlier prompt");
    expect(recalled.value).toBe(null);
  });

  it("shows the engine's refusal as it comes", async () => {
    bridge.refuse("send", "This chat is already running.");
    await show("c1");
    await type("again");
    await key({});
    expect(root.querySelector("[role=alert]")?.textContent).toBe("This chat is already running.");
    expect(box().value).toBe("again");
  });
});
