// The current project's saved connections (the vault): listed, added, edited,
// deleted and tested. A test that meets a host key the entry does not trust
// shows its fingerprint, and only then can the person trust it. Passwords are
// written here and never shown back.
import { useEffect, useState } from "preact/hooks";
import { view } from "../../state/workspace";
import { useAction, useLoader } from "../../ui/action";
import { ErrorText } from "../../ui/ErrorText";
import { useRemoval } from "../../ui/Removal";
import { HostKeyTrust } from "../../ui/HostKeyTrust";
import { FormDialog, WriteOnlyField } from "../../ui/form/FormDialog";
import * as calls from "./api";
import "./vault.css";

const TYPES: { type: calls.VaultType; label: string; port: number }[] = [
  { type: "sftp", label: "SFTP", port: 22 },
  { type: "ssh", label: "SSH", port: 22 },
  { type: "ftps", label: "FTPS", port: 21 },
  { type: "https", label: "HTTPS", port: 443 },
];
const typeLabel = (type: string) => TYPES.find((entry) => entry.type === type)?.label ?? type;

interface Draft {
  tag: string;
  type: calls.VaultType;
  host: string;
  port: string;
  basePath: string;
  username: string;
  password: string;
  removePassword: boolean;
  authType: string;
  actions: string;
}

function startDraft(entry: calls.VaultEntry | null): Draft {
  return {
    tag: entry?.tag ?? "",
    type: entry?.type ?? "sftp",
    host: entry?.host ?? "",
    port: entry ? String(entry.port) : "",
    basePath: entry?.basePath ?? "/",
    username: entry?.username ?? "",
    password: "",
    removePassword: false,
    authType: entry?.authType ?? "basic",
    actions: entry?.actions ?? "",
  };
}

/** What "vault-save" gets for this draft: a password only when one was typed (or its removal asked). */
export function vaultInput(entry: calls.VaultEntry | null, draft: Draft): calls.VaultInput {
  const input: calls.VaultInput = {
    tag: draft.tag.trim(),
    type: draft.type,
    host: draft.host.trim(),
    port: draft.port.trim(),
    basePath: draft.basePath.trim(),
    username: draft.username,
    actions: draft.actions,
  };
  if (entry) input.id = entry.id;
  if (draft.type === "https") input.authType = draft.authType;
  if (draft.removePassword) input.password = "";
  else if (draft.password) input.password = draft.password;
  return input;
}

function EntryForm(props: { projectId: string; entry: calls.VaultEntry | null; onSaved: () => void; onClose: () => void }) {
  const { entry } = props;
  const [draft, setDraft] = useState(() => startDraft(entry));
  // From the draft as it is now: two inputs before the next render both count.
  const set = (patch: Partial<Draft>) => setDraft((current) => ({ ...current, ...patch }));
  const save = useAction(async () => {
    await calls.vaultSave(props.projectId, vaultInput(entry, draft));
    props.onSaved();
    props.onClose();
  });
  const title = entry ? `Edit ${entry.tag}` : "Add a connection";
  const port = TYPES.find((item) => item.type === draft.type)?.port;
  return (
    <FormDialog
      title={title}
      class="vault-form"
      error={save.error}
      canSave={!save.busy && !!draft.tag.trim() && !!draft.host.trim()}
      onSubmit={() => void save.run()}
      onClose={props.onClose}
    >
      <div class="row">
        <label class="field">
          <span>Tag</span>
          <input value={draft.tag} maxLength={64} required onInput={(event) => set({ tag: event.currentTarget.value })} />
        </label>
        <label class="field">
          <span>Type</span>
          <select value={draft.type} onChange={(event) => set({ type: event.currentTarget.value as calls.VaultType })}>
            {TYPES.map((item) => (
              <option key={item.type} value={item.type}>
                {item.label}
              </option>
            ))}
          </select>
        </label>
      </div>
      <div class="row">
        <label class="field">
          <span>Host</span>
          <input value={draft.host} required onInput={(event) => set({ host: event.currentTarget.value })} />
        </label>
        <label class="field vault-port">
          <span>Port</span>
          <input inputMode="numeric" value={draft.port} placeholder={String(port ?? "")} onInput={(event) => set({ port: event.currentTarget.value })} />
        </label>
      </div>
      <label class="field">
        <span>Base folder</span>
        <input value={draft.basePath} onInput={(event) => set({ basePath: event.currentTarget.value })} />
      </label>
      <label class="field">
        <span>User name</span>
        <input value={draft.username} autoComplete="off" onInput={(event) => set({ username: event.currentTarget.value })} />
      </label>
      <WriteOnlyField
        label={draft.type === "https" ? "Password or API token" : "Password"}
        clearLabel="Remove the saved password"
        value={draft.password}
        saved={entry?.passwordConfigured === true}
        placeholder={entry?.passwordConfigured ? "Saved; type a new one to replace it" : ""}
        clear={draft.removePassword}
        onValue={(password) => set({ password })}
        onClear={(removePassword) => set({ removePassword, password: "" })}
      />
      {draft.type === "https" && (
        <label class="field">
          <span>Sign-in</span>
          <select value={draft.authType} onChange={(event) => set({ authType: event.currentTarget.value })}>
            <option value="none">None</option>
            <option value="basic">User name and password</option>
            <option value="bearer">Bearer token</option>
          </select>
        </label>
      )}
      <label class="field">
        <span>What it is for, and what the assistant may do with it</span>
        <textarea rows={3} value={draft.actions} onInput={(event) => set({ actions: event.currentTarget.value })} />
      </label>
    </FormDialog>
  );
}

/** A test's outcome: it worked, it failed, or a host key waits for the person's trust. */
function TestOutcome(props: { projectId: string; entry: calls.VaultEntry; result: calls.VaultTest; onTrusted: () => void }) {
  const { result, entry } = props;
  const trust = useAction(async () => {
    await calls.vaultTrust(props.projectId, entry.id, result.fingerprint ?? "");
    props.onTrusted();
  });
  if (!result.trustRequired) {
    return (
      <p role="status" class={result.ok === false ? "error-text" : ""}>
        {result.ok === false ? result.message || "The test did not pass." : "The connection works."}
      </p>
    );
  }
  return (
    <HostKeyTrust
      name={entry.tag}
      message={result.message}
      lead="The server's host key:"
      fingerprint={result.fingerprint ?? ""}
      previous={result.mismatch ? result.trustedFingerprint : undefined}
      busy={trust.busy}
      error={trust.error}
      onTrust={() => void trust.run()}
    />
  );
}

function Entry(props: { projectId: string; entry: calls.VaultEntry; onEdit: () => void; onDelete: (event: Event) => void; onChanged: () => void }) {
  const { entry } = props;
  const [result, setResult] = useState<calls.VaultTest | null>(null);
  const [trusted, setTrusted] = useState(false);
  const test = useAction(async () => {
    setResult(null);
    setTrusted(false);
    setResult(await calls.vaultTest(props.projectId, entry.id));
  });
  const titleId = `vault-${entry.id}`;
  return (
    <li class="vault-entry" aria-labelledby={titleId}>
      <h4 id={titleId}>{entry.tag}</h4>
      <p class="muted">
        {typeLabel(entry.type)} · {entry.host}:{entry.port}
        {entry.basePath && entry.basePath !== "/" ? ` · ${entry.basePath}` : ""}
        {entry.username ? ` · ${entry.username}` : ""} · {entry.passwordConfigured ? "password saved" : "no password"}
      </p>
      {entry.hostFingerprint && (
        <p class="muted">
          Trusted host key: <code class="fingerprint">{entry.hostFingerprint}</code>
        </p>
      )}
      {entry.actions && <p class="vault-actions">{entry.actions}</p>}
      <div class="row">
        <button type="button" aria-label={`Edit ${entry.tag}`} onClick={props.onEdit}>
          Edit
        </button>
        <button type="button" aria-label={`Test ${entry.tag}`} disabled={test.busy} onClick={() => void test.run()}>
          {test.busy ? "Testing…" : "Test"}
        </button>
        <button type="button" class="danger" aria-label={`Delete ${entry.tag}`} onClick={props.onDelete}>
          Delete
        </button>
      </div>
      <ErrorText text={test.error} />
      {trusted && <p role="status">Host key trusted. Test again to connect.</p>}
      {result && !trusted && (
        <TestOutcome
          projectId={props.projectId}
          entry={entry}
          result={result}
          onTrusted={() => {
            setTrusted(true);
            props.onChanged();
          }}
        />
      )}
    </li>
  );
}

export function VaultSection() {
  const state = view.value;
  const projectId = state?.activeProjectId ?? "";
  const project = state?.projects.find((entry) => entry.id === projectId);
  const [listing, setListing] = useState<calls.VaultListing | null>(null);
  const [editing, setEditing] = useState<calls.VaultEntry | "new" | null>(null);
  const load = useLoader(() => calls.vaultList(projectId), setListing);
  const removal = useRemoval(
    (entry: calls.VaultEntry) => ({ title: `Delete ${entry.tag}?`, text: "The saved connection and its password are removed from this project." }),
    async (entry: calls.VaultEntry) => {
      await calls.vaultDelete(projectId, entry.id);
      await load.run();
    },
  );
  useEffect(() => {
    setListing(null);
    void load.run();
  }, [projectId]);
  const reload = () => void load.run();
  return (
    <section aria-labelledby="vault-title" class="vault-section">
      <h3 id="vault-title">Saved connections</h3>
      <p class="muted">
        {project ? `For the project ${project.name}. ` : ""}
        The assistant may use these only with your approval each time.
      </p>
      {listing?.storage.message && <p class="muted">{listing.storage.message}</p>}
      <ErrorText text={load.error} />
      {listing && listing.entries.length === 0 && <p class="muted">No saved connection yet.</p>}
      {listing && listing.entries.length > 0 && (
        <ul class="vault-list">
          {listing.entries.map((entry) => (
            <Entry
              key={entry.id}
              projectId={projectId}
              entry={entry}
              onEdit={() => setEditing(entry)}
              onDelete={(event) => removal.ask(entry, event)}
              onChanged={reload}
            />
          ))}
        </ul>
      )}
      <button type="button" disabled={!listing || listing.storage.locked} onClick={() => setEditing("new")}>
        Add a connection
      </button>
      {editing && <EntryForm projectId={projectId} entry={editing === "new" ? null : editing} onSaved={reload} onClose={() => setEditing(null)} />}
      {removal.shown}
    </section>
  );
}
