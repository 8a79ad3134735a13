// The settings: a list of sections beside one scrolling page of them all.
// The list's arrow keys bring a section into view; choosing it puts the
// focus on its heading. Every section shows the state view's values, so a
// change shows when the next view arrives.
import type { ComponentType } from "preact";
import { useEffect, useRef, useState } from "preact/hooks";
import { Dialog } from "../../ui/Dialog";
import { ErrorText } from "../../ui/ErrorText";
import { takeAskedSection } from "./open";
import { SECTIONS, type SectionProps, type SettingsSection } from "./sections";
import "./settings.css";

const loads = new Map<string, Promise<ComponentType<SectionProps>>>();

/** A section's component, loaded once for the page's life. */
function loadSection(section: SettingsSection): Promise<ComponentType<SectionProps>> {
  let held = loads.get(section.id);
  if (!held) {
    held = section.load();
    // A failed load is tried again the next time the settings open.
    held.catch(() => loads.delete(section.id));
    loads.set(section.id, held);
  }
  return held;
}

const slotId = (id: string) => `settings-section-${id}`;

function LoadedSection(props: { section: SettingsSection; shown: SectionProps }) {
  const [loaded, setLoaded] = useState<{ component: ComponentType<SectionProps> } | null>(null);
  const [failure, setFailure] = useState("");
  useEffect(() => {
    let live = true;
    loadSection(props.section).then(
      (component) => live && setLoaded({ component }),
      (error: unknown) => live && setFailure(error instanceof Error ? error.message : String(error)),
    );
    return () => {
      live = false;
    };
  }, [props.section]);
  const { section } = props;
  const Component = loaded?.component;
  return (
    <div class="settings-slot" id={slotId(section.id)} data-section={section.id}>
      {Component ? (
        <Component {...props.shown} />
      ) : (
        <section aria-labelledby={`${slotId(section.id)}-title`}>
          <h3 id={`${slotId(section.id)}-title`}>{section.label}</h3>
          {failure ? <ErrorText text={failure} /> : <p class="muted">Loading…</p>}
        </section>
      )}
    </div>
  );
}

export function SettingsDialog(props: { onClose: () => void; onLimits?: () => void }) {
  const [current, setCurrent] = useState(SECTIONS[0]!.id);
  const page = useRef<HTMLDivElement>(null);
  const list = useRef<HTMLUListElement>(null);
  // Whether the person moved the page since a section was chosen: only their
  // own scrolling marks another section. Sections still loading change the
  // page's height, and the scrolls that follow keep the chosen one marked.
  const moved = useRef(false);
  useEffect(() => {
    const box = page.current;
    if (!box) return;
    const mark = () => {
      moved.current = true;
    };
    const events = ["wheel", "touchstart", "pointerdown", "keydown"] as const;
    for (const name of events) box.addEventListener(name, mark, { passive: true });
    return () => {
      for (const name of events) box.removeEventListener(name, mark);
    };
  }, []);

  const slot = (id: string) => page.current?.querySelector<HTMLElement>(`#${slotId(id)}`) ?? null;

  // The latest choice: a section still loading when another is chosen (or
  // the list's keys move on) does not take the focus once it comes.
  const choice = useRef(0);
  const show = (id: string) => {
    choice.current += 1;
    setCurrent(id);
    moved.current = false;
    slot(id)?.scrollIntoView({ block: "start" });
  };

  const choose = async (section: SettingsSection) => {
    show(section.id);
    const mine = choice.current;
    await loadSection(section).catch(() => undefined);
    // The loaded section is drawn in the next frame: its heading takes the focus then.
    requestAnimationFrame(() => {
      if (mine !== choice.current) return;
      const heading = slot(section.id)?.querySelector<HTMLElement>("h3");
      if (!heading) return;
      heading.tabIndex = -1;
      heading.focus();
      heading.scrollIntoView({ block: "start" });
    });
  };

  // Opened from another screen's way here: at the section it asked for,
  // once that section is loaded and drawn (its placeholder's heading would
  // go with the focus), waiting at most a second of frames for the drawing.
  useEffect(() => {
    const id = takeAskedSection();
    const asked = SECTIONS.find((section) => section.id === id);
    if (!asked) return;
    const placeholder = () => slot(asked.id)?.querySelector(`#${slotId(asked.id)}-title`) ?? null;
    const when = (frames: number) => requestAnimationFrame(() => (placeholder() && frames > 0 ? when(frames - 1) : void choose(asked)));
    void loadSection(asked).then(() => when(60), () => undefined);
  }, []);

  const onListKey = (event: KeyboardEvent, at: number) => {
    const last = SECTIONS.length - 1;
    const next = { ArrowDown: Math.min(at + 1, last), ArrowUp: Math.max(at - 1, 0), Home: 0, End: last }[event.key];
    if (next === undefined) return;
    event.preventDefault();
    show(SECTIONS[next]!.id);
    list.current?.querySelectorAll<HTMLButtonElement>("button")[next]?.focus();
  };

  // The section at the top of the page is the one the list marks: the first
  // that reaches below the page's top edge (a section scrolled past, above
  // the gap before the next, is not the one in view).
  const onScroll = () => {
    const box = page.current;
    if (!box || !moved.current) return;
    const top = box.getBoundingClientRect().top + 8;
    const seen = SECTIONS.find((section) => {
      const element = slot(section.id);
      return element !== null && element.getBoundingClientRect().bottom > top;
    });
    setCurrent((seen ?? SECTIONS[SECTIONS.length - 1]!).id);
  };

  const shown: SectionProps = { onLimits: props.onLimits };
  return (
    <Dialog title="Settings" onClose={props.onClose} class="settings-dialog">
      {/* The engine's texts call this place Configuration. */}
      <p class="muted settings-subtitle">Wrenhollow's configuration</p>
      <div class="settings-layout">
        <nav aria-label="Settings sections" class="settings-nav">
          <ul ref={list}>
            {SECTIONS.map((section, at) => (
              <li key={section.id}>
                <button
                  type="button"
                  tabIndex={section.id === current ? 0 : -1}
                  aria-current={section.id === current ? "true" : undefined}
                  onClick={() => void choose(section)}
                  onKeyDown={(event) => onListKey(event, at)}
                >
                  {section.label}
                </button>
              </li>
            ))}
          </ul>
        </nav>
        <div class="settings-page" ref={page} onScroll={onScroll}>
          {SECTIONS.map((section) => (
            <LoadedSection key={section.id} section={section} shown={shown} />
          ))}
        </div>
      </div>
      <div class="dialog-actions">
        <button type="button" onClick={props.onClose}>
          Close
        </button>
      </div>
    </Dialog>
  );
}
