// Attaching cloud files to a chat: a connection, its folders, up to eight
// files, and how the chat gets them: as a Reference (the text, read when the
// chat uses it) or for Edit (a working copy in the project that the person
// publishes back).
import { useEffect, useState } from "preact/hooks";
import { addPending, toPending } from "../../state/attachments";
import { takeAnswer } from "../../state/answer";
import { useAction } from "../../ui/action";
import { Dialog } from "../../ui/Dialog";
import { ErrorText } from "../../ui/ErrorText";
import { CloseActions } from "../../ui/form/FormDialog";
import * as api from "./api";
import { CloudBrowser, type BrowserView } from "./Browser";
import "./cloud.css";

function StageActions(props: {
  chatId: string;
  connection: api.CloudConnection;
  view: BrowserView;
  onStaged: (references: string[]) => void;
  onClose: () => void;
}) {
  const { view } = props;
  const [mode, setMode] = useState<api.StageMode>("reference");
  const count = view.selected.length;
  const stage = useAction(async () => {
    const answer = await api.cloudStage(
      props.chatId,
      mode,
      props.connection.id,
      view.selected.map((entry) => entry.id),
    );
    addPending(
      props.chatId,
      answer.records.map((record) => toPending(record)),
    );
    props.onStaged(answer.records.filter((record) => record.cloud.mode === "reference").map((record) => record.id));
    takeAnswer(answer.state);
    props.onClose();
  });
  return (
    <>
      <fieldset class="cloud-mode">
        <legend>Attach as</legend>
        <label>
          <input type="radio" name="cloud-mode" checked={mode === "reference"} onChange={() => setMode("reference")} />
          Reference <span class="muted">(read only, text up to 2 MB)</span>
        </label>
        <label>
          <input type="radio" name="cloud-mode" checked={mode === "edit"} onChange={() => setMode("edit")} />
          Edit <span class="muted">(a working copy in the project, published back when you say)</span>
        </label>
      </fieldset>
      {stage.busy && (
        <p role="status" class="muted">
          Fetching {count === 1 ? view.selected[0]!.name : `${count} files`} from {props.connection.name}…
        </p>
      )}
      <ErrorText text={stage.error} />
      <div class="dialog-actions">
        <button type="button" onClick={props.onClose}>
          Cancel
        </button>
        <button type="button" class="primary" disabled={count === 0 || stage.busy} onClick={() => void stage.run()}>
          {count > 1 ? `Attach ${count} files` : "Attach"}
        </button>
      </div>
    </>
  );
}

export function CloudPicker(props: { chatId: string; onStaged: (references: string[]) => void; onClose: () => void }) {
  const [status, setStatus] = useState<api.CloudStatus | null>(null);
  const [chosen, setChosen] = useState("");
  const load = useAction(async () => {
    const answer = await api.cloudStatus();
    setStatus(answer);
    setChosen((current) => current || answer.providers[0]?.id || "");
  });
  useEffect(() => void load.run(), []);
  const connection = status?.providers.find((entry) => entry.id === chosen) ?? null;
  return (
    <Dialog title="Attach from cloud" class="cloud-picker" onClose={props.onClose}>
      <ErrorText text={load.error} />
      {status && status.providers.length === 0 && (
        <>
          <p class="muted">No cloud connection yet. Add one in the settings, under Cloud storage.</p>
          <CloseActions onClose={props.onClose} />
        </>
      )}
      {status && status.providers.length > 1 && (
        <label class="field">
          <span>Connection</span>
          <select value={chosen} onChange={(event) => setChosen(event.currentTarget.value)}>
            {status.providers.map((entry) => (
              <option key={entry.id} value={entry.id}>
                {entry.name}
              </option>
            ))}
          </select>
        </label>
      )}
      {connection && (
        <CloudBrowser
          key={connection.id}
          connection={connection}
          limit={api.STAGE_LIMIT}
          actions={(view) => <StageActions chatId={props.chatId} connection={connection} view={view} onStaged={props.onStaged} onClose={props.onClose} />}
        />
      )}
      {!status && !load.error && <p class="muted">Loading…</p>}
      {load.error && <CloseActions onClose={props.onClose} />}
    </Dialog>
  );
}
