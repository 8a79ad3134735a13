// Small state views for the stores' and screens' tests.
import type { Chat, Message, WorkspaceView } from "../api/types";

export function message(id: string, role: string, content: string, extra: Partial<Message> = {}): Message {
  return { id, role, content, status: "completed", ...extra };
}

export function chat(id: string, messages: Message[], extra: Partial<Chat> = {}): Chat {
  return { id, projectId: "p1", title: `Chat ${id}`, messages, messageCount: messages.length, promptQueue: [], queuePaused: false, ...extra };
}

export function workspace(chats: Chat[], extra: Partial<WorkspaceView> = {}): WorkspaceView {
  return {
    setupComplete: true,
    assistant: { name: "Wren" },
    user: { name: "Ada" },
    providers: [],
    selection: null,
    projects: [{ id: "p1", name: "Site", path: "/tmp/site", access: "workspace" }],
    chats,
    activeChatId: chats[0]?.id ?? null,
    activeProjectId: "p1",
    settings: {},
    runningChats: [],
    settingWarnings: [],
    storageNotices: [],
    ...extra,
  };
}
