// Typed calls for the engine methods, mutations and events the main window
// uses. The names come from served.ts, generated from what the engine
// serves: `call` takes no other, and Mutations types every operation.
import { call, CLOSING_CHANNEL, DROP_CHANNEL, EVENT_CHANNEL, listen, SERVICE_STOPPED_CHANNEL } from "./bridge";
import type { EngineMethod, MutationOperation } from "./served";
import type {
  Access,
  AccountLimitEntry,
  ActivityDetail,
  Approval,
  AttachmentRecord,
  AppearanceSettings,
  BootReady,
  BrowserSettings,
  ContextLayers,
  ContextSettings,
  ExecutionSettings,
  NativeClaudeSettings,
  SubagentSettings,
  UsageLimitSettings,
  ChangePreview,
  EngineEvent,
  FileRecord,
  ImageRecord,
  LockState,
  Message,
  ModelInfo,
  PetsState,
  QuestionAnswer,
  QuestionRequest,
  Selection,
  ToolResultPage,
  WorkspaceView,
} from "./types";

export { EngineError, hasBridge, restartService, useBridge } from "./bridge";
export type { PageBridge } from "./bridge";
export type { EngineMethod, MutationOperation } from "./served";

type Strip<M, P extends string> = M extends `${P}${infer Rest}` ? Rest : never;
/** The names the engine routes under a prefix row, without the prefix: "shared-browser:" gives "state", "open", … */
export type MethodsUnder<P extends string> = Strip<EngineMethod, P>;

/** What "mutate" answers: the whole view, with the id of a chat it made. */
export type MutationAnswer = WorkspaceView & { createdChatId?: string };

export interface Mutations {
  setup: Record<string, never> | null;
  assistant: { name: string; bio?: string; avatar?: string | null; user: { name: string; avatar?: string | null } };
  selection: Selection | null;
  "chat-create": { projectId?: string; title?: string; selection?: Selection; activate?: boolean };
  "chat-select": string;
  "chat-delete": string;
  "chat-settings": { id: string; title?: string; selection?: Selection | null; access?: Access | "inherit" };
  project: { id?: string; path: string; name: string; access: Access };
  "project-select": string;
  "project-delete": string;
  /** A provider as the settings edit it; `apiKey` null forgets the saved key, absent keeps it. */
  "provider-save": {
    id?: string;
    kind: string;
    name: string;
    url: string;
    command?: string;
    models: ModelInfo[];
    apiKey?: string | null;
    managementKey?: string | null;
    runtimeContextMode?: "model" | "manual";
    runtimeContext?: number;
  };
  "appearance-settings": AppearanceSettings;
  "context-layers": ContextLayers;
  "context-settings": ContextSettings;
  "execution-settings": ExecutionSettings;
  "subagent-settings": SubagentSettings;
  "usage-limit-settings": UsageLimitSettings;
  "browser-settings": BrowserSettings;
  "sidebar-settings": { skillsExpanded?: boolean; projectsExpanded?: boolean };
  /** As "sidebar-settings", answering only {sidebar}: for the sidebar's own folds. */
  "sidebar-settings-fast": { skillsExpanded?: boolean; projectsExpanded?: boolean };
  "native-claude-settings": NativeClaudeSettings;
  "update-settings": { autoCheck: boolean };
  "skill-add": { content: string; name?: string };
  "skill-edit": { id: string; content: string };
  "skill-toggle": { id: string; enabled: boolean };
  "skill-delete": string;
  "memory-save": { id?: string; text: string; scope: "global" | "project"; projectId?: string | null };
  "memory-delete": string;
  "provider-delete": string;
  /** The person's context window for one model; null gives the model's own back. */
  "model-capacity": { providerId: string; modelId: string; tokens: number | null };
  "multi-model-settings": { chatId: string; enabled: boolean; primary?: Selection; secondary?: Selection };
  "action-select": { chatId: string; ref: string | null };
  "mcp-save": McpSettings;
  "mcp-delete": { id: string };
}

/** A server as the settings edit it. Leaving out "args", "env" or "headers" keeps the saved ones. */
export interface McpSettings {
  id?: string;
  name: string;
  enabled: boolean;
  transport: "stdio" | "http";
  timeoutMs?: number;
  redactArguments?: boolean;
  scope?: "global" | "project";
  projectId?: string;
  command?: string;
  cwd?: string;
  args?: string[];
  env?: Record<string, string>;
  envAllowlist?: string[];
  url?: string;
  headers?: Record<string, string>;
}

type Same<A, B> = [A] extends [B] ? ([B] extends [A] ? true : false) : false;
// An operation the engine serves that Mutations leaves out, or one it names
// that the engine does not serve, fails the type check here.
void (true satisfies Same<keyof Mutations, MutationOperation>);

/** What "sidebar-settings-fast" answers: the sidebar settings alone. */
export interface SidebarAnswer {
  sidebar: Record<string, unknown>;
}

export function mutate(operation: "sidebar-settings-fast", value: Mutations["sidebar-settings-fast"]): Promise<SidebarAnswer>;
export function mutate<K extends MutationOperation>(operation: K, value: Mutations[K]): Promise<MutationAnswer>;
export function mutate(operation: MutationOperation, value: unknown): Promise<MutationAnswer | SidebarAnswer> {
  return call("mutate", { operation, value });
}

// Start and state
export const bootReady = () => call<BootReady>("boot-ready");
export const readState = () => call<WorkspaceView>("state");

// App lock
export const lockState = () => call<LockState>("lock-state");
export const lockNow = () => call<LockState>("lock-now");
export const lockUnlock = (password: string) => call<LockState>("lock-unlock", { password });
export interface LockConfigure {
  password?: string;
  currentPassword?: string;
  remove?: boolean;
  requireOnStartup?: boolean;
}
export const lockConfigure = (args: LockConfigure) => call<LockState>("lock-configure", args);

// Pickers
export const pickDirectory = () => call<string | null>("pick-directory");
/** A chosen picture made ready as a profile picture (a PNG data URL), or null when cancelled. */
export const pickAvatar = () => call<string | null>("pick-avatar");
/** A chosen Markdown file's name and text, or null when cancelled. */
export const pickMarkdown = () => call<{ name: string; content: string } | null>("pick-markdown");

// Attachments: stored for one chat, then named by id in "send" and "queue-prompt".
export const pickImages = (chatId: string) => call<AttachmentRecord[]>("pick-images", { chatId });
export const pickFiles = (chatId: string) => call<AttachmentRecord[]>("pick-files", { chatId });
export const attachImage = (chatId: string, dataUrl: string, name: string, source: "paste" | "drop") =>
  call<ImageRecord>("attach-image", { chatId, dataUrl, name, source });
export const attachFile = (chatId: string, content: string, name: string) => call<FileRecord>("attach-file", { chatId, content, name });
export const imageRecord = (chatId: string, imageId: string) => call<ImageRecord>("image-record", { chatId, imageId });
export const fileRecord = (chatId: string, attachmentId: string) => call<FileRecord>("file-record", { chatId, attachmentId });

/** Files another program dropped on the window, as the shell read them: a picture by its data URL, a text as its text. */
export type DroppedContent = { name: string; type: string; dataUrl: string } | { name: string; type: string; text: string };
/** Why the shell left a dropped address out. */
export type DropSkipReason = "not-a-file" | "too-large" | "not-text" | "too-many" | "unreadable";
/** A drop the shell took, at the page's point (x, y). */
export interface ShellDrop {
  x: number;
  y: number;
  files: DroppedContent[];
  skipped: { name: string; reason: DropSkipReason }[];
}

function droppedContent(item: unknown): DroppedContent | null {
  if (!item || typeof item !== "object") return null;
  const { name, type, dataUrl, text } = item as Record<string, unknown>;
  if (typeof name !== "string" || typeof type !== "string") return null;
  if (typeof dataUrl === "string") return { name, type, dataUrl };
  if (typeof text === "string") return { name, type, text };
  return null;
}

/** Every drop of files the shell takes on the window; returns the function that stops listening. */
export function onShellDrop(fn: (drop: ShellDrop) => void): () => void {
  return listen(DROP_CHANNEL, (payload) => {
    if (!payload || typeof payload !== "object") return;
    const { x, y, files, skipped } = payload as Record<string, unknown>;
    if (typeof x !== "number" || typeof y !== "number" || !Array.isArray(files) || !Array.isArray(skipped)) return;
    fn({
      x,
      y,
      files: files.map(droppedContent).filter((item): item is DroppedContent => item !== null),
      skipped: skipped.filter(
        (item): item is ShellDrop["skipped"][number] => !!item && typeof item === "object" && typeof item.name === "string" && typeof item.reason === "string",
      ),
    });
  });
}

/** The ids a message names: its pictures and its text files. */
export interface Attached {
  imageIds: string[];
  fileIds: string[];
  attachmentNames: { id: string; name: string }[];
}
const NONE: Attached = { imageIds: [], fileIds: [], attachmentNames: [] };

// A turn
export const send = (chatId: string, prompt: string, attached: Attached = NONE) =>
  call<{ started: boolean }>("send", { chatId, prompt, imageIds: attached.imageIds, fileIds: attached.fileIds });
export const stop = (chatId: string) => call<boolean>("stop", { chatId });
export const activityDetail = (chatId: string, ref: string) => call<ActivityDetail>("activity-detail", { chatId, ref });
export const toolResult = (chatId: string, id: string, offset: number, limit: number) => call<ToolResultPage>("tool-result", { chatId, id, offset, limit });
export const changePreview = (chatId: string, changeId: string) => call<ChangePreview>("change-preview", { chatId, changeId });
export const restoreChange = (chatId: string, changeId: string) => call<WorkspaceView>("restore-change", { chatId, changeId });

// Searching one chat: the engine's ranking of its passages for a query.
export interface ChatPassage {
  messageId: string;
  role: string;
  content: string;
  at?: unknown;
  [key: string]: unknown;
}
export const chatSearch = (chatId: string, query: string) =>
  call<{ matches: ChatPassage[]; omitted?: unknown[]; query?: string }>("chat-search", { chatId, query });

// Reading a chat past the state view, which shows only the open chat's newest
// messages (state/workspace.ts).
/** The newest of the chat's messages before `before` (its newest without it), oldest first, and how many it holds. */
export const chatMessages = (chatId: string, before?: string) =>
  call<{ messages: Message[]; messageCount: number }>("chat-messages", before === undefined ? { chatId } : { chatId, before });
/** Find in a chat: each message before `before` (all without it) that holds the query, with how often. */
export const chatFind = (chatId: string, query: string, before?: string) =>
  call<{ hits: { messageId: string; occurrences: number }[]; more: boolean }>(
    "chat-find",
    before === undefined ? { chatId, query } : { chatId, query, before },
  );
/** Every picture and file record the chat's messages carry, once each, oldest first. */
export const chatAttachments = (chatId: string) => call<{ attachments: unknown[] }>("chat-attachments", { chatId });

/** A message hit of the search across chats, quoted as the page quotes a title's. */
export interface SearchExcerpt {
  before: string;
  match: string;
  after: string;
  cutStart: boolean;
  cutEnd: boolean;
}
export interface SearchedChat {
  chatId: string;
  hits: { messageId: string; role: string; excerpt: SearchExcerpt }[];
  /** More messages of this chat hold the query than `hits` shows. */
  more: boolean;
}
/** The chats a person sees, newest first, whose messages hold the query (titles are the page's to search). */
export const searchChats = (query: string) => call<{ groups: SearchedChat[]; capped: boolean }>("search-chats", { query });

// Approvals and questions
export const answerApproval = (id: string, accept: boolean) => call<boolean>("approval", { id, accept });
export const answerQuestion = (id: string, answers: QuestionAnswer[], cancel = false) => call<boolean>("native-question-answer", { id, answers, cancel });
export const openQuestions = () => call<QuestionRequest[]>("native-questions");
export const openApprovals = () => call<Approval[]>("pending-approvals");

// Queue and steering
export const queuePrompt = (chatId: string, prompt: string, attached: Attached = NONE) =>
  call<WorkspaceView>("queue-prompt", { chatId, prompt, ...attached, steering: false });
export const queueEdit = (chatId: string, id: string, prompt: string) => call<WorkspaceView>("queue-edit", { chatId, id, prompt });
export const queueRemove = (chatId: string, id: string) => call<WorkspaceView>("queue-remove", { chatId, id });
export const queueReorder = (chatId: string, ids: string[]) => call<WorkspaceView>("queue-reorder", { chatId, ids });
export const queueContinue = (chatId: string) => call<WorkspaceView>("queue-continue", { chatId });
export const steerPrompt = (chatId: string, queueId: string) => call<{ steered?: boolean } | WorkspaceView>("steer-prompt", { chatId, queueId });

// First run
export interface SetupRecommendation {
  id: string;
  name?: string;
  title?: string;
  detail?: string;
  description?: string;
  available?: boolean;
  [key: string]: unknown;
}
export const setupDetect = () => call<{ recommendations: SetupRecommendation[]; checkedAt?: unknown }>("setup-detect");
export const setupConnect = (id: string) =>
  call<{ providerDraft?: Record<string, unknown>; state?: WorkspaceView; providerId?: string }>("setup-connect", { id });
/** Whether Claude Code runs: the given program, else the one found on this computer. */
export const nativeDetect = (executable?: string) =>
  call<{ available: boolean; path?: string; message?: string }>("native-detect", executable ? { executable } : undefined);
/** The Claude Code program the person chooses in a file dialog, or null when cancelled. */
export const nativePickExecutable = () => call<string | null>("native-pick-executable");
/** Opens Claude Code's install page in the person's browser. */
export const nativeInstallHelp = () => call<unknown>("native-install-help");
export const discover = (draft: Record<string, unknown>) => call<ModelInfo[]>("discover", draft);

/** Every engine event, already typed; returns the function that stops listening. */
export function onEngineEvent(fn: (event: EngineEvent) => void): () => void {
  return listen(EVENT_CHANNEL, (payload) => {
    if (payload && typeof payload === "object" && typeof (payload as { type?: unknown }).type === "string") {
      fn(payload as EngineEvent);
    }
  });
}

export function onServiceStopped(fn: () => void): () => void {
  return listen(SERVICE_STOPPED_CHANNEL, () => fn());
}

/** The window is closing or the program ending: `fn` keeps what must outlast the page, synchronously. */
export function onWindowClosing(fn: () => void): () => void {
  return listen(CLOSING_CHANNEL, () => fn());
}

// Account limits: the snapshot of every account that reports them (also sent as the event "account-limits").
export const accountLimits = () => call<AccountLimitEntry[]>("account-limits");
/** Probes every account again; answers once the probes (and an allowance pass it started) are done. */
export const accountLimitsRefresh = () => call<AccountLimitEntry[]>("account-limits-refresh");

// Pets, as the main window sets them up.
export const petsState = () => call<PetsState>("pets-state");
export const petsConfigure = (settings: { enabled?: boolean; selectedId?: string; size?: number }) => call<PetsState>("pets-configure", settings);
/** Shows the pet window at this size without keeping it; "pets-configure" keeps it. */
export const petsPreviewSize = (size: number) => call<{ size: number }>("pets-preview-size", { size });
