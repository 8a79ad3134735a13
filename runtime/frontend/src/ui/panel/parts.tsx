// Pieces the Board and Memory panels share: a count of a project's changes
// heard from the engine, a labelled choice, and a paged list with its count
// and its "Show more".
import type { ComponentChildren } from "preact";
import { useEffect, useRef, useState } from "preact/hooks";
import { onEngineEvent } from "../../api/engine";
import type { ServedEvent } from "../../api/served";
import { ErrorText } from "../ErrorText";
import { useRowFocus } from "../row-focus";
import type { Paged } from "./paged";
import "./parts.css";

/** A count that rises with each event `type` about this project. */
export function useProjectChanges(type: ServedEvent, projectId: string): number {
  const [changes, setChanges] = useState(0);
  useEffect(
    () =>
      onEngineEvent((event) => {
        if (event.type === type && (event as { projectId?: unknown }).projectId === projectId) setChanges((n) => n + 1);
      }),
    [type, projectId],
  );
  return changes;
}

/** Runs `fn` whenever `changes` rises, not on the first render. */
export function useOnChange(changes: number, fn: () => void): void {
  const first = useRef(true);
  useEffect(() => {
    if (first.current) {
      first.current = false;
      return;
    }
    fn();
  }, [changes]);
}

export interface Option {
  value: string;
  label: string;
}

export const named = (values: readonly string[], label: (value: string) => string = (value) => value): Option[] =>
  values.map((value) => ({ value, label: label(value) }));

export function Choice(props: { label: string; value: string; options: Option[]; onChange: (value: string) => void }) {
  return (
    <label class="field">
      <span>{props.label}</span>
      <select value={props.value} onChange={(event) => props.onChange(event.currentTarget.value)}>
        {props.options.map((option) => (
          <option key={option.value} value={option.value}>
            {option.label}
          </option>
        ))}
      </select>
    </label>
  );
}

/** The rows read so far under `label`, "3 of 40 records" above them and "Show more records" below while more remain. */
export function PagedRows<T>(props: { list: Paged<T>; label: string; noun: string; empty: string; children: (row: T) => ComponentChildren }) {
  const { list } = props;
  const box = useRef<HTMLUListElement>(null);
  useRowFocus(box, list.rows);
  return (
    <>
      <ErrorText text={list.error} />
      {list.loaded && (
        <p class="muted" role="status">
          {list.total === 0 ? props.empty : `${list.rows.length} of ${list.total} ${props.noun}`}
        </p>
      )}
      <ul class="side-list" aria-label={props.label} ref={box}>
        {list.rows.map(props.children)}
      </ul>
      {list.nextOffset !== null && (
        <button type="button" disabled={list.busy} onClick={() => void list.more()}>
          Show more {props.noun}
        </button>
      )}
    </>
  );
}

/** A form of the panel: its fields, the engine's refusal, its submit button and Cancel. */
export function PanelForm(props: {
  label: string;
  submit: string;
  save: { run: () => Promise<boolean>; busy: boolean; error: string };
  onCancel: () => void;
  children: ComponentChildren;
}) {
  return (
    <form
      class="work-form"
      aria-label={props.label}
      onSubmit={(event) => {
        event.preventDefault();
        void props.save.run();
      }}
    >
      {props.children}
      <ErrorText text={props.save.error} />
      <div class="row">
        <button type="submit" class="primary" disabled={props.save.busy}>
          {props.submit}
        </button>
        <button type="button" onClick={props.onCancel}>
          Cancel
        </button>
      </div>
    </form>
  );
}
