// What the page holds beside the state view: the start, the lock, notices,
// open approvals and questions, and the one spoken status (drafts: drafts.ts).
import { signal } from "@preact/signals";
import type { Approval, LockState, QuestionRequest } from "../api/types";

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

/** The one polite status line: when an answer starts and ends. */
export const spoken = signal<string>("");

// Approvals: the engine has no list of open ones, so the page keeps them in
// the session's storage and shows them again after a reload.
const APPROVALS_KEY = "wrenhollow.approvals";

function storage(): Storage | null {
  try {
    return typeof sessionStorage === "undefined" ? null : sessionStorage;
  } catch {
    return null;
  }
}

function loadApprovals(): Approval[] {
  const raw = storage()?.getItem(APPROVALS_KEY);
  if (!raw) return [];
  try {
    const list = JSON.parse(raw) as unknown;
    return Array.isArray(list) ? list.filter((entry): entry is Approval => typeof entry?.id === "string") : [];
  } catch {
    return [];
  }
}

export const approvals = signal<Approval[]>(loadApprovals());

function saveApprovals(list: Approval[]): void {
  approvals.value = list;
  storage()?.setItem(APPROVALS_KEY, JSON.stringify(list));
}

export function addApproval(approval: Approval): void {
  saveApprovals([...approvals.value.filter((entry) => entry.id !== approval.id), approval]);
}

export function closeApproval(id: string): void {
  saveApprovals(approvals.value.filter((entry) => entry.id !== id));
}

export function reloadApprovals(): void {
  approvals.value = loadApprovals();
}

export const questions = signal<QuestionRequest[]>([]);

export function addQuestion(request: QuestionRequest): void {
  questions.value = [...questions.value.filter((entry) => entry.id !== request.id), request];
}

export function closeQuestion(id: string): void {
  questions.value = questions.value.filter((entry) => entry.id !== id);
}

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
  questions.value = [];
  steering.value = {};
  spoken.value = "";
}
