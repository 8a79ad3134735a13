// The one place that speaks the shell's page bridge. Screens and stores call
// the typed functions in ./engine; nothing else reads __BRACKMOOR_IPC__.
import type { EngineMethod } from "./served";

export interface PageBridge {
  invoke(name: string, args?: unknown): Promise<unknown>;
  listen(channel: string, fn: (payload: unknown) => void): () => void;
}

declare global {
  interface Window {
    __BRACKMOOR_IPC__?: PageBridge;
    __BRACKMOOR_WINDOW__?: string;
    __BRACKMOOR_PLATFORM__?: string;
    __BRACKMOOR_BOOT_APPEARANCE__?: {
      animatedStars?: boolean | null;
      chatScale?: number | null;
      palette?: string | null;
      uiScale?: number | null;
    };
  }
}

export const EVENT_CHANNEL = "brackmoor:event";
export const SERVICE_STOPPED_CHANNEL = "brackmoor-service-stopped";
/** Files dropped on the main window from another program, read by the shell. */
export const DROP_CHANNEL = "brackmoor-drop";
/** The window closes, or the program ends: the shell waits for the page to have heard it. */
export const CLOSING_CHANNEL = "brackmoor-closing";
const INVOKE_CHANNEL = "brackmoor:invoke";

/** A refusal from the engine, the shell or the link; `message` is its text. */
export class EngineError extends Error {
  readonly method: string;
  constructor(method: string, message: string) {
    super(message);
    this.name = "EngineError";
    this.method = method;
  }
}

let override: PageBridge | null = null;

/** Puts a bridge in place of the window's (tests). */
export function useBridge(bridge: PageBridge | null): void {
  override = bridge;
}

function bridge(): PageBridge {
  const found = override ?? window.__BRACKMOOR_IPC__;
  if (!found) throw new EngineError("", "The desktop bridge is not available.");
  return found;
}

export function hasBridge(): boolean {
  return (override ?? window.__BRACKMOOR_IPC__) != null;
}

function textOf(error: unknown): string {
  if (error instanceof Error) return error.message;
  if (typeof error === "string") return error;
  return String(error);
}

/**
 * Calls an engine method and unwraps its {ok, value} / {ok:false, error}.
 * Only the names the engine serves (served.ts, generated from it) type.
 */
export async function call<T>(method: EngineMethod, args?: unknown): Promise<T> {
  let answer: unknown;
  try {
    answer = await bridge().invoke("desktop_invoke", { channel: INVOKE_CHANNEL, method, args: args ?? {} });
  } catch (error) {
    throw new EngineError(method, textOf(error));
  }
  if (answer === null || typeof answer !== "object" || !("ok" in answer)) {
    throw new EngineError(method, "The engine sent an answer the page cannot read.");
  }
  const envelope = answer as { ok: boolean; value?: unknown; error?: unknown };
  if (envelope.ok) return envelope.value as T;
  throw new EngineError(method, typeof envelope.error === "string" ? envelope.error : textOf(envelope.error));
}

/** One of the shell's commands as it stands: its value, or the shell's refusal. */
export function invokeShell(name: string, args?: unknown): Promise<unknown> {
  return bridge().invoke(name, args);
}

export function listen(channel: string, fn: (payload: unknown) => void): () => void {
  return bridge().listen(channel, fn);
}

/** Starts a new engine after the old one stopped. */
export async function restartService(): Promise<void> {
  try {
    await bridge().invoke("desktop_restart_service");
  } catch (error) {
    throw new EngineError("desktop_restart_service", textOf(error));
  }
}
