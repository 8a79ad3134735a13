// The hosting connections Git works through, each with its repositories to
// clone; the author's identity; and the connection this project uses.
import { useEffect, useState } from "preact/hooks";
import type { Project } from "../../api/types";
import { Name, withControlsShown } from "../../render";
import { refresh } from "../../state/app";
import { ErrorText } from "../../ui/ErrorText";
import { useAction } from "../../ui/action";
import * as git from "./api";
import { Connect } from "./Connect";
import { LINK_FIELD, UseGitBox } from "./GitReadiness";

function Repositories(props: { connection: git.GitConnection }) {
  const [listed, setListed] = useState<git.Repository[] | null>(null);
  const [cloned, setCloned] = useState("");
  const list = useAction(async () => setListed((await git.gitRepositories(props.connection.id)).repositories));
  const clone = useAction(async (repository: git.Repository) => {
    const answer = await git.gitClone(props.connection.id, repository.url, repository.name.split("/").pop() ?? repository.name);
    if (answer.cancelled) return;
    setCloned(`Cloned into ${answer.path ?? ""}.`);
    await refresh();
  });
  return (
    <>
      <button type="button" class="quiet" disabled={list.busy} aria-label={`Repositories of ${props.connection.name}`} onClick={() => void list.run()}>
        Repositories
      </button>
      <ErrorText text={list.error || clone.error} />
      {cloned && (
        <p role="status" class="muted">
          {cloned}
        </p>
      )}
      {listed && (
        <ul class="side-list" aria-label={`Repositories of ${props.connection.name}`}>
          {listed.map((repository) => (
            <li key={repository.url} class="side-item-head">
              <span class="grow side-code">
                <Name text={repository.name} />
              </span>
              <button
                type="button"
                class="quiet"
                disabled={clone.busy}
                aria-label={`Clone ${withControlsShown(repository.name)}`}
                onClick={() => void clone.run(repository)}
              >
                Clone
              </button>
            </li>
          ))}
          {listed.length === 0 && <li class="muted">No repositories.</li>}
        </ul>
      )}
    </>
  );
}

export function Hosting(props: { project: Project; state: git.GitState; onState: (state: git.GitState) => void }) {
  const { state } = props;
  const linked = typeof props.project.gitProviderId === "string" ? props.project.gitProviderId : "";
  const [chosen, setChosen] = useState(linked);
  const [name, setName] = useState(state.identity.name);
  const [email, setEmail] = useState(state.identity.email);
  const [identitySaved, setIdentitySaved] = useState(false);
  const remove = useAction(async (id: string) => props.onState(await git.gitRemove(id)));
  const identity = useAction(async () => {
    setIdentitySaved(false);
    await git.gitIdentity(name, email);
    setIdentitySaved(true);
    props.onState(await git.gitState());
  });
  const link = useAction(async () => {
    await git.gitLink(props.project.id, chosen);
    await refresh();
  });
  const install = useAction(async () => git.gitInstallHelp());
  useEffect(() => setChosen(linked), [linked]);
  return (
    <>
      <section class="side-section" aria-labelledby="git-setup">
        <h3 id="git-setup">Setup</h3>
        <p class="muted">{state.gitVersion ? state.gitVersion : "Git is not found on this computer."}</p>
        <button type="button" class="quiet" disabled={install.busy} onClick={() => void install.run()}>
          How to install Git
        </button>
        <ErrorText text={install.error} />
        <UseGitBox state={state} onChange={async (on) => props.onState(await git.gitEnabled(on))} />
        <form
          onSubmit={(event) => {
            event.preventDefault();
            void identity.run();
          }}
        >
          <label class="field">
            <span>Author name</span>
            <input value={name} maxLength={100} onInput={(event) => setName(event.currentTarget.value)} />
          </label>
          <label class="field">
            <span>Author email</span>
            <input value={email} maxLength={254} onInput={(event) => setEmail(event.currentTarget.value)} />
          </label>
          <button type="submit" disabled={identity.busy}>
            Save identity
          </button>
          <ErrorText text={identity.error} />
          {identitySaved && (
            <p role="status" class="muted">
              Identity saved.
            </p>
          )}
        </form>
      </section>
      <section class="side-section" aria-labelledby="git-connections">
        <h3 id="git-connections">Git providers</h3>
        <ul class="side-list" aria-label="Git providers">
          {state.providers.map((connection) => (
            <li key={connection.id} class="side-item">
              <div class="side-item-head">
                <span class="grow">
                  {connection.name}
                  {connection.account && <span class="muted"> · {connection.account}</span>}
                  {connection.verifiedAt ? <span class="muted"> · verified</span> : <span class="muted"> · not verified</span>}
                </span>
                <button
                  type="button"
                  class="quiet danger"
                  disabled={remove.busy}
                  aria-label={`Remove ${connection.name}`}
                  onClick={() => void remove.run(connection.id)}
                >
                  Remove
                </button>
              </div>
              <Repositories connection={connection} />
            </li>
          ))}
        </ul>
        {state.providers.length === 0 && <p class="muted">No Git provider connected.</p>}
        <ErrorText text={remove.error} />
        <Connect choices={state.choices} onState={props.onState} />
        {state.keyStorage && <p class="muted">Tokens are kept: {state.keyStorage}.</p>}
      </section>
      <section class="side-section" aria-labelledby="git-link">
        <h3 id="git-link">This project</h3>
        <form
          class="side-inline"
          onSubmit={(event) => {
            event.preventDefault();
            void link.run();
          }}
        >
          <label class="field">
            <span>Connection for this project</span>
            <select id={LINK_FIELD} value={chosen} onChange={(event) => setChosen(event.currentTarget.value)}>
              <option value="">None</option>
              {state.providers.map((connection) => (
                <option key={connection.id} value={connection.id}>
                  {connection.name}
                </option>
              ))}
            </select>
          </label>
          <button type="submit" disabled={link.busy || chosen === linked}>
            Link
          </button>
        </form>
        <ErrorText text={link.error} />
      </section>
    </>
  );
}
