// What Git needs before the engine runs anything for a project: Git on, a
// verified Git provider, and the project linked to one. The panel knows
// each from the Git state, so it says what is missing where the working
// copy would be, and at "Use Git", with a button that takes the focus
// to where that is done, instead of offering actions the engine refuses.
import type { Project } from "../../api/types";
import { SettingBox } from "../../ui/form/SettingBox";
import type * as git from "./api";
import { CONNECT_FIELD } from "./Connect";

export type GitBlock = "no-provider" | "off" | "unlinked";

export const USE_GIT_FIELD = "git-use";
export const LINK_FIELD = "git-link-connection";

const verified = (connection: git.GitConnection) => Boolean(connection.verifiedAt) && connection.hasKey !== false;

/** What keeps Git from working on the project, or null when nothing does. */
export function gitBlock(state: git.GitState, project: Project): GitBlock | null {
  const usable = state.providers.filter(verified);
  if (usable.length === 0) return "no-provider";
  if (!state.enabled) return "off";
  if (!usable.some((connection) => connection.id === project.gitProviderId)) return "unlinked";
  return null;
}

/** Brings the control with this id (or the first one inside it) into view and gives it the focus. */
function goTo(id: string): void {
  const holder = document.getElementById(id);
  const target = holder?.matches("input, select, textarea, button") ? holder : holder?.querySelector<HTMLElement>("input, select, textarea, button");
  target?.scrollIntoView({ block: "center" });
  target?.focus();
}

const WAYS: Record<GitBlock, { text: string; action: string; to: string }> = {
  "no-provider": { text: "Git works through a verified connection to a Git provider.", action: "Connect a Git provider", to: CONNECT_FIELD },
  off: { text: "Git is off.", action: "Go to Use Git", to: USE_GIT_FIELD },
  unlinked: { text: "This project is not linked to a Git provider.", action: "Link this project", to: LINK_FIELD },
};

/** Where the working copy would be: what is missing, and the way there. */
export function GitMissing(props: { block: GitBlock }) {
  const way = WAYS[props.block];
  return (
    <section class="side-section" aria-labelledby="git-changes">
      <h3 id="git-changes">Changes</h3>
      <p>{way.text}</p>
      <button type="button" onClick={() => goTo(way.to)}>
        {way.action}
      </button>
    </section>
  );
}

/** "Use Git", which the engine turns on only once a Git provider is verified: until then it says so, beside the way there. */
export function UseGitBox(props: { state: git.GitState; onChange: (on: boolean) => Promise<unknown> }) {
  const waiting = !props.state.enabled && !props.state.providers.some(verified);
  return (
    <div id={USE_GIT_FIELD}>
      <SettingBox label="Use Git" checked={waiting ? null : props.state.enabled} onChange={props.onChange} />
      {waiting && (
        <p class="muted">
          Connect and verify a Git provider first.{" "}
          <button type="button" class="quiet" onClick={() => goTo(CONNECT_FIELD)}>
            Connect a Git provider
          </button>
        </p>
      )}
    </div>
  );
}
