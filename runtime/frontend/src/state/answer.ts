// The one way an engine's answer reaches the page's store. A screen hands in
// an answer that may carry a view (takeAnswer) or runs an operation
// (operate); either way the view is taken whole, with the storage notices
// and setting warnings it carries, whichever screen asked. The doors below
// them (takeView, replaceView, patchView) are for src/state alone.
import * as engine from "../api/engine";
import type { Notice, WorkspaceView } from "../api/types";
import { flushNow } from "../render/frame";
import { addNotice } from "./session";
import { activeChat, chosenChatId, patchView, readChosenMessages, replaceView } from "./workspace";

function noticeText(notice: Notice | string): string {
  if (typeof notice === "string") return notice;
  return String(notice.message ?? notice.text ?? "");
}

/** A view answered by a call or carried by an event (src/state only). */
export function takeView(next: WorkspaceView): void {
  const open = activeChat.peek()?.id;
  replaceView(next);
  // Another chat open is drawn now, not in the next frame: a key pressed
  // before that frame would reach the composer of the chat left behind.
  if (activeChat.peek()?.id !== open) flushNow();
  for (const notice of next.storageNotices ?? []) addNotice("storage", noticeText(notice));
  for (const warning of next.settingWarnings ?? []) addNotice("setting", noticeText(warning));
}

function isView(value: unknown): value is WorkspaceView {
  return !!value && typeof value === "object" && Array.isArray((value as WorkspaceView).chats);
}

/**
 * Takes the view an engine's answer carries: the answer itself when it is a
 * view, or its "state" member (a call that added a message answers the
 * workspace it left beside its own value). An answer without one is left.
 */
export function takeAnswer(answer: unknown): void {
  if (!answer || typeof answer !== "object") return;
  if (isView(answer)) takeView(answer);
  else takeAnswer((answer as { state?: unknown }).state);
}

// The fast paths answer only the members they set, not the whole view.
const PARTIAL: Readonly<Record<string, readonly (keyof WorkspaceView)[]>> = {
  "sidebar-settings-fast": ["sidebar"],
};

/** What a fast path's answer sets, when it answers any of its members. */
function partOf(operation: string, answer: unknown): Partial<WorkspaceView> | null {
  const members = PARTIAL[operation];
  if (!members || !answer || typeof answer !== "object") return null;
  const part: Partial<WorkspaceView> = {};
  let any = false;
  for (const member of members) {
    const value = (answer as Record<string, unknown>)[member];
    if (value && typeof value === "object") {
      (part as Record<string, unknown>)[member] = value;
      any = true;
    }
  }
  return any ? part : null;
}

/** Runs a "mutate" operation and takes the view it answers with. */
export async function operate<K extends engine.MutationOperation>(operation: K, value: engine.Mutations[K]): Promise<engine.MutationAnswer> {
  const chosen = operation === "chat-select" && typeof value === "string" ? choose(value) : null;
  try {
    const answer = await engine.mutate(operation, value);
    if (isView(answer)) takeView(answer);
    else {
      const part = partOf(operation, answer);
      if (part) patchView(part);
    }
    return answer;
  } finally {
    chosen?.();
  }
}

let choices = 0;

/**
 * Opens the chosen chat at once, before the engine answers; answers the end
 * of the choice, after which the engine's view says again which chat is
 * open (the chosen one, or the one before when the choice was refused).
 */
function choose(chatId: string): () => void {
  const mine = ++choices;
  chosenChatId.value = chatId;
  flushNow();
  // Its messages are read beside the choice, whose answer waits for the save.
  const chosen = activeChat.peek();
  if (chosen && chosen.messages.length === 0 && chosen.messageCount > 0) {
    readChosenMessages(chatId).then(
      () => flushNow(),
      // The choice's answer shows them all the same.
      () => undefined,
    );
  }
  return () => {
    if (mine !== choices) return;
    const shown = activeChat.peek()?.id;
    chosenChatId.value = null;
    if (activeChat.peek()?.id !== shown) flushNow();
  };
}
