// The chat's shared browser: its operations, its state event, the notice
// that asks for its panel, and the live picture's records on their own channel.
import { call, listen } from "../../api/bridge";
import { onEngineEvent, type MethodsUnder } from "../../api/engine";
import type { WorkspaceView } from "../../api/types";

/** The shared browser's state, as the operations answer it and its event carries it. */
export interface BrowserState {
  chat: string;
  open: boolean;
  visible: boolean;
  url?: string;
  title?: string;
  loading?: boolean;
  canGoBack?: boolean;
  canGoForward?: boolean;
  snapshot?: string | null;
  error?: string;
  consoleCount?: number;
}

export interface BrowserElement {
  ref: string;
  role: string;
  name: string;
  value?: string;
  disabled?: boolean;
}

export interface PageText {
  title: string;
  url: string;
  text: string;
  elements: BrowserElement[];
  limitations: string;
  textClipped: boolean;
  snapshotId: string;
}

export interface ConsoleEntry {
  level: string;
  message: string;
  source: string;
  line: number | null;
  at: string | null;
}

export interface Bounds {
  x: number;
  y: number;
  width: number;
  height: number;
}

export type SurfaceInput =
  | { type: "move"; x: number; y: number }
  | { type: "click"; x: number; y: number; button: "left" | "right"; clickCount: 1 | 2 }
  | { type: "scroll"; x: number; y: number; deltaX: number; deltaY: number }
  | { type: "text"; text: string }
  | { type: "key"; key: string };

const op = <T>(name: MethodsUnder<"shared-browser:">, chatId: string, args: Record<string, unknown> = {}) =>
  call<T>(`shared-browser:${name}`, { chatId, ...args });

export const browserState = (chatId: string) => op<BrowserState>("state", chatId);
/** Starts the chat's browser; with an address it goes there too. */
export const browserOpen = (chatId: string, url?: string) => op<BrowserState>("open", chatId, url ? { url } : {});
export const browserNavigate = (chatId: string, url: string) => op<BrowserState>("navigate", chatId, { url });
export const browserBack = (chatId: string) => op<BrowserState>("back", chatId);
export const browserForward = (chatId: string) => op<BrowserState>("forward", chatId);
export const browserReload = (chatId: string) => op<BrowserState>("reload", chatId);
export const browserText = (chatId: string) => op<PageText>("text", chatId);
export const browserSnapshot = (chatId: string) => op<PageText>("snapshot", chatId);
export const browserConsole = (chatId: string) => op<BrowserState & { entries: ConsoleEntry[] }>("console", chatId);
/** An action on one element of the page's last list of elements (its snapshot). */
export type ElementAction = { action: "click" } | { action: "fill"; text: string } | { action: "press"; key: string } | { action: "scroll"; deltaY: number };

/** The keys the browser presses on an element. */
export const ELEMENT_KEYS = [
  "Enter",
  "Tab",
  "Escape",
  "Space",
  "ArrowUp",
  "ArrowDown",
  "ArrowLeft",
  "ArrowRight",
  "Backspace",
  "Delete",
  "Home",
  "End",
  "PageUp",
  "PageDown",
] as const;

/**
 * Acts on element `ref` of snapshot `snapshotId` (a scroll without `ref`
 * scrolls the page); the snapshot is spent, whatever the outcome.
 */
export const browserAct = (chatId: string, snapshotId: string, ref: string | null, act: ElementAction) => {
  const { action, ...rest } = act;
  return op<unknown>(action, chatId, ref ? { snapshotId, ref, ...rest } : { snapshotId, ...rest });
};

/** What a call that added a message to the chat answers: the workspace it left, and the call's own value. */
export interface WithState<T> {
  state: WorkspaceView;
  value: T;
}

/** A picture of the page, which the engine also adds to the chat as a message. */
export const browserScreenshot = (chatId: string) => op<WithState<BrowserState & { image: string }>>("screenshot", chatId);
export const browserClose = (chatId: string) => op<{ open: false; chatId: string }>("close", chatId);
export const browserInput = (chatId: string, input: SurfaceInput) => op<null>("input", chatId, { input });
export const browserLayout = (chatId: string, visible: boolean, bounds?: Bounds) =>
  op<{ visible: boolean; bounds?: Bounds }>("layout", chatId, bounds ? { visible, bounds } : { visible });
export const browserWindowSpace = (chatId: string, expanded: boolean) => op<{ expanded: boolean }>("window-space", chatId, { expanded });

/** A picture of a local development page, opened apart from the shared browser and added to the chat. */
export const browserPreview = (chatId: string, url: string) =>
  call<WithState<{ title: string; url: string; image: string }>>("browser-preview", { chatId, url });

/** The state event; a closed browser's event names its chat "chatId". */
export function onBrowserState(fn: (state: BrowserState) => void): () => void {
  return onEngineEvent((event) => {
    if (event.type !== "shared-browser") return;
    const given = event as unknown as BrowserState & { chatId?: string };
    const chat = given.chat ?? given.chatId;
    if (typeof chat === "string") fn({ ...given, chat });
  });
}

export const NATIVE_CHANNEL = "brackmoor-native";

export type SurfaceRecord =
  | { type: "browser-surface"; action: "show" | "bounds"; id: string; chat: string; bounds: Bounds }
  | { type: "browser-surface"; action: "hide"; id: string; chat: string }
  | { type: "browser-surface"; action: "frame"; id: string; chat: string; data: string; viewport: { width: number; height: number } };

export function onSurface(fn: (record: SurfaceRecord) => void): () => void {
  return listen(NATIVE_CHANNEL, (payload) => {
    const record = payload as Partial<SurfaceRecord> | null;
    if (record && record.type === "browser-surface" && typeof record.chat === "string") fn(record as SurfaceRecord);
  });
}
