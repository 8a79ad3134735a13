// The settings sections' dialogs: a form with its refusal and its Cancel and
// Save, or a panel that only closes.
import type { ComponentChildren } from "preact";
import { Dialog, FormActions } from "../Dialog";
import { ErrorText } from "../ErrorText";

export function FormDialog(props: {
  title: string;
  class: string;
  error: string;
  canSave: boolean;
  onSubmit: () => void;
  onClose: () => void;
  children: ComponentChildren;
}) {
  return (
    <Dialog title={props.title} onClose={props.onClose}>
      <form
        class={props.class}
        aria-label={props.title}
        onSubmit={(event) => {
          event.preventDefault();
          props.onSubmit();
        }}
      >
        {props.children}
        <ErrorText text={props.error} />
        <FormActions onCancel={props.onClose} disabled={!props.canSave} />
      </form>
    </Dialog>
  );
}

export function CloseActions(props: { onClose: () => void }) {
  return (
    <div class="dialog-actions">
      <button type="button" onClick={props.onClose}>
        Close
      </button>
    </div>
  );
}

/**
 * A secret that is written here and never shown back: left empty, the saved
 * one stays; `clear` asks for the saved one to be removed.
 */
export function WriteOnlyField(props: {
  label: string;
  clearLabel: string;
  value: string;
  saved: boolean;
  placeholder: string;
  clear: boolean;
  multiline?: boolean;
  onValue: (value: string) => void;
  onClear: (clear: boolean) => void;
}) {
  const shared = {
    value: props.value,
    disabled: props.clear,
    placeholder: props.placeholder,
    onInput: (event: Event) => props.onValue((event.currentTarget as HTMLInputElement).value),
  };
  return (
    <>
      <label class="field">
        <span>{props.label}</span>
        {props.multiline ? <textarea rows={3} spellcheck={false} {...shared} /> : <input type="password" autoComplete="new-password" {...shared} />}
      </label>
      {props.saved && (
        <label class="row">
          <input type="checkbox" checked={props.clear} onChange={(event) => props.onClear(event.currentTarget.checked)} />
          {props.clearLabel}
        </label>
      )}
    </>
  );
}
