// Tool calls a provider program runs at once, as a person sees them: the
// Claude Code program (tests/fakes/fake_claude.py) reads two files and their
// results come back in the reverse order. The engine names each record's
// call, and each card shows its own file's result.
import { chmodSync, mkdirSync, mkdtempSync, readFileSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, test } from "vitest";
import { REPOSITORY } from "../support/ui-dev";
import { closeAll, openMorning, shot, type Watched } from "./support";

const line = (value: unknown) => ({ line: value });
const session = { session_id: "fake-session", parent_tool_use_id: null };
const read = (id: string, path: string) => ({ type: "tool_use", id, name: "Read", input: { file_path: path } });
const result = (id: string, text: string) =>
  line({ type: "user", ...session, message: { role: "user", content: [{ type: "tool_result", tool_use_id: id, content: [{ type: "text", text }] }] } });

/** tests/fakes/fake_claude.py as `folder`/bin/claude, whose turn reads a.txt and b.txt at once and hears b's result first. */
function installClaude(folder: string): { command: string; env: Record<string, string> } {
  const bin = join(folder, "bin");
  mkdirSync(bin, { recursive: true });
  const command = join(bin, "claude");
  const body = readFileSync(join(REPOSITORY, "tests/fakes/fake_claude.py"), "utf8").split("\n").slice(1).join("\n");
  writeFileSync(command, `#!/usr/bin/env python3\n${body}`);
  chmodSync(command, 0o755);
  const control = join(folder, "claude-control.json");
  const steps = [
    line({
      type: "assistant",
      ...session,
      message: { id: "m1", role: "assistant", model: "claude-x-1", content: [read("toolu_a", "a.txt"), read("toolu_b", "b.txt")] },
    }),
    result("toolu_b", "the text of b"),
    result("toolu_a", "the text of a"),
    line({ type: "assistant", ...session, message: { id: "m2", role: "assistant", model: "claude-x-1", content: [{ type: "text", text: "Read both." }] } }),
    line({ type: "result", subtype: "success", is_error: false, num_turns: 1, session_id: "fake-session", result: "Read both." }),
  ];
  writeFileSync(control, JSON.stringify({ runs: [{ steps }] }));
  return { command, env: { BRACKMOOR_FAKE_CLAUDE_LOG: join(folder, "claude-log.jsonl"), BRACKMOOR_FAKE_CLAUDE_CONTROL: control } };
}

describe("tool calls a provider program runs at once", () => {
  let watched: Watched;
  let folder: string;
  let page: Page;

  beforeAll(async () => {
    folder = mkdtempSync(join(tmpdir(), "main-ui-parallel-"));
    const claude = installClaude(folder);
    watched = await openMorning(folder, { env: claude.env });
    page = watched.session.page;
    const saved = await watched.session.call("mutate", {
      operation: "provider-save",
      value: { kind: "claude-code", command: claude.command, models: [{ id: "claude-x-1", name: "Claude", tools: true, contextWindow: 200000 }] },
    });
    expect(saved.error).toBeUndefined();
    await page.reload();
    await page.getByRole("heading", { level: 1, name: "Morning" }).waitFor();
  });
  afterAll(() => closeAll(watched, undefined, folder));

  test("two calls of one tool that end in reverse order each show their own result", async () => {
    const composer = page.getByRole("textbox", { name: "Message" });
    await composer.fill("read both files");
    await composer.press("Enter");
    const answer = page.getByRole("log", { name: "Messages" }).getByRole("article").last();
    await answer.getByText("Read both.").waitFor({ timeout: 30_000 });
    const cards = answer.locator("details.activity");
    for (const summary of await cards.locator("summary").all()) await summary.click();
    const shown = await cards.evaluateAll((all) =>
      all.map((card) => [card.querySelector(".activity-title")?.textContent, card.querySelector(".activity-result pre")?.textContent ?? null]),
    );
    expect(shown).toEqual([
      ["Read b.txt", "the text of b"],
      ["Read a.txt", "the text of a"],
    ]);
    await shot(page, "parallel-calls");
    // The same after a reload, from what the engine saved.
    await page.reload();
    await answer.getByText("Read both.").waitFor();
    expect(await cards.locator(".activity-title").allTextContents()).toEqual(["Read b.txt", "Read a.txt"]);
    expect(watched.problems).toEqual([]);
  });
});
