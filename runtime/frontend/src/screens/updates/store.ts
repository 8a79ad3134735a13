// What the page knows of the program's update, shared by the Updates section
// and the main window's notice. The "update" event may be dropped when the
// window is slow, so while the state moves on by itself (a check, a
// download, an install) the page also asks "update-state", gently.
import { signal } from "@preact/signals";
import { hasBridge } from "../../api/bridge";
import { onUpdateEvent, updateState, type UpdateState } from "./api";

export const update = signal<UpdateState | null>(null);

/** Phases that end by themselves; while one holds, the state is read again. */
const MOVING = new Set(["checking", "downloading", "installing"]);
export const POLL_MS = 500;

let watching = false;
let timer: ReturnType<typeof setTimeout> | null = null;
let reading = false;

export function isMoving(state: UpdateState | null): boolean {
  return state !== null && MOVING.has(state.phase);
}

/** Takes a state the engine sent or answered; a moving one is read again later. */
export function takeUpdate(state: UpdateState): void {
  update.value = state;
  schedule();
}

function schedule(): void {
  if (timer !== null || !isMoving(update.value)) return;
  timer = setTimeout(() => {
    timer = null;
    void readUpdate();
  }, POLL_MS);
}

/** Reads "update-state" once; one read at a time. */
export async function readUpdate(): Promise<void> {
  if (reading) return;
  reading = true;
  try {
    takeUpdate(await updateState());
  } catch {
    // The next event or the next look tells; an install's restart ends the engine.
    schedule();
  } finally {
    reading = false;
  }
}

/** Starts hearing the "update" event and reads the state once; later calls do nothing. */
export function watchUpdates(): void {
  if (watching || !hasBridge()) return;
  watching = true;
  onUpdateEvent(takeUpdate);
  void readUpdate();
}

/** Whether a read of the state is due or under way. */
export function polling(): boolean {
  return timer !== null || reading;
}

/** For tests: forgets what was heard. */
export function resetUpdates(): void {
  if (timer !== null) clearTimeout(timer);
  timer = null;
  watching = false;
  reading = false;
  update.value = null;
}
