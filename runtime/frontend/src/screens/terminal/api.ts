// The engine's terminal sessions: the Claude Code program on a terminal of
// its own, for a project or, to sign in, in a private folder.
import { call } from "../../api/bridge";
import { onEngineEvent } from "../../api/engine";

export type SessionStatus = "starting" | "running" | "stopping" | "exited" | "stopped";

export interface TerminalSession {
  id: string;
  projectId: string;
  projectPath: string;
  executable: string;
  version: string | null;
  status: SessionStatus;
  startedAt: string;
  endedAt: string | null;
  exitCode: number | null;
}

export type SessionEvent =
  | { type: "claude-native"; kind: "data"; id: string; projectId: string; data: string }
  | { type: "claude-native"; kind: "state"; id: string; projectId: string; session: TerminalSession }
  | { type: "claude-native"; kind: "exit"; id: string; projectId: string; session: TerminalSession; exitCode?: number };

/** The sizes the engine takes for a terminal. */
export const COLUMNS = { least: 2, most: 400 } as const;
export const ROWS = { least: 2, most: 200 } as const;

export interface StartOptions {
  projectId?: string;
  chatId?: string;
  authOnly?: boolean;
  executable?: string;
  cols?: number;
  rows?: number;
}

export const startSession = (options: StartOptions) => call<TerminalSession>("native-start", options);
export const listSessions = (projectId: string) => call<TerminalSession[]>("native-list", { projectId });
export const listSignInSessions = () => call<TerminalSession[]>("native-list", { authOnly: true });
export const writeSession = (id: string, data: string) => call<{ written: boolean }>("native-write", { id, data });
export const resizeSession = (id: string, cols: number, rows: number) => call<{ resized: boolean }>("native-resize", { id, cols, rows });
export const stopSession = (id: string) => call<TerminalSession>("native-stop", { id });

/** Whether a session still runs a program (or is about to). */
export const isLive = (session: TerminalSession) => session.status === "starting" || session.status === "running" || session.status === "stopping";

/** The engine's terminal events, narrowed by their type. */
export function onSessionEvent(fn: (event: SessionEvent) => void): () => void {
  return onEngineEvent((event) => {
    const value = event as { type: string; kind?: unknown; id?: unknown };
    if (value.type !== "claude-native" || typeof value.id !== "string") return;
    if (value.kind === "data" || value.kind === "state" || value.kind === "exit") fn(value as SessionEvent);
  });
}

/** A size the engine takes: whole, and within its bounds. */
export function clampSize(cols: number, rows: number): { cols: number; rows: number } {
  const clamp = (value: number, range: { least: number; most: number }) =>
    Math.min(range.most, Math.max(range.least, Math.floor(Number.isFinite(value) ? value : range.least)));
  return { cols: clamp(cols, COLUMNS), rows: clamp(rows, ROWS) };
}
