// The Activity panel beside the chat, on the real engine and the scripted
// model server: a turn whose model starts a shell command (its output seen
// as it comes, stopped from the panel) and one that starts a subagent
// (listed, opened, stopped); the context packet's budget per layer;
// compaction by hand, failing once and then done; the chat's Action Item;
// the chat's picture and file; and the worker model, refused while the
// chat's subagent works and saved once it is stopped.
import { mkdtempSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import type { Locator, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, test } from "vitest";
import {
  axeInEachPalette,
  chatStep,
  closeAll,
  done,
  FakeModel,
  line,
  ndjson,
  NO_FINDINGS,
  openMain,
  psStep,
  shot,
  toolCall,
  waitFor,
  type Watched,
} from "./support";

// A 2×2 PNG, small enough to write out.
const PNG = "iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAIAAAD91JpzAAAAFklEQVR4nGP4z8Dwn4GBgYGBgYGBAQAhYgL+3oyE3gAAAABJRU5ErkJggg==";
const COUNTER = "i=0; while [ $i -lt 600 ]; do echo tick $i; i=$((i+1)); sleep 0.05; done";
const EMPTY_SUMMARY = "Compaction returned an empty summary. Original context was preserved.";
const COMPACTED = "Context compacted. Original messages remain searchable.";
const IDLE_ONLY = "Multi-Model settings can change only while this chat is idle. Stop or finish the current response and its worker first.";

describe("the Activity panel", () => {
  let watched: Watched;
  let model: FakeModel;
  let folder: string;
  let page: Page;
  let chatId: string;

  beforeAll(async () => {
    folder = mkdtempSync(join(tmpdir(), "main-ui-activity-"));
    writeFileSync(join(folder, "README.md"), "# Site\n");
    model = await FakeModel.start([
      psStep,
      chatStep({ role: "user", content: "count for me" }, ndjson([toolCall("run_command", { command: COUNTER, yield_ms: 0 }), done])),
      chatStep({ role: "tool", contains: "tick $i" }, ndjson([line("The counter runs."), done])),
      // The first compaction gets an empty summary; the second a summary.
      chatStep({ role: "user", contains: "Next historical segment" }, ndjson([line("  "), done])),
      chatStep({ role: "user", contains: "Next historical segment" }, ndjson([line("Ada asked for a counter; it ran."), done])),
      // The picture is described once for the chat's record.
      chatStep({ role: "user", content: "Describe this image for the chat record." }, ndjson([line("A small square."), done])),
      chatStep({ role: "user", contains: "Bring the cat." }, ndjson([line("A picture and your notes."), done])),
      chatStep({ role: "user", content: "send a scout" }, ndjson([toolCall("agent_spawn", { name: "Scout", prompt: "Look around the site quietly." }), done])),
      chatStep({ role: "user", contains: "Look around the site quietly." }, { stall: true }),
      chatStep({ role: "tool", contains: "Scout" }, ndjson([line("The scout is out."), done])),
      // With the worker model: the primary hands one assignment over, the worker answers, the primary sums up.
      chatStep(
        { role: "user", content: "ask the worker" },
        ndjson([toolCall("worker_assign", { title: "Readme title", instructions: "Read the readme title." }), done]),
      ),
      chatStep({ role: "user", contains: "Read the readme title." }, ndjson([line("The readme title is Site."), done])),
      chatStep({ role: "tool" }, ndjson([line("The worker read the title."), done])),
    ]);
    watched = await openMain();
    page = watched.session.page;
    const { session } = watched;
    const saved = await session.call("mutate", {
      operation: "provider-save",
      value: {
        kind: "ollama",
        name: "Ollama",
        url: model.baseUrl,
        models: [
          { id: "m1", name: "M1", tools: true, contextWindow: 131072 },
          { id: "m2", name: "M2", tools: true, contextWindow: 131072 },
        ],
      },
    });
    const providerId = (saved.value as { value: { providers: { id: string }[] } }).value.providers[0]!.id;
    await session.call("mutate", { operation: "selection", value: { providerId, modelId: "m1", effort: "" } });
    await session.call("mutate", { operation: "setup", value: null });
    await session.call("mutate", { operation: "subagent-settings", value: { enabled: true, maxConcurrent: 2 } });
    await session.call("mutate", { operation: "project", value: { path: folder, name: "Site", access: "full" } });
    const made = await session.call("mutate", { operation: "chat-create", value: { title: "Counting" } });
    chatId = (made.value as { value: { activeChatId: string } }).value.activeChatId;
    await page.setViewportSize({ width: 1280, height: 860 });
    await page.reload();
    await page.getByRole("heading", { level: 1, name: "Counting" }).waitFor();
  });
  afterAll(() => closeAll(watched, model, folder));

  const composer = () => page.getByRole("textbox", { name: "Message" });
  const panel = () => page.getByRole("complementary", { name: /^Activity/ });
  const stopButton = () => page.getByRole("button", { name: "Stop", exact: true });
  const say = async (text: string, answer: string) => {
    await composer().fill(text);
    await composer().press("Enter");
    await page.getByRole("log", { name: "Messages" }).getByText(answer).waitFor();
    await stopButton().waitFor({ state: "detached" });
  };
  const commands = () => panel().getByRole("list", { name: "Commands" });
  const ticks = async (row: Locator) => {
    const text = (await row.locator("pre").textContent()) ?? "";
    const found = [...text.matchAll(/tick (\d+)/g)];
    return found.length ? Number(found[found.length - 1]![1]) : -1;
  };

  test("a command the model started shows its output as it comes and stops from the panel", async () => {
    await say("count for me", "The counter runs.");
    await page.getByRole("button", { name: "Activity", exact: true }).click();
    const row = commands().getByRole("listitem").filter({ hasText: "tick $i" });
    await row.getByText("running", { exact: true }).waitFor();
    await row.getByRole("button", { name: "Show output" }).click();
    // The open output grows with the job's events.
    const first = await waitFor(async () => {
      const seen = await ticks(row);
      return seen >= 0 ? seen : undefined;
    }, "the first output");
    await waitFor(async () => (await ticks(row)) > first + 3, "the output to grow while it is open");
    await shot(page, "activity-command-running");
    await row.getByRole("button", { name: "Stop", exact: true }).click();
    await row.getByText("stopped", { exact: true }).waitFor();
    await expect(row.getByRole("button", { name: "Stop", exact: true }).count()).resolves.toBe(0);
    // The focus stays in the row, on a control that is still there.
    await expect(page.evaluate(() => document.activeElement?.textContent)).resolves.toBe("Hide output");
    // Stopped, it ends short of its last line.
    expect(await ticks(row)).toBeLessThan(599);
  });

  test("the context report shows the packet's budget per layer", async () => {
    const table = panel().getByRole("table", { name: "Token budget per layer" });
    await table.getByRole("rowheader", { name: "Messages" }).waitFor();
    const rows = await table.locator("tbody tr").allTextContents();
    expect(rows.length).toBeGreaterThanOrEqual(4);
    for (const row of rows) expect(row).toMatch(/^[A-Za-z ]+[\d,]+ \/ [\d,]+( · clipped)?$/);
    await panel()
      .getByText(/^[\d,]+ of 131,072 tokens used/)
      .waitFor();
  });

  test("Compact now shows the compaction's steps, its failure and, the second time, its end", async () => {
    const context = panel().getByRole("region", { name: "Context" });
    const steps = () => context.getByRole("list", { name: "Compaction steps" }).getByRole("listitem").allTextContents();
    const progress = (texts: string[]) =>
      texts.length > 0 && texts.every((text) => text === "Compacting this chat…" || /^Summarizing context \d+ of \d+$/.test(text));
    const compact = context.getByRole("button", { name: "Compact now" });
    await compact.click();
    await context.getByRole("alert").filter({ hasText: EMPTY_SUMMARY }).waitFor();
    expect(progress(await steps())).toBe(true);
    await compact.click();
    await context.getByRole("status").filter({ hasText: COMPACTED }).waitFor();
    expect(progress(await steps())).toBe(true);
    await expect(context.getByRole("alert").count()).resolves.toBe(0);
    await shot(page, "activity-compacted");
  });

  test("an Action Item of the project's board is chosen for the chat and cleared", async () => {
    const state = (await watched.session.call("state")).value as { value: { activeProjectId: string } };
    const item = await watched.session.call("project-work-save", {
      projectId: state.value.activeProjectId,
      title: "Fix the footer",
      details: "It overlaps the text.",
    });
    const ref = (item.value as { value: { ref: string } }).value.ref;
    expect(ref).toBeTruthy();
    // The board's list is read when the panel opens.
    await page.getByRole("button", { name: "Activity", exact: true }).click();
    await page.getByRole("button", { name: "Activity", exact: true }).click();
    const select = panel().getByLabel("Work on");
    await select.locator("option", { hasText: "Fix the footer" }).waitFor({ state: "attached" });
    await select.selectOption(ref);
    const stored = async () => {
      const view = (await watched.session.call("state")).value as { value: { chats: { id: string; actionItemRef?: unknown }[] } };
      return view.value.chats.find((each) => each.id === chatId)?.actionItemRef ?? null;
    };
    await waitFor(async () => (await stored()) === ref, "the chat's Action Item to be stored");
    await select.selectOption("");
    await waitFor(async () => (await stored()) === null, "the chat's Action Item to be cleared");
  });

  test("the chat's picture and file are listed", async () => {
    const { session } = watched;
    const image = (await session.call("attach-image", { chatId, dataUrl: `data:image/png;base64,${PNG}`, name: "dot.png", source: "paste" })).value as {
      value: { id: string };
    };
    const file = (await session.call("attach-file", { chatId, content: "# Notes\nBring the cat.\n", name: "notes.md" })).value as { value: { id: string } };
    await session.call("send", { chatId, prompt: "look at these", imageIds: [image.value.id], fileIds: [file.value.id] });
    await page.getByRole("log", { name: "Messages" }).getByText("A picture and your notes.").waitFor();
    await stopButton().waitFor({ state: "detached" });
    await panel().getByRole("list", { name: "Images" }).getByRole("img", { name: "dot.png" }).waitFor();
    await panel().getByRole("list", { name: "Images" }).getByText("2 × 2").waitFor();
    await panel()
      .getByRole("list", { name: "Files" })
      .getByText(/notes\.md · \d+ bytes/)
      .waitFor();
    await panel().getByRole("region", { name: "Images and files" }).scrollIntoViewIfNeeded();
    await shot(page, "activity-media");
  });

  test("a subagent the model started is listed, opened and stopped; the worker model is refused while it works", async () => {
    await say("send a scout", "The scout is out.");
    const list = panel().getByRole("list", { name: "Subagents" });
    const row = list.getByRole("listitem", { name: "Scout" });
    await row.getByText("running", { exact: true }).waitFor();
    await row.getByRole("button", { name: "Open Scout" }).click();
    await row.getByText("Look around the site quietly.").waitFor();
    await shot(page, "activity-subagent");

    // While the scout works the chat is not idle: the pair is refused, as the engine says.
    await page.getByRole("button", { name: "Chat actions" }).click();
    await page.getByRole("menuitem", { name: "Chat settings" }).click();
    const dialog = page.getByRole("dialog", { name: "Chat settings" });
    await dialog.getByRole("checkbox").check();
    await dialog.getByLabel("Worker model", { exact: true }).selectOption({ label: "M2" });
    await dialog.getByRole("button", { name: "Save", exact: true }).click();
    await dialog.getByRole("alert").filter({ hasText: IDLE_ONLY }).waitFor();
    await dialog.getByRole("button", { name: "Cancel", exact: true }).click();

    await row.getByRole("button", { name: "Stop Scout" }).click();
    await row.getByRole("button", { name: "Stop Scout" }).waitFor({ state: "detached" });
    await expect(row.locator(".activity-state").textContent()).resolves.not.toMatch(/^(running|stopping)$/);
  });

  test("with the chat idle the worker model is saved and shows again in the settings", async () => {
    await page.getByRole("button", { name: "Chat actions" }).click();
    await page.getByRole("menuitem", { name: "Chat settings" }).click();
    let dialog = page.getByRole("dialog", { name: "Chat settings" });
    await dialog.getByRole("checkbox").check();
    await dialog.getByLabel("Worker model", { exact: true }).selectOption({ label: "M2" });
    await dialog.getByRole("button", { name: "Save", exact: true }).click();
    await dialog.waitFor({ state: "detached" });
    const view = (await watched.session.call("state")).value as {
      value: { chats: { id: string; multiModel?: { enabled: boolean; secondary: { modelId: string } } }[] };
    };
    const pair = view.value.chats.find((each) => each.id === chatId)?.multiModel;
    expect([pair?.enabled, pair?.secondary.modelId]).toEqual([true, "m2"]);
    await page.getByRole("button", { name: "Chat actions" }).click();
    await page.getByRole("menuitem", { name: "Chat settings" }).click();
    dialog = page.getByRole("dialog", { name: "Chat settings" });
    await expect(dialog.getByRole("checkbox").isChecked()).resolves.toBe(true);
    await expect(dialog.getByLabel("Worker model", { exact: true }).locator("option:checked").textContent()).resolves.toBe("M2");
    await shot(page, "activity-worker-model");
    await dialog.getByRole("button", { name: "Cancel", exact: true }).click();
    await dialog.waitFor({ state: "detached" });
  });

  test("a Multi-Model answer shows the primary's answer and, when asked, the worker's", async () => {
    // The stopped scout's end has settled: the engine runs nothing for the
    // chat and lists no subagent of it still at work, and the page agrees.
    await waitFor(async () => {
      const state = (await watched.session.call("state")).value as { value: { runningChats?: string[] } };
      const jobs = (await watched.session.call("subagent-list", { chatId })).value as { value: { status: string }[] };
      return (
        !(state.value.runningChats ?? []).includes(chatId) &&
        jobs.value.every((job) => !["running", "stopping", "queued"].includes(job.status)) &&
        (await stopButton().count()) === 0
      );
    }, "the chat to be idle");
    await say("ask the worker", "The worker read the title.");
    const answer = page.getByRole("log", { name: "Messages" }).getByRole("article").filter({ hasText: "The worker read the title." });
    await answer.getByText(/^Primary M1 · Secondary M2$/).waitFor();
    const second = answer.getByRole("region", { name: "Secondary answer 1" });
    await second.getByRole("heading", { name: "Secondary · M2 · Readme title" }).waitFor();
    await second.getByRole("button", { name: "Show the worker's answer 1" }).click();
    await second.getByText(/The readme title is Site\./).waitFor();
    await shot(page, "activity-pair-answer");
  });

  test("the panel has no serious accessibility finding in any palette", async () => {
    await shot(page, "activity-panel");
    await expect(axeInEachPalette(page)).resolves.toEqual(NO_FINDINGS);
    expect(watched.problems).toEqual([]);
    expect(model.requests().filter((request) => request.violation)).toEqual([]);
  });
});
