import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { h, options, render } from "preact";
import { useBridge } from "../api/engine";
import { FakeBridge } from "../api/fake-bridge";
import { restart, start, stopListening } from "./app";
import { addApproval, approvals, forgetApprovals, lock, notices, phase, questions, reloadApprovals, resetSession, startError } from "./session";
import { chat, message, workspace } from "./test-views";
import type { Chat } from "../api/types";
import { renderInFrames } from "../render/frame";
import { draftTyped, resetDrafts } from "./drafts";
import { drainDue } from "./queue-drain";
import { flushStream, messageSignal, resetWorkspace, running, view } from "./workspace";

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
    .answer("boot-ready", { ready: true, version: "0.9.2" })
    .answer("lock-state", lockState)
    .answer("state", workspace([chat("c1", [message("m1", "user", "Hi")])]))
    .answer("native-questions", []);
  useBridge(fake);
  return fake;
}

/** Waits for the page's own promises to settle, with a bound. */
async function until(check: () => boolean): Promise<void> {
  for (let turn = 0; turn < 100 && !check(); turn += 1) await Promise.resolve();
  expect(check()).toBe(true);
}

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
    expect(bridge.methods()).toEqual(["boot-ready", "lock-state", "state", "native-questions"]);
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
    expect(bridge.methods().slice(-3)).toEqual(["lock-state", "state", "native-questions"]);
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

describe("the approvals of an engine that ended", () => {
  const NOT_STARTED = "Wait for Wrenhollow to finish starting before using this action.";
  const open = { id: "a1", chatId: "c1", title: "Write note.txt" };

  it.each<[string, (fake: FakeBridge) => Promise<void>, string[]]>([
    [
      "a page that starts on a new engine forgets them",
      async (fake) => {
        let asked = 0;
        fake.answer("native-questions", () => (asked++ === 0 ? { ok: false, error: NOT_STARTED } : { ok: true, value: [] }));
        await start();
      },
      [],
    ],
    [
      "a page that starts on the engine that asked keeps them",
      async (fake) => {
        await start();
        // Only kept approvals make the start ask first whether the engine is new.
        expect(fake.methods().slice(0, 2)).toEqual(["native-questions", "boot-ready"]);
      },
      ["a1"],
    ],
    [
      "the engine's end forgets them",
      async (fake) => {
        await start();
        fake.emit("brackmoor-service-stopped");
      },
      [],
    ],
    [
      "a restart from this page forgets what another page still kept for the old engine",
      async (fake) => {
        await start();
        fake.emit("brackmoor-service-stopped");
        localStorage.setItem("wrenhollow.approvals", JSON.stringify([open]));
        let asked = 0;
        fake.answer("native-questions", () => (asked++ === 0 ? { ok: false, error: NOT_STARTED } : { ok: true, value: [] }));
        await restart();
      },
      [],
    ],
    [
      "the lock, which declines them all, forgets them",
      async (fake) => {
        await start();
        fake.event({ type: "app-lock", configured: true, locked: true });
      },
      [],
    ],
  ])("%s", async (_name, act, left) => {
    bridge = engineBridge();
    addApproval(open);
    await act(bridge);
    expect(approvals.value.map((entry) => entry.id)).toEqual(left);
    // What every page reads says the same.
    approvals.value = [];
    reloadApprovals();
    expect(approvals.value.map((entry) => entry.id)).toEqual(left);
  });

  it("are kept where every page reads them, and follow another page's answer", () => {
    addApproval(open);
    expect(JSON.parse(localStorage.getItem("wrenhollow.approvals") ?? "[]")).toEqual([open]);
    // Another page answered it.
    localStorage.setItem("wrenhollow.approvals", "[]");
    window.dispatchEvent(new StorageEvent("storage", { key: "wrenhollow.approvals" }));
    expect(approvals.value).toEqual([]);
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

  it("keeps open approvals across a reload of the page", () => {
    bridge.event({ type: "approval", id: "a1", chatId: "c1", title: "Run a command", detail: "ls", path: "/tmp" });
    bridge.event({ type: "approval", id: "a2", chatId: "c1", title: "Write a file" });
    bridge.event({ type: "approval-closed", id: "a2" });
    approvals.value = [];
    reloadApprovals();
    expect(approvals.value.map((entry) => entry.id)).toEqual(["a1"]);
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

  it("expects the engine to start the next queued prompt after a clean end, until a start or a failure to start", () => {
    bridge.event({ type: "finished", chatId: "c1", messageId: "m2", state: eventView([chat("c1", [])]) });
    expect(drainDue.value.has("c1")).toBe(true);
    bridge.event({ type: "started", chatId: "c1", messageId: "m3", state: eventView([chat("c1", [])]) });
    expect(drainDue.value.has("c1")).toBe(false);
    bridge.event({ type: "finished", chatId: "c1", messageId: "m3", state: eventView([chat("c1", [])]) });
    bridge.event({ type: "run-error", chatId: "c1", message: "The provider refused." });
    expect(drainDue.value.has("c1")).toBe(false);
  });

  it.each([
    ["an answer that failed", { status: "failed", error: "The provider refused." }, {}],
    ["an agent's own chat", { status: "completed" }, { internalAgent: true }],
  ])("expects no start of the next queued prompt after %s", (_name, answer, extra) => {
    const ended = { ...chat("c1", [message("m1", "user", "Go"), message("m2", "assistant", "", answer)]), ...extra };
    bridge.event({ type: "finished", chatId: "c1", messageId: "m2", state: eventView([ended]) });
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
