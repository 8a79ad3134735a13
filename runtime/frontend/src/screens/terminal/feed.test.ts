import { describe, expect, test } from "vitest";
import { MOST_PER_WRITE, MOST_UNPARSED, OutputFeed } from "./feed";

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
  const parse = (count = callbacks.length) => callbacks.splice(0, count).forEach((done) => done());
  return { feed, writes, frames, callbacks, frame, parse };
}

describe("the output feed", () => {
  test("hands a frame's output over at the frame, in one write, and what comes after at the next frame", () => {
    const { feed, writes, frames, frame, parse } = harness();
    feed.push("a");
    feed.push("b");
    feed.push("");
    expect(writes).toEqual([]);
    expect(frames.length).toBe(1);
    frame();
    expect(writes).toEqual(["ab"]);
    feed.push("c");
    feed.push("d");
    expect(writes).toEqual(["ab"]);
    expect(frames.length).toBe(1);
    frame();
    expect(writes).toEqual(["ab", "cd"]);
    expect(feed.pending).toBe(4);
    parse();
    expect([feed.parsed, feed.pending]).toEqual([4, 0]);
    expect(frames.length).toBe(0);
  });

  test("hands over no more than the unparsed bound, and goes on as the terminal parses", () => {
    const { feed, writes, frame, parse, callbacks } = harness();
    const flood = "f".repeat(MOST_PER_WRITE);
    const pieces = (MOST_UNPARSED / MOST_PER_WRITE) * 3;
    for (let i = 0; i < pieces; i += 1) feed.push(flood);
    frame();
    expect(writes.length).toBe(MOST_UNPARSED / MOST_PER_WRITE);
    // Nothing is parsed: no further frame is asked for, however many pass.
    frame();
    expect(writes.length).toBe(MOST_UNPARSED / MOST_PER_WRITE);
    parse(1);
    frame();
    expect(writes.length).toBe(MOST_UNPARSED / MOST_PER_WRITE + 1);
    expect(callbacks.length * MOST_PER_WRITE).toBeLessThanOrEqual(MOST_UNPARSED);
    for (let round = 0; round < pieces && feed.pending > 0; round += 1) {
      parse();
      frame();
    }
    expect(writes.length).toBe(pieces);
    expect(feed.parsed).toBe(pieces * MOST_PER_WRITE);
  });

  test("cuts long output into pieces of at most the bound, keeping surrogate pairs whole and every character in order", () => {
    const { feed, writes, frame, parse } = harness();
    const emoji = "\u{1F600}";
    // After "head ", the emoji's first half is the bound's last character.
    const first = "x".repeat(MOST_PER_WRITE - 6) + emoji + "x";
    const second = "y".repeat(MOST_PER_WRITE * 2 + 3);
    feed.push("head ");
    feed.push(first);
    feed.push(second);
    for (let round = 0; round < 8 && feed.pending > 0; round += 1) {
      frame();
      parse();
    }
    expect(writes.every((write) => write.length <= MOST_PER_WRITE)).toBe(true);
    expect(writes[1]!.startsWith(emoji)).toBe(true);
    expect(writes.every((write) => !/[\ud800-\udbff]$/.test(write))).toBe(true);
    expect(writes.join("")).toBe("head " + first + second);
    expect(feed.parsed).toBe(5 + first.length + second.length);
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
