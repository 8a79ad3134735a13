// The usage ledger as the page reads it: the lifetime summary, the cost
// report by day, the two exports, and the events that tell of new usage;
// and what the About tab reads: the machine the desktop program runs on, and
// how much memory the program, the machine and a local model take.
import { call } from "../../api/bridge";
import { onEngineEvent } from "../../api/engine";

/** Counts of one set of requests; cached input and reasoning are parts of the totals. */
export interface UsageTally {
  requests: number;
  inputTokens: number;
  outputTokens: number;
  totalTokens: number;
  cacheReadTokens: number;
  cacheWriteTokens: number;
  reasoningTokens: number;
  partialRequests: number;
  [key: string]: number;
}

export interface UsageSplit {
  reported: UsageTally;
  estimated: UsageTally;
  all: UsageTally;
}

export interface ProjectUsage extends UsageSplit {
  projectId: string;
  projectName: string;
  deleted: boolean;
}

export interface UsageSummary {
  startedAt: string;
  firstTrackedAt: string;
  earliestRecordedAt: string | null;
  latestRecordedAt: string | null;
  totals: UsageSplit;
  projects: ProjectUsage[];
  historicalBackfill: boolean;
  notes: string[];
}

/** One line of the cost report: a local day's requests of one project, provider, model and rate. */
export interface CostRow {
  date: string;
  projectId: string;
  projectName: string;
  providerId: string;
  providerName: string;
  modelId: string;
  modelName: string | null;
  protocol: string;
  inputTokens: number;
  outputTokens: number;
  totalTokens: number;
  requests: number;
  pricedRequests: number;
  estimatedTokenRequests: number;
  amountUsd: number | null;
  basis: string;
  inputPerMillion: number | null;
  outputPerMillion: number | null;
  rateDate: string | null;
  conditional: boolean;
  referenceOnly: boolean;
}

export interface CostReport {
  rows: CostRow[];
  currency: string;
  dateBasis: string;
  generatedAt: string;
  note: string;
}

export type ExportAnswer = { saved: true; path: string } | { cancelled: true };

/** One page of the PDF: a JPEG in Base64 and its size in pixels. */
export interface PdfPage {
  jpeg: string;
  width: number;
  height: number;
}

export const usageSummary = () => call<UsageSummary>("usage-summary");
export const usageReport = (projectId?: string) => call<CostReport>("usage-report", projectId ? { projectId } : {});
export const usageExportCsv = (projectId?: string) => call<ExportAnswer>("usage-export-csv", projectId ? { projectId } : {});
export const usageExportPdf = (pages: PdfPage[]) => call<ExportAnswer>("usage-export-pdf", { pages });

/**
 * New usage: "usage-updated" carries the fresh summary; "response-usage"
 * says a reply's counts changed. Returns the function that stops listening.
 */
export function onUsage(fn: (summary: UsageSummary | null) => void): () => void {
  return onEngineEvent((event) => {
    if (event.type === "usage-updated") {
      const summary = (event as { summary?: unknown }).summary;
      fn(summary && typeof summary === "object" ? (summary as UsageSummary) : null);
    } else if (event.type === "response-usage") {
      fn(null);
    }
  });
}

/** The desktop program's account of its machine (the shell's start-up probe). */
export interface HostInfo {
  os?: string;
  version?: string;
  architecture?: string;
  shell?: string;
  tools?: string[];
  [key: string]: unknown;
}

export interface ModelMemory {
  bytes: number;
  vram: number | null;
  contextWindow: number | null;
}

export interface Metrics {
  appBytes: number | null;
  memoryLabel: string;
  memoryScope: string;
  hostTotal: number | null;
  hostUsed: number | null;
  modelMemory: ModelMemory | null;
  usageSummary: unknown;
}

export const hostInfo = () => call<HostInfo>("host-info");
export const metrics = () => call<Metrics>("metrics");
