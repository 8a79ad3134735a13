// What a running turn waits for before its model answers (a checkpoint, the
// attached files, the model itself), as the engine's "turn-waiting" events
// say it: shown beside the answer that has nothing in it yet, gone once the
// model answers or the turn ends.
import { signal } from "@preact/signals";
import type { ServedEvent } from "../api/served";

interface Wait {
  chatId: string;
  text: string;
}

/** The engine's text of each running answer's wait, by message id. */
const waits = signal<ReadonlyMap<string, Wait>>(new Map());

/** What the model's answer or the turn's end sends; each ends the wait of its message. */
const ANSWERED: ReadonlySet<string> = new Set<ServedEvent>(["delta", "thinking", "activity", "tool-result", "file-change", "plan", "finished", "error"]);

function without(drop: (messageId: string, wait: Wait) => boolean): void {
  const kept = new Map([...waits.value].filter(([messageId, wait]) => !drop(messageId, wait)));
  if (kept.size !== waits.value.size) waits.value = kept;
}

/** Takes what an engine event says of a running answer's wait. */
export function noteTurnWait(event: { type: string; [key: string]: unknown }): void {
  const messageId = typeof event.messageId === "string" ? event.messageId : "";
  const chatId = typeof event.chatId === "string" ? event.chatId : "";
  if (event.type === ("turn-waiting" satisfies ServedEvent)) {
    if (messageId && typeof event.text === "string") waits.value = new Map(waits.value).set(messageId, { chatId, text: event.text });
    return;
  }
  if (messageId && ANSWERED.has(event.type)) without((id) => id === messageId);
  // A turn that could not go on names its chat only.
  else if (chatId && event.type === ("run-error" satisfies ServedEvent)) without((_, wait) => wait.chatId === chatId);
}

/** The engine's text of what the answer `messageId` waits for, if it waits. */
export function turnWaitText(messageId: string): string | null {
  return waits.value.get(messageId)?.text ?? null;
}

/** Forgets every wait: the engine that sent them is gone. */
export function forgetTurnWaits(): void {
  if (waits.value.size > 0) waits.value = new Map();
}
