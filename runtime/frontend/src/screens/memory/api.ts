// What the project remembers across its chats: the records listed, searched,
// written and removed, and whether it learns new ones from the chats.
import { call } from "../../api/bridge";

export const MEMORY_KINDS = ["fact", "outcome", "handoff", "recommendation", "decision", "preference"] as const;
export const MEMORY_STATUSES = ["active", "superseded", "disabled"] as const;

export interface MemorySource {
  chatId: string;
  messageId: string;
  quote?: string | null;
  chatTitle?: string | null;
}

export interface MemoryRecord {
  id: string;
  projectId: string;
  text: string;
  topic: string;
  kind: string;
  status: string;
  source: MemorySource | null;
  createdAt: string;
  updatedAt: string;
  revision: number;
  origin: string;
  supersedesId: string | null;
  lastUsedAt: string | null;
  usageCount: number;
}

export interface MemoryPage {
  records: MemoryRecord[];
  total: number;
  offset: number;
  nextOffset: number | null;
  settings: { learning: boolean };
}

/** A passage of an earlier chat that a search found beside the records. */
export interface ChatMatch {
  type: "transcript-chunk";
  chatId: string;
  chatTitle: string;
  messageId: string;
  role: string;
  content: string;
}

export type MemoryMatch = ({ type: "project-memory" } & MemoryRecord) | ChatMatch;

export interface MemoryDraft {
  text: string;
  topic: string;
  kind: string;
  status?: string;
  supersedesId?: string;
}

export const memoryList = (projectId: string, offset: number) => call<MemoryPage>("project-memory-list", { projectId, offset });
export const memorySearch = (projectId: string, query: string, limit = 12) =>
  call<{ matches: MemoryMatch[] }>("project-memory-search", { projectId, query, limit });
/** A new record without `id`; an edit with the revision it was read at. */
export const memorySave = (projectId: string, draft: MemoryDraft, id?: string, expectedRevision?: number) =>
  call<MemoryRecord>("project-memory-save", {
    projectId,
    text: draft.text,
    topic: draft.topic,
    kind: draft.kind,
    ...(draft.status ? { status: draft.status } : {}),
    ...(draft.supersedesId ? { supersedesId: draft.supersedesId } : {}),
    ...(id ? { id, expectedRevision } : {}),
  });
export const memoryDelete = (projectId: string, id: string, expectedRevision: number) =>
  call<{ deleted: boolean; id: string }>("project-memory-delete", { projectId, id, expectedRevision });
/** Learning on or off; the list's answer carries the setting as it stands. */
export const memoryLearning = (projectId: string, learning: boolean) => call<{ learning: boolean }>("project-memory-settings", { projectId, learning });
