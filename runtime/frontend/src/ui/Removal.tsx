// Removing something a person made (a project, a chat, a saved connection,
// a server, a skill, an item of a panel), asked first in a dialog that says
// what goes. One way for every place: the question, the call, its refusal,
// and where the focus goes once the entry and its controls are gone.
import { useRef, useState } from "preact/hooks";
import { afterDrawn } from "../render/frame";
import { useAction } from "./action";
import { Confirm } from "./Dialog";
import { ErrorText } from "./ErrorText";
import { focusDropped } from "./row-focus";

export interface RemovalQuestion {
  title: string;
  text: string;
  /** The confirming button's word; "Delete" unless given. */
  action?: string;
}

export interface RemovalOptions<T> {
  /** Once removed: where the focus goes. By default, when it went with the entry, the heading of the section the entry stood in. */
  removed?: (entry: T) => void;
}

/**
 * `ask(entry, event)` opens the question about `entry`; `shown` is what to
 * draw: the dialog while it is asked and the refusal of the last removal.
 * Kept, the dialog gives the focus back to the control that asked.
 */
export function useRemoval<T>(question: (entry: T) => RemovalQuestion, remove: (entry: T) => Promise<unknown>, options: RemovalOptions<T> = {}) {
  const [asking, setAsking] = useState<{ entry: T } | null>(null);
  const action = useAction(remove);
  const origin = useRef<HTMLElement | null>(null);
  // Only a focus dropped with the entry moves: a list that hands it to the next row keeps it there.
  const focusSection = () => {
    const heading = origin.current?.isConnected ? origin.current.querySelector<HTMLElement>("h2, h3") : null;
    if (!heading || !focusDropped()) return;
    heading.tabIndex = -1;
    heading.focus();
  };
  const asked = asking ? question(asking.entry) : null;
  const shown = (
    <>
      <ErrorText text={action.error} />
      {asking && asked && (
        <Confirm
          title={asked.title}
          text={asked.text}
          action={asked.action ?? "Delete"}
          onClose={() => setAsking(null)}
          onConfirm={() => {
            const { entry } = asking;
            setAsking(null);
            void action.run(entry).then((done) => {
              if (!done) return;
              if (options.removed) options.removed(entry);
              // Once the page is drawn without the entry, when its controls took the focus with them.
              else afterDrawn(focusSection);
            });
          }}
        />
      )}
    </>
  );
  const ask = (entry: T, event?: Event) => {
    const from = event?.currentTarget instanceof HTMLElement ? event.currentTarget : null;
    origin.current = from?.closest("section") ?? null;
    setAsking({ entry });
  };
  return { ask, shown, busy: action.busy, error: action.error };
}

/** "Delete" beside one entry, asked first; the caller runs the removal and shows its refusal. */
export function DeleteButton(props: { name: string; title: string; text: string; disabled: boolean; onConfirm: () => void; class?: string }) {
  const removal = useRemoval(
    () => ({ title: props.title, text: props.text }),
    async () => props.onConfirm(),
    { removed: () => undefined },
  );
  return (
    <>
      <button
        type="button"
        class={props.class ?? "quiet danger"}
        aria-label={props.name}
        disabled={props.disabled}
        onClick={(event) => removal.ask(undefined, event)}
      >
        Delete
      </button>
      {removal.shown}
    </>
  );
}
