// The providers and their models in the settings, against the real engine:
// a provider added at the scripted model server's address with the models it
// lists, a model's context window set and given back, the provider edited and
// deleted, and the engine's refusals while a chat uses it; a Codex sign-in
// with the Codex program of the project's npm peers, its link opened and
// copied; OpenRouter's account pages.
import { appendFileSync, chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import type { Locator, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, test } from "vitest";
import { REPOSITORY } from "../support/ui-dev";
import { axeInEachPalette, chatStep, FakeModel, NO_FINDINGS, openMorning, openSettingsAt, psStep, shot, waitFor, type Watched } from "./support";

const CODEX = join(REPOSITORY, "tests/peers/node_modules/.bin/codex");
const OPENROUTER = "https://127.0.0.1:9/api/v1";

/** A stand-in for xdg-open first on PATH: each address it is given becomes a line of `record`. */
function fakeOpener(folder: string): { bin: string; record: string } {
  const bin = join(folder, "bin");
  mkdirSync(bin, { recursive: true });
  const record = join(folder, "opened.txt");
  writeFileSync(join(bin, "xdg-open"), `#!/bin/sh\nprintf '%s\\n' "$1" >> '${record}'\n`);
  chmodSync(join(bin, "xdg-open"), 0o755);
  appendFileSync(record, "");
  return { bin, record };
}

describe("providers and models in the settings", () => {
  let watched: Watched;
  let model: FakeModel;
  let folder: string;
  let page: Page;
  let opened: { bin: string; record: string };

  beforeAll(async () => {
    if (!existsSync(CODEX)) throw new Error("the npm peers are missing: run scripts/setup");
    folder = mkdtempSync(join(tmpdir(), "main-ui-providers-"));
    opened = fakeOpener(folder);
    mkdirSync(join(folder, "home"));
    model = await FakeModel.start([
      psStep,
      {
        expect: { method: "GET", path: "/api/tags" },
        reply: {
          json: {
            models: [
              { name: "m1", model: "m1" },
              { name: "m2", model: "m2" },
            ],
          },
        },
        repeat: "any",
      },
      {
        expect: { method: "POST", path: "/api/show" },
        reply: { json: { model_info: { "general.context_length": 32768 }, capabilities: ["completion", "tools"] } },
        repeat: "any",
      },
      chatStep({ role: "user", content: "take your time" }, { stall: true }),
    ]);
    watched = await openMorning(folder, {
      env: { PATH: `${opened.bin}:${process.env.PATH ?? ""}`, HOME: join(folder, "home"), BRACKMOOR_OPENROUTER_API_BASE: OPENROUTER },
    });
    page = watched.session.page;
    await watched.session.context!.grantPermissions(["clipboard-read", "clipboard-write"], { origin: watched.session.origin });
  });
  afterAll(async () => {
    await watched?.session.close();
    await model?.stop();
    if (folder) rmSync(folder, { recursive: true, force: true });
  });

  const section = () => page.getByRole("dialog", { name: "Settings" }).getByRole("region", { name: "Providers and models" });
  const entry = (name: string) =>
    section()
      .getByRole("listitem")
      .filter({ has: page.getByRole("heading", { level: 4, name, exact: true }) });
  const modelItem = (provider: Locator, name: string) =>
    provider
      .getByRole("list", { name: /^Models of / })
      .getByRole("listitem")
      .filter({ hasText: name });
  const openedLines = () => readFileSync(opened.record, "utf8").split("\n").filter(Boolean);

  async function openSettings(): Promise<void> {
    if (await page.getByRole("dialog", { name: "Settings" }).isVisible()) return;
    await openSettingsAt(page, "Providers and models");
  }

  test("a provider added at the model server's address lists its models; a context window is set and given back", async () => {
    await openSettings();
    await section().getByText("No provider yet.").waitFor();
    await section().getByRole("button", { name: "Add a provider" }).click();
    const form = page.getByRole("dialog", { name: "Add a provider" });
    await form.getByLabel("Address").fill(model.baseUrl);
    await form.getByRole("button", { name: "Find models" }).click();
    await form.getByRole("button", { name: "Add m1" }).click();
    await form.getByRole("button", { name: "Add m2" }).click();
    await form.getByRole("button", { name: "m2 added" }).waitFor();
    await shot(page, "providers-add");
    expect(await axeInEachPalette(page)).toEqual(NO_FINDINGS);
    await form.getByRole("button", { name: "Save", exact: true }).click();
    await form.waitFor({ state: "detached" });

    const ollama = entry("Ollama");
    await modelItem(ollama, "m1").getByText("Context window: 32,768 tokens").waitFor();
    await modelItem(ollama, "m2").getByText("Context window: 32,768 tokens").waitFor();
    const capacity = ollama.getByRole("form", { name: "Context window of m1" });
    await capacity.getByLabel("Context window (tokens)").fill("65536");
    await capacity.getByRole("button", { name: "Set" }).click();
    await modelItem(ollama, "m1").getByText("Context window: 65,536 tokens, set by you").waitFor();
    await shot(page, "providers-list");
    expect(await axeInEachPalette(page)).toEqual(NO_FINDINGS);
    // The engine's own refusal, as it comes.
    await capacity.getByLabel("Context window (tokens)").fill("100");
    await capacity.getByRole("button", { name: "Set" }).click();
    await capacity.getByRole("alert").filter({ hasText: "Use a context capacity from 2048 to 10000000 tokens." }).waitFor();
    await capacity.getByRole("button", { name: "Use the model's own" }).click();
    await modelItem(ollama, "m1").getByText("Context window: 32,768 tokens").waitFor();

    const state = (await watched.session.call("state")).value as {
      value: { providers: { name: string; url: string; models: { id: string; contextOverride: unknown }[] }[] };
    };
    expect(state.value.providers.map((provider) => [provider.name, provider.url, provider.models.map((entry) => [entry.id, entry.contextOverride])])).toEqual([
      [
        "Ollama",
        model.baseUrl,
        [
          ["m1", null],
          ["m2", null],
        ],
      ],
    ]);
  });

  test("an edit renames the provider and drops a model; while a chat uses it, the edit and the delete are refused", async () => {
    await openSettings();
    await entry("Ollama").getByRole("button", { name: "Edit Ollama" }).click();
    let form = page.getByRole("dialog", { name: "Edit Ollama" });
    await form.getByLabel("Name").fill("Local");
    await form.getByRole("button", { name: "Remove m2" }).click();
    await form.getByRole("button", { name: "Save", exact: true }).click();
    await form.waitFor({ state: "detached" });
    await modelItem(entry("Local"), "m1").waitFor();
    expect(await entry("Local").getByRole("list", { name: "Models of Local" }).getByRole("listitem").count()).toBe(1);

    // A turn that runs on it.
    const providerId = ((await watched.session.call("state")).value as { value: { providers: { id: string }[] } }).value.providers[0]!.id;
    await watched.session.call("mutate", { operation: "chat-settings", value: { id: "c1", selection: { providerId, modelId: "m1", effort: "" } } });
    expect((await watched.session.call("send", { chatId: "c1", prompt: "take your time" })).error).toBeUndefined();
    await waitFor(() => model.requests().some((request) => request.path === "/api/chat"), "the turn's request to the model server");

    await entry("Local").getByRole("button", { name: "Edit Local" }).click();
    form = page.getByRole("dialog", { name: "Edit Local" });
    await form.getByLabel("Name").fill("Busy");
    await form.getByRole("button", { name: "Save", exact: true }).click();
    await form.getByRole("alert").filter({ hasText: "Stop chats using this provider before editing it." }).waitFor();
    await shot(page, "providers-refused");
    await form.getByRole("button", { name: "Cancel" }).click();
    await entry("Local").getByRole("button", { name: "Delete Local" }).click();
    await page.getByRole("dialog", { name: "Delete Local?" }).getByRole("button", { name: "Delete", exact: true }).click();
    await section().getByRole("alert").filter({ hasText: "Stop chats using this provider first." }).waitFor();

    expect((await watched.session.call("stop", { chatId: "c1" })).error).toBeUndefined();
    await waitFor(async () => {
      const state = (await watched.session.call("state")).value as { value: { runningChats?: string[] } };
      return (state.value.runningChats ?? []).length === 0;
    }, "the turn's end");
    await entry("Local").getByRole("button", { name: "Delete Local" }).click();
    await page.getByRole("dialog", { name: "Delete Local?" }).getByRole("button", { name: "Delete", exact: true }).click();
    await section().getByText("No provider yet.").waitFor();
  });

  test("a Codex sign-in hands out its link, opened in the default browser and copied", async () => {
    await openSettings();
    await section().getByRole("button", { name: "Add a provider" }).click();
    const form = page.getByRole("dialog", { name: "Add a provider" });
    await form.getByLabel("Kind").selectOption("codex");
    await form.getByLabel("Program").fill(CODEX);
    await form.getByLabel("Model id").fill("gpt-6.1-sol");
    await form.getByRole("button", { name: "Add this model" }).click();
    await form.getByRole("button", { name: "Save", exact: true }).click();
    await form.waitFor({ state: "detached" });

    await entry("Codex App Server").getByRole("button", { name: "Sign in to Codex App Server" }).click();
    const box = page.getByRole("dialog", { name: "Sign in to Codex App Server" });
    await box.getByRole("button", { name: "Start sign-in" }).click();
    await box.getByRole("button", { name: "Open the sign-in page" }).waitFor({ timeout: 60_000 });
    await box.getByRole("button", { name: "Open the sign-in page" }).click();
    await box.getByText("The sign-in page is open in the browser.").waitFor();
    const [link] = openedLines();
    expect(link).toMatch(/^https:\/\/auth\.openai\.com\/oauth\/authorize\?/);
    await box.getByRole("button", { name: "Copy the sign-in link" }).click();
    await box.getByText("The sign-in link is on the clipboard.").waitFor();
    expect(await page.evaluate(() => navigator.clipboard.readText())).toBe(link);
    await shot(page, "providers-sign-in");
    expect(await axeInEachPalette(page)).toEqual(NO_FINDINGS);
    await box.getByRole("button", { name: "Close" }).click();
    await box.waitFor({ state: "detached" });
  });

  test("OpenRouter's credits page opens in the default browser", async () => {
    await openSettings();
    await section().getByRole("button", { name: "Add a provider" }).click();
    const form = page.getByRole("dialog", { name: "Add a provider" });
    await form.getByLabel("Kind").selectOption("openrouter");
    await form.getByLabel("Name").fill("OR");
    await form.getByLabel("Address").fill(OPENROUTER);
    await form.getByLabel("API key").fill("or-key");
    await form.getByRole("button", { name: "Save", exact: true }).click();
    await form.waitFor({ state: "detached" });
    await entry("OR").getByRole("button", { name: "Account pages of OR" }).click();
    const box = page.getByRole("dialog", { name: "OR: account pages" });
    const before = openedLines().length;
    await box.getByRole("button", { name: "Open the credits page" }).click();
    await box.getByText("The credits page is open.").waitFor();
    await waitFor(() => openedLines().length === before + 1, "the credits page's address");
    expect(openedLines().at(-1)).toMatch(/^https:\/\/[^/]*openrouter\.ai\//);
    await shot(page, "providers-account-pages");
    await box.getByRole("button", { name: "Close" }).click();
    // A dialog closes in the next frame; until then the page under it is
    // inert, and the next test's focus and keys would go nowhere.
    await box.waitFor({ state: "detached" });
  });

  test("the section is worked by keyboard: Enter opens a form, Esc closes it, and the focus shows", async () => {
    await openSettings();
    const add = section().getByRole("button", { name: "Add a provider" });
    await add.focus();
    await page.keyboard.press("Enter");
    const form = page.getByRole("dialog", { name: "Add a provider" });
    await form.waitFor();
    await page.keyboard.press("Tab");
    const focused = await page.evaluate(() => {
      const element = document.activeElement as HTMLElement;
      return { inForm: !!element.closest('dialog[aria-label="Add a provider"]'), outline: getComputedStyle(element).outlineStyle };
    });
    expect(focused).toEqual({ inForm: true, outline: "solid" });
    await page.keyboard.press("Escape");
    await form.waitFor({ state: "detached" });
    expect(await page.evaluate(() => document.activeElement?.textContent)).toBe("Add a provider");
  });

  test("nothing broke the page's policy or threw", () => {
    expect(watched.problems).toEqual([]);
  });
});
