// A workspace of two empty chats for the composer's page tests, written as
// workspace.json into the data folder before the engine starts.
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";

/** Two chats, "Morning" open and "Evening", and one provider of two models, the first with efforts. */
export function writeTwoChats(data: string, folder: string): void {
  mkdirSync(join(folder, "site"), { recursive: true });
  const selection = { providerId: "ol", modelId: "m1", effort: "" };
  const chat = (id: string, title: string) => ({ id, projectId: "p1", title, access: "inherit", createdAt: "2026-11-01T09:00:00.000Z", messages: [] });
  writeFileSync(
    join(data, "workspace.json"),
    JSON.stringify({
      setupComplete: true,
      selection,
      providers: [
        {
          id: "ol",
          kind: "ollama",
          protocol: "ollama",
          mode: "local",
          name: "Ollama",
          url: "http://127.0.0.1:9",
          models: [
            { id: "m1", name: "M1", tools: true, contextWindow: 131072, efforts: ["low", "high"] },
            { id: "m2", name: "M2", tools: true, contextWindow: 131072 },
          ],
        },
      ],
      projects: [{ id: "p1", name: "Site", path: join(folder, "site"), access: "workspace" }],
      chats: [chat("c1", "Morning"), chat("c2", "Evening")],
      activeChatId: "c1",
      activeProjectId: "p1",
    }),
  );
}
