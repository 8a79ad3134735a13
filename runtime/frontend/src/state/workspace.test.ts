import { effect } from "@preact/signals";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import type { Message } from "../api/types";
import { chat, message, workspace } from "./test-views";
import {
  applyStreamEvent,
  flushStream,
  messageSignal,
  replaceView,
  resetWorkspace,
  resultFor,
  setScheduler,
  shownActivities,
  view,
  visibleChats,
} from "./workspace";

type Step =
  | { view: Message[] }
  | { event: Record<string, unknown> }
  | "frame"
  | "reload";

let frames: (() => void)[] = [];

beforeEach(() => {
  frames = [];
  setScheduler(
    (run) => frames.push(run),
    () => undefined,
  );
  resetWorkspace();
});
afterEach(() => resetWorkspace());

const ev = (type: string, members: Record<string, unknown>) => ({ event: { type, chatId: "c1", messageId: "m2", ...members } });

function play(steps: Step[]): Message {
  for (const step of steps) {
    if (step === "frame") {
      const run = frames.shift();
      run?.();
    } else if (step === "reload") {
      resetWorkspace();
    } else if ("view" in step) {
      replaceView(workspace([chat("c1", step.view)]));
    } else {
      applyStreamEvent(step.event as { type: string });
    }
  }
  flushStream();
  return messageSignal("m2").value;
}

const prompt = message("m1", "user", "Hi");
const empty = message("m2", "assistant", "", { status: "running" });

describe("the message stream", () => {
  it.each<[string, Step[], Partial<Message>]>([
    ["deltas, merged or not, append in order", [{ view: [prompt, empty] }, ev("delta", { delta: "Hel" }), ev("delta", { delta: "lo, " }), "frame", ev("delta", { delta: "world" })], { content: "Hello, world" }],
    ["thinking grows apart from the answer", [{ view: [prompt, empty] }, ev("thinking", { delta: "Let me" }), ev("delta", { delta: "Yes" }), ev("thinking", { delta: " see" })], { content: "Yes", thinking: "Let me see" }],
    ["a finished view replaces the stream", [{ view: [prompt, empty] }, ev("delta", { delta: "Hel" }), "frame", ev("delta", { delta: "lo" }), { view: [prompt, message("m2", "assistant", "Hello there", { status: "completed" })] }], { content: "Hello there", status: "completed" }],
    ["a reload in the middle keeps what the state held and goes on", [{ view: [prompt, empty] }, ev("delta", { delta: "Hel" }), "frame", "reload", { view: [prompt, message("m2", "assistant", "Hel", { status: "running" })] }, ev("delta", { delta: "lo" })], { content: "Hello", status: "running" }],
    ["plan and usage replace their last value", [{ view: [prompt, empty] }, ev("plan", { steps: [{ step: "a" }] }), ev("plan", { steps: [{ step: "a" }, { step: "b" }] }), ev("response-usage", { totals: { inputTokens: 5 } })], { plan: [{ step: "a" }, { step: "b" }], usageTotals: { inputTokens: 5 } }],
    ["a file change is listed", [{ view: [prompt, empty] }, ev("file-change", { change: { path: "a.txt", additions: 1 } })], { changes: [{ path: "a.txt", additions: 1 }] }],
  ])("%s", (_name, steps, expected) => {
    expect(play(steps)).toMatchObject(expected);
  });

  it("grows the message's flow as the engine records it", () => {
    const result = play([
      { view: [prompt, { ...empty, flow: [] }] },
      ev("thinking", { delta: "Hmm" }),
      ev("delta", { delta: "One", blockId: "b1" }),
      ev("delta", { delta: " more", blockId: "b1" }),
      ev("delta", { delta: "Two", blockId: "b2" }),
      ev("activity", { title: "read_file", status: "running" }),
      ev("activity", { title: "list_files", status: "running" }),
      ev("file-change", { change: { path: "a" } }),
      ev("delta", { delta: "End" }),
    ]);
    expect(result.flow).toEqual([
      { type: "thinking", text: "Hmm" },
      { type: "text", text: "One more", blockId: "b1" },
      { type: "text", text: "Two", blockId: "b2" },
      { type: "activity", indices: [0, 1] },
      { type: "changes", indices: [0] },
      { type: "text", text: "End", blockId: null },
    ]);
  });

  it("pairs a tool result that came before its activity", () => {
    const result = play([
      { view: [prompt, empty] },
      ev("tool-result", { record: { id: "r1", tool: "read_file", preview: "text" } }),
      ev("activity", { category: "tool", title: "read_file", detail: "a.txt", status: "completed", resultId: "r1" }),
    ]);
    const activity = result.activities?.[0];
    expect(activity).toMatchObject({ title: "read_file", status: "completed", resultId: "r1" });
    expect(activity && "chatId" in activity).toBe(false);
    expect(resultFor(result, activity!)).toMatchObject({ id: "r1", preview: "text" });
  });

  it("touches only the streamed message and commits once a frame", () => {
    replaceView(workspace([chat("c1", [prompt, empty])]));
    const renders = { m1: 0, m2: 0 };
    const stops = (["m1", "m2"] as const).map((id) =>
      effect(() => {
        messageSignal(id).value;
        renders[id] += 1;
      }),
    );
    for (const piece of ["a", "b", "c", "d"]) applyStreamEvent({ type: "delta", chatId: "c1", messageId: "m2", delta: piece });
    expect(frames).toHaveLength(1);
    frames.shift()?.();
    stops.forEach((stop) => stop());
    expect(renders).toEqual({ m1: 1, m2: 2 });
    expect(messageSignal("m2").value.content).toBe("abcd");
  });

  it("shows a streamed message the view does not hold yet", () => {
    replaceView(workspace([chat("c1", [prompt])]));
    applyStreamEvent({ type: "delta", chatId: "c1", messageId: "m9", delta: "Early" });
    flushStream();
    expect(view.value?.chats[0]?.messages.map((entry) => entry.id)).toEqual(["m1", "m9"]);
    expect(messageSignal("m9").value.content).toBe("Early");
  });

  it("passes over events that are not a message's stream", () => {
    expect(applyStreamEvent({ type: "approval", id: "a" })).toBe(false);
    expect(applyStreamEvent({ type: "delta", delta: "no message id" })).toBe(false);
  });
});

describe("tool activities", () => {
  it.each<[string, string[], number[]]>([
    ["a start is left out once its end is in", ["read:running", "read:completed"], [1]],
    ["a start with no end yet stays", ["read:running"], [0]],
    ["two calls of one tool pair in order", ["read:running", "read:running", "read:completed", "read:failed"], [2, 3]],
    ["an end pairs only with its own title", ["read:running", "list:completed"], [0, 1]],
  ])("%s", (_name, entries, expected) => {
    const activities = entries.map((entry) => {
      const [title, status] = entry.split(":");
      return { title, status };
    });
    expect([...shownActivities(activities)].sort()).toEqual(expected);
  });
});

describe("the chat list", () => {
  it("hides internal, worker and native chats and keeps to the project", () => {
    const state = workspace([
      chat("a", []),
      chat("b", [], { internalAgent: true }),
      chat("c", [], { internalNative: true }),
      chat("d", [], { multiModelWorker: true }),
      chat("e", [], { projectId: "p2" }),
    ]);
    expect(visibleChats(state, "p1").map((entry) => entry.id)).toEqual(["a"]);
  });
});
