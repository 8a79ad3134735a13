// Plays one animation at a time through a draw callback. A timer is pending
// only while a frame is still to come: none once a finite animation has
// played out, none while the page is hidden, none without an animation.
import { frameAt, type PetAnimation } from "../pet-format.mjs";

export interface AnimatorClock {
  now(): number;
  setTimer(fn: () => void, ms: number): number;
  clearTimer(id: number): void;
}

const pageClock: AnimatorClock = {
  now: () => performance.now(),
  setTimer: (fn, ms) => window.setTimeout(fn, ms),
  clearTimer: (id) => window.clearTimeout(id),
};

export class Animator {
  private animation: PetAnimation | null = null;
  private startedAt = 0;
  private hiddenAt: number | null = null;
  private timer: number | null = null;
  private drawn: string | null = null;

  constructor(
    private readonly draw: (animation: PetAnimation, frame: number) => void,
    private readonly clock: AnimatorClock = pageClock,
  ) {}

  /** Whether a frame is still to come. */
  get running(): boolean {
    return this.timer !== null;
  }

  get current(): string | null {
    return this.animation?.name ?? null;
  }

  /**
   * Plays `animation` from its first frame, unless it is the one already
   * playing and `restart` is false; null stops and draws nothing more.
   */
  play(animation: PetAnimation | null, restart = false): void {
    if (!restart && animation && this.animation && animation.name === this.animation.name && animation.row === this.animation.row) {
      return;
    }
    this.stop();
    this.animation = animation;
    this.drawn = null;
    const now = this.clock.now();
    this.startedAt = now;
    if (this.hiddenAt !== null) this.hiddenAt = now;
    this.tick();
  }

  /** While hidden the animation holds still; it goes on where it was. */
  setHidden(hidden: boolean): void {
    const now = this.clock.now();
    if (hidden && this.hiddenAt === null) {
      this.hiddenAt = now;
      this.stop();
    } else if (!hidden && this.hiddenAt !== null) {
      this.startedAt += now - this.hiddenAt;
      this.hiddenAt = null;
      this.tick();
    }
  }

  private stop(): void {
    if (this.timer !== null) this.clock.clearTimer(this.timer);
    this.timer = null;
  }

  private tick(): void {
    this.timer = null;
    const animation = this.animation;
    if (!animation || this.hiddenAt !== null) return;
    const { frame, nextInMs } = frameAt(animation, this.clock.now() - this.startedAt);
    const key = `${animation.row}:${frame}`;
    if (key !== this.drawn) {
      this.drawn = key;
      this.draw(animation, frame);
    }
    if (nextInMs !== null) this.timer = this.clock.setTimer(() => this.tick(), Math.max(1, nextInMs));
  }
}
