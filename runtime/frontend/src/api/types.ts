// The shapes the engine sends the main window, as far as the page reads them.
// Every record may carry more members than named here; they pass through.
// ctest's frontend_view_shapes holds them to what the built engine answers
// on a seeded workspace (tools/contract/view-shapes.mjs): a member without
// "?" must be in every answer, each must have its JSON type, and every
// member must be in some answer of the seed but those marked @seedless,
// which no short run reaches (checked when present).
import type { ServedEvent } from "./served";

export type Palette = "brackmoor" | "zune" | "kin";
export type Access = "read" | "ask" | "workspace" | "full";

export interface Selection {
  providerId: string;
  modelId: string;
  effort?: string;
}

export interface Profile {
  name?: string;
  bio?: string;
  avatar?: string | null;
  [key: string]: unknown;
}

export interface ModelInfo {
  id: string;
  name?: string;
  efforts?: string[];
  contextWindow?: number;
  tools?: boolean;
}

export interface Provider {
  id: string;
  kind: string;
  name: string;
  url?: string;
  models: ModelInfo[];
  [key: string]: unknown;
}

export interface Project {
  id: string;
  name: string;
  path: string;
  access: Access;
  [key: string]: unknown;
}

export interface Activity {
  type?: string;
  category?: string;
  title?: string;
  detail?: string;
  status?: string;
  detailRef?: string | null;
  resultId?: string | null;
  /** The call the record belongs to: its start and its end carry the same (none on records stored before ids). */
  callId?: string;
  [key: string]: unknown;
}

export interface ToolResultRecord {
  id?: string;
  tool?: string;
  preview?: string;
  characters?: number;
  truncated?: boolean;
  callId?: string;
  [key: string]: unknown;
}

export interface FileChange {
  id?: string;
  path?: string;
  status?: string;
  additions?: number;
  deletions?: number;
  restoredAt?: unknown;
  [key: string]: unknown;
}

export interface PlanStep {
  step?: string;
  /** How a provider program may word its step instead. @seedless */
  title?: string;
  /** @seedless */
  text?: string;
  status?: string;
  [key: string]: unknown;
}

export interface Message {
  id: string;
  role: "user" | "assistant" | "system" | string;
  content: string;
  status?: string;
  thinking?: string | null;
  activities?: Activity[];
  changes?: FileChange[];
  toolResults?: (ToolResultRecord | null)[];
  images?: string[];
  attachments?: unknown[];
  model?: string | null;
  provider?: string | null;
  error?: string | null;
  automated?: boolean;
  steering?: unknown;
  usageTotals?: Record<string, unknown> | null;
  plan?: PlanStep[] | null;
  contextReport?: unknown;
  at?: string | number;
  [key: string]: unknown;
}

export interface QueuedPrompt {
  id: string;
  prompt: string;
  imageIds?: string[];
  fileIds?: string[];
  attachmentNames?: string[];
  steering?: boolean;
  at?: unknown;
}

export interface QuotaWindow {
  id: string;
  resetsAt: string | number | null;
}

export interface QuotaPause {
  windows?: QuotaWindow[];
  waitReason?: string;
  pausedAt?: unknown;
  providerId?: string;
  [key: string]: unknown;
}

/**
 * A chat as the state view shows it. Every chat of the workspace is there
 * with its members, but `messages` holds only what a page shows: the open
 * chat's newest messages (within 2 MiB of them), none of the others';
 * `messageCount` says how many the chat holds. The page reads the rest by
 * their own calls (src/state/workspace.ts).
 */
export interface Chat {
  id: string;
  projectId: string;
  title: string;
  selection?: Selection | null;
  access?: string;
  messages: Message[];
  messageCount: number;
  internalAgent?: boolean;
  internalNative?: boolean;
  multiModelWorker?: boolean;
  promptQueue?: QueuedPrompt[];
  queuePaused?: boolean;
  quotaPause?: QuotaPause | null;
  contextReport?: unknown;
  [key: string]: unknown;
}

export interface AppearanceSettings {
  palette?: Palette;
  uiScale?: number;
  chatScale?: number;
  animatedStars?: boolean;
}

export interface Notice {
  message?: string;
  text?: string;
  [key: string]: unknown;
}

export interface WorkspaceView {
  setupComplete: boolean;
  assistant: Profile;
  user: Profile;
  providers: Provider[];
  selection: Selection | null;
  projects: Project[];
  chats: Chat[];
  activeChatId: string | null;
  activeProjectId: string | null;
  // The settings groups: the store writes each whole into every view, a
  // member it could not take at its default.
  sidebar: SidebarSettings;
  contextLayers: ContextLayers;
  contextSettings: ContextSettings;
  execution: ExecutionSettings;
  subagents: SubagentSettings;
  usageLimits: UsageLimitSettings;
  skills: Skill[];
  specifics: Specific[];
  settings: {
    appearance?: AppearanceSettings;
    browser: BrowserSettings;
    nativeClaude: NativeClaudeSettings;
    updateSettings: UpdateSettings;
    [key: string]: unknown;
  };
  appVersion?: string;
  settingWarnings?: (Notice | string)[];
  storageNotices?: (Notice | string)[];
  runningChats?: string[];
  [key: string]: unknown;
}

export interface LockState {
  configured: boolean;
  locked: boolean;
  requireOnStartup: boolean;
  remainingDelayMs: number;
}

export interface BootReady {
  ready: boolean;
  version?: string;
  /** This start of the engine: another id is another engine. */
  bootId?: string;
}

export interface QuestionOption {
  label: string;
  description: string;
}

export interface Question {
  question: string;
  header: string;
  multiSelect: boolean;
  options: QuestionOption[];
}

export interface QuestionRequest {
  id: string;
  chatId: string;
  title: string;
  details: string;
  allowCustom: boolean;
  projectName: string;
  chatName: string;
  questions: Question[];
}

export interface QuestionAnswer {
  selected: string[];
  text: string;
}

export interface Approval {
  id: string;
  chatId: string;
  title?: string;
  detail?: string;
  path?: string;
  /** The tool call it is for, where it is for one. */
  callId?: string;
}

export interface ChangePreview extends FileChange {
  patch: string;
  after: string | null;
  previewTruncated: boolean;
}

export interface ActivityDetail {
  text: string;
  truncated: boolean;
}

export interface ToolResultPage {
  id: string;
  tool?: string;
  offset: number;
  nextOffset: number | null;
  totalCharacters: number;
  truncatedAtStorage?: boolean;
  content: string;
}

/**
 * The one event the shell itself sends on "brackmoor:event": its watchdog's
 * word that the engine stopped answering. Every other type there is the
 * engine's, listed in served.ts.
 */
export const SHELL_EVENTS = ["service-error"] as const;
export type ChannelEvent = ServedEvent | (typeof SHELL_EVENTS)[number];

/** The engine's events on "brackmoor:event", by type. */
export interface StreamFields {
  chatId: string;
  messageId: string;
}

/** Typechecks only when every type named below is one the engine or the shell sends. */
type Sent<T extends { type: ChannelEvent }> = T;

type NamedEngineEvent = Sent<
  | {
      type: "started" | "finished" | "prompt-queue" | "state-updated" | "quota-waiting";
      state: WorkspaceView;
      chatId?: string;
      messageId?: string;
      /** On "finished": whether the engine now starts the chat's next queued prompt. */
      queueDrains?: boolean;
    }
  | { type: "compacted"; state: WorkspaceView; message?: string; chatId?: string }
  | ({ type: "delta" | "thinking"; delta: string } & StreamFields)
  | ({ type: "activity" } & Activity & StreamFields)
  | ({ type: "tool-result"; record: ToolResultRecord | null } & StreamFields)
  | ({ type: "file-change"; change: FileChange } & StreamFields)
  | ({ type: "plan"; steps: PlanStep[] | null } & StreamFields)
  | ({ type: "response-usage"; totals: Record<string, unknown> } & StreamFields)
  | ({ type: "turn-waiting"; step: string; text: string } & StreamFields)
  | { type: "app-lock"; [key: string]: unknown }
  | ({ type: "approval" } & Approval)
  | { type: "approval-closed"; id: string }
  | { type: "native-question"; request: QuestionRequest }
  | { type: "native-question-closed"; id: string; chatId: string }
  | { type: "steering-pending"; chatId?: string; message?: unknown }
  | { type: "steering-result"; chatId?: string; steeringId?: string; queueId?: string; accepted: boolean }
  | { type: "service-warning"; message: string; refresh?: string }
  | { type: "service-error"; message: string }
  | { type: "run-error"; chatId?: string; message: string; refresh?: string; kept?: boolean }
  | { type: "storage-error" | "history-warning" | "error" | "compact-error"; message: string; chatId?: string; messageId?: string }
  | { type: "compacting"; chatId?: string; detail?: unknown }
>;

export type EngineEvent = NamedEngineEvent | { type: Exclude<ChannelEvent, NamedEngineEvent["type"]>; [key: string]: unknown };

/** A picture the media service keeps for one chat ("image-record" adds "image", its PNG in Base64). */
export interface ImageRecord {
  id: string;
  name?: string;
  chatId?: string;
  source?: string;
  width?: number;
  height?: number;
  image?: string;
  [key: string]: unknown;
}

/** A text file the attachment service keeps for one chat. */
export interface FileRecord {
  id: string;
  kind?: string;
  name?: string;
  content?: string;
  bytes?: number;
  [key: string]: unknown;
}

/** What the pickers answer: image records for pictures, attachment records for texts, in the dialog's order. */
export type AttachmentRecord = ImageRecord | FileRecord;

/** One usage window of an account: the share left over a stretch of time. */
export interface LimitWindow {
  id: string;
  /** Percent of the window's allowance still available, 0 to 100 (null when unknown). */
  remaining: number | null;
  minutes: number | null;
  label?: string;
  /** Unix milliseconds when the window renews; null when the provider did not say. */
  resetsAt: number | null;
  scope?: string;
}

export type AccountCredits =
  | { kind: "codex-credits"; hasCredits: boolean; unlimited: boolean; balance: string | null; limitReached: string | null }
  | {
      kind: "claude-extra-usage";
      enabled: boolean;
      monthlyLimit: number | null;
      uncapped: boolean;
      used: number | null;
      utilization: number | null;
      currency: string | null;
      disabledReason: string | null;
    }
  | { kind: string; [key: string]: unknown };

/** A credit balance or key budget part of an OpenRouter entry, by its status. */
export interface CreditPart {
  status: "unconfigured" | "pending" | "error" | "known" | "none" | "finite" | string;
  usd?: number;
  remainingUsd?: number;
  limitUsd?: number | null;
  reset?: string | null;
  checkedAt?: number;
  stale?: boolean;
  error?: string | null;
  errorKind?: string;
}

/** One entry of the account-limits snapshot: an account's windows, credits or its error. */
export interface AccountLimitEntry {
  provider: string;
  name: string;
  protocol: string;
  kind?: string;
  checkedAt: number;
  windows: LimitWindow[] | unknown;
  credits?: AccountCredits | null;
  managementKey?: boolean;
  balance?: CreditPart;
  keyBudget?: CreditPart;
  error: string | null;
  canAutoContinue: boolean;
  [key: string]: unknown;
}

/** An installed pet as the pet library lists it; `preview` is a PNG data: URL of its first cell. */
export interface InstalledPet {
  key: string;
  builtin: boolean;
  id: string;
  displayName: string;
  description?: string;
  spriteVersionNumber?: number;
  spritesheetPath?: string;
  preview?: string;
  unavailable?: boolean;
  [key: string]: unknown;
}

export interface PetSettings {
  enabled: boolean;
  selectedId: string;
  size: number;
  position?: unknown;
  [key: string]: unknown;
}

export interface PetsState {
  pets: InstalledPet[];
  settings: PetSettings;
  nativeDrag: boolean;
}

// The settings groups, as the state view carries them and their operations take them.
export interface SidebarSettings {
  skillsExpanded: boolean;
  projectsExpanded: boolean;
  collapsedProjects: string[];
}
export interface UpdateSettings {
  autoCheck: boolean;
}
export interface ContextLayers {
  bio: number;
  global: number;
  project: number;
  skills: number;
  history: number;
  chat: number;
  tools: number;
}
export interface ContextSettings {
  threshold: number;
  autoCompact: boolean;
  retrieval: boolean;
}
export interface ExecutionSettings {
  maxToolCallsBetweenUpdates: number;
  detectLoops: boolean;
}
export interface SubagentSettings {
  enabled: boolean;
  maxConcurrent: number;
}
export interface UsageLimitSettings {
  pauseAtPercent: number;
  smartAutoComplete: boolean;
  [key: string]: unknown;
}
export interface BrowserSettings {
  executable: string;
  allowedOrigins: string[];
}
export interface NativeClaudeSettings {
  enabled: boolean;
  executable: string;
}
export interface Skill {
  id: string;
  name: string;
  description?: string;
  content: string;
  builtin: boolean;
  enabled: boolean;
  [key: string]: unknown;
}
/** A remembered fact the assistant is given: for every project or for one. */
export interface Specific {
  id: string;
  text: string;
  scope: "global" | "project";
  projectId: string | null;
  createdAt?: string | null;
  updatedAt?: string;
  [key: string]: unknown;
}
