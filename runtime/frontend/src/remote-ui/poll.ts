// How often the open chat is read again. The remote API sends no events, so
// the page asks; it asks only while it is shown, one request at a time, and
// less often the longer nothing changes:
//   a chat at work (queued, running, waiting for approval): 1.5 s after a
//   change, doubling while nothing changes, at most every 8 s;
//   a chat at rest: every 15 s, doubling to at most every 60 s;
//   a hidden page: not at all; shown again, it reads at once.
import type { ChatStatus } from "./api";

export const WORKING_FIRST_MS = 1500;
export const WORKING_LONGEST_MS = 8000;
export const RESTING_FIRST_MS = 15_000;
export const RESTING_LONGEST_MS = 60_000;

export const atWork = (status: ChatStatus) => status === "queued" || status === "running" || status === "waiting_for_approval";

/** The wait before the next read, from the last wait (null at the start), whether the chat is at work and whether the last read changed anything. */
export function nextDelay(last: number | null, working: boolean, changed: boolean): number {
  const first = working ? WORKING_FIRST_MS : RESTING_FIRST_MS;
  const longest = working ? WORKING_LONGEST_MS : RESTING_LONGEST_MS;
  if (last === null || changed || last < first) return first;
  return Math.min(last * 2, longest);
}

export interface PollTarget {
  /** Reads once; tells whether the chat is at work and whether anything changed. Throws to stop. */
  read(): Promise<{ working: boolean; changed: boolean }>;
}

export interface PollClock {
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
  hidden(): boolean;
  onVisibility(fn: () => void): () => void;
}

export const browserClock: PollClock = {
  setTimeout: (fn, ms) => window.setTimeout(fn, ms),
  clearTimeout: (handle) => window.clearTimeout(handle as number),
  hidden: () => document.visibilityState === "hidden",
  onVisibility: (fn) => {
    document.addEventListener("visibilitychange", fn);
    return () => document.removeEventListener("visibilitychange", fn);
  },
};

/** Reads the target again and again at the pace above until stopped or a read throws. */
export class Poller {
  private timer: unknown = null;
  private delay: number | null = null;
  private reading = false;
  /** Asked to read at once while a read ran: that read may predate what the person just did. */
  private again = false;
  private stopped = false;
  private readonly unlisten: () => void;

  constructor(
    private readonly target: PollTarget,
    working: boolean,
    private readonly clock: PollClock = browserClock,
  ) {
    this.unlisten = clock.onVisibility(() => {
      if (this.stopped) return;
      if (clock.hidden()) this.cancel();
      else this.now();
    });
    this.schedule(working, true);
  }

  /** The wait the next read is due after, or null while hidden or reading. */
  get pending(): number | null {
    return this.timer === null ? null : this.delay;
  }

  /** Reads at once (after the person sent something, or on showing again), then goes on from the shortest wait. */
  now(): void {
    if (this.stopped) return;
    this.cancel();
    this.delay = null;
    void this.tick();
  }

  stop(): void {
    this.stopped = true;
    this.cancel();
    this.unlisten();
  }

  private cancel(): void {
    if (this.timer !== null) this.clock.clearTimeout(this.timer);
    this.timer = null;
  }

  private schedule(working: boolean, changed: boolean): void {
    if (this.stopped || this.clock.hidden()) return;
    this.delay = nextDelay(this.delay, working, changed);
    this.timer = this.clock.setTimeout(() => {
      this.timer = null;
      void this.tick();
    }, this.delay);
  }

  private async tick(): Promise<void> {
    if (this.stopped) return;
    if (this.reading) {
      this.again = true;
      return;
    }
    this.reading = true;
    try {
      const { working, changed } = await this.target.read();
      this.reading = false;
      if (this.again) {
        this.again = false;
        void this.tick();
        return;
      }
      this.schedule(working, changed);
    } catch {
      this.reading = false;
      this.stop();
    }
  }
}
