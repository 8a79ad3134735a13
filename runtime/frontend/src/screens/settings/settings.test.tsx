import { render, type ComponentType } from "preact";
import { act } from "preact/test-utils";
import { describe, expect, test } from "vitest";
import type { WorkspaceView } from "../../api/types";
import { SETTINGS, workspace } from "../../state/test-views";
import { view } from "../../state/workspace";
import { testDom } from "../../ui/test-dom";
import { ContextSection } from "./groups/Context";
import { BrowserSection, ExecutionSection, ProviderProgramSection, SubagentSection, UsageLimitSection } from "./groups/Groups";
import { ProfileSettings } from "./Profiles";
import { SECTIONS, type SectionProps, type SettingsSection } from "./sections";
import { openSettingsAt, settingsAsked } from "../../ui/open-settings";
import { SettingsDialog } from "./Settings";
import { SkillSettings } from "./Skills";
import { SpecificSettings } from "./Specifics";
import { waitFor } from "../../ui/test-wait";

const settle = () =>
  act(async () => {
    for (let turn = 0; turn < 8; turn++) await new Promise((done) => setTimeout(done, 0));
  });

/** The field a label names: a field's caption, or a box's whole label. */
function field(root: ParentNode, label: string): HTMLInputElement {
  const found = [...root.querySelectorAll("label")].find(
    (element) => element.querySelector("span")?.textContent === label || element.textContent?.trim() === label,
  );
  const input = found?.querySelector<HTMLInputElement>("input, textarea, select");
  if (!input) throw new Error(`no field "${label}"`);
  return input;
}

async function setField(root: ParentNode, label: string, value: string | boolean) {
  const input = field(root, label);
  await act(() => {
    if (typeof value === "boolean") {
      input.checked = value;
      input.dispatchEvent(new Event("change", { bubbles: true }));
    } else {
      input.value = value;
      input.dispatchEvent(new Event(input.tagName === "SELECT" ? "change" : "input", { bubbles: true }));
    }
  });
}

function form(root: ParentNode, name: string): HTMLFormElement {
  const found = root.querySelector<HTMLFormElement>(`form[aria-label="${name}"]`);
  if (!found) throw new Error(`no form "${name}"`);
  return found;
}

async function submit(element: HTMLFormElement) {
  await act(() => void element.dispatchEvent(new Event("submit", { bubbles: true, cancelable: true })));
  await settle();
}

function button(root: ParentNode, name: string): HTMLButtonElement {
  const found = [...root.querySelectorAll("button")].find((element) => (element.getAttribute("aria-label") ?? element.textContent?.trim()) === name);
  if (!found) throw new Error(`no button "${name}"`);
  return found;
}

async function click(root: ParentNode, name: string) {
  await act(() => button(root, name).click());
  await settle();
}

/** Lets the page work until `done` holds, bounded by time. */
const until = (done: () => boolean, what: string): Promise<void> => waitFor(done, what);

const alertText = (root: ParentNode) => root.querySelector("[role=alert]")?.textContent ?? "";

describe("the settings dialog", () => {
  const dom = testDom();

  test("lists every section; the list's keys move its one tab stop and choosing a section focuses its heading", async () => {
    dom.bridge.answer("lock-state", { configured: false, locked: false, requireOnStartup: false, remainingDelayMs: 0 });
    dom.bridge.answer("pets-state", { pets: [], settings: { enabled: false, selectedId: "", size: 1, position: null }, nativeDrag: false });
    view.value = workspace([]);
    render(<SettingsDialog onClose={() => undefined} onLimits={() => undefined} />, dom.root);
    await until(() => !dom.root.textContent?.includes("Loading…"), "the first section to load");
    const rows = [...dom.root.querySelectorAll<HTMLButtonElement>("nav button")];
    expect(rows.map((row) => row.textContent)).toEqual(SECTIONS.map((section) => section.label));
    // One section at a time, its heading the list's label for it.
    const shown = () => [...dom.root.querySelectorAll(".settings-slot:not([hidden]) h3")].map((heading) => heading.textContent);
    for (const [at, section] of SECTIONS.entries()) {
      await act(() => rows[at]!.click());
      await until(() => !dom.root.textContent?.includes("Loading…") && shown()[0] === section.label, `${section.label} to show`);
      expect(dom.root.querySelectorAll(".settings-slot:not([hidden])").length).toBe(1);
    }
    await act(() => rows[0]!.click());
    await settle();

    const stops = () => rows.filter((row) => row.tabIndex === 0).map((row) => row.textContent);
    expect(stops()).toEqual(["Appearance"]);
    const press = async (key: string) => {
      await act(() => void (document.activeElement as HTMLElement).dispatchEvent(new KeyboardEvent("keydown", { key, bubbles: true })));
    };
    rows[0]!.focus();
    for (const [key, seen] of [
      ["ArrowDown", "Profiles"],
      ["ArrowDown", "App lock"],
      ["End", SECTIONS.at(-1)!.label],
      ["ArrowDown", SECTIONS.at(-1)!.label],
      ["Home", "Appearance"],
      ["ArrowUp", "Appearance"],
      ["a", "Appearance"],
    ] as const) {
      await press(key);
      expect([document.activeElement?.textContent, stops(), rows.find((row) => row.getAttribute("aria-current"))?.textContent]).toEqual([seen, [seen], seen]);
    }
    await act(() => rows[5]!.click());
    await settle();
    await act(() => new Promise((done) => requestAnimationFrame(() => done(undefined))));
    expect([document.activeElement?.tagName, document.activeElement?.textContent]).toEqual(["H3", "Context"]);
    render(null, dom.root);
  });

  test("opened from another screen's way there, at the section it asked for, with the focus on its heading", async () => {
    dom.bridge.answer("lock-state", { configured: false, locked: false, requireOnStartup: false, remainingDelayMs: 0 });
    dom.bridge.answer("pets-state", { pets: [], settings: { enabled: false, selectedId: "", size: 1, position: null }, nativeDrag: false });
    view.value = workspace([]);
    openSettingsAt("provider-programs");
    render(<SettingsDialog onClose={() => undefined} onLimits={() => undefined} />, dom.root);
    // Plain time, as the window has it: the section comes, is drawn, and its heading takes the focus.
    await waitFor(() => document.activeElement?.id === "provider-programs-title", "the section's heading taking the focus");
    expect([document.activeElement?.textContent, settingsAsked.value]).toEqual(["Native sessions", null]);
    expect(dom.root.textContent).toContain("Wrenhollow's configuration");
    render(null, dom.root);
  });

  test("a section chosen while another is still loading keeps the focus when that one comes", async () => {
    dom.bridge.answer("lock-state", { configured: false, locked: false, requireOnStartup: false, remainingDelayMs: 0 });
    dom.bridge.answer("pets-state", { pets: [], settings: { enabled: false, selectedId: "", size: 1, position: null }, nativeDrag: false });
    view.value = workspace([]);
    let arrive: (component: ComponentType<SectionProps>) => void = () => undefined;
    const slow: SettingsSection = { id: "slow", label: "Slow", load: () => new Promise((done) => (arrive = done)) };
    SECTIONS.push(slow);
    try {
      render(<SettingsDialog onClose={() => undefined} onLimits={() => undefined} />, dom.root);
      await until(() => !dom.root.textContent?.includes("Loading…"), "the first section to load");
      const frame = () => act(() => new Promise((done) => requestAnimationFrame(() => done(undefined))));
      await act(() => button(dom.root.querySelector("nav")!, "Slow").click());
      await act(() => button(dom.root.querySelector("nav")!, "Context").click());
      await settle();
      await frame();
      expect(document.activeElement?.textContent).toBe("Context");
      await act(() =>
        arrive(() => (
          <section>
            <h3>Slow</h3>
          </section>
        )),
      );
      await settle();
      await frame();
      expect(document.activeElement?.textContent).toBe("Context");
    } finally {
      SECTIONS.pop();
      render(null, dom.root);
    }
  });

  test("what a person typed in a section is still there after another section was shown", async () => {
    dom.bridge.answer("lock-state", { configured: false, locked: false, requireOnStartup: false, remainingDelayMs: 0 });
    view.value = workspace([]);
    render(<SettingsDialog onClose={() => undefined} onLimits={() => undefined} />, dom.root);
    const nav = () => dom.root.querySelector("nav")!;
    const shown = () => dom.root.querySelector(".settings-slot:not([hidden]) h3")?.textContent;
    await click(nav(), "Profiles");
    await until(() => shown() === "Profiles" && !dom.root.textContent?.includes("Loading…"), "the profiles");
    await setField(dom.root.querySelector(".settings-slot:not([hidden])")!, "Your name", "Ada Lovelace");
    await click(nav(), "App lock");
    await until(() => shown() === "App lock" && !dom.root.textContent?.includes("Loading…"), "the app lock");
    await click(nav(), "Profiles");
    await until(() => shown() === "Profiles", "the profiles again");
    expect(field(dom.root.querySelector(".settings-slot:not([hidden])")!, "Your name").value).toBe("Ada Lovelace");
    render(null, dom.root);
  });

  describe("closed with something typed", () => {
    const open = async () => {
      dom.bridge.answer("lock-state", { configured: false, locked: false, requireOnStartup: false, remainingDelayMs: 0 });
      dom.bridge.answer("mutate", () => ({ ok: true, value: view.value }));
      view.value = workspace([], { assistant: { name: "Wren" }, user: { name: "Ada" } });
      const closed: string[] = [];
      render(<SettingsDialog onClose={() => closed.push("closed")} onLimits={() => undefined} />, dom.root);
      await click(dom.root.querySelector("nav")!, "Profiles");
      await until(() => !!dom.root.querySelector("form[aria-label=Profiles]"), "the profiles");
      return closed;
    };
    const settings = () => dom.root.querySelector<HTMLDialogElement>("dialog.settings-dialog")!;
    // Esc as the browser gives it: a cancel event on the topmost dialog.
    const esc = (dialog: HTMLDialogElement) => act(() => void dialog.dispatchEvent(new Event("cancel", { cancelable: true })));
    const question = () => [...dom.root.querySelectorAll("dialog")].find((dialog) => dialog.getAttribute("aria-label") === "Close without saving?");
    /** The person comes to the field and types `text` into it. */
    const type = async (label: string, text: string) => {
      await act(() => field(dom.root, label).focus());
      await setField(dom.root, label, text);
    };

    test.each<[string, () => Promise<void>]>([
      ["nothing", async () => undefined],
      ["a name, then saved", async () => (await type("Your name", "Ada Lovelace"), await submit(form(dom.root, "Profiles")))],
      ["a name, then put back with Reset", async () => (await type("Your name", "Ada Lovelace"), await click(form(dom.root, "Profiles"), "Reset"))],
      ["a name, then typed back as it was", async () => (await type("Your name", "Ada Lovelace"), await type("Your name", "Ada"))],
    ])("%s: Esc closes at once", async (_name, before) => {
      const closed = await open();
      await before();
      await esc(settings());
      expect([closed, question()]).toEqual([["closed"], undefined]);
      render(null, dom.root);
    });

    test("a name not saved: Esc or Close asks, naming the section; Keep editing goes back to it, Close without saving closes", async () => {
      const closed = await open();
      await type("Your name", "Ada Lovelace");
      await click(dom.root.querySelector("nav")!, "App lock");
      for (const ask of [() => esc(settings()), () => click(dom.root, "Close")]) {
        await ask();
        expect([closed, question()?.textContent]).toEqual([
          [],
          "Close without saving?What you typed in Profiles is not saved.Keep editingClose without saving",
        ]);
        await click(question()!, "Keep editing");
        await act(() => new Promise((done) => requestAnimationFrame(() => done(undefined))));
        expect([question(), document.activeElement, field(dom.root, "Your name").value]).toEqual([undefined, field(dom.root, "Your name"), "Ada Lovelace"]);
        expect(dom.root.querySelector(".settings-slot:not([hidden]) h3")?.textContent).toBe("Profiles");
      }
      // Esc on the question keeps editing too.
      await esc(settings());
      await esc(question()!);
      expect([closed, question()]).toEqual([[], undefined]);
      await esc(settings());
      await click(question()!, "Close without saving");
      expect(closed).toEqual(["closed"]);
      render(null, dom.root);
    });
  });

  test("the account limits row leads there", async () => {
    let asked = 0;
    view.value = workspace([]);
    const { AccountLimitsLink } = await import("./Appearance");
    render(<AccountLimitsLink onLimits={() => (asked += 1)} />, dom.root);
    await click(dom.root, "Show account limits");
    expect(asked).toBe(1);
  });
});

// Each group's form: the view it starts from, what the person changes, the
// value its operation is sent, and the fields it shows from the answered view.
const GROUPS: {
  name: string;
  draw: () => preact.JSX.Element;
  form: string;
  stored: Partial<WorkspaceView>;
  shown: Record<string, string | boolean>;
  change: Record<string, string | boolean>;
  operation: string;
  value: unknown;
}[] = [
  {
    name: "execution",
    draw: () => <ExecutionSection />,
    form: "Execution",
    stored: { execution: { maxToolCallsBetweenUpdates: 40, detectLoops: false } },
    shown: { "Tool calls between updates (10–1,000)": "40" },
    change: { "Tool calls between updates (10–1,000)": "200" },
    operation: "execution-settings",
    value: { maxToolCallsBetweenUpdates: 200, detectLoops: false },
  },
  {
    name: "subagents",
    draw: () => <SubagentSection />,
    form: "Subagents",
    stored: { subagents: { enabled: true, maxConcurrent: 3 } },
    shown: { "At most at once (1–8)": "3" },
    change: { "At most at once (1–8)": "5" },
    operation: "subagent-settings",
    value: { enabled: true, maxConcurrent: 5 },
  },
  {
    name: "usage limits, with an emptied number sent as no number",
    draw: () => <UsageLimitSection />,
    form: "Usage limits",
    stored: { usageLimits: { pauseAtPercent: 7, smartAutoComplete: true, cutoffDefaultRevision: 2 } },
    shown: { "Pause when this much is left (1–20 %)": "7" },
    change: { "Pause when this much is left (1–20 %)": " " },
    operation: "usage-limit-settings",
    value: { pauseAtPercent: null, smartAutoComplete: true },
  },
  {
    name: "compaction",
    draw: () => <ContextSection />,
    form: "Compaction",
    stored: { contextSettings: { threshold: 75, autoCompact: false, retrieval: true } },
    shown: { "Compact at this fill (30–90 %)": "75" },
    change: { "Compact at this fill (30–90 %)": "55" },
    operation: "context-settings",
    value: { autoCompact: false, threshold: 55, retrieval: true },
  },
  {
    name: "context layers",
    draw: () => <ContextSection />,
    form: "Context layers",
    stored: { contextLayers: { bio: 1000, global: 900, project: 800, skills: 700, history: 10, chat: 60, tools: 30 } },
    shown: { "Assistant's bio": "1000", "Enabled skills": "700", "Earlier chats": "10" },
    change: { "Project specifics": "2000", "Earlier chats": "0", "This chat": "70" },
    operation: "context-layers",
    value: { bio: 1000, global: 900, project: 2000, skills: 700, history: 0, chat: 70, tools: 30 },
  },
  {
    name: "browser, its list one entry a line",
    draw: () => <BrowserSection />,
    form: "Browser",
    stored: { settings: { ...SETTINGS, browser: { executable: "/usr/bin/chromium", allowedOrigins: ["http://localhost:3000"] } } },
    shown: {
      "Local addresses allowed, one a line": "http://localhost:3000",
      "Browser program (empty for the one found on this computer)": "/usr/bin/chromium",
    },
    change: {
      "Local addresses allowed, one a line": " http://localhost:3000\n\nhttp://127.0.0.1:5173 \n",
      "Browser program (empty for the one found on this computer)": "  ",
    },
    operation: "browser-settings",
    value: { executable: "", allowedOrigins: ["http://localhost:3000", "http://127.0.0.1:5173"] },
  },
  {
    name: "provider programs, from a view without them",
    draw: () => <ProviderProgramSection />,
    form: "Claude Code",
    stored: {},
    shown: { "Claude Code program (empty to look for it)": "" },
    change: { "Claude Code program (empty to look for it)": "/opt/claude/bin/claude" },
    operation: "native-claude-settings",
    value: { enabled: false, executable: "/opt/claude/bin/claude" },
  },
];

describe("the settings groups", () => {
  const dom = testDom();

  test.each(GROUPS)("$name: shows the view, sends the operation's value, shows the refusal, then the answered view", async (group) => {
    const stored = workspace([], group.stored);
    view.value = { ...stored, settings: { ...stored.settings, ...(group.stored.settings ?? {}) } };
    render(group.draw(), dom.root);
    const target = form(dom.root, group.form);
    for (const [label, value] of Object.entries(group.shown)) {
      const input = field(target, label);
      expect([label, typeof value === "boolean" ? input.checked : input.value]).toEqual([label, value]);
    }
    expect(button(target, "Save").disabled).toBe(true);
    for (const [label, value] of Object.entries(group.change)) await setField(target, label, value);
    expect(button(target, "Save").disabled).toBe(false);

    dom.bridge.refuse("mutate", "Not this value.");
    await submit(target);
    // The value as JSON carries it: a number that is none goes as null.
    expect(JSON.parse(JSON.stringify(dom.bridge.calls.at(-1)!.args))).toEqual({ operation: group.operation, value: group.value });
    expect(alertText(target)).toBe("Not this value.");
    // The draft stays for the person to mend.
    expect(button(target, "Save").disabled).toBe(false);

    // Taken: the answered view's values show (here another one than typed), and the draft is gone.
    const answered = workspace([], { execution: { maxToolCallsBetweenUpdates: 999, detectLoops: true } });
    dom.bridge.answer("mutate", answered);
    await submit(target);
    expect(alertText(target)).toBe("");
    expect(button(target, "Save").disabled).toBe(true);
    expect([...target.querySelectorAll("[role=status]")].map((status) => status.textContent)).toContain("Saved.");
    if (group.form === "Execution") expect(field(target, "Tool calls between updates (10–1,000)").value).toBe("999");
    render(null, dom.root);
  });

  // Each group's box: it applies at once with the group's stored values, a
  // draft typed beside it neither sent nor lost.
  test.each([
    {
      draw: () => <ExecutionSection />,
      form: "Execution",
      operation: "execution-settings",
      box: "Stop a turn that repeats the same tool calls",
      stored: { execution: { maxToolCallsBetweenUpdates: 40, detectLoops: false } },
      typed: ["Tool calls between updates (10–1,000)", "200"],
      value: { maxToolCallsBetweenUpdates: 40, detectLoops: true },
    },
    {
      draw: () => <SubagentSection />,
      form: "Subagents",
      operation: "subagent-settings",
      box: "Allow subagents",
      stored: { subagents: { enabled: true, maxConcurrent: 3 } },
      typed: ["At most at once (1–8)", "5"],
      value: { enabled: false, maxConcurrent: 3 },
    },
    {
      draw: () => <UsageLimitSection />,
      form: "Usage limits",
      operation: "usage-limit-settings",
      box: "Go on with paused work by itself when the allowance renews",
      stored: { usageLimits: { pauseAtPercent: 7, smartAutoComplete: true } },
      typed: ["Pause when this much is left (1–20 %)", "12"],
      value: { pauseAtPercent: 7, smartAutoComplete: false },
    },
    {
      draw: () => <ContextSection />,
      form: "Compaction",
      operation: "context-settings",
      box: "Compact a chat by itself when it fills up",
      stored: { contextSettings: { threshold: 75, autoCompact: false, retrieval: true } },
      typed: ["Compact at this fill (30–90 %)", "55"],
      value: { autoCompact: true, threshold: 75, retrieval: true },
    },
    {
      draw: () => <ProviderProgramSection />,
      form: "Claude Code",
      operation: "native-claude-settings",
      box: "Use Claude Code",
      stored: {},
      typed: ["Claude Code program (empty to look for it)", "/opt/claude"],
      value: { enabled: true, executable: "" },
    },
  ] as {
    draw: () => preact.JSX.Element;
    form: string;
    operation: string;
    box: string;
    stored: Partial<WorkspaceView>;
    typed: [string, string];
    value: Record<string, unknown>;
  }[])("$box applies as it changes, busy while it runs, its refusal beside it", async (group) => {
    const stored = workspace([], group.stored);
    view.value = { ...stored, settings: { ...stored.settings, ...(group.stored.settings ?? {}) } };
    render(group.draw(), dom.root);
    const target = form(dom.root, group.form);
    await setField(target, group.typed[0], group.typed[1]);
    const box = field(dom.root, group.box);
    expect(target.contains(box)).toBe(false);
    const was = box.checked;
    let answer: (value: unknown) => void = () => undefined;
    dom.bridge.answer("mutate", () => new Promise((done) => (answer = done)));
    await setField(dom.root, group.box, !was);
    expect(JSON.parse(JSON.stringify(dom.bridge.calls.at(-1)!.args))).toEqual({ operation: group.operation, value: group.value });
    expect([box.checked, box.getAttribute("aria-busy"), dom.root.textContent?.includes("Saving…")]).toEqual([!was, "true", true]);
    answer({ ok: false, error: "Not now." });
    await settle();
    expect([box.checked, box.getAttribute("aria-busy"), alertText(box.closest(".settings-check")!)]).toEqual([was, null, "Not now."]);
    // Taken: the answered view shows it, and the typed draft is still there to save.
    const taken = { ...group.value };
    dom.bridge.answer("mutate", () => ({
      ok: true,
      value: workspace([], {
        ...view.value!,
        execution: taken as never,
        subagents: taken as never,
        usageLimits: taken as never,
        contextSettings: taken as never,
        settings: { ...view.value!.settings, nativeClaude: taken as never },
      }),
    }));
    await setField(dom.root, group.box, !was);
    expect([box.checked, alertText(box.closest(".settings-check")!), field(target, group.typed[0]).value, button(target, "Save").disabled]).toEqual([
      !was,
      "",
      group.typed[1],
      false,
    ]);
    render(null, dom.root);
  });

  test("the Claude Code program: chosen into the draft, checked as typed, its install page asked for", async () => {
    view.value = workspace([], { settings: { ...SETTINGS, nativeClaude: { enabled: false, executable: "" } } });
    let picked: string | null = null;
    let detected: Record<string, unknown> = { available: false, message: "Claude Code is not installed." };
    dom.bridge
      .answer("native-pick-executable", () => ({ ok: true, value: picked }))
      .answer("native-detect", () => ({ ok: true, value: detected }))
      .answer("native-install-help", true);
    render(<ProviderProgramSection />, dom.root);
    const target = form(dom.root, "Claude Code");
    const program = "Claude Code program (empty to look for it)";
    await click(target, "Choose the program…");
    expect([field(target, program).value, button(target, "Save").disabled]).toEqual(["", true]);
    picked = "/opt/claude/bin/claude";
    await click(target, "Choose the program…");
    expect([field(target, program).value, button(target, "Save").disabled]).toEqual([picked, false]);

    await click(target, "Check the program");
    expect(alertText(target)).toBe("Claude Code is not installed.");
    detected = { available: true, path: "/opt/claude/bin/claude" };
    await click(target, "Check the program");
    expect(alertText(target)).toBe("");
    expect(target.textContent).toContain("Claude Code runs: /opt/claude/bin/claude");
    // Another program clears what the check said.
    await setField(target, program, "");
    expect(target.textContent).not.toContain("Claude Code runs");
    await click(target, "Check the program");
    await click(target, "How to install Claude Code");
    expect(dom.bridge.calls.map((call) => [call.method, call.args])).toEqual([
      ["native-pick-executable", {}],
      ["native-pick-executable", {}],
      ["native-detect", { executable: picked }],
      ["native-detect", { executable: picked }],
      ["native-detect", {}],
      ["native-install-help", {}],
    ]);
  });

  test("a view that arrives shows in a form the person has not touched, and leaves a draft alone", async () => {
    const limits = (pauseAtPercent: number) => workspace([], { usageLimits: { pauseAtPercent, smartAutoComplete: false } });
    const percent = "Pause when this much is left (1–20 %)";
    view.value = limits(5);
    render(
      <>
        <UsageLimitSection />
        <ExecutionSection />
      </>,
      dom.root,
    );
    await act(() => void (view.value = limits(9)));
    expect(field(dom.root, percent).value).toBe("9");
    await setField(dom.root, percent, "14");
    await act(() => void (view.value = limits(3)));
    expect(field(dom.root, percent).value).toBe("14");
    await click(form(dom.root, "Usage limits"), "Reset");
    expect(field(dom.root, percent).value).toBe("3");
  });

  test("Reset puts the stored values back and clears the refusal", async () => {
    view.value = workspace([], { execution: { maxToolCallsBetweenUpdates: 40, detectLoops: true } });
    render(<ExecutionSection />, dom.root);
    const target = form(dom.root, "Execution");
    await setField(target, "Tool calls between updates (10–1,000)", "5");
    dom.bridge.refuse("mutate", "Choose 10–1,000 tool calls between updates.");
    await submit(target);
    expect(alertText(target)).toBe("Choose 10–1,000 tool calls between updates.");
    await click(target, "Reset");
    expect([field(target, "Tool calls between updates (10–1,000)").value, alertText(target), button(target, "Save").disabled]).toEqual(["40", "", true]);
  });
});

describe("the skills", () => {
  const dom = testDom();
  const skills = [
    { id: "b1", name: "Project review", description: "Reviews a project", content: "x", builtin: true, enabled: true },
    { id: "s1", name: "Reviewer", description: "Reads changes", content: "---\nname: Reviewer\n---\nRead.", builtin: false, enabled: false },
  ];

  test("a built-in is only switched; a custom one is switched, edited and deleted after a question", async () => {
    view.value = workspace([], { skills });
    dom.bridge.answer("mutate", () => ({ ok: true, value: view.value }));
    render(<SkillSettings />, dom.root);
    const rows = [...dom.root.querySelectorAll("li")];
    expect(rows.map((row) => [...row.querySelectorAll("button")].map((found) => found.getAttribute("aria-label")))).toEqual([
      [],
      ["Edit Reviewer", "Delete Reviewer"],
    ]);
    expect(rows.map((row) => row.querySelector<HTMLInputElement>("input[type=checkbox]")!.checked)).toEqual([true, false]);

    await setField(rows[0]!, "Project review", false);
    await settle();
    await setField(rows[1]!, "Reviewer", true);
    await settle();
    await click(rows[1]!, "Edit Reviewer");
    await setField(rows[1]!, "Instructions (Markdown)", "---\nname: Reviewer\n---\nRead twice.");
    await submit(form(rows[1]!, "Edit Reviewer"));
    expect(rows[1]!.querySelector("form")).toBeNull();
    await click(rows[1]!, "Delete Reviewer");
    // Nothing is deleted before the question is answered.
    expect(dom.bridge.calls.filter((call) => call.args.operation === "skill-delete")).toEqual([]);
    await click(document.body, "Delete");
    // The entry goes: its section's heading holds the focus.
    expect([document.activeElement?.tagName, document.activeElement?.textContent]).toEqual(["H3", "Skills"]);
    expect(dom.bridge.calls.map((call) => call.args)).toEqual([
      { operation: "skill-toggle", value: { id: "b1", enabled: false } },
      { operation: "skill-toggle", value: { id: "s1", enabled: true } },
      { operation: "skill-edit", value: { id: "s1", content: "---\nname: Reviewer\n---\nRead twice." } },
      { operation: "skill-delete", value: "s1" },
    ]);
  });

  test("a Markdown file read fills the new skill; a cancelled read changes nothing; the name goes only when given", async () => {
    view.value = workspace([], { skills: [] });
    let file: { name: string; content: string } | null = null;
    dom.bridge.answer("pick-markdown", () => ({ ok: true, value: file })).answer("mutate", () => ({ ok: true, value: view.value }));
    render(<SkillSettings />, dom.root);
    const add = form(dom.root, "New skill");
    const instructions = "Instructions (Markdown, with its name and description at the top)";
    await setField(add, instructions, "Kept");
    await click(add, "Read a Markdown file…");
    expect(field(add, instructions).value).toBe("Kept");

    file = { name: "tidy-up.md", content: "---\nname: Tidy\n---\nTidy up." };
    await click(add, "Read a Markdown file…");
    expect([field(add, instructions).value, field(add, "Name, when the text gives none").value]).toEqual([file.content, "tidy-up"]);
    await submit(add);
    await setField(add, instructions, "Plain text");
    await submit(add);
    expect(dom.bridge.calls.filter((call) => call.method === "mutate").map((call) => call.args.value)).toEqual([
      { content: file.content, name: "tidy-up" },
      { content: "Plain text" },
    ]);
    expect(field(add, instructions).value).toBe("");
  });
});

describe("the memory specifics", () => {
  const dom = testDom();

  test("a new one for one project, an edit moving it to all projects, a delete; each entry shows where it applies", async () => {
    view.value = workspace([], {
      projects: [
        { id: "p1", name: "Site", path: "/tmp/site", access: "workspace" },
        { id: "p2", name: "Notes", path: "/tmp/notes", access: "workspace" },
      ],
      specifics: [
        { id: "m1", text: "Uses tabs.", scope: "project", projectId: "p2", createdAt: null },
        { id: "m2", text: "Writes British English.", scope: "global", projectId: null },
        { id: "m3", text: "Old.", scope: "project", projectId: "gone" },
      ],
    });
    dom.bridge.answer("mutate", () => ({ ok: true, value: view.value }));
    render(<SpecificSettings />, dom.root);
    expect([...dom.root.querySelectorAll("li .hint")].map((hint) => hint.textContent)).toEqual(["Notes", "All projects", "A removed project"]);

    const add = form(dom.root, "New specific");
    await setField(add, "What the assistant should know", "Deploys on Fridays.");
    await setField(add, "For", "p1");
    await submit(add);
    const first = dom.root.querySelector("li")!;
    await click(first, "Edit “Uses tabs.”");
    expect(field(first, "For").value).toBe("p2");
    await setField(first, "For", "");
    await submit(form(first, "Edit specific"));
    await click(first, "Delete “Uses tabs.”");
    await click(document.body, "Delete");
    expect(dom.bridge.calls.map((call) => call.args)).toEqual([
      { operation: "memory-save", value: { text: "Deploys on Fridays.", scope: "project", projectId: "p1" } },
      { operation: "memory-save", value: { id: "m1", text: "Uses tabs.", scope: "global", projectId: null } },
      { operation: "memory-delete", value: "m1" },
    ]);
  });
});

describe("the profiles", () => {
  const dom = testDom();
  const PICTURE = "data:image/png;base64,iVBORw0KGgo=";

  test.each([
    {
      name: "a name changed keeps both stored pictures, the assistant's by leaving it out",
      act: "rename",
      avatar: undefined,
      userAvatar: "data:image/png;base64,dXNlcg==",
    },
    { name: "a chosen picture is sent as the picker made it", act: "choose", avatar: PICTURE, userAvatar: "data:image/png;base64,dXNlcg==" },
    { name: "a cancelled picker changes nothing", act: "cancel", avatar: undefined, userAvatar: "data:image/png;base64,dXNlcg==" },
    { name: "removed pictures go as null", act: "remove", avatar: null, userAvatar: null },
  ])("$name", async (row) => {
    view.value = workspace([], {
      assistant: { name: "Wren", bio: "Helps.", avatar: "data:image/png;base64,d3Jlbg==" },
      user: { name: "Ada", avatar: "data:image/png;base64,dXNlcg==" },
    });
    dom.bridge.answer("pick-avatar", row.act === "choose" ? PICTURE : null).answer("mutate", () => ({ ok: true, value: view.value }));
    render(<ProfileSettings />, dom.root);
    const target = form(dom.root, "Profiles");
    await setField(target, "Your name", "Ada Lovelace");
    if (row.act === "choose" || row.act === "cancel") await click(target, "Choose the assistant's picture…");
    if (row.act === "remove") {
      await click(target, "Remove the assistant's picture");
      await click(target, "Remove your picture");
    }
    const expected = row.act === "choose" ? PICTURE : row.act === "remove" ? null : "data:image/png;base64,d3Jlbg==";
    expect(target.querySelector<HTMLImageElement>("img")?.getAttribute("src") ?? null).toBe(expected);
    await submit(target);
    const sent = dom.bridge.calls.find((call) => call.method === "mutate")!.args;
    expect(sent).toEqual({
      operation: "assistant",
      value: {
        name: "Wren",
        bio: "Helps.",
        ...(row.avatar === undefined ? {} : { avatar: row.avatar }),
        user: { name: "Ada Lovelace", avatar: row.userAvatar },
      },
    });
  });
});
