// The settings groups as the state view holds them, with the engine's defaults where a view has none.
import type {
  BrowserSettings,
  ContextLayers,
  ContextSettings,
  ExecutionSettings,
  NativeClaudeSettings,
  SubagentSettings,
  UsageLimitSettings,
  WorkspaceView,
} from "../api/types";

function record(value: unknown): Record<string, unknown> {
  return value && typeof value === "object" && !Array.isArray(value) ? (value as Record<string, unknown>) : {};
}

/** The stored group with each member of the expected type, the default otherwise. */
function typed<T extends object>(value: unknown, defaults: T): T {
  const given = record(value);
  const out: Record<string, unknown> = { ...(defaults as Record<string, unknown>) };
  for (const [key, fallback] of Object.entries(defaults)) {
    const member = given[key];
    out[key] = Array.isArray(fallback) ? (Array.isArray(member) ? member : fallback) : typeof member === typeof fallback ? member : fallback;
  }
  return out as T;
}

export const contextLayers = (state: WorkspaceView | null): ContextLayers =>
  typed(state?.contextLayers, { bio: 2048, global: 1024, project: 1536, skills: 4096, history: 15, chat: 55, tools: 30 });
export const contextSettings = (state: WorkspaceView | null): ContextSettings =>
  typed(state?.contextSettings, { threshold: 70, autoCompact: true, retrieval: true });
export const execution = (state: WorkspaceView | null): ExecutionSettings => typed(state?.execution, { maxToolCallsBetweenUpdates: 30, detectLoops: true });
export const subagents = (state: WorkspaceView | null): SubagentSettings => typed(state?.subagents, { enabled: false, maxConcurrent: 2 });
export const usageLimits = (state: WorkspaceView | null): UsageLimitSettings => typed(state?.usageLimits, { pauseAtPercent: 5, smartAutoComplete: false });
export const browser = (state: WorkspaceView | null): BrowserSettings => typed(state?.settings.browser, { executable: "", allowedOrigins: [] as string[] });
export const nativeClaude = (state: WorkspaceView | null): NativeClaudeSettings => typed(state?.settings.nativeClaude, { enabled: false, executable: "" });
export const sidebar = (state: WorkspaceView | null) => typed(state?.sidebar, { skillsExpanded: true, projectsExpanded: true });
export const updateSettings = (state: WorkspaceView | null) => typed(state?.settings.updateSettings, { autoCheck: true });
