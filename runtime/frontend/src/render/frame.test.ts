import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { options } from "preact";
import { afterDrawn, cancelFrame, flushNow, framePending, renderInFrames, requestFrame } from "./frame";
import { takeAnswer } from "../state/answer";
import { applyStreamEvent, messageSignal, resetWorkspace } from "../state/workspace";
import { chat, message, workspace } from "../state/test-views";
import { MarkdownStream } from "./stream";

// Animation frames run only when the test says so.
let frames: FrameRequestCallback[] = [];
function runFrame(): void {
  const due = frames;
  frames = [];
  for (const callback of due) callback(0);
}

beforeEach(() => {
  frames = [];
  vi.stubGlobal("requestAnimationFrame", (callback: FrameRequestCallback) => frames.push(callback));
  vi.stubGlobal("cancelAnimationFrame", (handle: number) => {
    frames[handle - 1] = () => {};
  });
});
afterEach(() => {
  runFrame();
  resetWorkspace();
  vi.unstubAllGlobals();
});

type Step = { ask: string } | { askInside: [string, string] } | { cancel: string } | "frame";

describe("the frame's one flush", () => {
  it.each<[string, Step[], string[], number]>([
    ["tasks asked before a frame run in it, in order, with one browser frame", [{ ask: "a" }, { ask: "b" }, "frame"], ["a", "b"], 0],
    ["a task asked while the flush runs joins it", [{ askInside: ["a", "b"] }, "frame"], ["a", "b"], 0],
    ["a cancelled task does not run", [{ ask: "a" }, { ask: "b" }, { cancel: "a" }, "frame"], ["b"], 0],
    ["nothing runs before the frame", [{ ask: "a" }], [], 1],
    ["a task asked after the frame waits for the next", [{ ask: "a" }, "frame", { ask: "b" }], ["a"], 1],
  ])("%s", (_, steps, ran, left) => {
    const seen: string[] = [];
    const handles = new Map<string, number>();
    const browserFrames: number[] = [];
    for (const step of steps) {
      if (step === "frame") {
        browserFrames.push(frames.length);
        runFrame();
      } else if ("ask" in step)
        handles.set(
          step.ask,
          requestFrame(() => seen.push(step.ask)),
        );
      else if ("cancel" in step) cancelFrame(handles.get(step.cancel)!);
      else {
        const [outer, inner] = step.askInside;
        requestFrame(() => {
          seen.push(outer);
          requestFrame(() => seen.push(inner));
        });
      }
    }
    expect(seen).toEqual(ran);
    expect(framePending()).toBe(left);
    for (const count of browserFrames) expect(count).toBe(1);
  });

  it("runs what waits at once when told to, and gives back the frame it had asked for", () => {
    const seen: string[] = [];
    requestFrame(() => {
      seen.push("a");
      requestFrame(() => seen.push("b"));
    });
    flushNow();
    expect([seen, framePending()]).toEqual([["a", "b"], 0]);
    runFrame();
    expect(seen).toEqual(["a", "b"]);
    requestFrame(() => seen.push("c"));
    expect(frames).toHaveLength(1);
  });

  describe("after what was written is drawn", () => {
    // A message is taken in a task of its own, after the frame that posted it.
    class Channel {
      port1 = { onmessage: null as null | (() => void), close: () => undefined };
      port2 = { postMessage: () => setTimeout(() => this.port1.onmessage?.(), 0) };
    }
    const tasks = () => new Promise((resolve) => setTimeout(resolve, 5));

    it.each([
      ["written in an animation frame's flush: right after that frame", true, 0],
      ["written outside a frame: after the next frame", false, 1],
    ])("%s", async (_, inFrame, framesBefore) => {
      vi.stubGlobal("MessageChannel", Channel);
      let drawn = false;
      if (inFrame) {
        requestFrame(() => afterDrawn(() => (drawn = true)));
        runFrame();
      } else {
        afterDrawn(() => (drawn = true));
      }
      // No further frame is asked for when the one that drew it is running.
      expect(frames).toHaveLength(framesBefore);
      await tasks();
      expect(drawn).toBe(inFrame);
      runFrame();
      await tasks();
      expect(drawn).toBe(true);
    });
  });

  it("runs on a timer while the page is hidden, where no frame comes", () => {
    vi.useFakeTimers();
    Object.defineProperty(document, "visibilityState", { configurable: true, get: () => "hidden" });
    try {
      let ran = false;
      requestFrame(() => (ran = true));
      expect(frames).toHaveLength(0);
      vi.advanceTimersByTime(20);
      expect(ran).toBe(true);
    } finally {
      delete (document as { visibilityState?: unknown }).visibilityState;
      vi.useRealTimers();
    }
  });

  it("applies a frame's stream patches and writes the message's text in the same flush", () => {
    takeAnswer(workspace([chat("c1", [message("m1", "user", "Hi"), message("m2", "assistant", "", { status: "running" })])]));
    const root = document.createElement("div");
    const stream = new MarkdownStream(root, "", true);
    const sig = messageSignal("m2");
    // What MessageBody does: the text it is given reaches the renderer.
    const off = sig.subscribe((value) => stream.set(value.content ?? "", true));
    for (const delta of ["Hel", "lo ", "there."]) applyStreamEvent({ type: "delta", chatId: "c1", messageId: "m2", delta });
    expect(frames).toHaveLength(1);
    runFrame();
    expect(sig.value.content).toBe("Hello there.");
    expect(root.textContent?.trim()).toBe("Hello there.");
    off();
    stream.destroy();
  });

  it("draws what waits for the frame before a submit or a click is handled, and asks for no frame then", () => {
    const before = options.debounceRendering;
    renderInFrames();
    try {
      for (const type of ["submit", "click"]) {
        let drawn = false;
        options.debounceRendering!(() => (drawn = true));
        const seen: boolean[] = [];
        const target = document.createElement(type === "submit" ? "form" : "button");
        document.body.append(target);
        target.addEventListener(type, (event) => {
          event.preventDefault();
          seen.push(drawn);
        });
        target.dispatchEvent(new Event(type, { bubbles: true, cancelable: true }));
        expect([type, seen, framePending()]).toEqual([type, [true], 0]);
        // The frame it had asked for was given back: nothing runs twice in it.
        const asked = frames.length;
        runFrame();
        expect(asked).toBeLessThanOrEqual(1);
      }
    } finally {
      options.debounceRendering = before;
    }
  });

  it("leaves a choice alone until its change event: a render waiting for the frame would set it back", () => {
    const before = options.debounceRendering;
    renderInFrames();
    try {
      // Each choice as a person makes it: a box clicked (its input and change
      // events follow), a list's option picked (input, then change).
      const cases: [
        string,
        () => HTMLInputElement | HTMLSelectElement,
        (element: HTMLInputElement | HTMLSelectElement) => void,
        (element: HTMLInputElement | HTMLSelectElement) => string,
      ][] = [
        [
          "checkbox",
          () => Object.assign(document.createElement("input"), { type: "checkbox" }),
          (box) => box.click(),
          (box) => String((box as HTMLInputElement).checked),
        ],
        [
          "radio",
          () => Object.assign(document.createElement("input"), { type: "radio" }),
          (box) => box.click(),
          (box) => String((box as HTMLInputElement).checked),
        ],
        [
          "select",
          () => {
            const list = document.createElement("select");
            for (const value of ["active", "blocked"]) list.append(Object.assign(document.createElement("option"), { value, textContent: value }));
            return list;
          },
          (list) => {
            list.value = "blocked";
            list.dispatchEvent(new Event("input", { bubbles: true }));
            list.dispatchEvent(new Event("change", { bubbles: true }));
          },
          (list) => list.value,
        ],
      ];
      for (const [name, make, choose, shown] of cases) {
        const element = make();
        const holder = document.createElement("div");
        holder.append(element);
        document.body.append(holder);
        // A render waiting for the frame draws the choice from the state,
        // which its change handler sets.
        let state = shown(element);
        options.debounceRendering!(() => {
          if (element instanceof HTMLSelectElement) element.value = state;
          else element.checked = state === "true";
        });
        const seen: string[] = [];
        element.addEventListener("change", () => {
          state = shown(element);
          seen.push(state);
        });
        choose(element);
        const chosen = name === "select" ? "blocked" : "true";
        expect([name, shown(element), seen]).toEqual([name, chosen, [chosen]]);
        runFrame();
        holder.remove();
      }
    } finally {
      options.debounceRendering = before;
    }
  });

  it("draws what a choice changed once its handlers ran, so that a selection made next is not written over", () => {
    const before = options.debounceRendering;
    renderInFrames();
    try {
      const form = document.createElement("form");
      const kind = document.createElement("select");
      const field = document.createElement("input");
      field.value = "Ollama";
      form.append(kind, field);
      document.body.append(form);
      // The choice's handler asks for a render that fills the name in from it.
      kind.addEventListener("change", () => options.debounceRendering!(() => (field.value = "OpenRouter API")));
      kind.dispatchEvent(new Event("change", { bubbles: true }));
      expect([field.value, framePending()]).toEqual(["OpenRouter API", 0]);
      // What a quick hand (or an automation's fill) does next: select all,
      // take the focus, and the frame comes before the text does.
      field.select();
      field.focus();
      runFrame();
      field.setRangeText("OR", field.selectionStart ?? 0, field.selectionEnd ?? 0, "end");
      expect(field.value).toBe("OR");
      form.hidden = true;
    } finally {
      options.debounceRendering = before;
    }
  });

  it("has Preact render in the frame's flush, also what the flush itself changes", () => {
    const before = options.debounceRendering;
    renderInFrames();
    try {
      let rendered = 0;
      options.debounceRendering!(() => (rendered += 1));
      requestFrame(() => options.debounceRendering!(() => (rendered += 1)));
      expect(rendered).toBe(0);
      runFrame();
      expect([rendered, framePending()]).toEqual([2, 0]);
    } finally {
      options.debounceRendering = before;
    }
  });
});
