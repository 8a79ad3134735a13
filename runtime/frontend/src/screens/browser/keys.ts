// A key pressed on the picture, as the shared browser takes it: a character
// typed as text, a named key or a chord ("Control+a") as a key. Escape is
// the page's own: it leaves the picture.

import type { SurfaceInput } from "./api";

export interface KeyLike {
  key: string;
  ctrlKey: boolean;
  altKey: boolean;
  metaKey: boolean;
  shiftKey: boolean;
}

const NAMED = new Set(["Enter", "Tab", "Backspace", "Delete", "ArrowUp", "ArrowDown", "ArrowLeft", "ArrowRight", "Home", "End", "PageUp", "PageDown"]);

/** "leave" for Escape, the input to send, or null for a key the browser has no name for (a lone modifier). */
export function keyInput(event: KeyLike): SurfaceInput | "leave" | null {
  const { key } = event;
  if (key === "Escape" && !event.ctrlKey && !event.altKey && !event.metaKey && !event.shiftKey) return "leave";
  const named = key === " " ? "Space" : NAMED.has(key) || key === "Escape" ? key : null;
  const single = [...key].length === 1 ? key : null;
  if (!named && !single) return null;
  const chorded = event.ctrlKey || event.altKey || event.metaKey;
  if (single && !chorded && !named) return { type: "text", text: single };
  if (key === " " && !chorded) return { type: "text", text: " " };
  const modifiers = [event.ctrlKey && "Control", event.altKey && "Alt", event.metaKey && "Meta", event.shiftKey && (named || chorded) && "Shift"].filter(
    Boolean,
  );
  return { type: "key", key: [...modifiers, named ?? single].join("+") };
}
