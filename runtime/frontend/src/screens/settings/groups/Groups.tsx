// The named settings groups that each save with one operation: tool
// execution, subagents, usage limits, the browser, the sidebar and the
// provider programs. Each form is a table of its fields.
import type { ComponentChildren } from "preact";
import { useEffect, useState } from "preact/hooks";
import * as engine from "../../../api/engine";
import type { Mutations } from "../../../api/engine";
import type { WorkspaceView } from "../../../api/types";
import { operate } from "../../../state/answer";
import { view } from "../../../state/workspace";
import { useAction, useGroupSend } from "../../../ui/action";
import { ErrorText } from "../../../ui/ErrorText";
import { DraftForm, GroupSection, NumberField, SavedCheckbox, typedNumber, useDraft } from "../../../ui/form/settings-form";

/** A field of a group: a whole number, a flag, a text, or a list written one entry a line. */
export type Field =
  | { key: string; label: string; kind: "number"; min: number; max: number }
  | { key: string; label: string; kind: "check" }
  | { key: string; label: string; kind: "text" | "lines"; placeholder?: string };

export type Shown = Record<string, string | boolean>;

function shownOf(fields: Field[], values: Record<string, unknown>): Shown {
  const shown: Shown = {};
  for (const field of fields) {
    const value = values[field.key];
    if (field.kind === "check") shown[field.key] = value === true;
    else if (field.kind === "lines") shown[field.key] = Array.isArray(value) ? value.join("\n") : "";
    else shown[field.key] = value === undefined || value === null ? "" : String(value);
  }
  return shown;
}

/** The operation's value: numbers as numbers, texts trimmed, lists split and without blank lines. */
function valueOf(fields: Field[], shown: Shown): Record<string, unknown> {
  const value: Record<string, unknown> = {};
  for (const field of fields) {
    const given = shown[field.key]!;
    if (field.kind === "check") value[field.key] = given === true;
    else if (field.kind === "number") value[field.key] = typedNumber(String(given));
    else if (field.kind === "text") value[field.key] = String(given).trim();
    else
      value[field.key] = String(given)
        .split("\n")
        .map((line) => line.trim())
        .filter(Boolean);
  }
  return value;
}

/**
 * The fields of one operation over the stored `values`: each box applies on
 * its own when it changes (the operation with the stored values and that
 * box's new one); the typed fields go together under the form's one Save,
 * which sends them with the boxes as stored.
 */
export function FieldsForm<K extends keyof Mutations>(props: {
  label: string;
  operation: K;
  fields: Field[];
  values: object;
  heading?: string;
  /** More controls after the fields, which may change the draft. */
  tools?: (shown: Shown, set: (patch: Shown) => void) => ComponentChildren;
}) {
  const boxes = props.fields.filter((field) => field.kind === "check");
  const typed = props.fields.filter((field) => field.kind !== "check");
  const stored = shownOf(props.fields, props.values as Record<string, unknown>);
  const draft = useDraft(shownOf(typed, props.values as Record<string, unknown>));
  const send = useGroupSend(stored, (shown: Shown) => operate(props.operation, valueOf(props.fields, shown) as Mutations[K]));
  return (
    <div class="settings-fields-group" role="group" aria-label={props.label}>
      {props.heading && <h4>{props.heading}</h4>}
      {boxes.map((field) => (
        <SavedCheckbox key={field.key} label={field.label} checked={stored[field.key] === true} save={(on) => send({ [field.key]: on })} />
      ))}
      {typed.length > 0 && (
        <DraftForm label={props.label} dirty={draft.dirty} reset={draft.reset} save={() => send({ ...draft.shown })}>
          {typed.map((field) => {
            const shown = draft.shown[field.key]!;
            if (field.kind === "number") {
              return (
                <NumberField
                  key={field.key}
                  label={field.label}
                  min={field.min}
                  max={field.max}
                  value={String(shown)}
                  onInput={(text) => draft.set({ [field.key]: text })}
                />
              );
            }
            const input = (event: Event) => draft.set({ [field.key]: (event.currentTarget as HTMLInputElement | HTMLTextAreaElement).value });
            return (
              <label class="field" key={field.key}>
                <span>{field.label}</span>
                {field.kind === "lines" ? (
                  <textarea rows={3} spellcheck={false} placeholder={field.placeholder} value={String(shown)} onInput={input} />
                ) : (
                  <input type="text" spellcheck={false} placeholder={field.placeholder} value={String(shown)} onInput={input} />
                )}
              </label>
            );
          })}
          {props.tools?.(draft.shown, draft.set)}
        </DraftForm>
      )}
    </div>
  );
}

/** A section of one form: its heading, what it is for, and the form's operation, stored values and fields. */
function fieldsSection<K extends keyof Mutations>(group: {
  id: string;
  title: string;
  intro: string;
  label?: string;
  operation: K;
  /** The group as the view holds it: the store writes each whole. */
  values: (state: WorkspaceView) => object;
  fields: Field[];
  tools?: (shown: Shown, set: (patch: Shown) => void) => ComponentChildren;
}) {
  return function FieldsSection() {
    const state = view.value;
    if (!state) return null;
    return (
      <GroupSection id={group.id} title={group.title} intro={group.intro}>
        <FieldsForm label={group.label ?? group.title} operation={group.operation} values={group.values(state)} fields={group.fields} tools={group.tools} />
      </GroupSection>
    );
  };
}

export const ExecutionSection = fieldsSection({
  id: "execution",
  title: "Execution",
  intro: "How long a turn may run its tools before it reports back.",
  operation: "execution-settings",
  values: (state) => state.execution,
  fields: [
    { key: "maxToolCallsBetweenUpdates", label: "Tool calls between updates (10–1,000)", kind: "number", min: 10, max: 1000 },
    { key: "detectLoops", label: "Stop a turn that repeats the same tool calls", kind: "check" },
  ],
});

export const SubagentSection = fieldsSection({
  id: "subagents",
  title: "Subagents",
  intro: "Helpers a turn may start to work beside it.",
  operation: "subagent-settings",
  values: (state) => state.subagents,
  fields: [
    { key: "enabled", label: "Allow subagents", kind: "check" },
    { key: "maxConcurrent", label: "At most at once (1–8)", kind: "number", min: 1, max: 8 },
  ],
});

export const UsageLimitSection = fieldsSection({
  id: "usage-limits",
  title: "Usage limits",
  intro: "When an account's allowance runs low, work pauses until it resets.",
  operation: "usage-limit-settings",
  values: (state) => state.usageLimits,
  fields: [
    { key: "pauseAtPercent", label: "Pause when this much is left (1–20 %)", kind: "number", min: 1, max: 20 },
    { key: "smartAutoComplete", label: "Go on with paused work by itself when the allowance renews", kind: "check" },
  ],
});

export const BrowserSection = fieldsSection({
  id: "browser",
  title: "Browser",
  intro: "The browser the assistant drives, and the local pages it may open. Open browsers close when this changes.",
  operation: "browser-settings",
  values: (state) => state.settings.browser,
  fields: [
    { key: "executable", label: "Browser program (empty for the one found on this computer)", kind: "text" },
    { key: "allowedOrigins", label: "Local addresses allowed, one a line", kind: "lines", placeholder: "http://localhost:3000" },
  ],
});

export const ProviderProgramSection = fieldsSection({
  id: "provider-programs",
  // The engine's texts name this setting "Native sessions".
  title: "Native sessions",
  intro: "Claude Code on this computer, used as a provider and in the Terminal panel. Turning it off stops its sessions.",
  label: "Claude Code",
  operation: "native-claude-settings",
  values: (state) => state.settings.nativeClaude,
  fields: [
    { key: "enabled", label: "Use Claude Code", kind: "check" },
    { key: "executable", label: "Claude Code program (empty to look for it)", kind: "text" },
  ],
  tools: (shown, set) => <ClaudeProgramTools executable={String(shown.executable)} onChoose={(executable) => set({ executable })} />,
});

export function SidebarSection() {
  const now = view.value?.sidebar;
  if (!now) return null;
  return (
    <GroupSection id="sidebar" title="Sidebar" intro="Which lists of the sidebar stay open.">
      <SavedCheckbox label="Show the projects open" checked={now.projectsExpanded} save={(on) => operate("sidebar-settings", { projectsExpanded: on })} />
      <SavedCheckbox label="Show the skills open" checked={now.skillsExpanded} save={(on) => operate("sidebar-settings", { skillsExpanded: on })} />
    </GroupSection>
  );
}

type SignInDialog = typeof import("../../terminal/SignInTerminal").SignInTerminal;

/** Choosing the Claude Code program in a file dialog, checking that it runs, and the way to install it. */
function ClaudeProgramTools(props: { executable: string; onChoose: (path: string) => void }) {
  const [found, setFound] = useState("");
  const choose = useAction(async () => {
    const path = await engine.nativePickExecutable();
    if (path) props.onChoose(path);
  });
  const check = useAction(async () => {
    setFound("");
    const detected = await engine.nativeDetect(props.executable.trim());
    if (!detected.available) throw new Error(detected.message || "Claude Code was not found.");
    setFound(detected.path ? `Claude Code runs: ${detected.path}` : "Claude Code runs.");
  });
  const help = useAction(() => engine.nativeInstallHelp());
  // The sign-in terminal's code loads the first time it opens.
  const [SignIn, setSignIn] = useState<SignInDialog | null>(null);
  const signIn = useAction(async () => {
    const { SignInTerminal } = await import("../../terminal/SignInTerminal");
    setSignIn(() => SignInTerminal);
  });
  // A check's word is about the program it checked: another program clears it.
  const { setError } = check;
  useEffect(() => {
    setError("");
    setFound("");
  }, [props.executable, setError]);
  return (
    <>
      <div class="settings-actions">
        <button type="button" disabled={choose.busy} onClick={() => void choose.run()}>
          Choose the program…
        </button>
        <button type="button" disabled={check.busy} onClick={() => void check.run()}>
          Check the program
        </button>
        <button type="button" disabled={help.busy} onClick={() => void help.run()}>
          How to install Claude Code
        </button>
        <button type="button" disabled={signIn.busy} onClick={() => void signIn.run()}>
          Sign in to Claude Code
        </button>
      </div>
      {SignIn && <SignIn executable={props.executable} onClose={() => setSignIn(null)} />}
      <p class="muted" role="status">
        {check.busy ? "Checking…" : found}
      </p>
      <ErrorText text={choose.error || check.error || help.error || signIn.error} />
    </>
  );
}
