// The panel beside the chat. Each panel's code loads the first time it opens.
import { useEffect, useRef } from "preact/hooks";
import { view } from "../../state/workspace";
import { LoadingState, useLoadable } from "../lazy";
import { closeSidePanel, panelRow, sidePanel } from "./side-panel";
import { PanelWidth, usePanelShare } from "./panel-width";
import "./side-panel.css";

export function SidePanel() {
  const kind = sidePanel.value;
  const row = panelRow(kind);
  const state = view.value;
  const project = state?.projects.find((each) => each.id === state.activeProjectId) ?? null;
  // Opened again after a failed load, or with Try again: tried again.
  const loading = useLoadable(row?.code ?? null);
  const heading = useRef<HTMLHeadingElement>(null);
  const aside = useRef<HTMLElement>(null);
  const share = usePanelShare();
  useEffect(() => {
    if (kind) heading.current?.focus();
  }, [kind]);
  if (!kind || !row) return null;
  const Panel = loading.value;
  const title = row.label;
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
        <h2 id="side-panel-title" tabIndex={-1} ref={heading} title={project ? `${title} · ${project.name}` : title}>
          {title}
          {project && <span class="muted side-panel-project"> · {project.name}</span>}
        </h2>
        <button type="button" class="quiet" aria-label={`Close ${title}`} onClick={closeSidePanel}>
          Close
        </button>
      </header>
      <div class="side-panel-body">
        {!project ? <p class="muted">Choose a project.</p> : Panel ? <Panel key={project.id} project={project} /> : <LoadingState loading={loading} />}
      </div>
    </aside>
  );
}
