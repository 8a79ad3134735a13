// The repository's branches (checking one out, making one), its remote
// (fetch, pull, push, its address) and its log.
import { InlineForm } from "../../ui/form/InlineForm";
import type * as git from "./api";

type Run = (operation: git.GitOperation) => void;

export function Branches(props: {
  branches: { current: string; branches: string[] } | null;
  busy: boolean;
  onRun: Run;
  name: string;
  onName: (name: string) => void;
}) {
  const { branches, busy } = props;
  return (
    <section class="side-section" aria-labelledby="git-branches">
      <h3 id="git-branches">Branches</h3>
      {branches && (
        <ul class="side-list" aria-label="Branches">
          {branches.branches.map((name) => (
            <li key={name} class="side-item side-item-head">
              <span class="grow side-code">{name}</span>
              {name === branches.current ? (
                <span class="muted">current</span>
              ) : (
                <button
                  type="button"
                  class="quiet"
                  disabled={busy}
                  aria-label={`Check out ${name}`}
                  onClick={() => props.onRun({ action: "checkout", branch: name })}
                >
                  Check out
                </button>
              )}
            </li>
          ))}
        </ul>
      )}
      <InlineForm
        label="New branch"
        value={props.name}
        onInput={props.onName}
        maxLength={200}
        action="Create branch"
        disabled={busy || !props.name.trim()}
        onSubmit={() => props.onRun({ action: "branch", branch: props.name.trim() })}
      />
    </section>
  );
}

export function Remote(props: { busy: boolean; onRun: Run; url: string; onUrl: (url: string) => void }) {
  const { busy } = props;
  return (
    <section class="side-section" aria-labelledby="git-remote">
      <h3 id="git-remote">Remote</h3>
      <div class="row">
        {(["fetch", "pull", "push"] as const).map((action) => (
          <button key={action} type="button" disabled={busy} onClick={() => props.onRun({ action })}>
            {action[0]!.toUpperCase() + action.slice(1)}
          </button>
        ))}
        <button type="button" class="quiet" disabled={busy} onClick={() => props.onRun({ action: "remote" })}>
          Show remotes
        </button>
      </div>
      <InlineForm
        label="Remote address"
        value={props.url}
        onInput={props.onUrl}
        type="url"
        placeholder="https://"
        action="Set remote"
        disabled={busy || !props.url.trim()}
        onSubmit={() => props.onRun({ action: "set_remote", url: props.url.trim() })}
      />
      <button type="button" class="quiet" disabled={busy} onClick={() => props.onRun({ action: "init" })}>
        Make this folder a repository
      </button>
    </section>
  );
}

export function Log(props: { log: { id: string; text: string }[] | null }) {
  const { log } = props;
  return (
    <section class="side-section" aria-labelledby="git-log">
      <h3 id="git-log">Log</h3>
      {log && (
        <ul class="side-list" aria-label="Commits">
          {log.map((line, index) => (
            <li key={index}>
              <span class="side-code muted">{line.id}</span> {line.text}
            </li>
          ))}
        </ul>
      )}
      {log?.length === 0 && <p class="muted">No commits.</p>}
    </section>
  );
}
