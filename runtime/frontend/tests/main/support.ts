// What the main window's page tests share: the front end built once into a
// scratch folder, the bridge started on it, the scripted model server, a
// watch for policy violations and script errors, and screenshots kept with
// the run (runtime/frontend/test-results/main).
import { spawn, type ChildProcess } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import type { Locator, Page } from "playwright-core";
import { axeFindings } from "./a11y-support";
import { startModelServer } from "../support/fake-model.mjs";
import { REPOSITORY, startUiDev, waitFor, type UiDevOptions, type UiDevSession } from "../support/ui-dev";

export { waitFor };
export const FRONTEND = join(REPOSITORY, "runtime/frontend");
export const SHOTS = join(FRONTEND, "test-results/main");
/**
 * How long a wait for what an engine's start brings (its first screen after
 * a Restart) may take, within a test's 90 s: the sanitized engine on two
 * busy cores took longer than a locator's 30 s.
 */
export const ENGINE_START_MS = 60_000;

/** The built front end that tests/main/build-once.ts names. */
export function builtFrontend(): string {
  const out = process.env.BRACKMOOR_TEST_FRONTEND;
  if (!out) throw new Error("BRACKMOOR_TEST_FRONTEND names no built front end: run the page tests with tests/main/vitest.config.ts");
  return out;
}

export interface Watched {
  session: UiDevSession;
  problems: string[];
}

/** Records what a page must never do: break the policy or throw. */
export async function watch(page: Page, problems: string[]): Promise<void> {
  page.on("pageerror", (error) => problems.push(`script error: ${error.message}`));
  page.on("console", (message) => {
    if (message.type() === "error") problems.push(`console error: ${message.text()}`);
  });
  await page.exposeFunction("__reportViolation", (text: string) => problems.push(`policy: ${text}`));
  await page.addInitScript(() => {
    document.addEventListener("securitypolicyviolation", (event) => {
      (window as unknown as { __reportViolation: (text: string) => void }).__reportViolation(`${event.violatedDirective} ${event.blockedURI}`);
    });
  });
}

/** Starts the bridge on the built front end with the page watched, then reloads it so the watch sees the start. */
export async function openMain(options: UiDevOptions = {}): Promise<Watched> {
  const problems: string[] = [];
  const session = await startUiDev({ ...options, frontend: builtFrontend() });
  await watch(session.page, problems);
  await session.page.reload();
  return { session, problems };
}

/** A workspace past the first run: the project "Site" at FOLDER/site with its one empty chat "Morning", open. */
export function writeMorningWorkspace(data: string, folder: string, access = "workspace"): void {
  mkdirSync(join(folder, "site"), { recursive: true });
  writeFileSync(
    join(data, "workspace.json"),
    JSON.stringify({
      setupComplete: true,
      projects: [{ id: "p1", name: "Site", path: join(folder, "site"), access }],
      chats: [{ id: "c1", projectId: "p1", title: "Morning", access: "inherit", createdAt: "2026-11-01T09:00:00.000Z", messages: [] }],
      activeChatId: "c1",
      activeProjectId: "p1",
    }),
  );
}

/** The main window on that workspace at 960×760, once the chat shows; `access`: the project's. */
export async function openMorning(folder: string, options: Omit<UiDevOptions, "prepare"> = {}, access = "workspace"): Promise<Watched> {
  const watched = await openMain({ ...options, prepare: (data) => writeMorningWorkspace(data, folder, access) });
  await watched.session.page.setViewportSize({ width: 960, height: 760 });
  await watched.session.page.getByRole("heading", { level: 1, name: "Morning" }).waitFor();
  return watched;
}

/** The engine set up past the first run, with the model server's model as the default. */
export async function setUpWorkspace(session: UiDevSession, model: FakeModel): Promise<void> {
  const provider = await session.call("mutate", {
    operation: "provider-save",
    value: { kind: "ollama", name: "Ollama", url: model.baseUrl, models: [{ id: "m1", name: "M1", tools: true, contextWindow: 131072 }] },
  });
  const providerId = (provider.value as { value: { providers: { id: string }[] } }).value.providers[0]!.id;
  await session.call("mutate", { operation: "selection", value: { providerId, modelId: "m1", effort: "" } });
  await session.call("mutate", { operation: "setup", value: null });
}

/** Ends the bridge and the model server and removes the project folder. */
export async function closeAll(watched: Watched | undefined, model: FakeModel | undefined, folder: string): Promise<void> {
  await watched?.session.close();
  await model?.stop();
  rmSync(folder, { recursive: true, force: true });
}

/** The findings of axeFindings in each of the three palettes, the page's own palette put back after. */
export async function axeInEachPalette(page: Page): Promise<Record<string, string[]>> {
  const own = await page.evaluate(() => document.documentElement.dataset.palette ?? "");
  const found: Record<string, string[]> = {};
  for (const palette of ["brackmoor", "zune", "kin"]) {
    await page.evaluate((name) => (document.documentElement.dataset.palette = name), palette);
    found[palette] = await axeFindings(page);
  }
  await page.evaluate((name) => (document.documentElement.dataset.palette = name), own);
  return found;
}

export { axeFindings };

/**
 * The settings shown at the section `label` (opened first unless they are),
 * as a person reaches it: its row in the list of sections. Answers the
 * section's region.
 */
export async function openSettingsAt(page: Page, label: string): Promise<Locator> {
  const dialog = page.getByRole("dialog", { name: "Settings", exact: true });
  if (!(await dialog.isVisible())) {
    await page.getByRole("button", { name: "Settings", exact: true }).click();
    await dialog.waitFor();
  }
  await dialog.getByRole("navigation", { name: "Settings sections" }).getByRole("button", { name: label, exact: true }).click();
  // The section's code loads when it is first shown.
  await dialog.locator(`.settings-slot:not([aria-busy])`).getByRole("region", { name: label, exact: true }).waitFor();
  return dialog.getByRole("region", { name: label, exact: true });
}

export const NO_FINDINGS = { brackmoor: [], zune: [], kin: [] };

export async function shot(page: Page, name: string): Promise<string> {
  mkdirSync(SHOTS, { recursive: true });
  const path = join(SHOTS, `${name}.png`);
  await page.screenshot({ path });
  return path;
}

/** The scripted model server of tests/fakes, speaking Ollama's API. */
export class FakeModel {
  private constructor(
    readonly process: ChildProcess,
    readonly baseUrl: string,
    readonly folder: string,
  ) {}

  /** `extra`: more arguments for the server (`--tls CERTDIR` serves HTTPS). */
  static async start(steps: unknown[], order: "sequence" | "match" = "match", extra: string[] = []): Promise<FakeModel> {
    const folder = mkdtempSync(join(tmpdir(), "main-ui-model-"));
    const { child, baseUrl } = await startModelServer(folder, steps, { order, extra });
    return new FakeModel(child, baseUrl, folder);
  }

  requests(): { path: string; violation: string | null }[] {
    const path = join(this.folder, "record.jsonl");
    if (!existsSync(path)) return [];
    return readFileSync(path, "utf8")
      .split("\n")
      .filter(Boolean)
      .map((line) => JSON.parse(line) as { path: string; violation: string | null });
  }

  async stop(): Promise<void> {
    if (this.process.exitCode === null) {
      const ended = new Promise((done) => this.process.once("exit", done));
      this.process.kill("SIGTERM");
      await ended;
    }
    rmSync(this.folder, { recursive: true, force: true });
  }
}

export { chatStep, done, line, ndjson, psStep, toolCall } from "../support/fake-model.mjs";

/** The machine's lock that the engine's own Chromium tests hold while their browser runs. */
const CHROMIUM_LOCK = "/tmp/brackmoor-chromium-tests.lock";

/**
 * Waits for and holds the machine's Chromium lock while the engine's shared
 * browser runs: those tests count the machine's Chromium crash handlers, so
 * no other Chromium of the engine may start beside them. Answers its release;
 * the lock also goes if this process ends (flock's child then reads the end
 * of its input).
 */
export async function holdChromiumLock(): Promise<() => Promise<void>> {
  const child = spawn("flock", [CHROMIUM_LOCK, "sh", "-c", "echo held; exec cat > /dev/null"], { stdio: ["pipe", "pipe", "inherit"] });
  let out = "";
  child.stdout!.on("data", (chunk) => (out += chunk));
  await waitFor(() => out.includes("held") || child.exitCode !== null, "the machine's Chromium lock", 600_000);
  if (!out.includes("held")) throw new Error(`flock ended with ${child.exitCode} before the lock was held`);
  return async () => {
    if (child.exitCode !== null) return;
    const ended = new Promise((done) => child.once("exit", done));
    child.stdin!.end();
    await ended;
  };
}

/** The settings' sections, in the order their list shows them. */
export const SECTION_LABELS = [
  "Appearance",
  "Profiles",
  "App lock",
  "Pets",
  "Account limits",
  "Context",
  "Execution",
  "Subagents",
  "Usage limits",
  "Browser",
  "Sidebar",
  "Native sessions",
  "Updates",
  "Skills",
  "Memory specifics",
  "Providers and models",
  "Saved connections",
  "MCP servers",
  "Cloud storage",
  "Remote access",
];
