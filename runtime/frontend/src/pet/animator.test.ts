import { describe, expect, it } from "vitest";
import { animationFor, sheetLayout, type PetAnimation } from "../pet-format.mjs";
import { Animator, type AnimatorClock } from "./animator";

/** A clock the test moves by hand, running due timers as it goes. */
class HandClock implements AnimatorClock {
  time = 0;
  private timers = new Map<number, { at: number; fn: () => void }>();
  private next = 1;
  now = () => this.time;
  setTimer = (fn: () => void, ms: number) => {
    const id = this.next++;
    this.timers.set(id, { at: this.time + ms, fn });
    return id;
  };
  clearTimer = (id: number) => void this.timers.delete(id);
  get pending(): number {
    return this.timers.size;
  }
  advance(ms: number): void {
    const end = this.time + ms;
    for (;;) {
      const due = [...this.timers.entries()].filter(([, timer]) => timer.at <= end).sort((a, b) => a[1].at - b[1].at)[0];
      if (!due) break;
      this.timers.delete(due[0]);
      this.time = due[1].at;
      due[1].fn();
    }
    this.time = end;
  }
}

const layout = sheetLayout(2);
const idle = animationFor(layout, "idle"); // 6 frames of 220 ms, played twice
const running = animationFor(layout, "running"); // 6 frames of 120 ms, without end

function setUp() {
  const clock = new HandClock();
  const drawn: string[] = [];
  const animator = new Animator((animation: PetAnimation, frame: number) => drawn.push(`${animation.name}:${frame}`), clock);
  return { clock, drawn, animator };
}

describe("Animator", () => {
  it("draws each frame once and stops its timer when a finite animation has played", () => {
    const { clock, drawn, animator } = setUp();
    animator.play(idle);
    expect(drawn).toEqual(["idle:0"]);
    clock.advance(220 * 12 + 1000);
    expect(drawn).toEqual([0, 1, 2, 3, 4, 5, 0, 1, 2, 3, 4, 5, 0].map((frame) => `idle:${frame}`));
    expect(animator.running).toBe(false);
    expect(clock.pending).toBe(0);
  });

  it.each([
    ["an endless animation while hidden", running, 120 * 3, 1],
    ["a finite animation while hidden", idle, 220 * 2, 1],
  ])("holds %s and goes on where it was once shown", (_case, animation, before, pendingAfter) => {
    const { clock, drawn, animator } = setUp();
    animator.play(animation);
    clock.advance(before);
    const frames = drawn.length;
    animator.setHidden(true);
    expect(clock.pending).toBe(0);
    clock.advance(60_000);
    expect(drawn.length).toBe(frames);
    animator.setHidden(false);
    expect(clock.pending).toBe(pendingAfter);
    clock.advance(animation.frameMs);
    expect(drawn.at(-1)).toBe(`${animation.name}:${frames % animation.frames}`);
  });

  it("plays nothing, and keeps no timer, without an animation or when started hidden", () => {
    const { clock, drawn, animator } = setUp();
    animator.play(null);
    expect([animator.running, clock.pending, drawn]).toEqual([false, 0, []]);
    animator.setHidden(true);
    animator.play(running);
    expect([animator.running, clock.pending, drawn]).toEqual([false, 0, []]);
    animator.setHidden(false);
    expect(drawn).toEqual(["running:0"]);
    expect(animator.running).toBe(true);
  });

  it("keeps the animation that plays unless told to start it again", () => {
    const { clock, drawn, animator } = setUp();
    animator.play(running);
    clock.advance(250);
    animator.play(running);
    expect(drawn).toEqual(["running:0", "running:1", "running:2"]);
    animator.play(running, true);
    expect(drawn.at(-1)).toBe("running:0");
    animator.play(idle);
    expect(drawn.at(-1)).toBe("idle:0");
    expect(clock.pending).toBe(1);
  });
});
