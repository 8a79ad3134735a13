// The answers an engine that ended left unfinished.
import { signal } from "@preact/signals";
import type { Message, WorkspaceView } from "../api/types";

/**
 * Answers an engine left running when it ended: a turn the engine did not
 * live to settle keeps "running" in every view after, so these are the
 * unfinished answers the engine does not run now. Only answers name the
 * running chats, so the set is made again from each answer's view and kept
 * between them; an answer that a new turn's events bring in is never in it.
 */
export const cutShort = signal<ReadonlySet<string>>(new Set());

export function unfinished(message: Message): boolean {
  return message.role !== "user" && (message.status === "running" || message.status === "streaming");
}

/** Makes the set again from an answer's view and the chats it names running (none: forgets it). */
export function findCutShort(state: WorkspaceView | null, runningNow: ReadonlySet<string>): void {
  const found = new Set<string>();
  for (const chat of state?.chats ?? []) {
    // A running chat's newest unfinished answer is its live turn's.
    let live = runningNow.has(chat.id);
    for (let at = chat.messages.length - 1; at >= 0; at -= 1) {
      const message = chat.messages[at]!;
      if (!unfinished(message)) continue;
      if (live) live = false;
      else found.add(message.id);
    }
  }
  const held = cutShort.peek();
  if (found.size !== held.size || [...found].some((id) => !held.has(id))) cutShort.value = found;
}
