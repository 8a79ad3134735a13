// The skills: named instructions the assistant can be given. Each is
// switched on or off; a custom one is edited or deleted, and a new one is
// written here or read from a Markdown file.
import { useState } from "preact/hooks";
import * as engine from "../../api/engine";
import type { Skill } from "../../api/types";
import { operate } from "../../state/answer";
import { view } from "../../state/workspace";
import { useAction } from "../../ui/action";
import { ErrorText } from "../../ui/ErrorText";
import { EditDelete, GroupSection, SavedCheckbox } from "../../ui/form/settings-form";
import { useRemoval } from "../../ui/Removal";

const EXAMPLE = "---\nname: Reviewer\ndescription: Reviews a change before it is kept\n---\nRead the change and list what could break.";

function skillsOf(value: unknown): Skill[] {
  return Array.isArray(value) ? value.filter((skill): skill is Skill => !!skill && typeof skill === "object" && typeof skill.id === "string") : [];
}

/** A Markdown file's name without its extension, as a skill's name when its text names none. */
function fileStem(name: string): string {
  return name.replace(/\.(md|markdown)$/i, "");
}

function SkillEditor(props: { skill: Skill; onDone: () => void }) {
  const [content, setContent] = useState(props.skill.content);
  const save = useAction(() => operate("skill-edit", { id: props.skill.id, content }));
  return (
    <form
      aria-label={`Edit ${props.skill.name}`}
      onSubmit={(event) => {
        event.preventDefault();
        void save.run().then((done) => done && props.onDone());
      }}
    >
      <label class="field">
        <span>Instructions (Markdown)</span>
        <textarea rows={8} spellcheck={false} value={content} onInput={(event) => setContent(event.currentTarget.value)} />
      </label>
      <ErrorText text={save.error} />
      <div class="settings-actions">
        <button type="button" onClick={props.onDone}>
          Cancel
        </button>
        <button type="submit" class="primary" disabled={save.busy}>
          Save
        </button>
      </div>
    </form>
  );
}

function SkillRow(props: { skill: Skill }) {
  const { skill } = props;
  const [editing, setEditing] = useState(false);
  const removal = useRemoval(
    (shown: Skill) => ({ title: "Delete skill", text: `Delete the skill "${shown.name}"? Its instructions are gone for good.` }),
    (gone: Skill) => operate("skill-delete", gone.id),
  );
  return (
    <li class="settings-item">
      <div class="settings-item-head">
        <SavedCheckbox label={skill.name} checked={skill.enabled} save={(enabled) => operate("skill-toggle", { id: skill.id, enabled })} />
        {skill.builtin ? (
          <span class="settings-tag">Built-in</span>
        ) : (
          !editing && <EditDelete name={skill.name} onEdit={() => setEditing(true)} onDelete={(event) => removal.ask(skill, event)} />
        )}
      </div>
      {skill.description && <p class="muted hint">{skill.description}</p>}
      {editing && <SkillEditor skill={skill} onDone={() => setEditing(false)} />}
      {removal.shown}
    </li>
  );
}

function AddSkill() {
  const [content, setContent] = useState("");
  const [name, setName] = useState("");
  const add = useAction(async () => {
    await operate("skill-add", name.trim() ? { content, name: name.trim() } : { content });
    setContent("");
    setName("");
  });
  const read = useAction(async () => {
    const file = await engine.pickMarkdown();
    if (!file) return;
    setContent(file.content);
    setName(fileStem(file.name));
  });
  return (
    <form
      aria-label="New skill"
      class="settings-form"
      onSubmit={(event) => {
        event.preventDefault();
        void add.run();
      }}
    >
      <h4>New skill</h4>
      <label class="field">
        <span>Instructions (Markdown, with its name and description at the top)</span>
        <textarea rows={6} spellcheck={false} placeholder={EXAMPLE} value={content} onInput={(event) => setContent(event.currentTarget.value)} />
      </label>
      <label class="field">
        <span>Name, when the text gives none</span>
        <input type="text" value={name} onInput={(event) => setName(event.currentTarget.value)} />
      </label>
      <ErrorText text={read.error || add.error} />
      <div class="settings-actions">
        <button type="button" disabled={read.busy} onClick={() => void read.run()}>
          Read a Markdown file…
        </button>
        <button type="submit" class="primary" disabled={add.busy || !content.trim()}>
          Add skill
        </button>
      </div>
    </form>
  );
}

export function SkillSettings() {
  const skills = skillsOf(view.value?.skills);
  return (
    <GroupSection id="skills" title="Skills" intro="Instructions the assistant is given while a skill is on.">
      {skills.length ? (
        <ul class="settings-list" aria-label="Skills">
          {skills.map((skill) => (
            <SkillRow key={skill.id} skill={skill} />
          ))}
        </ul>
      ) : (
        <p class="muted">No skills yet.</p>
      )}
      <AddSkill />
    </GroupSection>
  );
}
