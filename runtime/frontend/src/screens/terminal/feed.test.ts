import { describe, expect, test } from "vitest";
import { MOST_PER_WRITE, OutputFeed } from "./feed";

/** A terminal stand-in: writes are recorded, parsed only when the test says so; frames run when the test says so. */
function harness() {
  const writes: string[] = [];
  const callbacks: Array<() => void> = [];
  const frames: Array<() => void> = [];
  const feed = new OutputFeed(
    (data, parsed) => {
      writes.push(data);
      callbacks.push(parsed);
    },
    (run) => frames.push(run),
  );
  const frame = () => frames.splice(0).forEach((run) => run());
  const parse = () => callbacks.splice(0).forEach((done) => done());
  return { feed, writes, frames, frame, parse };
}

describe("the output feed", () => {
  test("gathers a frame's output into one write and writes nothing more until the terminal has parsed it", () => {
    const { feed, writes, frames, frame, parse } = harness();
    feed.push("a");
    feed.push("b");
    feed.push("");
    expect(writes).toEqual([]);
    expect(frames.length).toBe(1);
    frame();
    expect(writes).toEqual(["ab"]);
    // Output while the write is unparsed waits, even across frames.
    feed.push("c");
    feed.push("d");
    frame();
    expect(writes).toEqual(["ab"]);
    expect(feed.pending).toBe(4);
    parse();
    expect(feed.parsed).toBe(2);
    frame();
    expect(writes).toEqual(["ab", "cd"]);
    parse();
    expect(feed.pending).toBe(0);
    expect(frames.length).toBe(0);
  });

  test("cuts a flood into writes of at most the bound, keeping surrogate pairs whole and every character in order", () => {
    const { feed, writes, frame, parse } = harness();
    const emoji = "\u{1F600}";
    const first = "x".repeat(MOST_PER_WRITE - 1) + emoji;
    const second = "y".repeat(MOST_PER_WRITE + 3);
    feed.push(first);
    feed.push(second);
    for (let round = 0; round < 6 && feed.pending > 0; round += 1) {
      frame();
      parse();
    }
    expect(writes.every((write) => write.length <= MOST_PER_WRITE)).toBe(true);
    expect(writes[0]!.endsWith("x")).toBe(true);
    expect(writes[1]!.startsWith(emoji)).toBe(true);
    expect(writes.join("")).toBe(first + second);
    expect(feed.parsed).toBe(first.length + second.length);
  });

  test("drained resolves once everything pushed is parsed; a closed feed takes nothing and wakes its waiters", async () => {
    const { feed, frame, parse, writes } = harness();
    await feed.drained();
    feed.push("one");
    let drained = false;
    const waiting = feed.drained().then(() => (drained = true));
    frame();
    await Promise.resolve();
    expect(drained).toBe(false);
    parse();
    await waiting;
    expect(drained).toBe(true);

    feed.push("two");
    const woken = feed.drained();
    feed.close();
    await woken;
    feed.push("three");
    frame();
    parse();
    expect(writes).toEqual(["one"]);
  });
});
