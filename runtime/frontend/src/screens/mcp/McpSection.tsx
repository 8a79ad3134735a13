// The MCP servers: each with its state, connected and disconnected by hand,
// its tools, resources and prompts listed; added, edited and deleted. The
// arguments, environment values and headers are written here and never shown
// back: an edit that leaves them empty keeps the saved ones.
import { useEffect, useState } from "preact/hooks";
import { Name } from "../../render";
import { view } from "../../state/workspace";
import { useAction, useLoader } from "../../ui/action";
import { ErrorText } from "../../ui/ErrorText";
import { useRemoval } from "../../ui/Removal";
import { FormDialog, WriteOnlyField } from "../../ui/form/FormDialog";
import * as calls from "./api";
import "./mcp.css";

/** A stored server as the state holds it (no private values). */
interface Stored {
  id: string;
  redactArguments?: boolean;
  scope?: string;
  projectId?: string | null;
  cwd?: string;
}

type Pairs = { ok: true; value: Record<string, string> } | { ok: false; error: string };

/** "NAME=value" (or "Name: value") lines as a map; an empty text is none. */
export function readPairs(text: string, separator: "=" | ":", what: string): Pairs {
  const value: Record<string, string> = {};
  for (const line of text.split("\n")) {
    if (!line.trim()) continue;
    const at = line.indexOf(separator);
    const name = at > 0 ? line.slice(0, at).trim() : "";
    if (!name) return { ok: false, error: `Write each ${what} as a name, "${separator}", then its value.` };
    value[name] = line.slice(at + 1).replace(/^ /, "");
  }
  return { ok: true, value };
}

const savedText = (count: number, hint: string) => (count > 0 ? `${count} saved; leave empty to keep them` : hint);

interface Draft {
  name: string;
  enabled: boolean;
  transport: "stdio" | "http";
  command: string;
  cwd: string;
  args: string;
  env: string;
  envAllowlist: string;
  url: string;
  headers: string;
  timeoutMs: string;
  redactArguments: boolean;
  projectOnly: boolean;
  clear: { args: boolean; env: boolean; headers: boolean };
}

function startDraft(status: calls.McpStatus | null, stored: Stored | undefined): Draft {
  return {
    name: status?.name ?? "",
    enabled: status?.enabled ?? true,
    transport: status?.transport ?? "stdio",
    command: status?.command ?? "",
    cwd: stored?.cwd ?? "",
    args: "",
    env: "",
    envAllowlist: (status?.envAllowlist ?? []).join(" "),
    url: status?.endpoint ?? "",
    headers: "",
    timeoutMs: String(status?.timeoutMs ?? 30000),
    redactArguments: stored?.redactArguments ?? true,
    projectOnly: stored?.scope === "project",
    clear: { args: false, env: false, headers: false },
  };
}

/** The settings "mcp-save" gets for this draft, or the first fault in it. */
export function mcpSettings(status: calls.McpStatus | null, draft: Draft, projectId: string): calls.McpSettings | string {
  const value: calls.McpSettings = {
    name: draft.name.trim(),
    enabled: draft.enabled,
    transport: draft.transport,
    timeoutMs: Number(draft.timeoutMs) || 30000,
    redactArguments: draft.redactArguments,
    scope: draft.projectOnly && projectId ? "project" : "global",
  };
  if (status) value.id = status.id;
  if (value.scope === "project") value.projectId = projectId;
  if (draft.transport === "stdio") {
    value.command = draft.command;
    if (draft.cwd.trim()) value.cwd = draft.cwd.trim();
    value.envAllowlist = draft.envAllowlist.split(/[\s,]+/).filter(Boolean);
    if (draft.clear.args) value.args = [];
    else if (draft.args.trim()) value.args = draft.args.split("\n").filter((line) => line !== "");
    if (draft.clear.env) value.env = {};
    else if (draft.env.trim()) {
      const env = readPairs(draft.env, "=", "variable");
      if (!env.ok) return env.error;
      value.env = env.value;
    }
  } else {
    value.url = draft.url.trim();
    if (draft.clear.headers) value.headers = {};
    else if (draft.headers.trim()) {
      const headers = readPairs(draft.headers, ":", "header");
      if (!headers.ok) return headers.error;
      value.headers = headers.value;
    }
  }
  return value;
}

function ServerForm(props: { status: calls.McpStatus | null; stored: Stored | undefined; onSaved: () => void; onClose: () => void }) {
  const { status } = props;
  const state = view.value;
  const projectId = state?.activeProjectId ?? "";
  const project = state?.projects.find((entry) => entry.id === projectId);
  const [draft, setDraft] = useState(() => startDraft(status, props.stored));
  const [fault, setFault] = useState("");
  // From the draft as it is now: two inputs before the next render both count.
  const set = (patch: Partial<Draft>) => setDraft((current) => ({ ...current, ...patch }));
  const clear = (member: keyof Draft["clear"], on: boolean) => setDraft((current) => ({ ...current, clear: { ...current.clear, [member]: on }, [member]: "" }));
  const save = useAction(async () => {
    const value = mcpSettings(status, draft, projectId);
    if (typeof value === "string") {
      setFault(value);
      return;
    }
    setFault("");
    await calls.mcpSave(value);
    props.onSaved();
    props.onClose();
  });
  const title = status ? `Edit ${status.name}` : "Add an MCP server";
  return (
    <FormDialog
      title={title}
      class="mcp-form"
      error={fault || save.error}
      canSave={!save.busy && !!draft.name.trim()}
      onSubmit={() => void save.run()}
      onClose={props.onClose}
    >
      <label class="field">
        <span>Name</span>
        <input value={draft.name} maxLength={120} required onInput={(event) => set({ name: event.currentTarget.value })} />
      </label>
      <label class="field">
        <span>How it is reached</span>
        <select value={draft.transport} onChange={(event) => set({ transport: event.currentTarget.value as Draft["transport"] })}>
          <option value="stdio">A program on this machine</option>
          <option value="http">Streamable HTTP</option>
        </select>
      </label>
      {draft.transport === "stdio" ? (
        <>
          <label class="field">
            <span>Program</span>
            <input value={draft.command} required onInput={(event) => set({ command: event.currentTarget.value })} />
          </label>
          <WriteOnlyField
            multiline
            label="Arguments"
            clearLabel="Remove the saved arguments"
            saved={(status?.argumentCount ?? 0) > 0}
            placeholder={savedText(status?.argumentCount ?? 0, "One a line")}
            value={draft.args}
            clear={draft.clear.args}
            onValue={(args) => set({ args })}
            onClear={(on) => clear("args", on)}
          />
          <label class="field">
            <span>Working folder</span>
            <input value={draft.cwd} onInput={(event) => set({ cwd: event.currentTarget.value })} />
          </label>
          <WriteOnlyField
            multiline
            label="Environment"
            clearLabel="Remove the saved environment"
            saved={(status?.envKeys.length ?? 0) > 0}
            placeholder={savedText(status?.envKeys.length ?? 0, "NAME=value, one a line")}
            value={draft.env}
            clear={draft.clear.env}
            onValue={(env) => set({ env })}
            onClear={(on) => clear("env", on)}
          />
          {status && status.envKeys.length > 0 && <p class="muted">Saved variables: {status.envKeys.join(", ")}</p>}
          <label class="field">
            <span>Variables passed on from Wrenhollow's environment</span>
            <input value={draft.envAllowlist} placeholder="NAME OTHER_NAME" onInput={(event) => set({ envAllowlist: event.currentTarget.value })} />
          </label>
        </>
      ) : (
        <>
          <label class="field">
            <span>Address</span>
            <input value={draft.url} required placeholder="https://" onInput={(event) => set({ url: event.currentTarget.value })} />
          </label>
          <WriteOnlyField
            multiline
            label="Headers"
            clearLabel="Remove the saved headers"
            saved={(status?.headerKeys.length ?? 0) > 0}
            placeholder={savedText(status?.headerKeys.length ?? 0, "Name: value, one a line")}
            value={draft.headers}
            clear={draft.clear.headers}
            onValue={(headers) => set({ headers })}
            onClear={(on) => clear("headers", on)}
          />
          {status && status.headerKeys.length > 0 && <p class="muted">Saved headers: {status.headerKeys.join(", ")}</p>}
        </>
      )}
      <label class="field">
        <span>Time limit per request (ms)</span>
        <input type="number" min={250} max={120000} step={1} value={draft.timeoutMs} onInput={(event) => set({ timeoutMs: event.currentTarget.value })} />
      </label>
      <label class="row">
        <input type="checkbox" checked={draft.redactArguments} onChange={(event) => set({ redactArguments: event.currentTarget.checked })} />
        Hide the arguments from what the assistant sees
      </label>
      {project && (
        <label class="row">
          <input type="checkbox" checked={draft.projectOnly} onChange={(event) => set({ projectOnly: event.currentTarget.checked })} />
          Only for the project {project.name}
        </label>
      )}
      <label class="row">
        <input type="checkbox" checked={draft.enabled} onChange={(event) => set({ enabled: event.currentTarget.checked })} />
        Enabled
      </label>
    </FormDialog>
  );
}

const KINDS: { kind: calls.CatalogKind; label: string }[] = [
  { kind: "tools", label: "Tools" },
  { kind: "resources", label: "Resources" },
  { kind: "prompts", label: "Prompts" },
];

function CatalogList(props: { server: calls.McpStatus }) {
  const { server } = props;
  const [shown, setShown] = useState<{ kind: calls.CatalogKind; items: calls.CatalogItem[]; truncated: boolean } | null>(null);
  const read = useAction(async (kind: calls.CatalogKind) => setShown({ kind, ...(await calls.mcpCatalog(server.id, kind)) }));
  const offered = KINDS.filter((entry) => (entry.kind === "tools" ? server.tools > 0 : server[entry.kind]));
  const label = KINDS.find((entry) => entry.kind === shown?.kind)?.label ?? "";
  return (
    <>
      <div class="row">
        {offered.map((entry) => (
          <button key={entry.kind} type="button" aria-pressed={shown?.kind === entry.kind} disabled={read.busy} onClick={() => void read.run(entry.kind)}>
            {entry.label}
          </button>
        ))}
      </div>
      <ErrorText text={read.error} />
      {shown && (
        <ul class="mcp-catalog" aria-label={`${label} of ${server.name}`}>
          {shown.items.length === 0 && <li class="muted">None.</li>}
          {shown.items.map((item, index) => (
            <li key={`${item.name ?? item.uri ?? ""}-${index}`}>
              <code>
                <Name text={item.name ?? item.uri ?? item.title ?? ""} />
              </code>
              {item.description && <span class="muted"> {item.description}</span>}
            </li>
          ))}
          {shown.truncated && <li class="muted">The server has more than these.</li>}
        </ul>
      )}
    </>
  );
}

const STATES: Record<string, string> = { connected: "Connected", disconnected: "Not connected", connecting: "Connecting", error: "Failed" };

function Server(props: { server: calls.McpStatus; onEdit: () => void; onDelete: (event: Event) => void; onChanged: (status?: calls.McpStatus) => void }) {
  const { server } = props;
  const connect = useAction(async () => props.onChanged(await calls.mcpConnect(server.id)));
  const disconnect = useAction(async () => {
    await calls.mcpDisconnect(server.id);
    props.onChanged();
  });
  const titleId = `mcp-${server.id}`;
  const connected = server.state === "connected";
  return (
    <li class="mcp-server" aria-labelledby={titleId}>
      <div class="row">
        <h4 id={titleId}>{server.name}</h4>
        <span class="muted">
          {server.transport === "stdio" ? server.command : server.endpoint}
          {server.enabled ? "" : " · turned off"}
        </span>
      </div>
      <p role="status" class="mcp-state">
        {STATES[server.state] ?? server.state}
        {connected && server.serverName ? ` to ${server.serverName}${server.serverVersion ? ` ${server.serverVersion}` : ""}` : ""}
        {connected ? ` · ${server.tools} ${server.tools === 1 ? "tool" : "tools"}${server.toolCatalogTruncated ? " (more not listed)" : ""}` : ""}
      </p>
      <ErrorText text={server.error || connect.error || disconnect.error} />
      <div class="row">
        {connected ? (
          <button type="button" aria-label={`Disconnect ${server.name}`} disabled={disconnect.busy} onClick={() => void disconnect.run()}>
            Disconnect
          </button>
        ) : (
          <button type="button" aria-label={`Connect ${server.name}`} disabled={connect.busy || !server.enabled} onClick={() => void connect.run()}>
            {connect.busy ? "Connecting…" : "Connect"}
          </button>
        )}
        <button type="button" aria-label={`Edit ${server.name}`} onClick={props.onEdit}>
          Edit
        </button>
        <button type="button" class="danger" aria-label={`Delete ${server.name}`} onClick={props.onDelete}>
          Delete
        </button>
      </div>
      {connected && <CatalogList server={server} />}
    </li>
  );
}

export function McpSection() {
  const stored = (view.value?.mcpServers ?? []) as Stored[];
  const [servers, setServers] = useState<calls.McpStatus[] | null>(null);
  const [editing, setEditing] = useState<calls.McpStatus | "new" | null>(null);
  const load = useLoader(calls.mcpStatus, setServers);
  const removal = useRemoval(
    (server: calls.McpStatus) => ({
      title: `Delete ${server.name}?`,
      text: "The server is disconnected and its saved settings, arguments and environment are removed.",
    }),
    async (server: calls.McpStatus) => {
      await calls.mcpDelete(server.id);
      await load.run();
    },
  );
  useEffect(() => void load.run(), []);
  const changed = (status?: calls.McpStatus) => {
    if (status) setServers((now) => now && now.map((entry) => (entry.id === status.id ? status : entry)));
    void load.run();
  };
  return (
    <section aria-labelledby="mcp-title" class="mcp-section">
      <h3 id="mcp-title">MCP servers</h3>
      <p class="muted">Tools and data from other programs; the assistant asks before it uses them.</p>
      <ErrorText text={load.error} />
      {servers && servers.length === 0 && <p class="muted">No MCP server yet.</p>}
      {servers && servers.length > 0 && (
        <ul class="mcp-list">
          {servers.map((server) => (
            <Server key={server.id} server={server} onEdit={() => setEditing(server)} onDelete={(event) => removal.ask(server, event)} onChanged={changed} />
          ))}
        </ul>
      )}
      <button type="button" onClick={() => setEditing("new")}>
        Add an MCP server
      </button>
      {editing && (
        <ServerForm
          status={editing === "new" ? null : editing}
          stored={editing === "new" ? undefined : stored.find((entry) => entry.id === editing.id)}
          onSaved={() => void load.run()}
          onClose={() => setEditing(null)}
        />
      )}
      {removal.shown}
    </section>
  );
}
