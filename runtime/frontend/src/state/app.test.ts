import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { h, options, render } from "preact";
import { useBridge } from "../api/engine";
import { FakeBridge } from "../api/fake-bridge";
import { restart, start, stopListening } from "./app";
import { addApproval, approvals, forgetApprovals, lock, notices, phase, questions, resetSession, startError } from "./session";
import { chat, message, workspace } from "./test-views";
import type { Chat } from "../api/types";
import { renderInFrames } from "../render/frame";
import { draftTyped, resetDrafts } from "./drafts";
import { drainDue } from "./queue-drain";
import { flushStream, messageSignal, resetWorkspace, running, view } from "./workspace";
import { waitFor } from "../ui/test-wait";

/** A view as an event carries it: without the running chats, which only answers name. */
function eventView(chats: Chat[]) {
  const state = workspace(chats);
  delete state.runningChats;
  return state;
}

const unlocked = { configured: false, locked: false, requireOnStartup: false, remainingDelayMs: 0 };
const locked = { configured: true, locked: true, requireOnStartup: true, remainingDelayMs: 0 };

let bridge: FakeBridge;

function engineBridge(lockState = unlocked): FakeBridge {
  const fake = new FakeBridge()
    .answer("boot-ready", { ready: true, version: "0.9.2", bootId: "boot-1" })
    .answer("lock-state", lockState)
    .answer("state", workspace([chat("c1", [message("m1", "user", "Hi")])]))
    .answer("native-questions", [])
    .answer("pending-approvals", []);
  useBridge(fake);
  return fake;
}

/** Waits for the page's own promises to bring what `check` looks for, bounded by time. */
const until = (check: () => boolean, what = "what the test waits for"): Promise<void> => waitFor(check, what);

beforeEach(() => {
  sessionStorage.clear();
  forgetApprovals();
  resetSession();
  resetWorkspace();
});
afterEach(() => {
  stopListening();
  useBridge(null);
});

describe("the start", () => {
  it("says ready, reads the lock, then the state", async () => {
    bridge = engineBridge();
    await start();
    expect(bridge.methods()).toEqual(["boot-ready", "lock-state", "state", "native-questions", "pending-approvals"]);
    expect(phase.value).toBe("ready");
    expect(view.value?.chats[0]?.id).toBe("c1");
  });

  it("draws the workspace without waiting for the open questions, and shows them when they come", async () => {
    let answer: (value: unknown) => void = () => undefined;
    bridge = engineBridge().answer("native-questions", () => new Promise((done) => (answer = (value) => done({ ok: true, value }))));
    await start();
    expect(phase.value).toBe("ready");
    expect(questions.value).toEqual([]);
    answer([{ id: "q1", questions: [] }]);
    await until(() => questions.value.length === 1);
    expect(questions.value[0]?.id).toBe("q1");
  });

  it("draws the workspace as soon as its view is read, without waiting for a frame", async () => {
    const frames: FrameRequestCallback[] = [];
    vi.stubGlobal("requestAnimationFrame", (callback: FrameRequestCallback) => frames.push(callback));
    vi.stubGlobal("cancelAnimationFrame", () => undefined);
    const before = options.debounceRendering;
    renderInFrames();
    const root = document.createElement("div");
    try {
      const Shown = () => h("p", null, phase.value === "ready" ? (view.value?.chats[0]?.title ?? "") : "starting");
      render(h(Shown, null), root);
      bridge = engineBridge();
      await start();
      // No frame has come: what the view changed is drawn already.
      expect(root.textContent).toBe(view.value?.chats[0]?.title);
      expect(root.textContent).not.toBe("");
    } finally {
      render(null, root);
      options.debounceRendering = before;
      for (const frame of frames.splice(0)) frame(0);
      vi.unstubAllGlobals();
    }
  });

  it("shows the engine's text when the start fails", async () => {
    bridge = engineBridge().refuse("boot-ready", "Startup readiness could not be committed.");
    await start();
    expect([phase.value, startError.value]).toEqual(["failed", "Startup readiness could not be committed."]);
  });

  it("stops at the lock and reads the state once unlocked", async () => {
    bridge = engineBridge(locked);
    await start();
    expect(phase.value).toBe("locked");
    expect(bridge.methods()).not.toContain("state");
    bridge.answer("lock-state", unlocked);
    bridge.event({ type: "app-lock", locked: false });
    await until(() => phase.value === "ready");
    expect(bridge.methods().slice(-4)).toEqual(["lock-state", "state", "native-questions", "pending-approvals"]);
    expect(lock.value?.locked).toBe(false);
  });

  it("says when the engine stopped and starts again on restart", async () => {
    bridge = engineBridge();
    await start();
    bridge.emit("brackmoor-service-stopped");
    expect(phase.value).toBe("stopped");
    await restart();
    expect(bridge.restarts).toBe(1);
    expect(phase.value).toBe("ready");
    expect(bridge.methods().filter((method) => method === "boot-ready")).toHaveLength(2);
  });
});

describe("the window's close", () => {
  it("keeps at once the drafts typed since the last pause", async () => {
    localStorage.clear();
    resetDrafts();
    bridge = engineBridge();
    await start();
    draftTyped("c1", () => "typed a moment ago");
    expect(localStorage.getItem("wrenhollow.draft.c1")).toBe(null);
    bridge.emit("brackmoor-closing");
    expect(JSON.parse(localStorage.getItem("wrenhollow.draft.c1")!)).toEqual({ text: "typed a moment ago", pasted: [] });
  });
});

describe("open approvals", () => {
  const open = { type: "approval", id: "a1", chatId: "c1", title: "Write note.txt", detail: "", path: "/srv", callId: "call-1" };
  const second = { type: "approval", id: "a2", chatId: "c1", title: "Run npm test" };

  it("are the engine's list, read after boot-ready with every state read, and nothing the page keeps", async () => {
    // An entry an older page left in its storage, or one written there by hand, is never offered.
    localStorage.setItem("wrenhollow.approvals", JSON.stringify([{ id: "forged", chatId: "c1", title: "Delete everything" }]));
    bridge = engineBridge().answer("pending-approvals", [open]);
    await start();
    await until(() => approvals.value.length === 1);
    expect(approvals.value).toEqual([open]);
    expect(bridge.methods().indexOf("pending-approvals")).toBeGreaterThan(bridge.methods().indexOf("boot-ready"));
    // A refresh reads the list again: what ended meanwhile is gone.
    bridge.answer("pending-approvals", []);
    bridge.event({ type: "service-warning", message: "The view may be out of date.", refresh: "oversized" });
    await until(() => approvals.value.length === 0);
  });

  it("keep what the events said while the list was on its way", async () => {
    let answer: (value: unknown) => void = () => undefined;
    bridge = engineBridge().answer("pending-approvals", () => new Promise((done) => (answer = (value) => done({ ok: true, value }))));
    await start();
    // The list was taken before a2 was asked and a1 answered; their events come first.
    bridge.event(second);
    bridge.event({ type: "approval-closed", id: "a1" });
    answer([open, { ...second, id: "a3" }]);
    await until(() => approvals.value.some((entry) => entry.id === "a3"));
    expect(approvals.value.map((entry) => entry.id)).toEqual(["a3", "a2"]);
  });

  it("and open questions keep them the same way", async () => {
    const asked = (id: string) => ({ id, chatId: "c1", title: "Which one?", details: "", allowCustom: true, questions: [] });
    let answer: (value: unknown) => void = () => undefined;
    bridge = engineBridge().answer("native-questions", () => new Promise((done) => (answer = (value) => done({ ok: true, value }))));
    await start();
    // The list was taken before q2 was asked and q1 answered; their events come first.
    bridge.event({ type: "native-question", request: asked("q2") });
    bridge.event({ type: "native-question-closed", id: "q1", chatId: "c1" });
    answer([asked("q1"), asked("q3")]);
    await until(() => questions.value.some((entry) => entry.id === "q3"));
    expect(questions.value.map((entry) => entry.id)).toEqual(["q3", "q2"]);
  });

  it.each<[string, (fake: FakeBridge) => Promise<void>, string[]]>([
    [
      "the engine's end forgets them",
      async (fake) => {
        fake.emit("brackmoor-service-stopped");
      },
      [],
    ],
    [
      "the lock, which declines them all, forgets them",
      async (fake) => {
        fake.event({ type: "app-lock", configured: true, locked: true });
      },
      [],
    ],
    [
      "a start on another engine forgets what the old one asked, whether or not the page heard it end",
      async (fake) => {
        fake.answer("boot-ready", { ready: true, version: "0.9.2", bootId: "boot-2" }).answer("pending-approvals", () => new Promise(() => undefined));
        await start();
      },
      [],
    ],
    [
      "a start on the same engine keeps them until its list comes",
      async (fake) => {
        fake.answer("pending-approvals", () => new Promise(() => undefined));
        await start();
      },
      ["a1"],
    ],
  ])("%s", async (_name, act, left) => {
    bridge = engineBridge();
    await start();
    addApproval(open);
    await act(bridge);
    expect(approvals.value.map((entry) => entry.id)).toEqual(left);
  });
});

describe("a restart", () => {
  it.each<[string, string | null, { ok: true; value: unknown } | { ok: false; error: string }, string, string]>([
    ["starts the page again on the engine it started", null, { ok: true, value: { ready: true, bootId: "boot-2" } }, "ready", ""],
    [
      "refused because another start already brought an engine up, goes on with that one",
      "The service is still connected.",
      { ok: true, value: { ready: true, bootId: "boot-2" } },
      "ready",
      "",
    ],
    [
      "refused in other words while a new start answers, goes on with that one",
      "Agent service disconnected.",
      { ok: true, value: { ready: true, bootId: "boot-2" } },
      "ready",
      "",
    ],
    [
      "refused with no engine answering, says why and stays stopped",
      "The service is still connected.",
      { ok: false, error: "Agent service is not connected." },
      "stopped",
      "The service is still connected.",
    ],
    [
      "refused while only the engine that stopped answers, says why and stays stopped",
      "The engine could not be started.",
      { ok: true, value: { ready: true, bootId: "boot-1" } },
      "stopped",
      "The engine could not be started.",
    ],
  ])("%s", async (_name, refusal, ready, shown, error) => {
    bridge = engineBridge();
    await start();
    bridge.emit("brackmoor-service-stopped");
    bridge.restartError = refusal;
    bridge.answer("boot-ready", () => ready);
    await restart();
    expect([phase.value, startError.value]).toEqual([shown, error]);
  });
});

describe("events", () => {
  beforeEach(async () => {
    bridge = engineBridge();
    await start();
  });

  it("reads the state again after a service warning that asks for it", async () => {
    bridge.answer("state", workspace([chat("c2", [])]));
    bridge.event({ type: "service-warning", message: "The update was too large.", refresh: "oversized" });
    await until(() => view.value?.chats[0]?.id === "c2");
    expect(notices.value.map((notice) => notice.text)).toContain("The update was too large.");
  });

  it("shows approvals with the call each is for, and closes them", () => {
    bridge.event({ type: "approval", id: "a1", chatId: "c1", title: "Run a command", detail: "ls", path: "/tmp", callId: "call-1" });
    bridge.event({ type: "approval", id: "a2", chatId: "c1", title: "Write a file" });
    bridge.event({ type: "approval-closed", id: "a2" });
    expect(approvals.value).toEqual([{ id: "a1", chatId: "c1", title: "Run a command", detail: "ls", path: "/tmp", callId: "call-1" }]);
  });

  it("shows questions and closes them", () => {
    const request = {
      id: "q1",
      chatId: "c1",
      title: "Wren needs your input",
      details: "",
      allowCustom: true,
      projectName: "Site",
      chatName: "Chat c1",
      questions: [],
    };
    bridge.event({ type: "native-question", request });
    expect(questions.value).toEqual([request]);
    bridge.event({ type: "native-question-closed", id: "q1", chatId: "c1" });
    expect(questions.value).toEqual([]);
  });

  it("leaves a turn's error to its message", () => {
    bridge.event({ type: "error", chatId: "c1", messageId: "m2", message: "Stopped by you." });
    bridge.event({ type: "error", message: "The catalogue could not be read." });
    expect(notices.value.map((notice) => notice.text)).toEqual(["The catalogue could not be read."]);
  });

  it.each([
    ["storage-error", "Saving failed."],
    ["history-warning", "History is off."],
    ["run-error", "This chat is already running."],
    ["service-error", "The start was not confirmed."],
  ])("shows %s as a notice", (type, text) => {
    bridge.event({ type, message: text, chatId: "c1" });
    expect(notices.value.map((notice) => notice.text)).toContain(text);
  });

  it("expects the engine to start the next queued prompt when its end says so, until a start or a failure to start", () => {
    bridge.event({ type: "finished", chatId: "c1", messageId: "m2", state: eventView([chat("c1", [])]), queueDrains: true });
    expect(drainDue.value.has("c1")).toBe(true);
    bridge.event({ type: "started", chatId: "c1", messageId: "m3", state: eventView([chat("c1", [])]) });
    expect(drainDue.value.has("c1")).toBe(false);
    bridge.event({ type: "finished", chatId: "c1", messageId: "m3", state: eventView([chat("c1", [])]), queueDrains: true });
    bridge.event({ type: "run-error", chatId: "c1", message: "The provider refused." });
    expect(drainDue.value.has("c1")).toBe(false);
  });

  it.each<[string, Record<string, unknown>, Record<string, unknown>, boolean | undefined]>([
    ["an answer that failed", { status: "failed", error: "The provider refused." }, {}, false],
    ["an agent's own chat", { status: "completed" }, { internalAgent: true }, false],
    // The view alone reads as a clean end: only the engine knows its queue holds.
    ["a clean answer whose queue the engine holds", { status: "completed" }, {}, false],
    ["an engine that does not say", { status: "completed" }, {}, undefined],
  ])("expects no start of the next queued prompt after %s", (_name, answer, extra, queueDrains) => {
    const ended = { ...chat("c1", [message("m1", "user", "Go"), message("m2", "assistant", "", answer)]), ...extra };
    bridge.event({ type: "finished", chatId: "c1", messageId: "m2", state: eventView([ended]), queueDrains });
    expect(drainDue.value.has("c1")).toBe(false);
  });

  it("marks a chat running from its start to its end or its failure to start", () => {
    bridge.event({ type: "started", chatId: "c1", messageId: "m2", state: eventView([chat("c1", [])]) });
    expect(running.value.has("c1")).toBe(true);
    bridge.event({ type: "run-error", chatId: "c1", message: "The provider refused." });
    expect(running.value.has("c1")).toBe(false);
  });

  it("lets a full view carried by an event replace the stream", () => {
    bridge.event({
      type: "started",
      chatId: "c1",
      messageId: "m2",
      state: eventView([chat("c1", [message("m1", "user", "Hi"), message("m2", "assistant", "", { status: "running" })])]),
    });
    expect(running.value.has("c1")).toBe(true);
    bridge.event({ type: "delta", chatId: "c1", messageId: "m2", delta: "Partial" });
    flushStream();
    expect(messageSignal("m2").value.content).toBe("Partial");
    bridge.event({
      type: "finished",
      chatId: "c1",
      messageId: "m2",
      state: eventView([chat("c1", [message("m1", "user", "Hi"), message("m2", "assistant", "Done.")])]),
    });
    expect(messageSignal("m2").value).toMatchObject({ content: "Done.", status: "completed" });
    expect(running.value.has("c1")).toBe(false);
  });
});
