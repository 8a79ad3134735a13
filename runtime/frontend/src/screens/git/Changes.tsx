// The working copy's changed files, each with its diff, staged and
// unstaged one by one, and the commit of what is staged; with what Git
// answered the last operation, drawn as a terminal would (Git's progress
// writes over its lines).
import { useState } from "preact/hooks";
import { AnsiText, Name, withControlsShown } from "../../render";
import { ErrorText } from "../../ui/ErrorText";
import { DiffView } from "../../ui/diff/DiffView";
import { joinedPatchRows } from "../../ui/diff/diff-rows";
import type * as git from "./api";
import type { FileState, StatusView } from "./parse";

const JOINED_NOTE = "Git's output comes with its line breaks joined.";

export interface Work {
  status: StatusView;
  unstaged: Map<string, string>;
  staged: Map<string, string>;
}

function Reply(props: { reply: git.GitReply | null }) {
  const reply = props.reply;
  if (!reply || (!reply.output && !reply.details)) return null;
  return <AnsiText class="side-output" role="status" label={`Git ${reply.action}`} text={[reply.output, reply.details].filter(Boolean).join("\n")} />;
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
          {file.from && (
            <>
              <Name text={file.from} />
              {" → "}
            </>
          )}
          <Name text={file.path} />
        </span>
        <span class="muted">{where}</span>
        {parts.length > 0 && (
          <button type="button" class="quiet" aria-expanded={open} onClick={() => setOpen(!open)}>
            {open ? "Hide diff" : "Diff"}
            <span class="visually-hidden"> of {withControlsShown(file.path)}</span>
          </button>
        )}
        {file.unstaged && (
          <button
            type="button"
            class="quiet"
            disabled={props.busy}
            aria-label={`Stage ${withControlsShown(file.path)}`}
            onClick={() => props.onRun({ action: "stage", paths: [file.path] })}
          >
            Stage
          </button>
        )}
        {file.staged && (
          <button
            type="button"
            class="quiet"
            disabled={props.busy}
            aria-label={`Unstage ${withControlsShown(file.path)}`}
            onClick={() => props.onRun({ action: "unstage", paths: [file.path] })}
          >
            Unstage
          </button>
        )}
      </div>
      {open &&
        parts.map((part, index) => (
          <DiffView
            key={index}
            label={`Changes to ${withControlsShown(file.path)}${parts.length > 1 ? (index ? ", not staged" : ", staged") : ""}`}
            rows={joinedPatchRows(part)}
            note={JOINED_NOTE}
          />
        ))}
    </li>
  );
}

export function Changes(props: {
  work: Work | null;
  busy: boolean;
  onRun: (operation: git.GitOperation) => void;
  onRead: () => void;
  readError: string;
  runError: string;
  reply: git.GitReply | null;
  message: string;
  onMessage: (message: string) => void;
}) {
  const { work, busy, message } = props;
  const staged = work?.status.files.filter((file) => file.staged).map((file) => file.path) ?? [];
  return (
    <section class="side-section" aria-labelledby="git-changes">
      <div class="side-item-head">
        <h3 id="git-changes" class="grow">
          Changes
        </h3>
        <button type="button" class="quiet" disabled={busy} onClick={props.onRead}>
          Refresh status
        </button>
      </div>
      <ErrorText text={props.readError} />
      {work && (
        <>
          <p>
            On branch <span class="side-code">{work.status.branch || "?"}</span>
            {work.status.tracking && <span class="muted"> ({work.status.tracking})</span>}
          </p>
          <ul class="side-list" aria-label="Changed files">
            {work.status.files.map((file) => (
              <FileRow key={file.path} file={file} work={work} busy={busy} onRun={props.onRun} />
            ))}
          </ul>
          {work.status.files.length === 0 && <p class="muted">Nothing to commit.</p>}
        </>
      )}
      <form
        onSubmit={(event) => {
          event.preventDefault();
          props.onRun({ action: "commit", paths: staged, message: message.trim() });
        }}
      >
        <label class="field">
          <span>Commit message</span>
          <textarea rows={3} value={message} maxLength={4000} onInput={(event) => props.onMessage(event.currentTarget.value)} />
        </label>
        <div class="row">
          <button type="submit" class="primary" disabled={busy || staged.length === 0 || !message.trim()}>
            Commit
          </button>
          <span class="muted">{staged.length === 1 ? "1 file staged" : `${staged.length} files staged`}</span>
        </div>
      </form>
      <ErrorText text={props.runError} />
      <Reply reply={props.reply} />
    </section>
  );
}
