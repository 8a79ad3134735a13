// Whether a chat's queue moves on by itself. "finished" says whether the
// engine now starts the chat's next queued prompt ("queueDrains"); a start
// pauses the queue an engine that ended left behind. Nothing starts the
// queue after a start that failed: a queue that waits, unpaused, in a chat
// that runs no turn and expects no start is stranded, and the person is
// offered Continue.
import { signal } from "@preact/signals";
import type { Chat } from "../api/types";

/** Chats whose turn ended and whose next queued prompt the engine is about to start. */
export const drainDue = signal<ReadonlySet<string>>(new Set());

export function expectDrain(chatId: string, on: boolean): void {
  if (drainDue.value.has(chatId) === on) return;
  const next = new Set(drainDue.value);
  if (on) next.add(chatId);
  else next.delete(chatId);
  drainDue.value = next;
}

/** Whether the chat's queue waits with nothing to move it but the person. */
export function stranded(chat: Chat, runningNow: ReadonlySet<string>): boolean {
  if (!chat.promptQueue?.length || chat.queuePaused || chat.quotaPause) return false;
  return !runningNow.has(chat.id) && !drainDue.value.has(chat.id);
}
