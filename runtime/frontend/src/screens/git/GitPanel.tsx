// Git for the open project: its working files staged and committed, its
// branches, the remote, the log; and the hosting connections Git works
// through, with the author's identity and cloning.
import { useEffect, useLayoutEffect, useState } from "preact/hooks";
import type { Project } from "../../api/types";
import { refresh } from "../../state/app";
import { ErrorText } from "../../ui/ErrorText";
import { useAction, useLoader } from "../../ui/action";
import { joinedPatchFiles, joinedPatchRows } from "../../ui/diff/diff-rows";
import { DiffView } from "../../ui/diff/DiffView";
import { InlineForm } from "../../ui/form/InlineForm";
import type { PanelProps } from "../../ui/panel/side-panel";
import * as git from "./api";
import { Connect } from "./Connect";
import { GitMissing, gitBlock, LINK_FIELD, UseGitBox, type GitBlock } from "./GitReadiness";
import { readBranches, readLog, readStatus, type FileState, type StatusView } from "./parse";

const JOINED_NOTE = "Git's output comes with its line breaks joined.";

function Reply(props: { reply: git.GitReply | null }) {
  const reply = props.reply;
  if (!reply || (!reply.output && !reply.details)) return null;
  return (
    <pre class="side-output" role="status" aria-label={`Git ${reply.action}`} tabIndex={0}>
      {[reply.output, reply.details].filter(Boolean).join("\n")}
    </pre>
  );
}

interface Work {
  status: StatusView;
  unstaged: Map<string, string>;
  staged: Map<string, string>;
}

function FileRow(props: { file: FileState; work: Work; busy: boolean; onRun: (op: git.GitOperation) => void }) {
  const { file } = props;
  const [open, setOpen] = useState(false);
  const parts = [props.work.staged.get(file.path), props.work.unstaged.get(file.path)].filter((part): part is string => Boolean(part));
  const where = file.untracked ? "new" : [file.staged && "staged", file.unstaged && "changed"].filter(Boolean).join(", ");
  return (
    <li class="side-item">
      <div class="side-item-head">
        <span class="grow side-code">
          {file.from ? `${file.from} → ${file.path}` : file.path}
        </span>
        <span class="muted">{where}</span>
        {parts.length > 0 && (
          <button type="button" class="quiet" aria-expanded={open} onClick={() => setOpen(!open)}>
            {open ? "Hide diff" : "Diff"}
            <span class="visually-hidden"> of {file.path}</span>
          </button>
        )}
        {file.unstaged && (
          <button type="button" class="quiet" disabled={props.busy} aria-label={`Stage ${file.path}`} onClick={() => props.onRun({ action: "stage", paths: [file.path] })}>
            Stage
          </button>
        )}
        {file.staged && (
          <button type="button" class="quiet" disabled={props.busy} aria-label={`Unstage ${file.path}`} onClick={() => props.onRun({ action: "unstage", paths: [file.path] })}>
            Unstage
          </button>
        )}
      </div>
      {open &&
        parts.map((part, index) => (
          <DiffView key={index} label={`Changes to ${file.path}${parts.length > 1 ? (index ? ", not staged" : ", staged") : ""}`} rows={joinedPatchRows(part)} note={JOINED_NOTE} />
        ))}
    </li>
  );
}

/** `readAgain` changes when Git is turned on or off or linked elsewhere: the copy is read again, its drafts kept. */
function WorkingCopy(props: { project: Project; readAgain: string; blocked: GitBlock | null }) {
  const projectId = props.project.id;
  const [work, setWork] = useState<Work | null>(null);
  const [reply, setReply] = useState<git.GitReply | null>(null);
  const [message, setMessage] = useState("");
  const [branchName, setBranchName] = useState("");
  const [remoteUrl, setRemoteUrl] = useState("");
  const [branches, setBranches] = useState<{ current: string; branches: string[] } | null>(null);
  const [log, setLog] = useState<{ id: string; text: string }[] | null>(null);
  const read = useLoader(
    async () => {
      const status = await git.gitOperation(projectId, { action: "status" });
      const unstaged = await git.gitOperation(projectId, { action: "diff" });
      const staged = await git.gitOperation(projectId, { action: "diff", staged: true });
      const branches = await git.gitOperation(projectId, { action: "branches" });
      const log = await git.gitOperation(projectId, { action: "log" });
      return { status, unstaged, staged, branches, log };
    },
    ({ status, unstaged, staged, branches, log }) => {
      setWork({
        status: readStatus(status.output, unstaged.output, staged.output),
        unstaged: joinedPatchFiles(unstaged.output),
        staged: joinedPatchFiles(staged.output),
      });
      setBranches(readBranches(branches.output));
      setLog(readLog(log.output));
    },
  );
  const run = useAction(async (operation: git.GitOperation) => {
    setReply(null);
    const answer = await git.gitOperation(projectId, operation);
    setReply(answer);
    if (operation.action === "commit") setMessage("");
    if (operation.action === "branch") setBranchName("");
    if (operation.action === "set_remote") setRemoteUrl("");
    if (operation.action !== "remote" && operation.action !== "fetch") await read.run();
  });
  // Started as the copy is drawn, not after the frame: the status shown
  // from before Git went off must not offer Commit for a frame and then take
  // it back under the person's click.
  useLayoutEffect(() => {
    if (!props.blocked) void read.run();
  }, [projectId, props.readAgain, props.blocked]);
  const staged = work?.status.files.filter((file) => file.staged).map((file) => file.path) ?? [];
  const busy = run.busy || read.busy;
  // Kept while Git cannot run, so a message typed is still there after.
  if (props.blocked) return <GitMissing block={props.blocked} />;
  return (
    <>
      <section class="side-section" aria-labelledby="git-changes">
        <div class="side-item-head">
          <h3 id="git-changes" class="grow">
            Changes
          </h3>
          <button type="button" class="quiet" disabled={busy} onClick={() => void read.run()}>
            Refresh status
          </button>
        </div>
        <ErrorText text={read.error} />
        {work && (
          <>
            <p>
              On branch <span class="side-code">{work.status.branch || "?"}</span>
              {work.status.tracking && <span class="muted"> ({work.status.tracking})</span>}
            </p>
            <ul class="side-list" aria-label="Changed files">
              {work.status.files.map((file) => (
                <FileRow key={file.path} file={file} work={work} busy={busy} onRun={(op) => void run.run(op)} />
              ))}
            </ul>
            {work.status.files.length === 0 && <p class="muted">Nothing to commit.</p>}
          </>
        )}
        <form
          onSubmit={(event) => {
            event.preventDefault();
            void run.run({ action: "commit", paths: staged, message: message.trim() });
          }}
        >
          <label class="field">
            <span>Commit message</span>
            <textarea rows={3} value={message} maxLength={4000} onInput={(event) => setMessage(event.currentTarget.value)} />
          </label>
          <div class="row">
            <button type="submit" class="primary" disabled={busy || staged.length === 0 || !message.trim()}>
              Commit
            </button>
            <span class="muted">{staged.length === 1 ? "1 file staged" : `${staged.length} files staged`}</span>
          </div>
        </form>
        <ErrorText text={run.error} />
        <Reply reply={reply} />
      </section>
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
                  <button type="button" class="quiet" disabled={busy} aria-label={`Check out ${name}`} onClick={() => void run.run({ action: "checkout", branch: name })}>
                    Check out
                  </button>
                )}
              </li>
            ))}
          </ul>
        )}
        <InlineForm
          label="New branch"
          value={branchName}
          onInput={setBranchName}
          maxLength={200}
          action="Create branch"
          disabled={busy || !branchName.trim()}
          onSubmit={() => void run.run({ action: "branch", branch: branchName.trim() })}
        />
      </section>
      <section class="side-section" aria-labelledby="git-remote">
        <h3 id="git-remote">Remote</h3>
        <div class="row">
          {(["fetch", "pull", "push"] as const).map((action) => (
            <button key={action} type="button" disabled={busy} onClick={() => void run.run({ action })}>
              {action[0]!.toUpperCase() + action.slice(1)}
            </button>
          ))}
          <button type="button" class="quiet" disabled={busy} onClick={() => void run.run({ action: "remote" })}>
            Show remotes
          </button>
        </div>
        <InlineForm
          label="Remote address"
          value={remoteUrl}
          onInput={setRemoteUrl}
          type="url"
          placeholder="https://"
          action="Set remote"
          disabled={busy || !remoteUrl.trim()}
          onSubmit={() => void run.run({ action: "set_remote", url: remoteUrl.trim() })}
        />
        <button type="button" class="quiet" disabled={busy} onClick={() => void run.run({ action: "init" })}>
          Make this folder a repository
        </button>
      </section>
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
    </>
  );
}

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
              <span class="grow side-code">{repository.name}</span>
              <button type="button" class="quiet" disabled={clone.busy} aria-label={`Clone ${repository.name}`} onClick={() => void clone.run(repository)}>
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

function Hosting(props: { project: Project; state: git.GitState; onState: (state: git.GitState) => void }) {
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
                <button type="button" class="quiet danger" disabled={remove.busy} aria-label={`Remove ${connection.name}`} onClick={() => void remove.run(connection.id)}>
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

export function GitPanel(props: PanelProps) {
  const [state, setState] = useState<git.GitState | null>(null);
  const load = useAction(async () => setState(await git.gitState()));
  useEffect(() => {
    void load.run();
  }, []);
  const key = `${state?.enabled ?? ""}:${String(props.project.gitProviderId ?? "")}`;
  return (
    <>
      <ErrorText text={load.error} />
      {state && <WorkingCopy readAgain={key} project={props.project} blocked={gitBlock(state, props.project)} />}
      {state && <Hosting project={props.project} state={state} onState={setState} />}
    </>
  );
}
