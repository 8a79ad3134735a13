// What the page holds beside the state view: the start, the lock, notices,
// open approvals and questions, and the one spoken status (drafts: drafts.ts).
import { signal } from "@preact/signals";
import type { LockState, QuestionRequest } from "../api/types";
import { Waits } from "./waits";

export type Phase = "starting" | "failed" | "locked" | "ready" | "stopped";

export const phase = signal<Phase>("starting");
export const startError = signal<string>("");
export const version = signal<string>("");
export const lock = signal<LockState | null>(null);

export interface PageNotice {
  id: number;
  kind: string;
  text: string;
  chatId?: string;
}

export const notices = signal<PageNotice[]>([]);
let nextNotice = 1;

export function addNotice(kind: string, text: string, chatId?: string): void {
  if (!text) return;
  if (notices.value.some((notice) => notice.kind === kind && notice.text === text && notice.chatId === chatId)) return;
  const notice: PageNotice = { id: nextNotice++, kind, text };
  if (chatId) notice.chatId = chatId;
  notices.value = [...notices.value, notice];
}

export function dismissNotice(id: number): void {
  notices.value = notices.value.filter((notice) => notice.id !== id);
}

/** The one polite status line: an answer's start and end, a queued prompt moved. */
export const spoken = signal<string>("");

// Open approvals, as the engine lists and announces them: see approvals.ts.
export { addApproval, approvals, closeApproval, forgetApprovals, readApprovals } from "./approvals";

function storage(): Storage | null {
  try {
    return typeof sessionStorage === "undefined" ? null : sessionStorage;
  } catch {
    return null;
  }
}

// Open questions, as the engine lists ("native-questions") and announces
// ("native-question", "native-question-closed") them: see waits.ts.
const asked = new Waits<QuestionRequest>();
export const questions = asked.open;
export const addQuestion = (request: QuestionRequest): void => asked.add(request);
export const closeQuestion = (id: string): void => asked.close(id);
export const forgetQuestions = (): void => asked.forget();
export const readQuestions = (list: () => Promise<QuestionRequest[]>): Promise<void> => asked.read(list);

/** Steering prompts sent and not yet taken or refused, by chat. */
export const steering = signal<Record<string, number>>({});

export function steeringChanged(chatId: string, by: number): void {
  const count = Math.max(0, (steering.value[chatId] ?? 0) + by);
  steering.value = { ...steering.value, [chatId]: count };
}

/** A prompt taken back from the transcript into the composer. */
export const recalled = signal<{ chatId: string; text: string } | null>(null);

export function resetSession(): void {
  notices.value = [];
  forgetQuestions();
  steering.value = {};
  spoken.value = "";
}
