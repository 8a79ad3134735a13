// What the chat asks of the engine beside the page API's own calls: a
// Multi-Model worker's answer, read from the job registry when asked for.
import { call } from "../../api/bridge";

/** The part of a "subagent-detail" answer a worker's answer shows. */
export interface WorkerAnswer {
  result?: string | null;
  resultTruncated?: boolean;
  error?: string | null;
}

export const subagentDetail = (chatId: string, id: string) => call<WorkerAnswer>("subagent-detail", { chatId, id });
