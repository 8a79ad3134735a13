import { effect } from "@preact/signals";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import type { Message, WorkspaceView } from "../api/types";
import { chat, message, workspace } from "./test-views";
import { applyStreamEvent, flushStream, messageSignal, replaceView, resetWorkspace, resultFor, setScheduler, view, visibleChats } from "./workspace";

type Step = { view: Message[] } | { event: Record<string, unknown> } | "frame" | "reload";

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
    [
      "deltas, merged or not, append in order",
      [{ view: [prompt, empty] }, ev("delta", { delta: "Hel" }), ev("delta", { delta: "lo, " }), "frame", ev("delta", { delta: "world" })],
      { content: "Hello, world" },
    ],
    [
      "thinking grows apart from the answer",
      [{ view: [prompt, empty] }, ev("thinking", { delta: "Let me" }), ev("delta", { delta: "Yes" }), ev("thinking", { delta: " see" })],
      { content: "Yes", thinking: "Let me see" },
    ],
    [
      "a finished view replaces the stream",
      [
        { view: [prompt, empty] },
        ev("delta", { delta: "Hel" }),
        "frame",
        ev("delta", { delta: "lo" }),
        { view: [prompt, message("m2", "assistant", "Hello there", { status: "completed" })] },
      ],
      { content: "Hello there", status: "completed" },
    ],
    [
      "a reload in the middle keeps what the state held and goes on",
      [
        { view: [prompt, empty] },
        ev("delta", { delta: "Hel" }),
        "frame",
        "reload",
        { view: [prompt, message("m2", "assistant", "Hel", { status: "running" })] },
        ev("delta", { delta: "lo" }),
      ],
      { content: "Hello", status: "running" },
    ],
    [
      "plan and usage replace their last value",
      [
        { view: [prompt, empty] },
        ev("plan", { steps: [{ step: "a" }] }),
        ev("plan", { steps: [{ step: "a" }, { step: "b" }] }),
        ev("response-usage", { totals: { inputTokens: 5 } }),
      ],
      { plan: [{ step: "a" }, { step: "b" }], usageTotals: { inputTokens: 5 } },
    ],
    [
      "a file change is listed",
      [{ view: [prompt, empty] }, ev("file-change", { change: { path: "a.txt", additions: 1 } })],
      { changes: [{ path: "a.txt", additions: 1 }] },
    ],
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

describe("a view that replaces the one held", () => {
  // Each view arrives as fresh JSON: equal content, new objects.
  const fresh = <T>(value: T): T => JSON.parse(JSON.stringify(value)) as T;
  const one = () => workspace([chat("c1", [prompt, message("m2", "assistant", "Done.")]), chat("c2", [message("m3", "user", "Other")])]);
  // c1 is the open chat; c2, which no transcript shows, is taken as it comes.
  type Kept = { c1: boolean; m1: boolean; m2: boolean; c2: boolean; projects: boolean };

  it.each<[string, (state: WorkspaceView) => WorkspaceView, Kept]>([
    ["the same view keeps every object", (state) => state, { c1: true, m1: true, m2: true, c2: false, projects: true }],
    [
      "a message that changed is new, its chat too; the rest stays",
      (state) => ({
        ...state,
        chats: [{ ...state.chats[0]!, messages: [state.chats[0]!.messages[0]!, { ...state.chats[0]!.messages[1]!, content: "Done!" }] }, state.chats[1]!],
      }),
      { c1: false, m1: true, m2: false, c2: false, projects: true },
    ],
    [
      "a renamed chat is new, its messages stay",
      (state) => ({ ...state, chats: [{ ...state.chats[0]!, title: "Renamed" }, state.chats[1]!] }),
      { c1: false, m1: true, m2: true, c2: false, projects: true },
    ],
    [
      "chats in another order keep their objects",
      (state) => ({ ...state, chats: [state.chats[1]!, state.chats[0]!] }),
      { c1: true, m1: true, m2: true, c2: false, projects: true },
    ],
    [
      "a message added to a chat keeps the ones before it",
      (state) => ({ ...state, chats: [{ ...state.chats[0]!, messages: [...state.chats[0]!.messages, message("m4", "user", "More")] }, state.chats[1]!] }),
      { c1: false, m1: true, m2: true, c2: false, projects: true },
    ],
    [
      "a project that changed is new",
      (state) => ({ ...state, projects: [{ ...state.projects[0]!, name: "Renamed" }] }),
      { c1: true, m1: true, m2: true, c2: false, projects: false },
    ],
  ])("%s", (_name, change, kept) => {
    replaceView(one());
    const before = view.value!;
    const chatOf = (state: WorkspaceView, id: string) => state.chats.find((entry) => entry.id === id)!;
    replaceView(fresh(change(fresh(before))));
    const after = view.value!;
    expect({
      c1: chatOf(after, "c1") === chatOf(before, "c1"),
      m1: chatOf(after, "c1").messages[0] === chatOf(before, "c1").messages[0],
      m2: chatOf(after, "c1").messages[1] === chatOf(before, "c1").messages[1],
      c2: chatOf(after, "c2") === chatOf(before, "c2"),
      projects: after.projects === before.projects,
    }).toEqual(kept);
    // What is held is always what the view says.
    expect(fresh(after)).toEqual(fresh(change(fresh(before))));
  });

  it("leaves a message's signal alone when its view did not change it", () => {
    replaceView(one());
    const sig = messageSignal("m2");
    let seen = 0;
    const stop = effect(() => {
      sig.value;
      seen += 1;
    });
    replaceView(fresh(one()));
    replaceView(workspace([chat("c1", [prompt, message("m2", "assistant", "Changed.")]), chat("c2", [message("m3", "user", "Other")])]));
    stop();
    expect(seen).toBe(2);
    expect(sig.value.content).toBe("Changed.");
  });

  it.each<[string, WorkspaceView, string | null]>([
    ["a held message moved to another chat follows it", workspace([chat("c1", [prompt]), chat("c2", [message("m2", "assistant", "Moved.")])]), "Moved."],
    ["a held message whose chat is gone is let go", workspace([chat("c2", [message("m3", "user", "Other")])]), null],
  ])("%s", (_name, next, content) => {
    replaceView(one());
    const sig = messageSignal("m2");
    replaceView(next);
    if (content === null) expect(messageSignal("m2")).not.toBe(sig);
    else expect([messageSignal("m2"), sig.value.content]).toEqual([sig, content]);
  });
});
