// What the settings groups share: a draft over the stored values, and a
// section whose form saves the draft with one operation. One way to save
// throughout: a box applies when it changes; typed fields go together under
// their form's one Save.
import type { ComponentChildren } from "preact";
import { useState } from "preact/hooks";
import { useAction, useApplied } from "../action";
import { ErrorText } from "../ErrorText";

/**
 * The values a form shows: the stored ones until the person changes one,
 * then the draft until it is saved (the next view then holds it) or reset.
 */
export function useDraft<T extends object>(stored: T) {
  const [draft, setDraft] = useState<T | null>(null);
  const shown = draft ?? stored;
  return {
    shown,
    dirty: draft !== null,
    // From the draft as it is now: two inputs before the next render both count.
    set: (patch: Partial<T>) => setDraft((current) => ({ ...(current ?? stored), ...patch })),
    reset: () => setDraft(null),
  };
}

/** A group's section: its heading, what it is for, the fields, Save and the engine's refusal. */
export function GroupSection(props: { id: string; title: string; intro?: string; children: ComponentChildren }) {
  return (
    <section aria-labelledby={`${props.id}-title`} class="settings-group">
      <h3 id={`${props.id}-title`}>{props.title}</h3>
      {props.intro && <p class="muted">{props.intro}</p>}
      {props.children}
    </section>
  );
}

/** A form that saves a draft: Save while it differs from the stored values, Reset to go back to them. */
export function DraftForm(props: { label: string; dirty: boolean; save: () => Promise<unknown>; reset: () => void; children: ComponentChildren }) {
  const [saved, setSaved] = useState(false);
  const action = useAction(props.save);
  return (
    <form
      aria-label={props.label}
      class="settings-form"
      noValidate
      onSubmit={(event) => {
        event.preventDefault();
        setSaved(false);
        void action.run().then((done) => {
          if (!done) return;
          props.reset();
          setSaved(true);
        });
      }}
      onInput={() => setSaved(false)}
    >
      {props.children}
      <div class="settings-actions">
        <button type="button" disabled={!props.dirty || action.busy} onClick={() => (props.reset(), action.setError(""))}>
          Reset
        </button>
        <button type="submit" class="primary" disabled={!props.dirty || action.busy}>
          Save
        </button>
        <span class="muted" role="status">
          {saved ? "Saved." : ""}
        </span>
      </div>
      <ErrorText text={action.error} />
    </form>
  );
}

/**
 * A box that applies its setting as soon as it changes: busy while the call
 * runs, the stored value again with the refusal beside it when refused.
 */
export function SavedCheckbox(props: { label: string; checked: boolean; save: (on: boolean) => Promise<unknown>; hint?: string }) {
  const setting = useApplied(props.checked, props.save);
  return (
    <div class="settings-check">
      <div class="row">
        <label class="row">
          <input
            type="checkbox"
            checked={setting.shown}
            aria-busy={setting.busy ? "true" : undefined}
            onChange={(event) => setting.set(event.currentTarget.checked)}
          />
          {props.label}
        </label>
        {setting.busy && <span class="muted">Saving…</span>}
      </div>
      {props.hint && <p class="muted hint">{props.hint}</p>}
      <ErrorText text={setting.error} />
    </div>
  );
}

/** A number typed in a field; an empty field is no number (it goes as null, for the engine to refuse). */
export function typedNumber(text: string): number {
  const trimmed = text.trim();
  return trimmed === "" ? Number.NaN : Number(trimmed);
}

/** A number field of a draft whose values are the typed texts. */
export function NumberField(props: { label: string; value: string; min: number; max: number; onInput: (text: string) => void; hint?: string }) {
  return (
    <label class="field">
      <span>{props.label}</span>
      <input
        type="number"
        inputMode="numeric"
        min={props.min}
        max={props.max}
        step={1}
        value={props.value}
        onInput={(event) => props.onInput(event.currentTarget.value)}
      />
      {props.hint && <small class="muted">{props.hint}</small>}
    </label>
  );
}

/** An entry's Edit and Delete buttons, each named with the entry's `name`. */
export function EditDelete(props: { name: string; onEdit: () => void; onDelete: (event: Event) => void }) {
  return (
    <span class="settings-item-actions">
      <button type="button" aria-label={`Edit ${props.name}`} onClick={props.onEdit}>
        Edit
      </button>
      <button type="button" class="danger" aria-label={`Delete ${props.name}`} onClick={props.onDelete}>
        Delete
      </button>
    </span>
  );
}
