// The sidebar's folding sections, the projects and the skills. Whether each
// is open is the workspace's own sidebar setting, saved at once on the
// engine's fast path, which answers only the sidebar.
import type { ComponentChildren } from "preact";
import type { Skill } from "../../api/types";
import { operate } from "../../state/answer";
import { view } from "../../state/workspace";
import { ErrorText } from "../../ui/ErrorText";
import { useAction } from "../../ui/action";

export type Fold = "projectsExpanded" | "skillsExpanded";

export interface SidebarFolds {
  projectsExpanded: boolean;
  skillsExpanded: boolean;
}

export function foldsOf(value: unknown): SidebarFolds {
  const record = value && typeof value === "object" ? (value as Record<string, unknown>) : {};
  return {
    projectsExpanded: record.projectsExpanded !== false,
    skillsExpanded: record.skillsExpanded !== false,
  };
}

/** Opens or closes one section and keeps the engine's answer as the sidebar shown. */
export async function setFold(fold: Fold, open: boolean): Promise<void> {
  await operate("sidebar-settings-fast", { [fold]: open });
}

/** A section's heading: a button that says whether the section is open. */
export function FoldHead(props: { fold: Fold; title: string; children?: ComponentChildren }) {
  const open = foldsOf(view.value?.sidebar)[props.fold];
  const toggle = useAction(() => setFold(props.fold, !open));
  return (
    <>
      <div class="sidebar-head">
        <h2>
          <button type="button" class="fold quiet" aria-expanded={open} disabled={toggle.busy} onClick={() => void toggle.run()}>
            <span class="fold-mark" aria-hidden="true">
              {open ? "▾" : "▸"}
            </span>
            {props.title}
          </button>
        </h2>
        {props.children}
      </div>
      <ErrorText text={toggle.error} />
    </>
  );
}

function skillsOf(value: unknown): Skill[] {
  return Array.isArray(value) ? (value as Skill[]).filter((skill) => skill && typeof skill.id === "string") : [];
}

/** The skills, each turned on or off where it stands. */
export function SkillsFold() {
  const skills = skillsOf(view.value?.skills);
  const open = foldsOf(view.value?.sidebar).skillsExpanded;
  const toggle = useAction((skill: Skill) => operate("skill-toggle", { id: skill.id, enabled: !skill.enabled }));
  return (
    <section class="sidebar-skills" aria-label="Skills">
      <FoldHead fold="skillsExpanded" title="Skills" />
      {open &&
        (skills.length ? (
          <ul class="skill-list">
            {skills.map((skill) => (
              <li key={skill.id}>
                <label title={skill.description ? `${skill.name}: ${skill.description}` : skill.name}>
                  <input type="checkbox" checked={skill.enabled} disabled={toggle.busy} onChange={() => void toggle.run(skill)} />
                  <span>{skill.name}</span>
                </label>
              </li>
            ))}
          </ul>
        ) : (
          <p class="muted sidebar-empty">No skills yet.</p>
        ))}
      <ErrorText text={toggle.error} />
    </section>
  );
}
