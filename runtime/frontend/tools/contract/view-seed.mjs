// The workspace tools/contract/view-shapes.mjs checks the engine's answers
// on. As much as can be is made by the page's own operations and one real
// turn, so that what is checked is what the engine writes of its records,
// not a file read back; workspace.json holds only what no operation of a
// short run makes.
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { chatStep as chat, done, line, ndjson, psStep, toolCall as call } from "../../tests/support/fake-model.mjs";

// A 1×1 PNG.
const PNG = "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==";

// Far enough ahead that no wait for it ends while the check runs.
const LATER = Date.UTC(2099, 0, 1);

/**
 * Writes the data folder's starting workspace and the project folders. The
 * file holds what takes more than a short run to make: chats of an agent, a
 * terminal and a second model, a chat waiting for its allowance, and
 * messages that were automatic, steered, or carry a browser's picture.
 * These are read back from the file, so for them the check holds the engine
 * to keeping and writing them, not to their names: a flag renamed on both
 * sides would pass through as a member the engine does not know.
 */
export function seedWorkspaceFile(data, project) {
  const older = `${project}-older`;
  for (const folder of [data, project, older]) mkdirSync(folder, { recursive: true });
  writeFileSync(join(project, "README.md"), "# Seed\n");
  const chat = (id, title, more) => ({ id, projectId: "older", title, access: "inherit", createdAt: "2027-01-01T09:00:00.000Z", messages: [], ...more });
  const message = (id, role, content, more) => ({ id, role, content, at: "2027-01-01T09:00:00.000Z", ...more });
  writeFileSync(
    join(data, "workspace.json"),
    JSON.stringify({
      setupComplete: false,
      projects: [{ id: "older", name: "Older", path: older, access: "ask" }],
      chats: [
        chat("waiting", "Waiting", {
          messages: [
            message("w1", "user", "go on", { automated: true, steering: true }),
            message("w2", "assistant", "A picture of the page.", { status: "completed", images: [PNG] }),
          ],
          quotaPause: {
            contextKey: "0".repeat(64),
            accountKey: "account",
            windows: [{ id: "codex:primary", resetsAt: LATER }],
            pausedAt: Date.UTC(2027, 0, 1, 9),
            waitReason: "Paused for the account allowance to reset.",
            role: "primary",
            providerId: "codex-provider",
          },
        }),
        chat("agent", "Agent", { internalAgent: true, parentChatId: "waiting" }),
        chat("terminal", "Terminal", { internalNative: true }),
        chat("worker", "Worker", { multiModelWorker: true }),
      ],
      activeChatId: "waiting",
      activeProjectId: "older",
    }),
  );
}

export const seedChatTurns = {
  /** The model's side of the turns: a plan, a written file, then words; then a turn held until it is stopped. */
  modelSteps: [
    psStep,
    // The engine has an attached picture described for the chat's record first.
    { ...chat({ role: "user", contains: "Describe this image" }, ndjson([line("A single dot."), done])), repeat: "any" },
    chat({ role: "user", contains: "write the notes" }, ndjson([call("update_plan", { steps: [{ step: "Write the notes", status: "in_progress" }] }), done])),
    // Notes longer than an activity keeps in line, so the call's detail is saved apart.
    chat({ role: "tool", contains: "saved" }, ndjson([call("write_file", { path: "notes.txt", content: "a line of the notes\n".repeat(150) }), done])),
    chat({ role: "tool" }, ndjson([line("The notes are written."), done])),
    chat({ role: "user", contains: "take your time" }, ndjson([line("Thinking it over"), done], [0, 60_000])),
  ],

  /**
   * Makes the workspace through the engine and answers each answer the
   * check reads, by name (a list: each of them).
   */
  async run({ call: ask, events, waitFor, baseUrl, project }) {
    const answers = {};
    // The view as the store read the file, before the start's own work (the
    // allowance waits let go of a pause whose account they cannot read).
    const opened = await ask("state");
    // A seed the store could not take whole is said, not checked as an empty workspace.
    const notices = [...opened.storageNotices, ...opened.settingWarnings];
    if (notices.length) throw new Error(`the store did not take the seeded workspace.json: ${notices.join(" ")}`);
    answers["boot-ready"] = await ask("boot-ready");
    answers["lock-state"] = await ask("lock-state");
    const mutate = (operation, value) => ask("mutate", { operation, value });

    let view = await mutate("provider-save", {
      kind: "ollama",
      name: "Ollama",
      url: baseUrl,
      models: [{ id: "m1", name: "M1", tools: true, contextWindow: 131072, efforts: [] }],
    });
    const providerId = view.providers[0].id;
    await mutate("selection", { providerId, modelId: "m1", effort: "" });
    await mutate("setup", null);
    await mutate("assistant", { name: "Ash", bio: "Helps with the notes.", avatar: PNG, user: { name: "Robin", avatar: PNG } });
    // Each settings group as its own operation writes it: the page takes the group from the view it answers.
    const changed = [
      await mutate("execution-settings", { maxToolCallsBetweenUpdates: 40, detectLoops: false }),
      await mutate("subagent-settings", { enabled: true, maxConcurrent: 3 }),
      await mutate("usage-limit-settings", { pauseAtPercent: 7, smartAutoComplete: true }),
      await mutate("context-settings", { threshold: 60, autoCompact: false, retrieval: false }),
      await mutate("browser-settings", { executable: "", allowedOrigins: ["http://localhost:3000"] }),
      await mutate("update-settings", { autoCheck: false }),
      await mutate("appearance-settings", { palette: "kin", uiScale: 110, chatScale: 120, animatedStars: false }),
      await mutate("sidebar-settings", { projectsExpanded: false, skillsExpanded: false }),
    ];
    await mutate("memory-save", { text: "The notes live in notes.txt.", scope: "global", projectId: null });
    await mutate("skill-add", { name: "Tidy", content: "---\nname: Tidy\ndescription: Keeps things tidy.\n---\nTidy up." });
    view = await mutate("project", { path: project, name: "Seed", access: "full" });
    const projectId = view.activeProjectId;
    view = await mutate("chat-create", { projectId, title: "Notes" });
    const chatId = view.activeChatId;

    const image = await ask("attach-image", { chatId, dataUrl: PNG, name: "dot.png" });
    const file = await ask("attach-file", { chatId, content: "a note to read", name: "note.txt" });
    const finished = (count) => waitFor(() => events.filter((event) => event?.type === "finished" && event.chatId === chatId).length >= count, "finished turn");
    await ask("send", { chatId, prompt: "write the notes", imageIds: [image.id], fileIds: [file.id] });
    await finished(1);

    // A turn held by the model while a prompt waits behind it; Stop pauses the queue and keeps the prompt.
    await ask("send", { chatId, prompt: "take your time" });
    await waitFor(() => events.some((event) => event?.type === "delta" && event.chatId === chatId), "streamed piece of the held turn");
    await ask("queue-prompt", { chatId, prompt: "and then this", imageIds: [], fileIds: [], attachmentNames: [], steering: false });
    await ask("stop", { chatId });
    await finished(2);

    const first = await ask("state");
    const messages = first.chats.find((each) => each.id === chatId).messages;
    const answer = messages.find((message) => (message.changes ?? []).length > 0);
    if (!answer) throw new Error("the seeded turn made no file change");
    const activity = answer.activities.find((each) => typeof each.detailRef === "string");
    if (!activity) throw new Error("the seeded turn kept no activity detail");
    answers["activity-detail"] = await ask("activity-detail", { chatId, ref: activity.detailRef });
    const record = answer.toolResults.find((each) => each && typeof each.id === "string");
    if (!record) throw new Error("the seeded turn kept no tool result");
    answers["tool-result"] = await ask("tool-result", { chatId, id: record.id, offset: 0, limit: 1000 });
    await ask("restore-change", { chatId, changeId: answer.changes[0].id });
    answers["change-preview"] = await ask("change-preview", { chatId, changeId: answer.changes[0].id });
    // The view with each chat open: what it holds of a chat may follow which one is open.
    answers.state = [opened, ...changed, first, await ask("state")];
    await mutate("chat-select", "waiting");
    answers.state.push(await ask("state"));
    return answers;
  },
};
