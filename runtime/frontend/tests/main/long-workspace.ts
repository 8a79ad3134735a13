// A workspace with one long chat, written as workspace.json into a data
// folder before the engine starts: rows of every kind the transcript draws
// (plain prompts, Markdown, code, tool cards, pictures), and a few words that
// stand in one message only, for the find tests.
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";

export const LONG_CHAT = "long";
export const FIRST_WORDS = "The very first prompt of the long chat.";
/** A word only message 6 holds. */
export const EARLY_WORD = "quillwort";
/** A word in the prompts 10, 20 and 30: three hits. */
export const THRICE_WORD = "bramblewood";
export const LAST_WORDS = "The last answer of the long chat.";

// A 4×4 picture, red.
const PICTURE = "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAQAAAAECAIAAAAmkwkpAAAAEklEQVR4nGP4z8CAB+GTG8HSALfKY52fTcuYAAAAAElFTkSuQmCC";

function assistantText(index: number): string {
  switch (index % 5) {
    case 0:
      return `Answer ${index} in one line.`;
    case 1:
      return `Answer ${index} with **bold** text, a list:\n\n- one\n- two\n- three\n\nand a closing line.`;
    case 2:
      return `Answer ${index} with code:\n\n\`\`\`ts\n${Array.from({ length: 12 }, (_, line) => `const value${line} = ${line} * ${index};`).join("\n")}\n\`\`\`\n`;
    case 3:
      return `Answer ${index}, a longer paragraph. ${"Words follow words until the line wraps more than once. ".repeat(8)}`;
    default:
      return `Answer ${index} after a tool ran.`;
  }
}

export function longMessages(count: number): Record<string, unknown>[] {
  const messages: Record<string, unknown>[] = [];
  for (let index = 0; index < count; index++) {
    const id = `m${index}`;
    const at = new Date(Date.UTC(2026, 0, 1) + index * 1000).toISOString();
    if (index % 2 === 0) {
      let content = index === 0 ? FIRST_WORDS : `Prompt ${index}: tell me about part ${index}.`;
      if (index === 6) content = `Prompt 6 asks about the ${EARLY_WORD} by the pond.`;
      if (index === 10 || index === 20 || index === 30) content = `Prompt ${index} names the ${THRICE_WORD} again.`;
      messages.push({ id, role: "user", content, at });
      continue;
    }
    const message: Record<string, unknown> = {
      id,
      role: "assistant",
      content: index === count - 1 ? LAST_WORDS : assistantText(index),
      status: "completed",
      model: "m1",
      at,
    };
    if (index % 5 === 4) {
      message.activities = [{ type: "activity", title: "Read file", detail: `notes/part-${index}.md`, status: "completed" }];
    }
    if (index % 50 === 7) message.images = [PICTURE];
    messages.push(message);
  }
  return messages;
}

/** workspace.json in `data`: one project at `project`, one provider, the long chat active, and a short chat beside it. */
export function writeLongWorkspace(data: string, project: string, modelUrl: string, count = 10_000): void {
  const selection = { providerId: "ol", modelId: "m1", effort: "" };
  const provider = {
    id: "ol",
    kind: "ollama",
    protocol: "ollama",
    mode: "local",
    name: "Ollama",
    url: modelUrl,
    models: [{ id: "m1", name: "M1", tools: true, contextWindow: 131072 }],
  };
  const at = new Date(Date.UTC(2026, 0, 1)).toISOString();
  const chat = (id: string, title: string, messages: Record<string, unknown>[]) => ({
    id,
    projectId: "p1",
    title,
    selection,
    access: "inherit",
    messages,
    createdAt: at,
  });
  const workspace = {
    setupComplete: true,
    selection,
    providers: [provider],
    projects: [{ id: "p1", name: "Site", path: project, access: "workspace" }],
    chats: [chat("short", "Short chat", [{ id: "s0", role: "user", content: "A short chat.", at }]), chat(LONG_CHAT, "Long chat", longMessages(count))],
    activeChatId: "short",
    activeProjectId: "p1",
  };
  mkdirSync(data, { recursive: true, mode: 0o700 });
  mkdirSync(project, { recursive: true });
  writeFileSync(join(data, "workspace.json"), JSON.stringify(workspace));
}
