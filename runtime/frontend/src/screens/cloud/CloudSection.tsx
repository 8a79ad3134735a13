// The settings' cloud storage: connections added, edited, tested and removed;
// an SFTP server's host key shown before it is trusted; and a connection's
// folders browsed, with files uploaded into the folder shown and chosen files
// deleted once the person has seen exactly which will go.
import { useEffect, useRef, useState } from "preact/hooks";
import { takeAnswer } from "../../state/answer";
import { useAction, useLoader } from "../../ui/action";
import { Dialog } from "../../ui/Dialog";
import { ErrorText } from "../../ui/ErrorText";
import { useRemoval } from "../../ui/Removal";
import { HostKeyTrust } from "../../ui/HostKeyTrust";
import { useRowFocus } from "../../ui/row-focus";
import { FormDialog } from "../../ui/form/FormDialog";
import * as api from "./api";
import { CloudBrowser, type BrowserView } from "./Browser";
import "./cloud.css";

interface Draft {
  type: string;
  name: string;
  host: string;
  port: string;
  username: string;
  root: string;
  secure: boolean;
  secret: string;
}

const serverKind = (type: string) => api.KINDS.find((kind) => kind.type === type)?.server ?? false;

/** What "cloud-save" gets for this draft: a secret only when one was typed. */
export function cloudInput(connection: api.CloudConnection | null, draft: Draft): api.CloudInput {
  const input: api.CloudInput = { type: draft.type, name: draft.name.trim(), root: draft.root.trim() };
  if (connection) input.id = connection.id;
  if (serverKind(draft.type)) {
    input.host = draft.host.trim();
    input.username = draft.username;
    if (draft.port.trim()) input.port = draft.port.trim();
    if (draft.type === "ftp") input.secure = draft.secure;
    if (draft.secret) input.password = draft.secret;
  } else if (draft.secret) input.token = draft.secret;
  return input;
}

function ConnectionForm(props: { connection: api.CloudConnection | null; onClose: () => void }) {
  const { connection } = props;
  const [draft, setDraft] = useState<Draft>(() => ({
    type: connection?.type ?? "sftp",
    name: connection?.name ?? "",
    host: connection?.host ?? "",
    port: connection?.port ? String(connection.port) : "",
    username: connection?.username ?? "",
    root: connection?.root ?? "/",
    secure: connection?.secure ?? true,
    secret: "",
  }));
  const set = (patch: Partial<Draft>) => setDraft((current) => ({ ...current, ...patch }));
  const save = useAction(async () => {
    takeAnswer(await api.cloudSave(cloudInput(connection, draft)));
    props.onClose();
  });
  const server = serverKind(draft.type);
  const kind = api.KINDS.find((entry) => entry.type === draft.type);
  const title = connection ? `Edit ${connection.name}` : "Add a cloud connection";
  return (
    <FormDialog
      title={title}
      class="cloud-form"
      error={save.error}
      canSave={!save.busy && !!draft.name.trim()}
      onSubmit={() => void save.run()}
      onClose={props.onClose}
    >
      <div class="row">
        <label class="field">
          <span>Name</span>
          <input value={draft.name} maxLength={200} required onInput={(event) => set({ name: event.currentTarget.value })} />
        </label>
        <label class="field">
          <span>Provider</span>
          <select
            value={draft.type}
            disabled={!!connection}
            onChange={(event) => set({ type: event.currentTarget.value, root: serverKind(event.currentTarget.value) ? "/" : "" })}
          >
            {api.KINDS.map((entry) => (
              <option key={entry.type} value={entry.type}>
                {entry.label}
              </option>
            ))}
          </select>
        </label>
      </div>
      {server && (
        <>
          <div class="row">
            <label class="field">
              <span>Host</span>
              <input value={draft.host} required onInput={(event) => set({ host: event.currentTarget.value })} />
            </label>
            <label class="field cloud-port">
              <span>Port</span>
              <input
                inputMode="numeric"
                value={draft.port}
                placeholder={String(kind?.port ?? "")}
                onInput={(event) => set({ port: event.currentTarget.value })}
              />
            </label>
          </div>
          <label class="field">
            <span>User name</span>
            <input value={draft.username} autoComplete="off" onInput={(event) => set({ username: event.currentTarget.value })} />
          </label>
        </>
      )}
      <label class="field">
        <span>{server ? "Password" : "Access token"}</span>
        <input
          type="password"
          autoComplete="new-password"
          value={draft.secret}
          placeholder={connection?.credentialConfigured ? "Saved; type a new one to replace it" : ""}
          onInput={(event) => set({ secret: event.currentTarget.value })}
        />
      </label>
      <label class="field">
        <span>Root folder</span>
        <input value={draft.root} placeholder={server ? "/" : "The provider's own"} onInput={(event) => set({ root: event.currentTarget.value })} />
      </label>
      {draft.type === "ftp" && (
        <label class="check">
          <input type="checkbox" checked={draft.secure} onChange={(event) => set({ secure: event.currentTarget.checked })} />
          Use TLS (FTPS)
        </label>
      )}
    </FormDialog>
  );
}

function TestOutcome(props: { connection: api.CloudConnection; result: api.CloudTest; onTrusted: () => void }) {
  const { connection, result } = props;
  const trust = useAction(async () => {
    await api.cloudTrust(connection.id, result.fingerprint ?? "");
    props.onTrusted();
  });
  if (!result.needsTrust) return <p role="status">The connection works.</p>;
  return (
    <HostKeyTrust
      name={connection.name}
      lead="The server's host key is not trusted yet:"
      fingerprint={result.fingerprint ?? ""}
      previous={connection.fingerprint || undefined}
      busy={trust.busy}
      error={trust.error}
      onTrust={() => void trust.run()}
    />
  );
}

/** Upload into the folder shown, and the chosen files' deletion after its plan. */
function BrowserActions(props: { connection: api.CloudConnection; view: BrowserView }) {
  const { connection, view } = props;
  const [plan, setPlan] = useState<api.DeletePlan | null>(null);
  const [report, setReport] = useState<string[]>([]);
  const upload = useAction(async () => {
    setReport([]);
    const results = await api.cloudUpload(connection.id, view.folder ?? undefined);
    setReport(
      results.map((result) =>
        result.uploaded ? `${result.name}: uploaded` : result.skipped ? `${result.name}: skipped` : `${result.name}: ${result.error ?? "not uploaded"}`,
      ),
    );
    if (results.length > 0) await view.reload();
  });
  const planDelete = useAction(async () => {
    setReport([]);
    setPlan(
      await api.cloudDeletePlan(
        connection.id,
        view.selected.map((entry) => entry.id),
      ),
    );
  });
  const remove = useAction(async (token: string) => {
    setPlan(null);
    const results = await api.cloudDelete(token);
    setReport(results.map((result) => (result.deleted ? `${result.name}: deleted` : `${result.name}: ${result.error ?? "not deleted"}`)));
    await view.reload();
  });
  return (
    <>
      <div class="row">
        <button type="button" disabled={upload.busy || view.folder === null} onClick={() => void upload.run()}>
          {upload.busy ? "Uploading…" : "Upload files here"}
        </button>
        <button type="button" class="danger" disabled={view.selected.length === 0 || planDelete.busy || remove.busy} onClick={() => void planDelete.run()}>
          {remove.busy ? "Deleting…" : view.selected.length > 0 ? `Delete ${view.selected.length} chosen` : "Delete chosen"}
        </button>
      </div>
      <ErrorText text={upload.error || planDelete.error || remove.error} />
      {report.length > 0 && (
        <div role="status">
          <ul class="cloud-report" aria-label="What was done">
            {report.map((line, index) => (
              <li key={index}>{line}</li>
            ))}
          </ul>
        </div>
      )}
      {plan && (
        <Dialog title={`Delete from ${plan.provider}?`} onClose={() => setPlan(null)}>
          <p>These files are deleted from the cloud storage. This cannot be taken back.</p>
          <ul class="cloud-plan" aria-label="Files to delete">
            {plan.names.map((name, index) => (
              <li key={index}>{name}</li>
            ))}
          </ul>
          <div class="dialog-actions">
            <button type="button" onClick={() => setPlan(null)}>
              Cancel
            </button>
            <button type="button" class="primary danger-fill" onClick={() => void remove.run(plan.token)}>
              Delete {plan.names.length === 1 ? "the file" : `${plan.names.length} files`}
            </button>
          </div>
        </Dialog>
      )}
    </>
  );
}

function Connection(props: {
  connection: api.CloudConnection;
  browsing: boolean;
  onBrowse: () => void;
  onEdit: () => void;
  onRemove: (event: Event) => void;
  onChanged: () => void;
}) {
  const { connection } = props;
  const [result, setResult] = useState<api.CloudTest | null>(null);
  const [trusted, setTrusted] = useState(false);
  const test = useAction(async () => {
    setResult(null);
    setTrusted(false);
    setResult(await api.cloudTest(connection.id));
  });
  const titleId = `cloud-${connection.id}`;
  const testLabel = test.busy ? "Testing…" : "Test";
  const where = serverKind(connection.type) ? `${connection.host}:${connection.port}${connection.username ? ` · ${connection.username}` : ""}` : "";
  return (
    <li class="cloud-connection" aria-labelledby={titleId}>
      <h4 id={titleId}>{connection.name}</h4>
      <p class="muted">
        {[
          api.kindLabel(connection.type),
          where,
          connection.root ? `root ${connection.root}` : "",
          connection.credentialConfigured ? "credential saved" : "no credential",
        ]
          .filter(Boolean)
          .join(" · ")}
      </p>
      {connection.fingerprint && (
        <p class="muted">
          Trusted host key: <code class="fingerprint">{connection.fingerprint}</code>
        </p>
      )}
      <div class="row">
        <button type="button" aria-label={`${testLabel} ${connection.name}`} disabled={test.busy} onClick={() => void test.run()}>
          {testLabel}
        </button>
        <button
          type="button"
          aria-label={props.browsing ? `Close files of ${connection.name}` : `Browse ${connection.name}`}
          aria-expanded={props.browsing}
          onClick={props.onBrowse}
        >
          {props.browsing ? "Close files" : "Browse"}
        </button>
        <button type="button" aria-label={`Edit ${connection.name}`} onClick={props.onEdit}>
          Edit
        </button>
        <button type="button" class="danger" aria-label={`Remove ${connection.name}`} onClick={props.onRemove}>
          Remove
        </button>
      </div>
      <ErrorText text={test.error} />
      {trusted && <p role="status">Host key trusted. Test again to connect.</p>}
      {result && !trusted && (
        <TestOutcome
          connection={connection}
          result={result}
          onTrusted={() => {
            setTrusted(true);
            props.onChanged();
          }}
        />
      )}
      {props.browsing && <CloudBrowser connection={connection} limit={100} actions={(view) => <BrowserActions connection={connection} view={view} />} />}
    </li>
  );
}

export function CloudSection() {
  const [status, setStatus] = useState<api.CloudStatus | null>(null);
  const [editing, setEditing] = useState<api.CloudConnection | "new" | null>(null);
  const [browsing, setBrowsing] = useState("");
  // Read again after each change; a read asked while another runs is kept, the newest answer shown.
  const load = useLoader(api.cloudStatus, setStatus);
  const removal = useRemoval(
    (connection: api.CloudConnection) => ({
      title: `Remove ${connection.name}?`,
      text: "The connection and its saved credential are removed. Files already attached to chats stay.",
      action: "Remove",
    }),
    async (connection: api.CloudConnection) => {
      takeAnswer(await api.cloudRemove(connection.id));
      await load.run();
    },
  );
  useEffect(() => void load.run(), []);
  const reload = () => void load.run();
  const providers = status?.providers ?? [];
  const list = useRef<HTMLUListElement>(null);
  useRowFocus(list, providers);
  return (
    <section aria-labelledby="cloud-title" class="cloud-section">
      <h3 id="cloud-title">Cloud storage</h3>
      <p class="muted">Files from these connections can be attached to a chat, and edited copies published back.</p>
      {status && !status.credentialStorageAvailable && (
        <p class="error-text">This computer cannot keep cloud credentials safely, so no connection can be saved.</p>
      )}
      {status?.connectionsUnavailable && <p class="error-text">The saved connections could not be read.</p>}
      <ErrorText text={load.error} />
      {status && providers.length === 0 && <p class="muted">No cloud connection yet.</p>}
      {providers.length > 0 && (
        <ul class="cloud-connections" ref={list}>
          {providers.map((connection) => (
            <Connection
              key={connection.id}
              connection={connection}
              browsing={browsing === connection.id}
              onBrowse={() => setBrowsing(browsing === connection.id ? "" : connection.id)}
              onEdit={() => setEditing(connection)}
              onRemove={(event) => removal.ask(connection, event)}
              onChanged={reload}
            />
          ))}
        </ul>
      )}
      <button type="button" disabled={!status?.credentialStorageAvailable} onClick={() => setEditing("new")}>
        Add a cloud connection
      </button>
      {editing && (
        <ConnectionForm
          connection={editing === "new" ? null : editing}
          onClose={() => {
            setEditing(null);
            reload();
          }}
        />
      )}
      {removal.shown}
    </section>
  );
}
