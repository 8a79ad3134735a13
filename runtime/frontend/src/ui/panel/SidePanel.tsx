// The panel beside the chat. Each panel's code loads the first time it opens.
import type { FunctionComponent } from "preact";
import { useEffect, useRef, useState } from "preact/hooks";
import { view } from "../../state/workspace";
import type { PanelProps } from "./props";
import { closeSidePanel, PANELS, sidePanel, type SidePanelKind } from "./side-panel";
import { PanelWidth, usePanelShare } from "./panel-width";
import "./side-panel.css";

const TITLES = Object.fromEntries(PANELS.map((panel) => [panel.kind, panel.label])) as Record<SidePanelKind, string>;

export function SidePanel() {
  const kind = sidePanel.value;
  const state = view.value;
  const project = state?.projects.find((each) => each.id === state.activeProjectId) ?? null;
  const [panels, setPanels] = useState<Partial<Record<SidePanelKind, FunctionComponent<PanelProps>>>>({});
  const [failed, setFailed] = useState<Partial<Record<SidePanelKind, string>>>({});
  const heading = useRef<HTMLHeadingElement>(null);
  const aside = useRef<HTMLElement>(null);
  const share = usePanelShare();
  useEffect(() => {
    if (!kind || panels[kind]) return;
    // Opened again after a failed load: tried again, its error cleared.
    setFailed((known) => (known[kind] ? { ...known, [kind]: "" } : known));
    PANELS.find((each) => each.kind === kind)!
      .load()
      .then(
        (Panel) => setPanels((known) => ({ ...known, [kind]: Panel })),
        (error: unknown) => setFailed((known) => ({ ...known, [kind]: error instanceof Error ? error.message : String(error) })),
      );
  }, [kind]);
  useEffect(() => {
    if (kind) heading.current?.focus();
  }, [kind]);
  if (!kind) return null;
  const Panel = panels[kind];
  return (
    <aside
      ref={aside}
      class="side-panel"
      data-sized={share.value === null ? undefined : ""}
      style={share.value === null ? undefined : { "--side-panel-share": String(share.value) }}
      aria-labelledby="side-panel-title"
      onKeyDown={(event) => {
        if (event.key !== "Escape" || event.defaultPrevented) return;
        if (document.querySelector("dialog[open]")) return;
        event.preventDefault();
        closeSidePanel();
      }}
    >
      <PanelWidth share={share} panel={aside} />
      <header class="side-panel-head">
        <h2 id="side-panel-title" tabIndex={-1} ref={heading} title={project ? `${TITLES[kind]} · ${project.name}` : TITLES[kind]}>
          {TITLES[kind]}
          {project && <span class="muted side-panel-project"> · {project.name}</span>}
        </h2>
        <button type="button" class="quiet" aria-label={`Close ${TITLES[kind]}`} onClick={closeSidePanel}>
          Close
        </button>
      </header>
      <div class="side-panel-body">
        {!project ? (
          <p class="muted">Choose a project.</p>
        ) : Panel ? (
          <Panel key={project.id} project={project} />
        ) : failed[kind] ? (
          <p class="error-text" role="alert">
            {failed[kind]}
          </p>
        ) : (
          <p class="muted">Loading…</p>
        )}
      </div>
    </aside>
  );
}
