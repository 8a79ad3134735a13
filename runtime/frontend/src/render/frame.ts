// One animation frame for every write the page's events cause. Whoever has
// something to write (the stream store, a message's renderer, Preact's
// re-renders) asks for the frame here; all of it runs in one
// requestAnimationFrame callback, in the order asked, so the DOM is
// committed once a frame. Work asked for while the frame runs joins it.
import { options } from "preact";

type Task = () => void;

const tasks = new Map<number, Task>();
let nextHandle = 1;
let pending: { kind: "frame" | "timer"; id: number } | null = null;

function hidden(): boolean {
  return typeof document !== "undefined" && document.visibilityState === "hidden";
}

// A hidden page draws no frames: its work then runs on a timer, so what it
// holds is current once it shows again.
function arm(): void {
  if (pending) return;
  if (typeof requestAnimationFrame === "function" && !hidden()) {
    pending = { kind: "frame", id: requestAnimationFrame(flushInFrame) };
  } else {
    pending = { kind: "timer", id: setTimeout(flushFrame, 16) as unknown as number };
  }
}

function disarm(): void {
  if (!pending) return;
  if (pending.kind === "frame") cancelAnimationFrame(pending.id);
  else clearTimeout(pending.id);
  pending = null;
}

// A frame asked for just before the page hid would wait until it shows.
if (typeof document !== "undefined") {
  document.addEventListener("visibilitychange", () => {
    if (pending?.kind === "frame" && hidden()) {
      disarm();
      arm();
    }
  });
}

/** Runs `task` in the next frame's one flush (or in this one, when it is running). */
export function requestFrame(task: Task): number {
  const handle = nextHandle++;
  tasks.set(handle, task);
  arm();
  return handle;
}

export function cancelFrame(handle: number): void {
  tasks.delete(handle);
  if (tasks.size === 0) disarm();
}

// Whether the flush running now is an animation frame's, whose writes are
// drawn as soon as it returns.
let animationFrame = false;

function flushInFrame(): void {
  animationFrame = true;
  try {
    flushFrame();
  } finally {
    animationFrame = false;
  }
}

/**
 * Calls `drawn` once what has been written so far is on screen: after this
 * frame, when called from an animation frame's flush, else after the next.
 * A message posted from an animation-frame callback is taken after that
 * frame is drawn.
 */
export function afterDrawn(drawn: () => void): void {
  const post = () => {
    const channel = new MessageChannel();
    channel.port1.onmessage = () => {
      channel.port1.close();
      drawn();
    };
    channel.port2.postMessage(null);
  };
  if (animationFrame) post();
  else requestAnimationFrame(post);
}

/** Runs every task asked for so far, and those they ask for, now. */
export function flushFrame(): void {
  pending = null;
  // A Map's iteration also visits what is added while it runs.
  for (const [handle, task] of tasks) {
    tasks.delete(handle);
    try {
      task();
    } catch (error) {
      // One writer's fault leaves the others' writes in place.
      setTimeout(() => {
        throw error;
      });
    }
  }
}

/**
 * Runs what waits for the frame now, instead of in the frame: for a change
 * that has to be drawn at once (the frame asked for is then not needed; a
 * second flush in one frame would commit twice).
 */
export function flushNow(): void {
  disarm();
  flushFrame();
}

/** Tasks waiting for the frame (tests). */
export function framePending(): number {
  return tasks.size;
}

/**
 * Preact renders what changed in the frame's flush too, with the stores'
 * patches and the renderer's writes, instead of in a microtask of its own.
 */
export function renderInFrames(): void {
  options.debounceRendering = (run) => void requestFrame(run);
  if (listening || typeof window === "undefined") return;
  listening = true;
  // A person's submit or click acts on what they last typed: what waits for
  // the frame is drawn first, in the capture phase, so the handler that runs
  // is the one made from the latest state (a field filled and Enter pressed
  // within one frame, as a password manager types). Preact looks a handler
  // up when its event comes, so the new one runs in this same dispatch.
  for (const type of ["submit", "click"]) window.addEventListener(type, flushBeforeAction, { capture: true });
  // What a person's own input or choice changes is drawn once its handlers
  // have run (the bubble phase, after the field's own): a value that waits
  // for the frame (a name filled in from the kind just chosen) would
  // otherwise be written over a selection made in the meantime, and what was
  // typed over it would land behind it.
  for (const type of ["input", "change"]) window.addEventListener(type, flushAfterInput);
}

function flushAfterInput(event: Event): void {
  if (tasks.size === 0) return;
  // A choice (a list, a checkbox, a file) sends its input event before the
  // change event its handler listens to: drawn between the two, the state
  // before the choice would set it back. It is drawn after the change.
  if (event.type === "input" && !typedInto(event.target)) return;
  flushNow();
}

let listening = false;

function flushBeforeAction(event: Event): void {
  if (tasks.size === 0) return;
  // A checkbox or a radio button has already changed when its click comes: a
  // render of the state before it would set it back, and the person's click
  // would be lost. Its own change event then carries what it shows.
  if (event.type === "click" && checkable(event.target)) return;
  flushNow();
}

function checkable(target: EventTarget | null): boolean {
  return target instanceof HTMLInputElement && (target.type === "checkbox" || target.type === "radio");
}

/** A field that takes typing, whose handler listens to its input events. */
function typedInto(target: EventTarget | null): boolean {
  if (target instanceof HTMLTextAreaElement) return true;
  if (target instanceof HTMLInputElement) return !checkable(target) && target.type !== "file";
  return target instanceof HTMLElement && target.isContentEditable;
}
