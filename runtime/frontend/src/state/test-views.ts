// Small state views for the stores' and screens' tests.
import type { Chat, Message, WorkspaceView } from "../api/types";

export function message(id: string, role: string, content: string, extra: Partial<Message> = {}): Message {
  return { id, role, content, status: "completed", ...extra };
}

export function chat(id: string, messages: Message[], extra: Partial<Chat> = {}): Chat {
  return { id, projectId: "p1", title: `Chat ${id}`, messages, messageCount: messages.length, promptQueue: [], queuePaused: false, ...extra };
}

/** The settings groups as a new workspace's view holds them. */
export const GROUPS = {
  sidebar: { skillsExpanded: true, projectsExpanded: true, collapsedProjects: [] },
  contextLayers: { bio: 2048, global: 1024, project: 1536, skills: 4096, history: 15, chat: 55, tools: 30 },
  contextSettings: { threshold: 70, autoCompact: true, retrieval: true },
  execution: { maxToolCallsBetweenUpdates: 30, detectLoops: true },
  subagents: { enabled: false, maxConcurrent: 2 },
  usageLimits: { pauseAtPercent: 5, smartAutoComplete: false, cutoffDefaultRevision: 2 },
  skills: [],
  specifics: [],
} satisfies Partial<WorkspaceView>;

/** The settings map's groups as a new workspace's view holds them. */
export const SETTINGS = {
  browser: { executable: "", allowedOrigins: [] },
  nativeClaude: { enabled: false, executable: "" },
  updateSettings: { autoCheck: true },
} satisfies Partial<WorkspaceView["settings"]>;

export function workspace(chats: Chat[], extra: Partial<WorkspaceView> = {}): WorkspaceView {
  return {
    ...GROUPS,
    setupComplete: true,
    assistant: { name: "Wren" },
    user: { name: "Ada" },
    providers: [],
    selection: null,
    projects: [{ id: "p1", name: "Site", path: "/tmp/site", access: "workspace" }],
    chats,
    activeChatId: chats[0]?.id ?? null,
    activeProjectId: "p1",
    settings: { ...SETTINGS },
    runningChats: [],
    settingWarnings: [],
    storageNotices: [],
    ...extra,
  };
}
