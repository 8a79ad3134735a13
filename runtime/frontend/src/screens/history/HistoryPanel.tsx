// The project's own history: on or off, a checkpoint by hand, the log of
// checkpoints with each one's files and diffs, and the managed worktrees.
import { useEffect, useState } from "preact/hooks";
import { Name, withControlsShown } from "../../render";
import { operate } from "../../state/answer";
import { view } from "../../state/workspace";
import { ErrorText } from "../../ui/ErrorText";
import { useAction, useLoader } from "../../ui/action";
import * as history from "./api";
import { patchRows, type DiffRow } from "../../ui/diff/diff-rows";
import { DiffView } from "../../ui/diff/DiffView";
import { InlineForm } from "../../ui/form/InlineForm";
import { SettingBox } from "../../ui/form/SettingBox";
import type { PanelProps } from "../../ui/panel/props";

function when(seconds: number): string {
  return new Date(seconds * 1000).toLocaleString();
}

/** The engine's labels of the checkpoints it takes around a turn, and how the panel names each. */
const TURN_CHECKPOINTS = new Map([
  ["Before", "Before a turn"],
  ["Finished", "After a turn"],
  ["Failed", "After a failed turn"],
  ["Stopped", "After a stopped turn"],
]);

/** What the engine makes a chat's id from: a random identifier, never a word. */
const CHAT_ID = /^[0-9a-f]{8}-[0-9a-f-]+$/i;

/**
 * A checkpoint's name as a person reads it. The engine names those it takes
 * around a turn "<label> chat <the chat's id>": they are named by the chat's
 * title (their time shows beside them). Any other message is its own name.
 */
export function checkpointName(title: string, chats: readonly { id: string; title?: string }[]): string {
  const turn = /^(\w+) chat (\S+)$/.exec(title.trim());
  const named = turn && TURN_CHECKPOINTS.get(turn[1]!);
  if (!turn || !named) return title || "Checkpoint";
  const chat = chats.find((each) => each.id === turn[2]);
  if (chat) return `${named} in “${chat.title || "New chat"}”`;
  return CHAT_ID.test(turn[2]!) ? `${named} in a removed chat` : title;
}

function FileChange(props: { projectId: string; commit: history.Commit; change: history.PathChange }) {
  const { change: file } = props;
  const [rows, setRows] = useState<DiffRow[] | null>(null);
  const [note, setNote] = useState("");
  const [shown, setShown] = useState<history.ShownFile | null>(null);
  const diff = useAction(async () => {
    const answer = await history.historyFileDiff(props.projectId, props.commit, file.path);
    setNote(answer.binary ? answer.patch : "");
    setRows(answer.binary ? [] : await patchRows(answer.patch));
  });
  const show = useAction(async () => setShown(await history.historyShow(props.projectId, props.commit.id, file.path)));
  return (
    <li class="side-item">
      <div class="side-item-head">
        <span class="grow side-code">
          <Name text={file.path} />
        </span>
        <span class="muted">{file.kind}</span>
        <button type="button" class="quiet" aria-expanded={rows !== null} disabled={diff.busy} onClick={() => (rows ? setRows(null) : void diff.run())}>
          {rows ? "Hide diff" : "Diff"}
          <span class="visually-hidden"> of {withControlsShown(file.path)}</span>
        </button>
        {file.kind !== "deleted" && (
          <button type="button" class="quiet" aria-expanded={shown !== null} disabled={show.busy} onClick={() => (shown ? setShown(null) : void show.run())}>
            {shown ? "Hide file" : "File"}
            <span class="visually-hidden"> {withControlsShown(file.path)}</span>
          </button>
        )}
      </div>
      <ErrorText text={diff.error || show.error} />
      {rows && <DiffView label={`Changes to ${withControlsShown(file.path)}`} rows={rows} note={note} />}
      {shown && (
        <pre class="side-output" aria-label={`${withControlsShown(file.path)} at this checkpoint`} tabIndex={0}>
          {typeof shown.content === "string" ? <Name text={shown.content} lines /> : `A binary file of ${shown.size} bytes.`}
        </pre>
      )}
    </li>
  );
}

function CheckpointItem(props: { projectId: string; commit: history.Commit }) {
  const { commit } = props;
  const [changes, setChanges] = useState<history.PathChange[] | null>(null);
  const open = useAction(async () => setChanges((await history.historyChanges(props.projectId, commit)).changes));
  const body = commit.message.slice(commit.title.length).trim();
  const name = checkpointName(commit.title, view.value?.chats ?? []);
  return (
    <li class="side-item">
      <div class="side-item-head">
        <button
          type="button"
          class="quiet grow"
          aria-expanded={changes !== null}
          disabled={open.busy}
          onClick={() => (changes ? setChanges(null) : void open.run())}
        >
          {name}
        </button>
        <span class="muted">{when(commit.timestamp)}</span>
      </div>
      <ErrorText text={open.error} />
      {changes && (
        <>
          {body && <p class="muted">{body}</p>}
          <ul class="side-list" aria-label={`Files of ${name}`}>
            {changes.map((each) => (
              <FileChange key={each.path} projectId={props.projectId} commit={commit} change={each} />
            ))}
          </ul>
          {changes.length === 0 && <p class="muted">No file changed.</p>}
        </>
      )}
    </li>
  );
}

function Checkpoints(props: { projectId: string; enabled: boolean | null; onEnabled: () => Promise<unknown> }) {
  const [commits, setCommits] = useState<history.Commit[]>([]);
  const [next, setNext] = useState<string | null>(null);
  const [loaded, setLoaded] = useState(false);
  const [message, setMessage] = useState("");
  const [said, setSaid] = useState("");
  // The newest page read again (after a checkpoint, or another project):
  // only the latest read's answer is kept.
  const load = useLoader(
    () => history.historyLog(props.projectId, null),
    (page) => {
      setCommits(page.commits);
      setNext(page.nextBefore);
      setLoaded(true);
    },
  );
  // "Show older": one page at a time, added after those shown.
  const older = useAction(async (before: string) => {
    const page = await history.historyLog(props.projectId, before);
    setCommits((known) => [...known, ...page.commits]);
    setNext(page.nextBefore);
  });
  const take = useAction(async () => {
    const answer = await history.historyCheckpoint(props.projectId, message.trim());
    setMessage("");
    const made = answer.commit ? `Checkpoint made: ${answer.commit.title}.` : "Nothing changed since the last checkpoint.";
    setSaid([made, answer.notice].filter(Boolean).join(" "));
    await load.run();
  });
  useEffect(() => {
    void load.run();
  }, [props.projectId]);
  return (
    <>
      <section class="side-section" aria-labelledby="history-settings">
        <h3 id="history-settings">Local history</h3>
        <SettingBox
          label="Keep local history"
          checked={props.enabled}
          onChange={async (on) => {
            await history.historyConfigure(on);
            await props.onEnabled();
          }}
        />
        <p class="muted">Checkpoints of the project's files, kept apart from its own Git. The setting holds for every project.</p>
      </section>
      <section class="side-section" aria-labelledby="history-checkpoint">
        <h3 id="history-checkpoint">Checkpoint</h3>
        <InlineForm
          label="Checkpoint message"
          value={message}
          onInput={setMessage}
          maxLength={4000}
          action="Make checkpoint"
          primary
          disabled={take.busy}
          onSubmit={() => void take.run()}
        />
        <ErrorText text={take.error} />
        {said && (
          <p role="status" class="muted">
            {said}
          </p>
        )}
      </section>
      <section class="side-section" aria-labelledby="history-log">
        <div class="side-item-head">
          <h3 id="history-log" class="grow">
            Checkpoints
          </h3>
          <button type="button" class="quiet" disabled={load.busy} onClick={() => void load.run()}>
            Refresh log
          </button>
        </div>
        <ErrorText text={load.error || older.error} />
        <ul class="side-list" aria-label="Checkpoints">
          {commits.map((commit) => (
            <CheckpointItem key={commit.id} projectId={props.projectId} commit={commit} />
          ))}
        </ul>
        {loaded && commits.length === 0 && !load.error && <p class="muted">No checkpoints yet.</p>}
        {next && (
          <button type="button" disabled={load.busy || older.busy} onClick={() => void older.run(next)}>
            Show older
          </button>
        )}
      </section>
    </>
  );
}

interface Review {
  baseCommit: string;
  head?: history.Commit;
  changes: history.PathChange[];
}

function WorktreeItem(props: { projectId: string; worktree: history.Worktree; onChanged: () => void }) {
  const { worktree } = props;
  const [review, setReview] = useState<Review | null>(null);
  const act = useAction(async (action: "worktree-open" | "worktree-review" | "worktree-archive") => {
    const answer = await history.worktreeAct(props.projectId, action, worktree.id);
    if (action === "worktree-review") setReview(answer.review as Review);
    if (action === "worktree-open" && answer.chatId) await operate("chat-select", answer.chatId);
    if (action !== "worktree-review") props.onChanged();
  });
  return (
    <li class="side-item">
      <div class="side-item-head">
        <span class="grow">
          <Name text={worktree.name} />
          {worktree.archived && <span class="muted"> (archived)</span>}
        </span>
        <button type="button" class="quiet" disabled={act.busy} aria-label={`Open ${worktree.name}`} onClick={() => void act.run("worktree-open")}>
          Open
        </button>
        <button type="button" class="quiet" disabled={act.busy} aria-label={`Review ${worktree.name}`} onClick={() => void act.run("worktree-review")}>
          Review
        </button>
        {!worktree.archived && (
          <button type="button" class="quiet" disabled={act.busy} aria-label={`Archive ${worktree.name}`} onClick={() => void act.run("worktree-archive")}>
            Archive
          </button>
        )}
      </div>
      <p class="muted side-code">{worktree.branch}</p>
      <ErrorText text={act.error} />
      {review && (
        <div role="region" aria-label={`Review of ${worktree.name}`}>
          <p class="muted">{review.changes.length === 0 ? "No file changed since it was made." : `${review.changes.length} changed since it was made:`}</p>
          <ul class="side-list">
            {review.changes.map((each) => (
              <li key={each.path} class="side-code">
                <Name text={each.path} /> <span class="muted">{each.kind}</span>
              </li>
            ))}
          </ul>
        </div>
      )}
    </li>
  );
}

function Worktrees(props: { projectId: string }) {
  const [worktrees, setWorktrees] = useState<history.Worktree[] | null>(null);
  const [name, setName] = useState("");
  const [notice, setNotice] = useState("");
  const list = useLoader(
    () => history.worktreeList(props.projectId),
    (answer) => setWorktrees(answer.worktrees),
  );
  const create = useAction(async () => {
    const answer = await history.worktreeCreate(props.projectId, name.trim());
    setName("");
    setNotice(answer.notice ?? "");
    await list.run();
  });
  useEffect(() => {
    void list.run();
  }, [props.projectId]);
  return (
    <section class="side-section" aria-labelledby="history-worktrees">
      <h3 id="history-worktrees">Worktrees</h3>
      <InlineForm
        label="Worktree name"
        value={name}
        onInput={setName}
        maxLength={80}
        placeholder="Isolated work"
        action="Create worktree"
        disabled={create.busy}
        onSubmit={() => void create.run()}
      />
      <ErrorText text={create.error || list.error} />
      {notice && (
        <p role="status" class="muted">
          {notice}
        </p>
      )}
      {worktrees && (
        <ul class="side-list" aria-label="Worktrees">
          {worktrees.map((each) => (
            <WorktreeItem key={each.id} projectId={props.projectId} worktree={each} onChanged={() => void list.run()} />
          ))}
        </ul>
      )}
      {worktrees?.length === 0 && <p class="muted">No worktrees.</p>}
    </section>
  );
}

export function HistoryPanel(props: PanelProps) {
  const [enabled, setEnabled] = useState<boolean | null>(null);
  const status = useLoader(
    () => history.historyStatus(props.project.id),
    (answer) => setEnabled(answer.enabled),
  );
  // The setting lives in the state view; a change made elsewhere reads the status again.
  const setting = (view.value?.settings as { localHistory?: { enabled?: boolean } } | undefined)?.localHistory?.enabled;
  useEffect(() => {
    void status.run();
  }, [props.project.id, setting]);
  return (
    <>
      <ErrorText text={status.error} />
      <Checkpoints projectId={props.project.id} enabled={enabled} onEnabled={() => status.run()} />
      <Worktrees projectId={props.project.id} />
    </>
  );
}
