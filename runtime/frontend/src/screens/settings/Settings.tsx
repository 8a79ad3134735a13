// The settings: the list of sections beside the one section shown. The
// list is one tab stop whose arrow keys, Home and End show the section they
// reach; Enter or a click also puts the focus on its heading. Esc closes
// the dialog; with something typed and not saved it asks first, naming the
// sections, and "Keep editing" goes back to the first such field. Every
// section shows the state view's values, so a change shows when the next
// view arrives.
import type { ComponentType } from "preact";
import { useEffect, useRef, useState } from "preact/hooks";
import { flushNow } from "../../render/frame";
import { Dialog } from "../../ui/Dialog";
import { loadable, LoadingState, useLoadable, type Loadable } from "../../ui/lazy";
import { takeAskedSection } from "../../ui/open-settings";
import { SECTIONS, type SectionProps, type SettingsSection } from "./sections";
import { useUnsavedFields, type TypedField } from "./unsaved";
import "./settings.css";

const loads = new Map<string, Loadable<ComponentType<SectionProps>>>();

/** A section's code, loaded once for the page's life. */
function sectionCode(section: SettingsSection): Loadable<ComponentType<SectionProps>> {
  let code = loads.get(section.id);
  if (!code) {
    code = loadable(section.load);
    loads.set(section.id, code);
  }
  return code;
}

const slotId = (id: string) => `settings-section-${id}`;

/** The section a field stands in. */
const sectionOf = (field: TypedField) => SECTIONS.find((section) => section.id === field.closest<HTMLElement>(".settings-slot")?.dataset.section);

/** The question asked before the settings close on what was typed in `sections` and not saved. */
function UnsavedQuestion(props: { sections: string[]; onKeep: () => void; onClose: () => void }) {
  const where = new Intl.ListFormat("en", { type: "conjunction" }).format(props.sections);
  return (
    <Dialog title="Close without saving?" onClose={props.onKeep}>
      <p>{`What you typed in ${where} is not saved.`}</p>
      <div class="dialog-actions">
        <button type="button" onClick={props.onKeep}>
          Keep editing
        </button>
        <button type="button" class="primary danger-fill" onClick={props.onClose}>
          Close without saving
        </button>
      </div>
    </Dialog>
  );
}

function LoadedSection(props: { section: SettingsSection; shown: SectionProps; hidden: boolean }) {
  const loading = useLoadable(sectionCode(props.section));
  const { section } = props;
  const Component = loading.value;
  return (
    <div
      class="settings-slot"
      id={slotId(section.id)}
      data-section={section.id}
      hidden={props.hidden}
      aria-busy={Component || loading.error ? undefined : "true"}
    >
      {Component ? (
        <Component {...props.shown} />
      ) : (
        <section aria-labelledby={`${slotId(section.id)}-title`}>
          <h3 id={`${slotId(section.id)}-title`}>{section.label}</h3>
          <LoadingState loading={loading} />
        </section>
      )}
    </div>
  );
}

export function SettingsDialog(props: { onClose: () => void; onLimits?: () => void }) {
  const [current, setCurrent] = useState(SECTIONS[0]!.id);
  const page = useRef<HTMLDivElement>(null);
  const list = useRef<HTMLUListElement>(null);
  // The sections shown so far stay drawn, out of sight, while the dialog is
  // open: what a person typed in one is still there when they come back.
  const [visited, setVisited] = useState<string[]>([current]);

  // The latest choice: a section still loading when another is chosen (or
  // the list's keys move on) does not take the focus once it comes.
  const choice = useRef(0);
  const show = (id: string) => {
    choice.current += 1;
    setCurrent(id);
    setVisited((known) => (known.includes(id) ? known : [...known, id]));
    page.current?.scrollTo?.({ top: 0 });
  };

  // The heading takes the focus once its section is drawn loaded: the
  // stand-in drawn while the code loads has a heading of its own, which the
  // loaded section then replaces.
  // It waits at most a few seconds, not a count of frames: on a busy machine
  // a section can take longer than a second of frames to be drawn loaded.
  // The focus is moved only from where the choice left it: a person who has
  // gone on to a field of the section keeps their place.
  const focusHeading = (id: string, mine: number, from = document.activeElement, since = Date.now()) =>
    requestAnimationFrame(() => {
      if (mine !== choice.current) return;
      if (document.activeElement !== from && document.activeElement !== document.body) return;
      const slot = page.current?.querySelector<HTMLElement>(`#${slotId(id)}`);
      const heading = slot?.querySelector<HTMLElement>("h3");
      if (heading && slot!.getAttribute("aria-busy") !== "true") {
        heading.tabIndex = -1;
        heading.focus();
      }
      // A section seen before is there at once but may still be hidden until
      // the render that shows it, and a hidden heading takes no focus.
      if (document.activeElement !== heading && Date.now() - since < 5000) focusHeading(id, mine, from, since);
    });

  const choose = async (chosen: SettingsSection) => {
    show(chosen.id);
    const mine = choice.current;
    await sectionCode(chosen)
      .load()
      .catch(() => undefined);
    focusHeading(chosen.id, mine);
  };

  // Opened from another screen's way here: at the section it asked for,
  // its heading focused once it is drawn loaded.
  useEffect(() => {
    const id = takeAskedSection();
    const asked = SECTIONS.find((section) => section.id === id);
    if (asked) void choose(asked);
  }, []);

  const onListKey = (event: KeyboardEvent, at: number) => {
    const last = SECTIONS.length - 1;
    const next = { ArrowDown: Math.min(at + 1, last), ArrowUp: Math.max(at - 1, 0), Home: 0, End: last }[event.key];
    if (next === undefined) return;
    event.preventDefault();
    show(SECTIONS[next]!.id);
    list.current?.querySelectorAll<HTMLButtonElement>("button")[next]?.focus();
  };

  // Closing with a typed change not saved asks first.
  const unsaved = useUnsavedFields(page);
  const [asking, setAsking] = useState<string[] | null>(null);
  const close = () => {
    // What waits for the frame first: a Reset just made puts its fields back.
    flushNow();
    const fields = unsaved();
    if (fields.length === 0) props.onClose();
    else setAsking([...new Set(fields.map((field) => sectionOf(field)?.label ?? "Settings"))]);
  };
  const keepEditing = () => {
    setAsking(null);
    const [first] = unsaved();
    const section = first && sectionOf(first);
    if (!first || !section) return;
    show(section.id);
    requestAnimationFrame(() => first.focus());
  };

  const shown: SectionProps = { onLimits: props.onLimits };
  return (
    <Dialog title="Settings" onClose={close} class="settings-dialog">
      {/* The engine's texts call this place Configuration. */}
      <p class="muted settings-subtitle">Wrenhollow's configuration</p>
      <div class="settings-layout">
        <nav aria-label="Settings sections" class="settings-nav">
          <ul ref={list}>
            {SECTIONS.map((each, at) => (
              <li key={each.id}>
                <button
                  type="button"
                  tabIndex={each.id === current ? 0 : -1}
                  aria-current={each.id === current ? "true" : undefined}
                  onClick={() => void choose(each)}
                  onKeyDown={(event) => onListKey(event, at)}
                >
                  {each.label}
                </button>
              </li>
            ))}
          </ul>
        </nav>
        <div class="settings-page" ref={page}>
          {SECTIONS.filter((each) => visited.includes(each.id)).map((each) => (
            <LoadedSection key={each.id} section={each} shown={shown} hidden={each.id !== current} />
          ))}
        </div>
      </div>
      {/* After the list in the tab order, drawn in the dialog's top corner. */}
      <button type="button" class="settings-close" onClick={close}>
        Close
      </button>
      {asking && <UnsavedQuestion sections={asking} onKeep={keepEditing} onClose={props.onClose} />}
    </Dialog>
  );
}
