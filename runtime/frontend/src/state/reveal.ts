// A request to bring one message of a chat into view, from wherever the
// person found it (the search across chats, the pet's "open chat"). The
// transcript takes it once the chat is shown, scrolls the message into view
// (it may be far outside the rendered rows) and marks `query` in it.
import { signal } from "@preact/signals";

export interface Reveal {
  chatId: string;
  messageId: string;
  /** Text to mark in the message, as the person typed it. */
  query?: string;
}

export const pendingReveal = signal<Reveal | null>(null);

export function revealMessage(request: Reveal): void {
  pendingReveal.value = { ...request };
}

/** The transcript's side: the request for this chat, taken at most once. */
export function takeReveal(chatId: string): Reveal | null {
  const request = pendingReveal.value;
  if (!request || request.chatId !== chatId) return null;
  pendingReveal.value = null;
  return request;
}
