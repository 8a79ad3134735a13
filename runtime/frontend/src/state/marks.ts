// The page's start in the browser's User Timing timeline, for whoever
// measures it (the benchmarks of the real window read these marks): the
// "boot-ready" answer, the first state view taken from its answer (read and
// parsed; what the page does with it comes after), and the first frame
// drawn with the composer in it.
import { afterDrawn } from "../render/frame";

export const BOOT_READY_MARK = "brackmoor:boot-ready";
export const STATE_TAKEN_MARK = "brackmoor:state-taken";
export const FIRST_SCREEN_MARK = "brackmoor:first-screen";

let stateMarked = false;
let screenMarked = false;

function mark(name: string): void {
  if (typeof performance !== "undefined" && typeof performance.mark === "function") performance.mark(name);
}

export function markBootReady(): void {
  mark(BOOT_READY_MARK);
}

/** Marks, once per page, the first state view's arrival. */
export function markStateTaken(): void {
  if (stateMarked) return;
  stateMarked = true;
  mark(STATE_TAKEN_MARK);
}

/**
 * Marks, once per page, the end of the frame that first holds the composer.
 * Called as the composer is first committed (a layout effect): inside the
 * frame's own flush, the mark follows that frame.
 */
export function markFirstScreen(): void {
  if (screenMarked) return;
  screenMarked = true;
  if (typeof requestAnimationFrame !== "function" || typeof MessageChannel !== "function") return mark(FIRST_SCREEN_MARK);
  afterDrawn(() => mark(FIRST_SCREEN_MARK));
}
