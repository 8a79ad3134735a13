// The account limits (an OpenRouter connection whose credits the scripted
// HTTPS server reports, and a Claude Code connection whose windows the
// scripted program reports), the pet settings in the main window, and the
// pet's request for a chat bringing that chat up in the main window.
import { spawnSync } from "node:child_process";
import { chmodSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, test } from "vitest";
import { REPOSITORY } from "../support/ui-dev";
import { axeInEachPalette, FakeModel, NO_FINDINGS, openMain, shot, waitFor, openSettingsAt, type Watched } from "./support";

const AT = "2026-11-01T09:00:00.000Z";
const json = (value: unknown) => ({ status: 200, headers: {}, json: value });
const any = (path: string, reply: unknown) => ({ expect: { method: "GET", path }, reply, repeat: "any" });

const RESETS = "2027-01-01T05:00:00Z";

/** tests/fakes/fake_claude.py as `folder`/bin/claude, answering the usage request with two windows. */
function installClaude(folder: string): { command: string; env: Record<string, string> } {
  const bin = join(folder, "bin");
  mkdirSync(bin, { recursive: true });
  const command = join(bin, "claude");
  const body = readFileSync(join(REPOSITORY, "tests/fakes/fake_claude.py"), "utf8").split("\n").slice(1).join("\n");
  writeFileSync(command, `#!/usr/bin/env python3\n${body}`);
  chmodSync(command, 0o755);
  const control = join(folder, "claude-control.json");
  writeFileSync(
    control,
    JSON.stringify({
      runs: [{ usage: { rate_limits: { five_hour: { utilization: 42, resets_at: RESETS }, seven_day: { utilization: 10 } } } }],
      authStatus: { loggedIn: true, email: "ada@example.invalid", accountUuid: "abc" },
    }),
  );
  return { command, env: { BRACKMOOR_FAKE_CLAUDE_LOG: join(folder, "claude-log.jsonl"), BRACKMOOR_FAKE_CLAUDE_CONTROL: control } };
}

function writeWorkspace(data: string, folder: string): void {
  const chat = (id: string, title: string, texts: string[]) => ({
    id,
    projectId: "p1",
    title,
    access: "inherit",
    createdAt: AT,
    messages: texts.map((content, index) => ({ id: `${id}-m${index}`, role: index % 2 ? "assistant" : "user", content, at: AT })),
  });
  mkdirSync(join(folder, "site"), { recursive: true });
  const workspace = {
    setupComplete: true,
    projects: [{ id: "p1", name: "Site", path: join(folder, "site"), access: "workspace" }],
    chats: [chat("c1", "Morning", ["Hello", "Good morning."]), chat("c2", "Evening", ["Hi again", "Good evening."])],
    activeChatId: "c1",
    activeProjectId: "p1",
  };
  writeFileSync(join(data, "workspace.json"), JSON.stringify(workspace));
}

describe("account limits and pets in the main window", () => {
  let watched: Watched;
  let credits: FakeModel;
  let folder: string;
  let page: Page;
  let claude: { command: string; env: Record<string, string> };

  beforeAll(async () => {
    folder = mkdtempSync(join(tmpdir(), "main-ui-limits-"));
    claude = installClaude(folder);
    const certs = join(folder, "certs");
    const made = spawnSync("python3", [join(REPOSITORY, "tests/fakes/make_test_certs.py"), certs], { encoding: "utf8" });
    if (made.status !== 0) throw new Error(`no test certificates: ${made.stderr}`);
    credits = await FakeModel.start(
      [
        any("/api/v1/models", json({ data: [] })),
        any("/api/v1/key", json({ data: { limit: 20, limit_remaining: 7.5, limit_reset: "monthly" } })),
        any("/api/v1/credits", json({ data: { total_credits: 10, total_usage: 2.5 } })),
      ],
      "match",
      ["--tls", certs],
    );
    watched = await openMain({
      prepare: (data) => writeWorkspace(data, folder),
      env: { SSL_CERT_FILE: join(certs, "ca.pem"), BRACKMOOR_OPENROUTER_API_BASE: `${credits.baseUrl}/api/v1`, ...claude.env },
    });
    page = watched.session.page;
    await page.setViewportSize({ width: 920, height: 680 });
    await page.getByRole("heading", { level: 1, name: "Morning" }).waitFor();
  });
  afterAll(async () => {
    await watched?.session.close();
    await credits?.stop();
    rmSync(folder, { recursive: true, force: true });
  });

  test("the account limits show the empty snapshot, then a connection's credits as the engine reads them", async () => {
    // The settings lead there too.
    await openSettingsAt(page, "Account limits");
    await page.getByRole("dialog", { name: "Settings" }).getByRole("button", { name: "Show account limits" }).click();
    const dialog = page.getByRole("dialog", { name: "Account limits" });
    await dialog.getByText("No account reports limits.", { exact: false }).waitFor();
    expect(await page.getByRole("dialog", { name: "Settings" }).count()).toBe(0);
    await dialog.getByRole("button", { name: "Close" }).click();

    await page.getByRole("button", { name: "Account limits" }).click();
    await dialog.getByText("No account reports limits.", { exact: false }).waitFor();
    await dialog.getByRole("button", { name: "Refresh limits" }).click();
    await dialog.getByRole("button", { name: "Refresh limits" }).waitFor();
    await dialog.getByText("No account reports limits.", { exact: false }).waitFor();

    // A connection saved while the panel is open: its check's reading comes as an event.
    const saved = await watched.session.call("mutate", {
      operation: "provider-save",
      value: {
        kind: "openrouter",
        protocol: "chat",
        mode: "cloud",
        name: "OR",
        url: `${credits.baseUrl}/api/v1`,
        apiKey: "or-key",
        managementKey: "or-management",
        models: [],
      },
    });
    expect(saved.error).toBeUndefined();
    const entry = dialog.getByRole("region", { name: "OR" });
    await entry.getByText("Balance: 7.50 USD").waitFor();
    await entry.getByText("Key budget: 7.50 USD left of 20.00 USD, monthly").waitFor();
    expect(await entry.textContent()).toContain("OpenRouter");
    expect(await entry.textContent()).toMatch(/Checked /);

    // A refresh reads it again and shows the answer.
    const before = credits.requests().filter((request) => request.path === "/api/v1/credits").length;
    await dialog.getByRole("button", { name: "Refresh limits" }).click();
    await waitFor(() => credits.requests().filter((request) => request.path === "/api/v1/credits").length > before, "the refresh to read the credits again");
    await dialog.getByRole("button", { name: "Refresh limits" }).waitFor();
    await entry.getByText("Balance: 7.50 USD").waitFor();

    // A Claude Code connection: its windows, how much of each is used and when it resets.
    const claudeSaved = await watched.session.call("mutate", {
      operation: "provider-save",
      value: { kind: "claude-code", command: claude.command, models: [{ id: "claude-x-1", name: "Claude", tools: true, contextWindow: 200000 }] },
    });
    expect(claudeSaved.error).toBeUndefined();
    await dialog.getByRole("button", { name: "Refresh limits" }).click();
    const windows = dialog.locator(".limits-entry").filter({ hasText: "Claude Code" });
    // The labels are the engine's own texts.
    await windows.getByRole("progressbar", { name: "Five-hour: 42% used" }).waitFor({ timeout: 30_000 });
    await windows.getByRole("progressbar", { name: "Weekly: 10% used" }).waitFor();
    const resets = new Date(RESETS).getTime();
    const shownReset = await page.evaluate((ms) => new Date(ms).toLocaleString(undefined, { dateStyle: "medium", timeStyle: "short" }), resets);
    await windows.getByText(`Resets ${shownReset}`).waitFor();
    await windows.getByText("No reset time given").waitFor();
    await windows.getByText("Paused work goes on by itself when a window resets.").waitFor();
    await dialog.getByRole("button", { name: "Refresh limits" }).waitFor({ timeout: 30_000 });
    await shot(page, "account-limits");
    expect(await axeInEachPalette(page)).toEqual(NO_FINDINGS);
    await dialog.getByRole("button", { name: "Close" }).click();
    await dialog.waitFor({ state: "detached" });
    expect(credits.requests().filter((request) => request.violation)).toEqual([]);
    expect(watched.problems).toEqual([]);
  });

  test("the Pets settings choose a pet, size it with a preview and turn the assistant on", async () => {
    await openSettingsAt(page, "Pets");
    const dialog = page.getByRole("dialog", { name: "Settings" });
    const pets = dialog.getByRole("region", { name: "Pets" });
    const choice = pets.getByRole("group", { name: "Pet" });
    await choice.getByRole("radio").first().waitFor();
    const names = await choice.getByRole("radio").evaluateAll((inputs) => inputs.map((input) => input.parentElement!.textContent!.trim()));
    expect(names.length).toBeGreaterThanOrEqual(2);
    const state = async () =>
      ((await watched.session.call("pets-state")).value as { value: { settings: { enabled: boolean; selectedId: string; size: number } } }).value.settings;

    const second = names[1]!;
    await choice.getByRole("radio", { name: second }).check();
    await waitFor(async () => (await pets.locator("figcaption").textContent())?.startsWith(second), "the chosen pet's preview");
    const chosen = await state();
    expect(chosen.selectedId).not.toBe("");
    expect(await pets.getByRole("img", { name: `${second}, at 1×` }).getAttribute("src")).toMatch(/^data:image\/png;base64,/);

    await pets.getByLabel(/^Size/).fill("1.5");
    await pets.getByRole("img", { name: `${second}, at 1.5×` }).waitFor();
    await waitFor(async () => (await state()).size === 1.5, "the size to be kept");

    await pets.getByRole("checkbox", { name: "Pet Assistant" }).check();
    await waitFor(async () => (await state()).enabled, "the assistant to be on");
    expect(await pets.getByRole("checkbox", { name: "Pet Assistant" }).isChecked()).toBe(true);
    expect(await pets.getByRole("alert").count()).toBe(0);
    await pets.scrollIntoViewIfNeeded();
    await shot(page, "settings-pets");
    expect(await axeInEachPalette(page)).toEqual(NO_FINDINGS);
    expect(watched.problems).toEqual([]);
  });

  test("the pet's request for a chat shows that chat in the main window, in front of the settings", async () => {
    // Turned on, the pet holds a notice of the chat that was open then ("Morning"); another chat is open now.
    await page.getByRole("dialog", { name: "Settings" }).getByRole("button", { name: "Close" }).click();
    await page.getByRole("button", { name: "Evening", exact: true }).click();
    await page.getByRole("heading", { level: 1, name: "Evening" }).waitFor();
    await page.getByRole("button", { name: "Settings", exact: true }).click();
    await page.getByRole("dialog", { name: "Settings" }).waitFor();

    const pet = await watched.session.open("/src/pet.html");
    const opened = await watched.session.invoke("desktop_invoke", { channel: "brackmoor:pet", method: "open", args: { chatId: "c1" } }, pet);
    expect(opened.error).toBeUndefined();
    await page.getByRole("heading", { level: 1, name: "Morning" }).waitFor();
    await waitFor(async () => (await page.getByRole("dialog", { name: "Settings" }).count()) === 0, "the settings to give way to the chat");
    expect(await page.getByRole("button", { name: "Morning", exact: true }).getAttribute("aria-current")).toBe("true");
    await shot(page, "pet-open-chat");
    expect(watched.problems).toEqual([]);
  });
});
