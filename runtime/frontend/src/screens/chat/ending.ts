// How an answer's end reads under it: a stop the person (or the program's
// lock or close) made is said in the engine's own words, quietly; what went
// wrong keeps "Failed" in red; an answer the engine's end cut off reads
// "Interrupted" with the engine's text (a start settles it so).
import { ENGINE_TEXTS } from "../../api/served";
import type { Message } from "../../api/types";

export interface Ending {
  /** A word before the text ("Failed"), or none. */
  label: string;
  text: string;
  /** Whether something went wrong: shown in red. */
  wrong: boolean;
}

// The engine ends a stopped turn as "failed" with the stop's reason as its
// error: these reasons are the person's own acts, not faults.
const STOPS = new Set<string>([ENGINE_TEXTS["stopped-by-you"], ENGINE_TEXTS["stopped-by-lock"], ENGINE_TEXTS.closing]);

const QUIET_LABEL: Record<string, string> = {
  interrupted: "Stopped",
  cancelled: "Stopped",
  paused: "Paused",
};

function text(value: unknown): string {
  return typeof value === "string" ? value : "";
}

/** The end to show under `message`. */
export function endingOf(message: Message): Ending | null {
  const status = message.status ?? "";
  const error = text(message.error);
  if (status === "failed") {
    return STOPS.has(error) ? { label: "", text: error, wrong: false } : { label: "Failed", text: error, wrong: true };
  }
  const quiet = QUIET_LABEL[status];
  if (quiet !== undefined) {
    // A redirect or an allowance pause names itself in its notice.
    const notice = text(message.pauseNotice);
    // An interruption with a text of its own is the engine's end cutting the answer off.
    if (error && !STOPS.has(error)) return { label: status === "interrupted" ? "Interrupted" : "", text: error, wrong: true };
    return { label: notice ? "" : quiet, text: notice || error, wrong: false };
  }
  return error ? { label: "", text: error, wrong: !STOPS.has(error) } : null;
}
