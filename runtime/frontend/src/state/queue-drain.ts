// Whether a chat's queue moves on by itself. The engine starts the next
// queued prompt only as a turn ends cleanly ("finished" without an error);
// nothing starts it after the engine that held it ended, nor after a start
// that failed. A queue that waits, unpaused, in a chat that runs no turn and
// expects no such start is stranded: the person is offered Continue.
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
