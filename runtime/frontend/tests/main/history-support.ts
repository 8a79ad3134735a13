// What the History and Git panels' page tests share: a workspace of one
// project in `path` with one empty chat, "Morning", open.
import { writeFileSync } from "node:fs";
import { join } from "node:path";

export function oneProjectWorkspace(data: string, name: string, path: string): void {
  const workspace = {
    setupComplete: true,
    projects: [{ id: "p1", name, path, access: "workspace" }],
    chats: [{ id: "c1", projectId: "p1", title: "Morning", access: "inherit", createdAt: "2026-11-01T09:00:00.000Z", messages: [] }],
    activeChatId: "c1",
    activeProjectId: "p1",
  };
  writeFileSync(join(data, "workspace.json"), JSON.stringify(workspace));
}
