// The pets' events in the main window. "pet-open-chat": the pet asked for a
// chat. The engine has made that chat and its project the active ones and
// sends the view it answered with; the main window takes it, so the chat
// shows, and brings the pet's message into view. "pet-error": background
// pet work failed; its text becomes a notice.
import type { WorkspaceView } from "../../api/types";
import { takeAnswer } from "../../state/answer";
import { revealMessage } from "../../state/reveal";
import { addNotice } from "../../state/session";
import { petErrorText } from "./api";

/** Takes one engine event; true when it was the pet's request for a chat. */
export function takePetOpenChat(event: { type: string; [key: string]: unknown }): boolean {
  if (event.type === "pet-error") {
    addNotice("pet-error", petErrorText(event));
    return false;
  }
  if (event.type !== "pet-open-chat") return false;
  const state = event.state as WorkspaceView | undefined;
  if (!state || typeof state !== "object" || !Array.isArray(state.chats)) return true;
  takeAnswer(state);
  const chatId = state.activeChatId;
  if (chatId && typeof event.messageId === "string" && event.messageId) {
    revealMessage({ chatId, messageId: event.messageId });
  }
  return true;
}
