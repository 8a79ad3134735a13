// An element of the page's list acted on by hand: clicked, filled, a key
// pressed on it or scrolled within, and the page scrolled, as the model's own
// browser actions do.
// Each action spends the list it was taken from, so the list is taken again.
import { useState } from "preact/hooks";
import { ErrorText } from "../../ui/ErrorText";
import { useAction } from "../../ui/action";
import * as api from "./api";

const ACTIONS = [
  ["click", "Click"],
  ["fill", "Fill with text"],
  ["press", "Press a key"],
  ["up", "Scroll it up"],
  ["down", "Scroll it down"],
] as const;

type Kind = (typeof ACTIONS)[number][0];

export function ElementActions(props: { chatId: string; snapshotId: string; element: api.BrowserElement; onDone: () => Promise<unknown> }) {
  const { element } = props;
  const [kind, setKind] = useState<Kind>("click");
  const [text, setText] = useState(element.value ?? "");
  const [key, setKey] = useState<string>("Enter");
  const act = useAction(async () => {
    const chosen: api.ElementAction =
      kind === "fill"
        ? { action: "fill", text }
        : kind === "press"
          ? { action: "press", key }
          : kind === "click"
            ? { action: "click" }
            : { action: "scroll", deltaY: kind === "up" ? -600 : 600 };
    try {
      await api.browserAct(props.chatId, props.snapshotId, element.ref, chosen);
    } finally {
      // Spent either way: the list shown is taken again.
      await props.onDone();
    }
  });
  const name = element.name || element.value || element.role;
  return (
    <form
      class="browser-element-act"
      aria-label={`Act on ${element.ref}`}
      onSubmit={(event) => {
        event.preventDefault();
        void act.run();
      }}
    >
      <select aria-label={`Action on ${element.ref} ${name}`} value={kind} onChange={(event) => setKind(event.currentTarget.value as Kind)}>
        {ACTIONS.map(([value, label]) => (
          <option key={value} value={value}>
            {label}
          </option>
        ))}
      </select>
      {kind === "fill" && (
        <input aria-label={`Text for ${element.ref}`} value={text} maxLength={20000} onInput={(event) => setText(event.currentTarget.value)} />
      )}
      {kind === "press" && (
        <select aria-label={`Key for ${element.ref}`} value={key} onChange={(event) => setKey(event.currentTarget.value)}>
          {api.ELEMENT_KEYS.map((each) => (
            <option key={each} value={each}>
              {each}
            </option>
          ))}
        </select>
      )}
      <button type="submit" disabled={act.busy || element.disabled === true}>
        Do it
      </button>
      <ErrorText text={act.error} />
    </form>
  );
}

/** The page itself scrolled a screen up or down, the list taken again after. */
export function PageScroll(props: { chatId: string; snapshotId: string; onDone: () => Promise<unknown> }) {
  const scroll = useAction(async (deltaY: number) => {
    try {
      await api.browserAct(props.chatId, props.snapshotId, null, { action: "scroll", deltaY });
    } finally {
      await props.onDone();
    }
  });
  return (
    <div class="row">
      <button type="button" disabled={scroll.busy} onClick={() => void scroll.run(-600)}>
        Scroll the page up
      </button>
      <button type="button" disabled={scroll.busy} onClick={() => void scroll.run(600)}>
        Scroll the page down
      </button>
      <ErrorText text={scroll.error} />
    </div>
  );
}
