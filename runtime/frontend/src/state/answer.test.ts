// The one door of an answer into the store: a view taken whole, with its
// notices, however it came; a fast path's part set without the rest.
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { useBridge } from "../api/engine";
import { FakeBridge } from "../api/fake-bridge";
import { operate, takeAnswer } from "./answer";
import { notices, resetSession } from "./session";
import { chat, message, workspace } from "./test-views";
import { resetWorkspace, view } from "./workspace";

const before = workspace([chat("c1", [message("m1", "user", "Hi")])], { sidebar: { projectsExpanded: true, skillsExpanded: true, collapsedProjects: [] } });
const after = workspace([chat("c1", [message("m1", "user", "Hi"), message("m2", "assistant", "Hello")])], {
  storageNotices: ["Chats could not be saved: disk full", { message: "A backup was made." }],
  settingWarnings: [{ text: "An unknown setting was left out." }],
});
const raised = [
  ["storage", "Chats could not be saved: disk full"],
  ["storage", "A backup was made."],
  ["setting", "An unknown setting was left out."],
];

let bridge: FakeBridge;
beforeEach(() => {
  resetSession();
  resetWorkspace();
  bridge = new FakeBridge();
  useBridge(bridge);
  takeAnswer(before);
});
afterEach(() => useBridge(null));

const shownNotices = () => notices.value.map((notice) => [notice.kind, notice.text]);
const shownMessages = () => view.value?.chats[0]?.messages.map((each) => each.id);

describe("an answer taken", () => {
  it.each([
    ["a view", after],
    ["a call's value beside the workspace it left", { state: after, value: { image: "brackmoor-image://saved/a.png" } }],
    ["a view within the state", { ok: true, state: { state: after } }],
  ])("takes %s with every notice it carries", (_what, answer) => {
    takeAnswer(answer);
    expect(shownMessages()).toEqual(["m1", "m2"]);
    expect(shownNotices()).toEqual(raised);
  });

  it.each([null, "saved", { ok: true }, { state: { chats: "none" } }])("leaves the view as it was for an answer without one (%j)", (answer) => {
    const held = view.value;
    takeAnswer(answer);
    expect(view.value).toBe(held);
    expect(notices.value).toEqual([]);
  });
});

describe("an operation run", () => {
  it("takes the view it answers with, with its notices, and answers it", async () => {
    bridge.answer("mutate", after);
    const answer = await operate("skill-toggle", { id: "s1", enabled: false });
    expect(bridge.calls.at(-1)?.args).toEqual({ operation: "skill-toggle", value: { id: "s1", enabled: false } });
    expect(answer.chats).toHaveLength(1);
    expect(shownMessages()).toEqual(["m1", "m2"]);
    expect(shownNotices()).toEqual(raised);
  });

  it("sets only what a fast path answers, keeping the rest of the view", async () => {
    const chats = view.value?.chats;
    bridge.answer("mutate", { sidebar: { projectsExpanded: false, skillsExpanded: true } });
    await operate("sidebar-settings-fast", { projectsExpanded: false });
    expect(view.value?.sidebar).toEqual({ projectsExpanded: false, skillsExpanded: true });
    expect(view.value?.chats).toBe(chats);
  });

  it("leaves the view as it was when the engine refuses", async () => {
    const held = view.value;
    bridge.refuse("mutate", "The chat could not be deleted.");
    await expect(operate("chat-delete", "c1")).rejects.toThrow("The chat could not be deleted.");
    expect(view.value).toBe(held);
  });
});
