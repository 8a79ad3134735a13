// The settings with the real engine: the list of sections and its keys,
// each settings group saved with its operation and shown from the next
// view, the engine's refusals shown as they come, the skills (one read from
// a Markdown file through the file dialog) and the memory specifics.
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import type { Locator, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, test } from "vitest";
import { REPOSITORY } from "../support/ui-dev";
import { axeInEachPalette, NO_FINDINGS, openMain, openSettingsAt, SECTION_LABELS, shot, waitFor, type Watched } from "./support";

const AT = "2026-11-01T09:00:00.000Z";

/** A workspace past the first run with two projects and a chat. */
function writeWorkspace(data: string, folder: string): void {
  for (const name of ["site", "notes"]) mkdirSync(join(folder, name), { recursive: true });
  const workspace = {
    setupComplete: true,
    projects: [
      { id: "p1", name: "Site", path: join(folder, "site"), access: "workspace" },
      { id: "p2", name: "Notes", path: join(folder, "notes"), access: "workspace" },
    ],
    chats: [{ id: "c1", projectId: "p1", title: "Morning", access: "inherit", createdAt: AT, messages: [] }],
    activeChatId: "c1",
    activeProjectId: "p1",
  };
  writeFileSync(join(data, "workspace.json"), JSON.stringify(workspace));
}

/** Opens the settings and waits for the section shown to be drawn. */
async function openSettings(page: Page): Promise<Locator> {
  await page.getByRole("button", { name: "Settings", exact: true }).click();
  const dialog = page.getByRole("dialog", { name: "Settings", exact: true });
  await dialog.waitFor();
  await waitFor(async () => (await dialog.getByText("Loading…").count()) === 0, "the section to load");
  return dialog;
}

type State = Record<string, unknown>;

function at(state: State, path: string): unknown {
  return path.split(".").reduce<unknown>((value, key) => (value && typeof value === "object" ? (value as State)[key] : undefined), state);
}

describe("the settings", () => {
  let watched: Watched;
  let folder: string;
  let page: Page;
  let dialog: Locator;

  const state = async (): Promise<State> => ((await watched.session.call("state")).value as { value: State }).value;
  /** The engine's own answer to an operation, asked directly: its refusal's text, or "" when it takes the value. */
  const refusal = async (operation: string, value: unknown): Promise<string> => {
    const answer = (await watched.session.call("mutate", { operation, value })).value as { ok: boolean; error?: unknown };
    return answer.ok ? "" : String(answer.error);
  };

  beforeAll(async () => {
    folder = mkdtempSync(join(tmpdir(), "main-ui-settings-"));
    writeFileSync(
      join(folder, "reviewer.md"),
      "---\nname: Reviewer\ndescription: Reviews a change before it is kept\n---\nRead the change and list what could break.\n",
    );
    // The pages the window opens are written down by a stand-in for the desktop's opener.
    mkdirSync(join(folder, "bin"));
    writeFileSync(join(folder, "bin/xdg-open"), `#!/bin/sh\nprintf '%s\\n' "$1" >> '${join(folder, "opened.txt")}'\n`, { mode: 0o755 });
    watched = await openMain({
      prepare: (data) => writeWorkspace(data, folder),
      dialogAnswers: [join(folder, "reviewer.md")],
      env: { PATH: `${join(folder, "bin")}:${process.env.PATH}` },
    });
    page = watched.session.page;
    await page.setViewportSize({ width: 1100, height: 760 });
    await page.getByRole("heading", { level: 1, name: "Morning" }).waitFor();
    dialog = await openSettings(page);
  });
  afterAll(async () => {
    await watched?.session.close();
    rmSync(folder, { recursive: true, force: true });
  });

  /** The section `name`, shown through its row in the list. */
  const section = (name: string) => openSettingsAt(page, name);

  test("the stars step about a pixel every ten seconds, pause when hidden and stay still with reduced motion", async () => {
    // Each move is a whole window composited again, some 75 ms of CPU where
    // the web view draws in software: a move every frame, or even eight a
    // second, kept cores busy while nothing changed.
    const seen = await page.evaluate(
      () =>
        new Promise<{ frames: number; moves: number }>((resolve) => {
          const stars = document.querySelector(".stars")!;
          const at = () => new DOMMatrix(getComputedStyle(stars).transform);
          let last = at();
          let frames = 0;
          let moves = 0;
          const start = performance.now();
          const frame = () => {
            frames += 1;
            const now = at();
            if (now.m41 !== last.m41 || now.m42 !== last.m42) moves += 1;
            last = now;
            if (performance.now() - start < 2000) requestAnimationFrame(frame);
            else resolve({ frames, moves });
          };
          requestAnimationFrame(frame);
        }),
    );
    expect(seen.frames).toBeGreaterThan(10);
    expect(seen.moves).toBeLessThanOrEqual(1);

    // The drift itself: its pace, and the size of one step, read from the
    // running animation moved on by a step.
    const drift = await page.evaluate(() => {
      const stars = document.querySelector(".stars")!;
      const [animation] = stars.getAnimations() as CSSAnimation[];
      // A CSS animation's timing function applies to each keyframe, so it
      // is read from the style rather than from the effect's own timing.
      const style = getComputedStyle(stars);
      const steps = Number(/^steps\((\d+)/.exec(style.animationTimingFunction)?.[1] ?? 0);
      const interval = Number(animation!.effect!.getComputedTiming().duration) / steps;
      const at = () => new DOMMatrix(getComputedStyle(stars).transform);
      const held = animation!.currentTime;
      animation!.currentTime = 0;
      const first = at();
      animation!.currentTime = interval * 1.01;
      const second = at();
      animation!.currentTime = held;
      return { name: animation!.animationName, state: animation!.playState, steps, interval, step: Math.hypot(second.m41 - first.m41, second.m42 - first.m42) };
    });
    expect(drift).toMatchObject({ name: "drift", state: "running" });
    expect(drift.steps).toBeGreaterThan(0);
    expect(drift.interval).toBeGreaterThanOrEqual(5000);
    expect(drift.step).toBeGreaterThan(0);
    expect(drift.step).toBeLessThanOrEqual(1.5);

    const playState = () => page.evaluate(() => getComputedStyle(document.querySelector(".stars")!).animationPlayState);
    await page.evaluate(() => (document.documentElement.dataset.hidden = "true"));
    expect(await playState()).toBe("paused");
    await page.evaluate(() => (document.documentElement.dataset.hidden = "false"));
    expect(await playState()).toBe("running");
    await page.emulateMedia({ reducedMotion: "reduce" });
    expect(await page.evaluate(() => getComputedStyle(document.querySelector(".stars")!).animationName)).toBe("none");
    await page.emulateMedia({ reducedMotion: null });
  });

  test("the list shows one section at a time: its keys show the section they reach, choosing one focuses its heading, Esc closes", async () => {
    const list = dialog.getByRole("navigation", { name: "Settings sections" });
    expect(await list.getByRole("button").allTextContents()).toEqual(SECTION_LABELS);
    const current = () => list.locator("[aria-current=true]").textContent();
    const focused = () => page.evaluate(() => document.activeElement?.textContent ?? "");
    const shownSections = () => dialog.locator(".settings-slot:not([hidden]) h3").allTextContents();

    // One stop in the tab order: the current section's row.
    expect(await list.locator("button[tabindex='0']").allTextContents()).toEqual(["Appearance"]);
    await list.getByRole("button", { name: "Appearance" }).focus();
    for (const [key, row] of [
      ["ArrowDown", "Profiles"],
      ["End", SECTION_LABELS.at(-1)!],
      ["ArrowUp", SECTION_LABELS.at(-2)!],
      ["Home", "Appearance"],
      ["ArrowUp", "Appearance"],
    ] as const) {
      await page.keyboard.press(key);
      // The mark and the section are drawn in the next frame.
      await waitFor(async () => (await focused()) === row && (await current()) === row, `${key} to ${row}, focused and marked`);
      await waitFor(async () => (await shownSections())[0] === row, `${row} alone on the page`);
    }
    // The list fits beside the section: only the section may scroll.
    const scrollers = () =>
      dialog.evaluate((box) =>
        [box, ...box.querySelectorAll("*")]
          .filter((element) => {
            const style = getComputedStyle(element);
            return /auto|scroll/.test(style.overflowY) && element.scrollHeight > element.clientHeight + 1;
          })
          .map((element) => element.className),
      );
    await list.getByRole("button", { name: "Providers and models" }).click();
    await waitFor(async () => (await shownSections()).includes("Providers and models"), "a long section");
    expect((await scrollers()).every((name) => name === "settings-page")).toBe(true);

    await list.getByRole("button", { name: "Usage limits" }).focus();
    await page.keyboard.press("Enter");
    await waitFor(
      async () => (await focused()) === "Usage limits" && (await page.evaluate(() => document.activeElement?.tagName)) === "H3",
      "the heading to take the focus",
    );
    expect(await current()).toBe("Usage limits");
    await list.getByRole("button", { name: "Appearance" }).click();
    await waitFor(async () => (await focused()) === "Appearance", "the first heading to take the focus");
    await shot(page, "settings");
    expect(await axeInEachPalette(page)).toEqual(NO_FINDINGS);
    // A narrow window puts the list above the section.
    await page.setViewportSize({ width: 560, height: 700 });
    await list.getByRole("button", { name: "Skills" }).click();
    await waitFor(async () => (await focused()) === "Skills", "the heading to take the focus in a narrow window");
    await shot(page, "settings-narrow");
    expect(await axeInEachPalette(page)).toEqual(NO_FINDINGS);
    await page.setViewportSize({ width: 1100, height: 760 });
    // Esc closes the settings, from the list or a section's field.
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "detached" });
    dialog = await openSettings(page);
    expect(watched.problems).toEqual([]);
  });

  test("Esc with a typed name not saved asks first: Keep editing goes back to the field, and once it is put back Esc closes", async () => {
    const form = (await section("Profiles")).getByRole("form", { name: "Profiles" });
    const name = form.getByRole("group", { name: "You" }).getByLabel("Your name");
    await name.fill("Ada Lovelace");
    await dialog.getByRole("navigation", { name: "Settings sections" }).getByRole("button", { name: "Skills" }).click();
    await page.keyboard.press("Escape");
    const question = page.getByRole("dialog", { name: "Close without saving?" });
    await question.getByText("What you typed in Profiles is not saved.").waitFor();
    await shot(page, "settings-unsaved");
    expect(await axeInEachPalette(page)).toEqual(NO_FINDINGS);
    await question.getByRole("button", { name: "Keep editing" }).click();
    await question.waitFor({ state: "detached" });
    await waitFor(() => name.evaluate((field) => field === document.activeElement), "the name field to take the focus");
    expect([await name.inputValue(), await dialog.isVisible()]).toEqual(["Ada Lovelace", true]);
    await form.getByRole("button", { name: "Reset" }).click();
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "detached" });
    expect(await question.count()).toBe(0);
    dialog = await openSettings(page);
    expect(watched.problems).toEqual([]);
  });

  // Each group: the fields a person fills, the stored value the next view
  // shows, and a value the engine refuses, with the same fields.
  const GROUPS: {
    section: string;
    form: string;
    fill: Record<string, string>;
    stored: Record<string, unknown>;
    shown?: Record<string, string>;
    refused?: { fill: Record<string, string>; operation: string; value: unknown };
  }[] = [
    {
      section: "Execution",
      form: "Execution",
      fill: { "Tool calls between updates (10–1,000)": "120" },
      stored: { "execution.maxToolCallsBetweenUpdates": 120, "execution.detectLoops": true },
      refused: {
        fill: { "Tool calls between updates (10–1,000)": "5" },
        operation: "execution-settings",
        value: { maxToolCallsBetweenUpdates: 5, detectLoops: true },
      },
    },
    {
      section: "Subagents",
      form: "Subagents",
      fill: { "At most at once (1–8)": "4" },
      stored: { "subagents.enabled": false, "subagents.maxConcurrent": 4 },
      refused: { fill: { "At most at once (1–8)": "9" }, operation: "subagent-settings", value: { enabled: false, maxConcurrent: 9 } },
    },
    {
      section: "Usage limits",
      form: "Usage limits",
      fill: { "Pause when this much is left (1–20 %)": "12" },
      stored: { "usageLimits.pauseAtPercent": 12, "usageLimits.smartAutoComplete": false },
      refused: {
        fill: { "Pause when this much is left (1–20 %)": "" },
        operation: "usage-limit-settings",
        value: { pauseAtPercent: null, smartAutoComplete: false },
      },
    },
    {
      section: "Context",
      form: "Compaction",
      fill: { "Compact at this fill (30–90 %)": "60" },
      stored: { "contextSettings.threshold": 60, "contextSettings.retrieval": true, "contextSettings.autoCompact": true },
      refused: {
        fill: { "Compact at this fill (30–90 %)": "95" },
        operation: "context-settings",
        value: { threshold: 95, autoCompact: true, retrieval: true },
      },
    },
    {
      section: "Context",
      form: "Context layers",
      fill: { "Assistant's bio": "3000", "This chat": "60", "Tool results": "25" },
      stored: { "contextLayers.bio": 3000, "contextLayers.chat": 60, "contextLayers.tools": 25, "contextLayers.history": 15 },
      refused: {
        fill: { "This chat": "50" },
        operation: "context-layers",
        value: { bio: 3000, global: 1024, project: 1536, skills: 4096, history: 15, chat: 50, tools: 25 },
      },
    },
    {
      section: "Browser",
      form: "Browser",
      fill: { "Local addresses allowed, one a line": "http://LOCALHOST:3000/\nhttp://127.0.0.1:8080" },
      stored: { "settings.browser.allowedOrigins": ["http://localhost:3000", "http://127.0.0.1:8080"], "settings.browser.executable": "" },
      shown: { "Local addresses allowed, one a line": "http://localhost:3000\nhttp://127.0.0.1:8080" },
      refused: {
        fill: { "Local addresses allowed, one a line": "localhost:3000" },
        operation: "browser-settings",
        value: { executable: "", allowedOrigins: ["localhost:3000"] },
      },
    },
    {
      section: "Native sessions",
      form: "Claude Code",
      fill: { "Claude Code program (empty to look for it)": "/opt/claude/bin/claude" },
      // The engine takes any program while Claude Code is off: its refusal comes with the box (below).
      stored: { "settings.nativeClaude.enabled": false, "settings.nativeClaude.executable": "/opt/claude/bin/claude" },
    },
  ];

  async function fill(form: Locator, fields: Record<string, string>) {
    for (const [label, value] of Object.entries(fields)) {
      const field = form.getByLabel(label, { exact: true });
      if (value === "check") await field.check();
      else if (value === "uncheck") await field.uncheck();
      else await field.fill(value);
    }
  }

  test.each(GROUPS)("$form saves with its operation, shows the stored value, and shows the engine's refusal", async (group) => {
    const form = (await section(group.section)).getByRole("form", { name: group.form });
    await form.scrollIntoViewIfNeeded();
    const save = form.getByRole("button", { name: "Save" });
    expect(await save.isDisabled()).toBe(true);

    await fill(form, group.fill);
    await save.click();
    await form.getByRole("status").getByText("Saved.").waitFor();
    await waitFor(() => save.isDisabled(), "the draft to give way to the stored values");
    const saved = await state();
    expect(Object.fromEntries(Object.keys(group.stored).map((path) => [path, at(saved, path)]))).toEqual(group.stored);
    // The fields show the view's values: what the person typed, or the engine's form of it.
    for (const [label, value] of Object.entries({ ...group.fill, ...group.shown })) {
      const field = form.getByLabel(label, { exact: true });
      if (value === "check" || value === "uncheck") expect(await field.isChecked()).toBe(value === "check");
      else expect(await field.inputValue()).toBe(value);
    }

    if (!group.refused) return;
    await fill(form, group.refused.fill);
    await save.click();
    const alert = form.getByRole("alert");
    await alert.waitFor();
    const text = await refusal(group.refused.operation, group.refused.value);
    expect(text).not.toBe("");
    expect(await alert.textContent()).toBe(text);
    await alert.scrollIntoViewIfNeeded();
    await shot(page, `settings-${group.refused.operation}`);
    // Nothing was stored; Reset shows the stored values again.
    expect(Object.fromEntries(Object.keys(group.stored).map((path) => [path, at(saved, path)]))).toEqual(group.stored);
    await form.getByRole("button", { name: "Reset" }).click();
    await waitFor(async () => (await alert.count()) === 0 && (await save.isDisabled()), "the refusal to go with the draft");
    expect(watched.problems).toEqual([]);
  });

  test.each([
    { section: "Sidebar", label: "Show the skills open", path: "sidebar.skillsExpanded" },
    { section: "Sidebar", label: "Show the projects open", path: "sidebar.projectsExpanded" },
    { section: "Updates", label: "Look for updates by itself", path: "settings.updateSettings.autoCheck" },
    { section: "Execution", label: "Stop a turn that repeats the same tool calls", path: "execution.detectLoops" },
    { section: "Subagents", label: "Allow subagents", path: "subagents.enabled" },
    { section: "Usage limits", label: "Go on with paused work by itself when the allowance renews", path: "usageLimits.smartAutoComplete" },
    { section: "Context", label: "Compact a chat by itself when it fills up", path: "contextSettings.autoCompact" },
    { section: "Context", label: "Let the assistant read compacted messages again", path: "contextSettings.retrieval" },
  ])("$label saves as soon as it changes, both ways", async ({ section: name, label, path }) => {
    const box = (await section(name)).getByRole("checkbox", { name: label });
    const was = await box.isChecked();
    for (const on of [!was, was]) {
      await box.setChecked(on);
      await waitFor(async () => at(await state(), path) === on, `${path} to be ${on}`);
      await waitFor(async () => (await box.isChecked()) === on, "the box to show the stored value");
    }
    expect(await (await section(name)).getByRole("alert").count()).toBe(0);
  });

  test("a box the engine refuses shows the stored value again, with the refusal beside it", async () => {
    const box = (await section("Native sessions")).getByRole("checkbox", { name: "Use Claude Code" });
    await box.scrollIntoViewIfNeeded();
    await box.check();
    const holder = (await section("Native sessions")).locator(".settings-check").filter({ hasText: "Use Claude Code" });
    const text = await refusal("native-claude-settings", { ...(at(await state(), "settings.nativeClaude") as object), enabled: true });
    expect(text).not.toBe("");
    await holder.getByRole("alert").filter({ hasText: text }).waitFor();
    expect([await box.isChecked(), at(await state(), "settings.nativeClaude.enabled")]).toEqual([false, false]);
  });

  test("the Claude Code program is chosen in the file dialog and checked, and its install page opens", async () => {
    const form = (await section("Native sessions")).getByRole("form", { name: "Claude Code" });
    await form.scrollIntoViewIfNeeded();
    const program = form.getByLabel("Claude Code program (empty to look for it)");
    await form.getByRole("button", { name: "Choose the program…" }).click();
    // Every file dialog of this session answers with the Markdown file: not a program that runs.
    await waitFor(async () => (await program.inputValue()) === join(folder, "reviewer.md"), "the chosen path in the field");
    await form.getByRole("button", { name: "Check the program" }).click();
    await form.getByRole("alert").waitFor();
    // The engine's word on the same program: a refusal, or an answer that it does not run.
    const detected = (await watched.session.call("native-detect", { executable: join(folder, "reviewer.md") })).value as {
      ok: boolean;
      value?: { available: boolean; message: string };
      error?: string;
    };
    expect(detected.value?.available ?? false).toBe(false);
    expect(await form.getByRole("alert").textContent()).toBe(detected.ok ? detected.value!.message : detected.error);
    await form.getByRole("button", { name: "How to install Claude Code" }).click();
    await waitFor(() => existsSync(join(folder, "opened.txt")), "the install page to be opened");
    expect(readFileSync(join(folder, "opened.txt"), "utf8")).toMatch(/^https:\/\/\S+\n$/);
    await form.getByRole("button", { name: "Reset" }).click();
    await shot(page, "settings-provider-programs");
    expect(watched.problems).toEqual([]);
  });

  test("skills: one read from a Markdown file is added, edited, switched off and deleted; a built-in is only switched", async () => {
    const skills = await section("Skills");
    await skills.scrollIntoViewIfNeeded();
    const before = (await state()).skills as { id: string; name: string; builtin: boolean; enabled: boolean }[];
    const builtin = before.find((skill) => skill.builtin);

    const add = skills.getByRole("form", { name: "New skill" });
    // A text the engine refuses shows its words.
    await add.getByLabel(/^Instructions/).fill("---\nname: Empty\n---\n");
    await add.getByRole("button", { name: "Add skill" }).click();
    await add.getByRole("alert").waitFor();
    expect(await add.getByRole("alert").textContent()).toBe(await refusal("skill-add", { content: "---\nname: Empty\n---\n" }));

    await add.getByRole("button", { name: "Read a Markdown file…" }).click();
    await waitFor(async () => (await add.getByLabel(/^Instructions/).inputValue()).includes("list what could break"), "the file's text in the form");
    expect(await add.getByLabel("Name, when the text gives none").inputValue()).toBe("reviewer");
    await add.getByRole("button", { name: "Add skill" }).click();
    const list = skills.getByRole("list", { name: "Skills" });
    await list.getByRole("checkbox", { name: "Reviewer" }).waitFor();
    await waitFor(async () => (await add.getByLabel(/^Instructions/).inputValue()) === "", "the form emptied for the next skill");
    const added = ((await state()).skills as { id: string; name: string; description: string; enabled: boolean; builtin: boolean }[]).find(
      (skill) => skill.name === "Reviewer",
    );
    expect(added).toMatchObject({ description: "Reviews a change before it is kept", enabled: true, builtin: false });
    await skills.getByText("Reviews a change before it is kept").waitFor();

    await list.getByRole("button", { name: "Edit Reviewer" }).click();
    const edit = list.getByRole("form", { name: "Edit Reviewer" });
    await edit.getByLabel("Instructions (Markdown)").fill("---\nname: Careful reviewer\ndescription: Reads twice\n---\nRead the change twice.\n");
    await edit.getByRole("button", { name: "Save" }).click();
    await list.getByRole("checkbox", { name: "Careful reviewer" }).waitFor();
    await skills.getByText("Reads twice").waitFor();
    expect(((await state()).skills as { id: string; content: string }[]).find((skill) => skill.id === added!.id)?.content).toContain("Read the change twice.");

    await list.getByRole("checkbox", { name: "Careful reviewer" }).uncheck();
    await waitFor(
      async () => ((await state()).skills as { id: string; enabled: boolean }[]).find((skill) => skill.id === added!.id)?.enabled === false,
      "the skill to be off",
    );

    if (builtin) {
      const row = list.getByRole("listitem").filter({ has: page.getByRole("checkbox", { name: builtin.name, exact: true }) });
      expect(await row.getByRole("button").count()).toBe(0);
      await row.getByRole("checkbox").setChecked(!builtin.enabled);
      await waitFor(
        async () => ((await state()).skills as { id: string; enabled: boolean }[]).find((skill) => skill.id === builtin.id)?.enabled === !builtin.enabled,
        "the built-in skill switched",
      );
    }

    await list.getByRole("button", { name: "Delete Careful reviewer" }).click();
    const confirm = page.getByRole("dialog", { name: "Delete skill" });
    await confirm.getByRole("button", { name: "Delete" }).click();
    await waitFor(async () => (await list.getByRole("checkbox", { name: "Careful reviewer" }).count()) === 0, "the skill to go");
    await waitFor(async () => (await page.evaluate(() => document.activeElement?.textContent)) === "Skills", "the section's heading to hold the focus");
    expect(((await state()).skills as { id: string }[]).some((skill) => skill.id === added!.id)).toBe(false);
    await skills.scrollIntoViewIfNeeded();
    await shot(page, "settings-skills");
    expect(await axeInEachPalette(page)).toEqual(NO_FINDINGS);
    expect(watched.problems).toEqual([]);
  });

  test("memory specifics: added for all projects and for one, edited to another project, deleted; a blank one is refused", async () => {
    const specifics = await section("Memory specifics");
    await specifics.scrollIntoViewIfNeeded();
    const add = specifics.getByRole("form", { name: "New specific" });
    await add.getByRole("button", { name: "Add specific" }).click();
    await add.getByRole("alert").waitFor();
    expect(await add.getByRole("alert").textContent()).toBe(await refusal("memory-save", { text: "", scope: "global", projectId: null }));

    await add.getByLabel("What the assistant should know").fill("The person writes British English.");
    await add.getByRole("button", { name: "Add specific" }).click();
    const list = specifics.getByRole("list", { name: "Specifics" });
    await list.getByText("The person writes British English.").waitFor();
    await add.getByLabel("What the assistant should know").fill("Deploys go through the staging site.");
    await add.getByLabel("For").selectOption({ label: "Site" });
    await add.getByRole("button", { name: "Add specific" }).click();
    await list.getByText("Deploys go through the staging site.").waitFor();
    type Entry = { id: string; text: string; scope: string; projectId: string | null };
    const entries = async () => (await state()).specifics as Entry[];
    expect((await entries()).map(({ text, scope, projectId }) => ({ text, scope, projectId }))).toEqual([
      { text: "The person writes British English.", scope: "global", projectId: null },
      { text: "Deploys go through the staging site.", scope: "project", projectId: "p1" },
    ]);
    const row = list.getByRole("listitem").filter({ hasText: "Deploys go through" });
    expect(await row.textContent()).toContain("Site");

    await row.getByRole("button", { name: /^Edit/ }).click();
    const edit = list.getByRole("form", { name: "Edit specific" });
    await edit.getByLabel("What the assistant should know").fill("Deploys go through the notes site.");
    await edit.getByLabel("For").selectOption({ label: "Notes" });
    await edit.getByRole("button", { name: "Save" }).click();
    await list.getByText("Deploys go through the notes site.").waitFor();
    expect((await entries())[1]).toMatchObject({ text: "Deploys go through the notes site.", scope: "project", projectId: "p2" });
    await specifics.scrollIntoViewIfNeeded();
    await shot(page, "settings-specifics");

    await list
      .getByRole("listitem")
      .filter({ hasText: "British English" })
      .getByRole("button", { name: /^Delete/ })
      .click();
    await page.getByRole("dialog", { name: "Delete specific" }).getByRole("button", { name: "Delete" }).click();
    await waitFor(async () => (await list.getByText("The person writes British English.").count()) === 0, "the specific to go");
    expect((await entries()).map((entry) => entry.text)).toEqual(["Deploys go through the notes site."]);
    expect(await axeInEachPalette(page)).toEqual(NO_FINDINGS);
    expect(watched.problems).toEqual([]);
  });
});

describe("the profiles in the settings", () => {
  let watched: Watched;
  let folder: string;
  let page: Page;

  const state = async (): Promise<State> => ((await watched.session.call("state")).value as { value: State }).value;

  beforeAll(async () => {
    folder = mkdtempSync(join(tmpdir(), "main-ui-profiles-"));
    // Every file dialog of this session answers with a picture.
    watched = await openMain({
      prepare: (data) => writeWorkspace(data, folder),
      dialogAnswers: [join(REPOSITORY, "shell/app/startup_page/wrenhollow-wordmark.png")],
    });
    page = watched.session.page;
    await page.setViewportSize({ width: 1100, height: 760 });
    await page.getByRole("heading", { level: 1, name: "Morning" }).waitFor();
  });
  afterAll(async () => {
    await watched?.session.close();
    rmSync(folder, { recursive: true, force: true });
  });

  test("names, the bio and a picture chosen from a file are saved together; a picture is removed; a blank name is refused", async () => {
    await openSettings(page);
    const profiles = await openSettingsAt(page, "Profiles");
    const form = profiles.getByRole("form", { name: "Profiles" });
    const assistant = form.getByRole("group", { name: "Assistant" });
    const you = form.getByRole("group", { name: "You" });
    await assistant.getByLabel("Name", { exact: true }).fill("Wren");
    await assistant.getByLabel("Bio (what the assistant is told about itself)").fill("A patient helper.");
    await you.getByLabel("Your name").fill("Ada");
    await assistant.getByRole("button", { name: "Choose the assistant's picture…" }).click();
    await assistant.getByRole("img", { name: "the assistant's picture" }).waitFor();
    await you.getByRole("button", { name: "Choose your picture…" }).click();
    await you.getByRole("img", { name: "your picture" }).waitFor();
    await form.getByRole("button", { name: "Save" }).click();
    await form.getByRole("status").getByText("Saved.").waitFor();

    type Profile = { name: string; bio?: string; avatar?: string };
    const saved = await state();
    expect([(saved.assistant as Profile).name, (saved.assistant as Profile).bio, (saved.user as Profile).name]).toEqual(["Wren", "A patient helper.", "Ada"]);
    for (const who of [saved.assistant, saved.user] as Profile[]) expect(who.avatar).toMatch(/^data:image\/png;base64,/);
    // What shows is the view's picture, the one the engine made.
    expect(await assistant.getByRole("img").getAttribute("src")).toBe((saved.assistant as Profile).avatar);
    await profiles.scrollIntoViewIfNeeded();
    await shot(page, "settings-profiles");
    expect(await axeInEachPalette(page)).toEqual(NO_FINDINGS);

    // The person's picture removed; the assistant's stays as it was.
    await you.getByRole("button", { name: "Remove your picture" }).click();
    await form.getByRole("button", { name: "Save" }).click();
    await form.getByRole("status").getByText("Saved.").waitFor();
    const after = await state();
    expect([(after.user as Profile).avatar ?? "", (after.assistant as Profile).avatar]).toEqual(["", (saved.assistant as Profile).avatar]);
    expect(await you.getByRole("img").count()).toBe(0);

    await assistant.getByLabel("Name", { exact: true }).fill("   ");
    await form.getByRole("button", { name: "Save" }).click();
    await form.getByRole("alert").waitFor();
    const refused = (
      await watched.session.call("mutate", { operation: "assistant", value: { name: "   ", bio: "A patient helper.", user: { name: "Ada", avatar: null } } })
    ).value as { ok: boolean; error?: string };
    expect(refused.ok).toBe(false);
    expect(await form.getByRole("alert").textContent()).toBe(refused.error);
    expect(((await state()).assistant as Profile).name).toBe("Wren");
    expect(watched.problems).toEqual([]);
  });
});
