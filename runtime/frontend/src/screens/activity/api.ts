// The calls and events of what goes on around a chat's turns: its subagent
// jobs, its command jobs, compaction, its Multi-Model pair, its Action Item
// and the pictures and files its messages carry.
import { call } from "../../api/bridge";
import { onEngineEvent } from "../../api/engine";
import type { ServedEvent } from "../../api/served";
import { operate } from "../../state/answer";
import type { Activity, FileChange, WorkspaceView } from "../../api/types";

/** One subagent or Multi-Model worker job, as the job registry keeps it. */
export interface SubagentJob {
  id: string;
  parentChatId: string;
  projectId?: string;
  chatId: string;
  name: string;
  status: string;
  startedAt?: string;
  finishedAt?: string | null;
  result?: string | null;
  resultTruncated?: boolean;
  resultCharacters?: number;
  error?: string | null;
  mode?: string;
  role?: string | null;
  providerName?: string | null;
  modelId?: string | null;
  modelName?: string | null;
  effort?: string;
  assignment?: number | null;
}

/** "subagent-detail": the job with its task, its last activities and its changes. */
export interface SubagentDetail extends SubagentJob {
  task: string;
  activities: Activity[];
  changes: FileChange[];
}

/** One command job of the chat: its newest output, at most `outputLimit` characters. */
export interface CommandJob {
  id: string;
  chatId: string;
  projectId?: string;
  command: string;
  status: string;
  code: number | null;
  signal?: string | number;
  output: string;
  startedAt?: string;
  finishedAt?: string;
  timedOut?: boolean;
  cancelled?: boolean;
  error?: string;
  changedFiles?: string[];
  outputTruncated?: boolean;
  outputLimit?: number;
  outputBytes?: number;
}

/** One Action Item of the project's work board, as its list gives it. */
export interface WorkItem {
  id: string;
  ref: string;
  title: string;
  status: string;
  severity?: string;
}

export interface WorkItemPage {
  items: WorkItem[];
  total: number;
  nextOffset: number | null;
}

export const subagentList = (chatId: string) => call<(SubagentJob | null)[]>("subagent-list", { chatId });
export const subagentDetail = (chatId: string, id: string) => call<SubagentDetail>("subagent-detail", { chatId, id });
export const subagentStop = (chatId: string, id: string) => call<SubagentJob | null>("subagent-stop", { chatId, id });
export const commandList = (chatId: string) => call<CommandJob[]>("command-list", { chatId });
export const commandStop = (chatId: string, id: string) => call<CommandJob>("command-stop", { chatId, id });
export const compact = (chatId: string) => call<unknown>("compact", { chatId });
export const workItems = (projectId: string, offset: number) => call<WorkItemPage>("project-work-list", { projectId, status: "active", limit: 50, offset });

/** The mutations on one chat this folder makes; each answers the whole view. */
export const actionSelect = (chatId: string, ref: string | null) => operate("action-select", { chatId, ref });

/** The engine's events about the work around a chat that the panel follows. */
const AROUND = ["subagent", "command-job", "compacting", "compact-error", "compacted", "context-packet"] as const satisfies readonly ServedEvent[];

/** Typechecks only when every type named below is one of those. */
type Around<T extends { type: (typeof AROUND)[number] }> = T;

export type AroundEvent = Around<
  | { type: "subagent"; parentChatId: string; job: SubagentJob | null }
  | { type: "command-job"; chatId: string; job: CommandJob }
  | { type: "compacting"; chatId?: string; detail?: string }
  | { type: "compact-error"; chatId?: string; message: string }
  | { type: "compacted"; chatId?: string; message?: string }
  | { type: "context-packet"; chatId: string; report: unknown }
>;

const AROUND_TYPES = new Set<string>(AROUND);

/** The events above, already narrowed; returns the function that stops listening. */
export function onAroundEvent(fn: (event: AroundEvent) => void): () => void {
  return onEngineEvent((event) => {
    if (AROUND_TYPES.has(event.type)) fn(event as unknown as AroundEvent);
  });
}
