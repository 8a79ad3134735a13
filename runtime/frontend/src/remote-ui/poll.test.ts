import { describe, expect, test } from "vitest";
import { nextDelay, Poller, type PollClock } from "./poll";

describe("the pace of reading the open chat", () => {
  test.each([
    ["the first read of a working chat", null, true, false, 1500],
    ["a change while it works", 8000, true, true, 1500],
    ["no change while it works doubles", 1500, true, false, 3000],
    ["and stops at 8 s", 6000, true, false, 8000],
    ["a chat at rest starts slow", null, false, false, 15_000],
    ["a chat that came to rest after working", 3000, false, false, 15_000],
    ["no change at rest doubles", 15_000, false, false, 30_000],
    ["and stops at a minute", 60_000, false, false, 60_000],
  ])("%s", (_what, last, working, changed, expected) => {
    expect(nextDelay(last, working, changed)).toBe(expected);
  });
});

class FakeClock implements PollClock {
  timers = new Map<number, { fn: () => void; ms: number }>();
  next = 1;
  isHidden = false;
  listeners: (() => void)[] = [];
  setTimeout(fn: () => void, ms: number) {
    const id = this.next++;
    this.timers.set(id, { fn, ms });
    return id;
  }
  clearTimeout(handle: unknown) {
    this.timers.delete(handle as number);
  }
  hidden() {
    return this.isHidden;
  }
  onVisibility(fn: () => void) {
    this.listeners.push(fn);
    return () => (this.listeners = this.listeners.filter((entry) => entry !== fn));
  }
  /** Runs the one due timer; fails when there is not exactly one. */
  fire() {
    expect(this.timers.size).toBe(1);
    const [id, timer] = [...this.timers][0]!;
    this.timers.delete(id);
    timer.fn();
  }
  show(hidden: boolean) {
    this.isHidden = hidden;
    for (const fn of this.listeners) fn();
  }
}

const settle = () => new Promise((done) => setTimeout(done, 0));

describe("the poller", () => {
  test("reads one at a time, backs off, stops while hidden and reads at once when shown again", async () => {
    const clock = new FakeClock();
    let reads = 0;
    let answer = { working: true, changed: false };
    let release: (() => void) | null = null;
    const poller = new Poller(
      {
        read: () => {
          reads++;
          return new Promise((done) => (release = () => done(answer)));
        },
      },
      true,
      clock,
    );
    expect(poller.pending).toBe(1500);
    clock.fire();
    expect(reads).toBe(1);
    release!();
    await settle();
    expect(poller.pending).toBe(3000);
    // An ask while a read runs waits for it, then reads once more at once.
    clock.fire();
    poller.now();
    poller.now();
    expect(reads).toBe(2);
    release!();
    await settle();
    expect(reads).toBe(3);
    expect(clock.timers.size).toBe(0);
    release!();
    await settle();
    expect(poller.pending).toBe(1500);
    clock.fire();
    release!();
    await settle();
    expect(poller.pending).toBe(3000);
    clock.fire();
    release!();
    await settle();
    expect(poller.pending).toBe(6000);

    clock.show(true);
    expect(clock.timers.size).toBe(0);
    expect(poller.pending).toBeNull();
    clock.show(false);
    expect(reads).toBe(6);
    answer = { working: false, changed: true };
    release!();
    await settle();
    expect(poller.pending).toBe(15_000);
    poller.stop();
    expect(clock.timers.size).toBe(0);
    clock.show(false);
    expect(reads).toBe(6);
  });

  test("a read that throws ends the polling", async () => {
    const clock = new FakeClock();
    let reads = 0;
    const poller = new Poller({ read: () => (reads++, Promise.reject(new Error("authentication_required"))) }, false, clock);
    clock.fire();
    await settle();
    expect(reads).toBe(1);
    expect(clock.timers.size).toBe(0);
    expect(clock.listeners).toEqual([]);
    poller.now();
    expect(reads).toBe(1);
  });
});
