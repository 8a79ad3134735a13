// Choosing a chat: it is open from the choice, in the page drawn by frames,
// before the engine answers; a refused choice gives the open chat back.
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { h, render } from "preact";
import { useBridge } from "../api/engine";
import { FakeBridge, type Answer } from "../api/fake-bridge";
import { operate, takeView } from "./answer";
import { chat, message, workspace } from "./test-views";
import { renderInFrames } from "../render/frame";
import { activeChat, resetWorkspace } from "./workspace";

const views = [chat("c1", []), chat("c2", [])];
let bridge: FakeBridge;
let answer: (value: Answer) => void;
let root: HTMLElement;

function Open() {
  return h("p", { id: "open" }, activeChat.value?.id ?? "none");
}
const drawn = () => root.querySelector("#open")?.textContent;

beforeEach(() => {
  resetWorkspace();
  renderInFrames();
  bridge = new FakeBridge().answer("mutate", () => new Promise<Answer>((done) => (answer = done)));
  useBridge(bridge);
  root = document.createElement("div");
  document.body.append(root);
  takeView(workspace(views));
  render(h(Open, null), root);
});
afterEach(() => {
  render(null, root);
  root.remove();
  useBridge(null);
});

describe("choosing a chat", () => {
  it("opens and draws it at once, and keeps it open through views of the choice before", async () => {
    const choice = operate("chat-select", "c2");
    expect(activeChat.value?.id).toBe("c2");
    expect(drawn()).toBe("c2");
    // An event's view from before the choice does not take it back.
    takeView(workspace(views, { activeChatId: "c1" }));
    expect(drawn()).toBe("c2");
    answer({ ok: true, value: workspace(views, { activeChatId: "c2" }) });
    await choice;
    expect(drawn()).toBe("c2");
  });

  it("gives the open chat back when the engine refuses the choice", async () => {
    const choice = operate("chat-select", "c2");
    expect(drawn()).toBe("c2");
    answer({ ok: false, error: "Chat not found." });
    await expect(choice).rejects.toThrow("Chat not found.");
    expect(drawn()).toBe("c1");
  });

  it("shows the chosen chat's messages, read beside the choice, before the choice's answer comes", async () => {
    const shown = [message("m1", "user", "Hello"), message("m2", "assistant", "Hi there")];
    takeView(workspace([chat("c1", []), chat("c3", [], { messageCount: 2 })]));
    bridge.answer("chat-messages", { messages: shown, messageCount: 2 });
    const choice = operate("chat-select", "c3");
    for (let tries = 0; tries < 100 && activeChat.value?.messages.length !== 2; tries++) await new Promise((done) => setTimeout(done, 5));
    expect(activeChat.value?.messages.length).toBe(2);
    expect(bridge.calls.map((call) => call.method).sort()).toEqual(["chat-messages", "mutate"]);
    expect(activeChat.value?.messages).toEqual(shown);
    answer({ ok: true, value: workspace([chat("c1", [], { messageCount: 0 }), chat("c3", shown)], { activeChatId: "c3" }) });
    await choice;
    expect(activeChat.value?.messages.map((entry) => entry.id)).toEqual(["m1", "m2"]);
  });

  it("draws another chat opened by a view at once, not in the next frame", () => {
    takeView(workspace(views, { activeChatId: "c2" }));
    expect(drawn()).toBe("c2");
  });
});
