import { describe, expect, test } from "vitest";
import type { SurfaceInput } from "./api";
import { base64Bytes, FramePump, toBrowser, type FrameSink, type FrameSize } from "./frames";
import { keyInput, type KeyLike } from "./keys";

interface Fake {
  data: string;
  width: number;
  height: number;
  closed: boolean;
  close(): void;
}

/** A sink whose decodes and animation frames the test lets go by hand. */
function handSink() {
  const decodes: { data: string; done: (frame: Fake) => void; fail: () => void }[] = [];
  const frames: (() => void)[] = [];
  const drawn: string[] = [];
  const made: Fake[] = [];
  const sink: FrameSink<Fake> = {
    decode: (data) =>
      new Promise<Fake>((done, fail) => {
        decodes.push({ data, done, fail: () => fail(new Error("bad frame")) });
      }),
    draw: (frame) => drawn.push(frame.data),
    nextFrame: (fn) => frames.push(fn),
  };
  const settle = () => new Promise((done) => setTimeout(done, 0));
  /** Decodes the oldest frame given to the sink, then waits for the pump to take it. */
  const decodeOne = async () => {
    const next = decodes.shift()!;
    const frame: Fake = { data: next.data, width: 10, height: 10, closed: false, close: () => (frame.closed = true) };
    made.push(frame);
    next.done(frame);
    await settle();
  };
  const paint = async () => {
    const due = frames.splice(0);
    for (const fn of due) fn();
    await settle();
  };
  return { sink, decodes, frames, drawn, made, decodeOne, paint, settle };
}

const VIEW: FrameSize = { width: 800, height: 600 };

describe("the live picture's frames", () => {
  test("a flood faster than the frames are drawn keeps one waiting, the newest, and draws in order", async () => {
    const hand = handSink();
    const pump = new FramePump(hand.sink);
    pump.push("f1", VIEW);
    // f1 is in hand (decoding); each later frame takes the waiting place.
    for (const name of ["f2", "f3", "f4", "f5"]) pump.push(name, VIEW);
    expect(hand.decodes.map((each) => each.data)).toEqual(["f1"]);
    await hand.decodeOne();
    expect(hand.drawn).toEqual([]);
    await hand.paint();
    expect(hand.drawn).toEqual(["f1"]);
    // The newest waiting frame is taken next; f2 to f4 were let go.
    expect(hand.decodes.map((each) => each.data)).toEqual(["f5"]);
    await hand.decodeOne();
    await hand.paint();
    expect(hand.drawn).toEqual(["f1", "f5"]);
    expect(pump.counts).toEqual({ received: 5, drawn: 2, dropped: 3, longestQueue: 1 });
    // Every decoded picture is let go once drawn.
    expect(hand.made.every((frame) => frame.closed)).toBe(true);
    expect(pump.viewport).toEqual(VIEW);
  });

  test("frames that come slower than they are drawn are all drawn, with nothing queued", async () => {
    const hand = handSink();
    const pump = new FramePump(hand.sink);
    for (const name of ["a", "b", "c"]) {
      pump.push(name, { width: 400, height: 300 });
      await hand.decodeOne();
      await hand.paint();
    }
    expect(hand.drawn).toEqual(["a", "b", "c"]);
    expect(pump.counts).toEqual({ received: 3, drawn: 3, dropped: 0, longestQueue: 0 });
  });

  test("a frame that cannot be decoded is passed over and the next one drawn", async () => {
    const hand = handSink();
    const pump = new FramePump(hand.sink);
    pump.push("broken", VIEW);
    pump.push("good", VIEW);
    hand.decodes.shift()!.fail();
    await hand.settle();
    await hand.decodeOne();
    await hand.paint();
    expect(hand.drawn).toEqual(["good"]);
    expect(pump.counts.dropped).toBe(1);
  });

  test("once stopped, the frame in hand is not drawn and new ones are not taken", async () => {
    const hand = handSink();
    const pump = new FramePump(hand.sink);
    pump.push("first", VIEW);
    pump.push("second", VIEW);
    await hand.decodeOne();
    pump.stop();
    await hand.paint();
    pump.push("late", VIEW);
    expect(hand.drawn).toEqual([]);
    expect(hand.decodes).toEqual([]);
    expect(hand.made[0]!.closed).toBe(true);
  });

  test("Base64 text becomes its bytes", () => {
    expect([...base64Bytes("/9j/4AA=")]).toEqual([0xff, 0xd8, 0xff, 0xe0, 0x00]);
  });
});

describe("a point on the picture in the browser's own coordinates", () => {
  const cases: [string, [number, number], FrameSize, FrameSize, { x: number; y: number }][] = [
    ["drawn at the browser's size", [120, 60], { width: 800, height: 600 }, { width: 800, height: 600 }, { x: 120, y: 60 }],
    ["drawn at half the size", [120, 60], { width: 400, height: 300 }, { width: 800, height: 600 }, { x: 240, y: 120 }],
    ["stretched one way only", [100, 100], { width: 1000, height: 300 }, { width: 500, height: 600 }, { x: 50, y: 200 }],
    ["a picture not laid out yet", [7, 9], { width: 0, height: 0 }, { width: 800, height: 600 }, { x: 7, y: 9 }],
  ];
  test.each(cases)("%s", (_name, [x, y], shown, viewport, want) => {
    expect(toBrowser(x, y, shown, viewport)).toEqual(want);
  });
});

describe("a key pressed on the picture", () => {
  const key = (key: string, mods: Partial<KeyLike> = {}): KeyLike => ({ key, ctrlKey: false, altKey: false, metaKey: false, shiftKey: false, ...mods });
  const cases: [string, KeyLike, SurfaceInput | "leave" | null][] = [
    ["a letter is typed as text", key("a"), { type: "text", text: "a" }],
    ["a capital, with Shift, is typed as itself", key("A", { shiftKey: true }), { type: "text", text: "A" }],
    ["a character beyond ASCII is typed", key("é"), { type: "text", text: "é" }],
    ["Space is typed", key(" "), { type: "text", text: " " }],
    ["Enter is a named key", key("Enter"), { type: "key", key: "Enter" }],
    ["Backspace is a named key", key("Backspace"), { type: "key", key: "Backspace" }],
    ["Tab goes to the page", key("Tab"), { type: "key", key: "Tab" }],
    ["Shift+Tab keeps its Shift", key("Tab", { shiftKey: true }), { type: "key", key: "Shift+Tab" }],
    ["Control with a letter is a chord", key("a", { ctrlKey: true }), { type: "key", key: "Control+a" }],
    ["Control+Shift+Z keeps both", key("Z", { ctrlKey: true, shiftKey: true }), { type: "key", key: "Control+Shift+Z" }],
    ["Alt with an arrow", key("ArrowLeft", { altKey: true }), { type: "key", key: "Alt+ArrowLeft" }],
    ["Control+Space names the space", key(" ", { ctrlKey: true }), { type: "key", key: "Control+Space" }],
    ["Escape leaves the picture", key("Escape"), "leave"],
    ["Shift+Escape goes to the page", key("Escape", { shiftKey: true }), { type: "key", key: "Shift+Escape" }],
    ["a lone modifier sends nothing", key("Shift", { shiftKey: true }), null],
    ["a key the browser has no name for sends nothing", key("F5"), null],
  ];
  test.each(cases)("%s", (_name, event, want) => {
    expect(keyInput(event)).toEqual(want);
  });
});
