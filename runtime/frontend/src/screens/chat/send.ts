// Sending a prompt, and knowing whether the engine took it. "send" answers
// as soon as the turn is spawned; the turn then starts ("started") or is
// refused ("run-error", a prompt too long among others). A refused prompt
// the engine could keep goes to the head of the chat's queue, and its
// "run-error" says so ("kept"); any other is not kept anywhere, so the
// composer keeps it until the prompt is taken.
import * as engine from "../../api/engine";

/** The most characters of a message, as the engine counts them. */
export const MESSAGE_LIMIT = 100_000;
/** From here on the composer shows how many characters the message has. */
export const NEAR_LIMIT = 90_000;

/**
 * The characters of the trimmed text as the engine counts them (code points)
 * once it comes near the limit. Below that, and beyond twice the limit, it
 * answers the code units: the text is under, or over, the limit either way,
 * and is not walked on every key.
 */
export function messageLength(text: string): number {
  if (text.length <= NEAR_LIMIT || text.length > 2 * MESSAGE_LIMIT) return text.length;
  const trimmed = text.trim();
  let count = 0;
  for (let at = 0; at < trimmed.length; at++) {
    const unit = trimmed.charCodeAt(at);
    // A high surrogate followed by a low one is one code point.
    if (unit >= 0xd800 && unit <= 0xdbff && at + 1 < trimmed.length) {
      const next = trimmed.charCodeAt(at + 1);
      if (next >= 0xdc00 && next <= 0xdfff) at++;
    }
    count++;
  }
  return count;
}

export type SendOutcome = { taken: true } | { taken: false; reason: string };

/** How long a spawned turn may take to say it started before the prompt counts as not known to be taken. */
const START_BOUND_MS = 60_000;

/** Sends `prompt`; answers once the turn started (taken) or was refused. */
export async function sendPrompt(chatId: string, prompt: string, ids: engine.Attached): Promise<SendOutcome> {
  let settle: (outcome: SendOutcome) => void = () => undefined;
  const outcome = new Promise<SendOutcome>((done) => (settle = done));
  // Heard before the call: the turn's first event may come before its answer.
  const off = engine.onEngineEvent((event) => {
    const typed = event as { type: string; chatId?: unknown; message?: unknown; kept?: unknown };
    if (typed.chatId !== chatId) return;
    if (typed.type === "started") settle({ taken: true });
    // Kept at the head of the queue, it is taken.
    if (typed.type === "run-error")
      settle(typed.kept === true ? { taken: true } : { taken: false, reason: typeof typed.message === "string" ? typed.message : "" });
  });
  const bound = setTimeout(() => settle({ taken: false, reason: "" }), START_BOUND_MS);
  try {
    await engine.send(chatId, prompt, ids);
    return await outcome;
  } finally {
    clearTimeout(bound);
    off();
  }
}
