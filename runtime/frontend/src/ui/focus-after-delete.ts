// Where the focus goes once the open chat is deleted, instead of the page:
// the row of the chat that stood next to it in the sidebar's list (the one
// below it, else the one above), else the New chat button the empty
// workspace shows. The chat's head asks; the place drawn takes it.
import { signal } from "@preact/signals";

/** The chat whose row takes the focus, null for New chat; no request at all when null itself. */
const asked = signal<{ chatId: string | null } | null>(null);

/** The chat beside `chatId` in a list in the order the sidebar shows it: the next, else the one before. */
export function neighbourOf(chatId: string, listed: readonly { id: string }[]): string | null {
  const at = listed.findIndex((chat) => chat.id === chatId);
  if (at < 0) return null;
  return listed[at + 1]?.id ?? listed[at - 1]?.id ?? null;
}

export function askFocusAfterDelete(next: string | null): void {
  asked.value = { chatId: next };
}

/** The chat whose row was asked for, read as a signal so a place draws again when asked. */
export function focusAsked(): { chatId: string | null } | null {
  return asked.value;
}

/** Called by the place that took the focus. */
export function focusTaken(): void {
  asked.value = null;
}
