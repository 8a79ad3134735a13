// The project's work board: Action Items and the review reports that own
// them, each call naming the project it is about.
import { call } from "../../api/bridge";

export const ITEM_STATUSES = ["open", "in_progress", "blocked", "fixed", "dismissed"] as const;
export type ItemStatus = (typeof ITEM_STATUSES)[number];
export const ITEM_KINDS = ["task", "bug", "feature"] as const;
export const SEVERITIES = ["P0", "P1", "P2", "P3"] as const;
/** The engine's filters: one status, the three active ones, or all five. */
export type StatusFilter = ItemStatus | "active" | "all";

export interface ItemEntry {
  id: string;
  ref: string;
  projectId: string;
  title: string;
  category: string;
  kind: string;
  preview: string;
  severity: string;
  status: string;
  updatedAt: string;
  revision: number;
}

export interface Evidence {
  path?: string;
  source?: string;
  line?: number;
  endLine?: number;
  quote?: string;
  [key: string]: unknown;
}

export interface HistoryEntry {
  id: number | string;
  at: string;
  actor: string;
  kind: string;
  note: string;
}

export interface Item {
  id: string;
  ref: string;
  title: string;
  kind: string;
  category: string;
  severity: string;
  details: string;
  evidence: Evidence[];
  suggestedFix: string;
  acceptance: string;
  status: string;
  resolution: string;
  createdAt: string;
  updatedAt: string;
  revision: number;
  reportIds: string[];
  history?: HistoryEntry[];
  historyTruncated?: boolean;
}

export interface Report {
  id: string;
  ref: string;
  title: string;
  summary: string;
  createdAt: string;
  status: string;
  reporter?: unknown;
  previousReportRef?: string | null;
}

export interface ItemList {
  items: ItemEntry[];
  total: number;
  nextOffset: number | null;
}

export interface ReportList {
  reports: Report[];
  total: number;
  nextOffset: number | null;
}

/** What a person may change of an item; "note" goes with a status change. */
export interface ItemPatch {
  title?: string;
  kind?: string;
  category?: string;
  severity?: string;
  details?: string;
  suggestedFix?: string;
  acceptance?: string;
  status?: string;
  resolution?: string;
  note?: string;
}

/** The engine's largest page. */
export const PAGE_LIMIT = 100;

export const workList = (projectId: string, query: string, status: StatusFilter, offset: number, limit: number) =>
  call<ItemList>("project-work-list", { projectId, query, status, offset, limit: Math.min(limit, PAGE_LIMIT) });
export const workGet = (projectId: string, ref: string) => call<Item>("project-work-get", { projectId, ref });
export const workSave = (projectId: string, finding: ItemPatch) => call<Item>("project-work-save", { projectId, ...finding });
export const workUpdate = (projectId: string, ref: string, expectedRevision: number, patch: ItemPatch) =>
  call<Item>("project-work-update", { projectId, ref, expectedRevision, ...patch });
export const workDelete = (projectId: string, ref: string, expectedRevision: number) =>
  call<{ deleted: boolean; ref: string }>("project-work-delete", { projectId, ref, expectedRevision });

export const workReports = (projectId: string, query: string, offset: number, limit: number) =>
  call<ReportList>("project-work-reports", { projectId, query, offset, limit: Math.min(limit, PAGE_LIMIT) });
export const workReport = (projectId: string, id: string) => call<{ report: Report; items: Item[] }>("project-work-report", { projectId, id });
export const workReportStatus = (projectId: string, id: string, status: "open" | "closed") =>
  call<unknown>("project-work-report-status", { projectId, id, status });
export const workReportDelete = (projectId: string, id: string) => call<unknown>("project-work-report-delete", { projectId, id });
/** The report as Markdown through the save dialog: {saved} or {cancelled}. */
export const workExport = (projectId: string, id: string) => call<{ saved?: boolean; cancelled?: boolean }>("project-work-export", { projectId, id });

/** "in_progress" as a person reads it. */
export function statusLabel(status: string): string {
  const text = status.replace(/_/g, " ");
  return text.charAt(0).toUpperCase() + text.slice(1);
}
