// The memory specifics: short facts the assistant is always given, for
// every project or for one.
import { useState } from "preact/hooks";
import type { Project, Specific } from "../../api/types";
import { operate } from "../../state/answer";
import { view } from "../../state/workspace";
import { useAction } from "../../ui/action";
import { ErrorText } from "../../ui/ErrorText";
import { EditDelete, GroupSection } from "../../ui/form/settings-form";
import { useRemoval } from "../../ui/Removal";

const ALL = "";

function specificsOf(value: unknown): Specific[] {
  return Array.isArray(value)
    ? value.filter((entry): entry is Specific => !!entry && typeof entry === "object" && typeof entry.id === "string" && typeof entry.text === "string")
    : [];
}

function scopeText(specific: Specific, projects: Project[]): string {
  if (specific.scope !== "project") return "All projects";
  return projects.find((project) => project.id === specific.projectId)?.name ?? "A removed project";
}

/** The form for a new specific, or for editing one. */
function SpecificForm(props: { specific?: Specific; projects: Project[]; onDone?: () => void }) {
  const held = props.specific;
  const [text, setText] = useState(held?.text ?? "");
  const [where, setWhere] = useState(held?.scope === "project" ? (held.projectId ?? ALL) : ALL);
  const save = useAction(async () => {
    await operate("memory-save", {
      ...(held ? { id: held.id } : {}),
      text,
      scope: where === ALL ? "global" : "project",
      projectId: where === ALL ? null : where,
    });
    if (!held) setText("");
    props.onDone?.();
  });
  return (
    <form
      aria-label={held ? "Edit specific" : "New specific"}
      class="settings-form"
      onSubmit={(event) => {
        event.preventDefault();
        void save.run();
      }}
    >
      {!held && <h4>New specific</h4>}
      <label class="field">
        <span>What the assistant should know</span>
        <textarea rows={3} value={text} onInput={(event) => setText(event.currentTarget.value)} />
      </label>
      <label class="field">
        <span>For</span>
        <select value={where} onChange={(event) => setWhere(event.currentTarget.value)}>
          <option value={ALL}>All projects</option>
          {props.projects.map((project) => (
            <option key={project.id} value={project.id}>
              {project.name}
            </option>
          ))}
        </select>
      </label>
      <ErrorText text={save.error} />
      <div class="settings-actions">
        {props.onDone && (
          <button type="button" onClick={props.onDone}>
            Cancel
          </button>
        )}
        <button type="submit" class="primary" disabled={save.busy}>
          {held ? "Save" : "Add specific"}
        </button>
      </div>
    </form>
  );
}

function SpecificRow(props: { specific: Specific; projects: Project[] }) {
  const { specific } = props;
  const [editing, setEditing] = useState(false);
  const short = specific.text.length > 40 ? `${specific.text.slice(0, 40)}…` : specific.text;
  const removal = useRemoval(
    () => ({ title: "Delete specific", text: `Delete “${short}”? The assistant is no longer given it.` }),
    (gone: Specific) => operate("memory-delete", gone.id),
  );
  return (
    <li class="settings-item">
      {editing ? (
        <SpecificForm specific={specific} projects={props.projects} onDone={() => setEditing(false)} />
      ) : (
        <div class="settings-item-head">
          <div>
            <p class="settings-item-text">{specific.text}</p>
            <p class="muted hint">{scopeText(specific, props.projects)}</p>
          </div>
          <EditDelete name={`“${short}”`} onEdit={() => setEditing(true)} onDelete={(event) => removal.ask(specific, event)} />
        </div>
      )}
      {removal.shown}
    </li>
  );
}

export function SpecificSettings() {
  const state = view.value;
  const specifics = specificsOf(state?.specifics);
  const projects = state?.projects ?? [];
  return (
    <GroupSection id="specifics" title="Memory specifics" intro="Short facts the assistant is given in every chat, or in one project's chats.">
      {specifics.length ? (
        <ul class="settings-list" aria-label="Specifics">
          {specifics.map((specific) => (
            <SpecificRow key={specific.id} specific={specific} projects={projects} />
          ))}
        </ul>
      ) : (
        <p class="muted">No specifics yet.</p>
      )}
      <SpecificForm projects={projects} />
    </GroupSection>
  );
}
