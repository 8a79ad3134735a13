// What a turn's context holds: the caps of its layers, the shares of what
// is left, and when a chat is compacted.
import type { ContextLayers, ContextSettings } from "../../../api/types";
import { operate } from "../../../state/answer";
import { view } from "../../../state/workspace";
import { DraftForm, GroupSection, NumberField, typedNumber, useDraft } from "../../../ui/form/settings-form";
import { FieldsForm } from "./Groups";

const CAPS: { key: keyof ContextLayers; label: string }[] = [
  { key: "bio", label: "Assistant's bio" },
  { key: "global", label: "Specifics for all projects" },
  { key: "project", label: "Project specifics" },
  { key: "skills", label: "Enabled skills" },
];
const SHARES: { key: keyof ContextLayers; label: string; min: number }[] = [
  { key: "history", label: "Earlier chats", min: 0 },
  { key: "chat", label: "This chat", min: 40 },
  { key: "tools", label: "Tool results", min: 20 },
];

type LayerTexts = Record<keyof ContextLayers, string>;

function LayerForm(props: { now: ContextLayers }) {
  const now = props.now;
  const draft = useDraft(Object.fromEntries(Object.entries(now).map(([key, value]) => [key, String(value)])) as LayerTexts);
  const total = SHARES.reduce((sum, share) => sum + (Number(draft.shown[share.key]) || 0), 0);
  const save = () => {
    const value = Object.fromEntries(Object.entries(draft.shown).map(([key, text]) => [key, typedNumber(text)])) as unknown as ContextLayers;
    return operate("context-layers", value);
  };
  return (
    <DraftForm label="Context layers" dirty={draft.dirty} reset={draft.reset} save={save}>
      <fieldset class="settings-fields">
        <legend>Most tokens for each layer (128–16,000)</legend>
        {CAPS.map((cap) => (
          <NumberField key={cap.key} label={cap.label} min={128} max={16000} value={draft.shown[cap.key]} onInput={(text) => draft.set({ [cap.key]: text })} />
        ))}
      </fieldset>
      <fieldset class="settings-fields">
        <legend>Shares of the rest, in percent (together 100)</legend>
        {SHARES.map((share) => (
          <NumberField
            key={share.key}
            label={share.label}
            min={share.min}
            max={100}
            value={draft.shown[share.key]}
            onInput={(text) => draft.set({ [share.key]: text })}
          />
        ))}
        <p class={total === 100 ? "muted" : "settings-warning"}>Together: {total} %</p>
      </fieldset>
    </DraftForm>
  );
}

function CompactionForm(props: { now: ContextSettings }) {
  return (
    <FieldsForm
      label="Compaction"
      heading="Compaction"
      operation="context-settings"
      values={props.now}
      fields={[
        { key: "autoCompact", label: "Compact a chat by itself when it fills up", kind: "check" },
        { key: "threshold", label: "Compact at this fill (30–90 %)", kind: "number", min: 30, max: 90 },
        { key: "retrieval", label: "Let the assistant read compacted messages again", kind: "check" },
      ]}
    />
  );
}

export function ContextSection() {
  const state = view.value;
  if (!state) return null;
  return (
    <GroupSection id="context" title="Context" intro="What each turn gives the model, within its context window.">
      <LayerForm now={state.contextLayers} />
      <CompactionForm now={state.contextSettings} />
    </GroupSection>
  );
}
