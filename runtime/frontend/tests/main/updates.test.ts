// The program's update in the main window with the real engine and the
// scripted update origin (tests/main/updates-harness.py): checked, its notes
// shown, downloaded with its progress seen, cancelled, downloaded again,
// installed with the restart the bridge answers, and the state the engine
// starts with after it.
import { spawn } from "node:child_process";
import { mkdtempSync, readdirSync, readFileSync, rmSync, statSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import type { Locator, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, test } from "vitest";
import { readySession, REPOSITORY, type UiDevSession } from "../support/ui-dev";
import { axeInEachPalette, builtFrontend, NO_FINDINGS, shot, waitFor, watch, openSettingsAt, writeMorningWorkspace } from "./support";

const HARNESS = join(REPOSITORY, "runtime/frontend/tests/main/updates-harness.py");

/** The harness started with a fresh data folder holding the "Morning" workspace; its session once it is ready. */
async function startHarness(folder: string): Promise<UiDevSession> {
  const engine = resolve(REPOSITORY, process.env.BRACKMOOR_TEST_ENGINE ?? "build/engine/brackmoor_engine");
  const data = mkdtempSync(join(tmpdir(), "ui-dev-data-"));
  writeMorningWorkspace(data, folder);
  const child = spawn("python3", [HARNESS, "--engine", engine, "--frontend", builtFrontend()], {
    env: { ...process.env, BRACKMOOR_DATA_DIR: data, BRACKMOOR_OPENROUTER_API_BASE: "https://127.0.0.1:9/api/v1" },
    stdio: ["ignore", "pipe", "pipe"],
  });
  return readySession(child, data, engine, 90_000);
}

/** Paths below `folder` named `name`. */
function found(folder: string, name: string): string[] {
  const hits: string[] = [];
  for (const entry of readdirSync(folder)) {
    const path = join(folder, entry);
    if (entry === name) hits.push(path);
    if (statSync(path).isDirectory()) hits.push(...found(path, name));
  }
  return hits;
}

describe("updates", () => {
  let session: UiDevSession;
  let folder: string;
  let page: Page;
  const problems: string[] = [];

  beforeAll(async () => {
    folder = mkdtempSync(join(tmpdir(), "main-ui-updates-"));
    session = await startHarness(folder);
    page = await session.open("/");
    await watch(page, problems);
    await page.reload();
    await page.setViewportSize({ width: 960, height: 760 });
    await page.getByRole("heading", { level: 1, name: "Morning" }).waitFor();
  });
  afterAll(async () => {
    await session?.close();
    rmSync(folder, { recursive: true, force: true });
  });

  const section = (): Locator => page.getByRole("dialog", { name: "Settings" }).getByRole("region", { name: "Updates" });
  const phaseLine = () => section().locator(".update-phase");
  const bar = () => section().getByRole("progressbar", { name: "Download progress" });
  const progress = async () => Number((await bar().getAttribute("value")) ?? "0");

  test("a check finds 1.0.1 with its notes; its download shows progress, is cancelled, and runs again to the end", async () => {
    await openSettingsAt(page, "Updates");
    await page.getByRole("navigation", { name: "Settings sections" }).getByRole("button", { name: "Updates", exact: true }).click();
    await phaseLine().filter({ hasText: "Wrenhollow 1.0.0." }).waitFor();
    // Checked by hand only: the engine's own first check would come half a minute after its start.
    const automatic = section().getByRole("checkbox", { name: "Look for updates by itself" });
    await automatic.setChecked(false);
    await waitFor(async () => {
      const view = (await session.call("state")).value as { value: { settings: { updateSettings?: { autoCheck?: boolean } } } };
      return view.value.settings.updateSettings?.autoCheck === false;
    }, "the automatic check to be off");
    await section().getByRole("button", { name: "Check for updates" }).click();
    await phaseLine().filter({ hasText: "Version 1.0.1 is available." }).waitFor({ timeout: 30_000 });

    // The notes are Markdown through the shared rendering; raw HTML shows as text and never runs.
    const notes = section().getByRole("region", { name: "Release notes" });
    expect(await notes.getByRole("heading", { name: "What is new" }).count()).toBe(1);
    expect(await notes.locator("strong").first().textContent()).toBe("Faster");
    expect(await notes.locator("code").first().textContent()).toBe("pet");
    expect(await notes.locator("script").count()).toBe(0);
    expect(await notes.textContent()).toContain('<script>alert("not run")</script>');

    // The origin paces the archive, so the download is seen between its ends.
    const midway = async () => {
      await bar().waitFor();
      await waitFor(
        async () => {
          const now = await progress();
          return now > 0 && now < 100;
        },
        "the download's progress between its ends",
        30_000,
      );
    };
    await section().getByRole("button", { name: "Download", exact: true }).click();
    await midway();
    await section().getByRole("button", { name: "Cancel download" }).click();
    await waitFor(async () => (await bar().count()) === 0, "the progress bar to go", 30_000);
    expect(await section().getByRole("button", { name: "Download", exact: true }).count()).toBe(1);
    expect(await session.call("update-state")).toMatchObject({ value: { ok: true, value: { phase: "available" } } });

    await section().getByRole("button", { name: "Download", exact: true }).click();
    await midway();
    expect(await section().locator(".update-progress").textContent()).toMatch(/^\d+ %, [\d.]+ [kM]?B of [\d.]+ [kM]B$/);
    await shot(page, "settings-updates-downloading");
    // The bar may reach its end meanwhile; either way nothing on the screen may be amiss.
    expect(await axeInEachPalette(page)).toEqual(NO_FINDINGS);
    await phaseLine().filter({ hasText: "Version 1.0.1 is downloaded and ready to install." }).waitFor({ timeout: 60_000 });
    expect(await section().getByRole("button", { name: "Install and restart" }).count()).toBe(1);
    await shot(page, "settings-updates-ready");
    expect(await axeInEachPalette(page)).toEqual(NO_FINDINGS);
    expect(problems).toEqual([]);
  });

  test("installed, the program starts again; the engine then holds the release as pending and the main window says so", async () => {
    const reloaded = page.waitForEvent("load", { timeout: 60_000 });
    await section().getByRole("button", { name: "Install and restart" }).click();
    await reloaded;
    await page.getByRole("heading", { level: 1, name: "Morning" }).waitFor({ timeout: 30_000 });
    const pending = found(session.data, "pending.json");
    expect(pending).toHaveLength(1);
    expect(JSON.parse(readFileSync(pending[0]!, "utf8"))).toEqual({ version: "1.0.1" });
    const state = (await session.call("update-state")).value as { ok: boolean; value: { phase: string; availableVersion: string } };
    expect(state.value).toMatchObject({ phase: "ready", availableVersion: "1.0.1" });

    const notice = page.getByRole("region", { name: "Update" });
    await notice.getByText("Version 1.0.1 is ready to install.").waitFor();
    await shot(page, "main-update-ready");
    expect(await axeInEachPalette(page)).toEqual(NO_FINDINGS);
    await notice.getByRole("button", { name: "Dismiss the update notice" }).click();
    await waitFor(async () => (await notice.count()) === 0, "the notice to go");
    expect(problems).toEqual([]);
  });
});
