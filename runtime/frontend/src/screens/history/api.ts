// The project's own history: its checkpoints, their files and diffs, and
// the managed worktrees, all through "history-operation".
import { call } from "../../api/bridge";

export interface Commit {
  id: string;
  parent: string | null;
  title: string;
  message: string;
  timestamp: number;
}

export interface LogPage {
  commits: Commit[];
  nextBefore: string | null;
}

export interface PathChange {
  path: string;
  kind: "added" | "deleted" | "modified";
  binary: boolean;
  beforeBytes?: number | null;
  afterBytes?: number | null;
}

export interface FileDiff {
  patch: string;
  binary: boolean;
  additions?: number;
  deletions?: number;
}

export interface ShownFile {
  path: string;
  binary: boolean;
  size: number;
  content: string | null;
}

export interface HistoryStatus {
  enabled: boolean;
  source: string;
  limits: { files: number; fileBytes: number; totalBytes: number };
}

export interface CheckpointAnswer {
  commit: Commit | null;
  complete: boolean;
  changedFiles: number;
  notice: string;
}

export interface Worktree {
  id: string;
  name: string;
  branch: string;
  baseCommit: string;
  path: string;
  createdAt: string;
  archived: boolean;
  chatId?: string | null;
  [key: string]: unknown;
}

export interface WorktreeAnswer {
  worktree: Worktree;
  chatId?: string | null;
  chat?: { id: string };
  notice?: string;
  review?: unknown;
  retained?: boolean;
}

const op = <T>(projectId: string, action: string, args: Record<string, unknown> = {}) => call<T>("history-operation", { projectId, action, ...args });

export const historyStatus = (projectId: string) => op<HistoryStatus>(projectId, "status");
export const historyLog = (projectId: string, before: string | null, limit = 30) => op<LogPage>(projectId, "log", before ? { before, limit } : { limit });
/** The files a checkpoint changed against its parent. */
export const historyChanges = (projectId: string, commit: Commit) =>
  op<{ changes: PathChange[] }>(projectId, "diff", { commit: commit.id, before: commit.parent ?? "" });
export const historyFileDiff = (projectId: string, commit: Commit, path: string) =>
  op<FileDiff>(projectId, "diff", { commit: commit.id, before: commit.parent ?? "", path });
export const historyShow = (projectId: string, commit: string, path: string) => op<ShownFile>(projectId, "show", { commit, path });
export const historyCheckpoint = (projectId: string, message: string) => op<CheckpointAnswer>(projectId, "checkpoint", message ? { message } : {});

export const worktreeList = (projectId: string) => op<{ worktrees: Worktree[] }>(projectId, "worktrees");
export const worktreeCreate = (projectId: string, name: string) => op<WorktreeAnswer>(projectId, "worktree-create", { name });
export const worktreeAct = (projectId: string, action: "worktree-open" | "worktree-review" | "worktree-archive", worktreeId: string) =>
  op<WorktreeAnswer>(projectId, action, { worktreeId });

/** History on or off, for every project. */
export const historyConfigure = (enabled: boolean) => call<{ enabled: boolean }>("history-configure", { enabled });
