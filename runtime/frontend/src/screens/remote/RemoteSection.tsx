// Remote access in the settings: the server on or off, on this computer only
// or on the local network; a device paired with its projects and what it may
// do, by an 8-digit code shown large while it lasts; a token for scripts,
// shown once; the paired devices and the tokens, each revoked on its own.
// The engine lists live tokens but not the sessions pairings made, so the
// devices paired from this window are remembered here to be revoked later.
import { useEffect, useRef, useState } from "preact/hooks";
import { view } from "../../state/workspace";
import { useAction, useApplied, useGroupSend, useLoader, waitText } from "../../ui/action";
import { ErrorText } from "../../ui/ErrorText";
import { useFocusReturn, useRowFocus } from "../../ui/row-focus";
import * as api from "./api";
import "./remote.css";

export interface PairedDevice {
  id: string;
  name: string;
  projectIds: string[];
  scopes: string[];
  /** When the code was armed, milliseconds since 1970. */
  pairedAt: number;
}

const DEVICES_KEY = "wrenhollow.remote.devices";
// A code lasts 5 minutes and the session it makes a day: a device paired
// longer ago than both can hold no session any more.
const DEVICE_LIFETIME_MS = (300 + 86_400) * 1000;
const DEFAULT_PORT = 47832;
const DEFAULT_SCOPES = ["projects:read", "chats:read", "messages:send", "chats:steer", "chats:stop"];

export function readDevices(): PairedDevice[] {
  try {
    const stored: unknown = JSON.parse(localStorage.getItem(DEVICES_KEY) ?? "[]");
    if (!Array.isArray(stored)) return [];
    const now = Date.now();
    return (stored as PairedDevice[]).filter((entry) => typeof entry?.id === "string" && now - entry.pairedAt < DEVICE_LIFETIME_MS);
  } catch {
    return [];
  }
}

function writeDevices(devices: PairedDevice[]): void {
  localStorage.setItem(DEVICES_KEY, JSON.stringify(devices));
}

function toggled(list: string[], item: string, on: boolean): string[] {
  return on ? (list.includes(item) ? list : [...list, item]) : list.filter((entry) => entry !== item);
}

const projectName = (id: string) => view.value?.projects.find((project) => project.id === id)?.name ?? id;

/** "Projects: Site · Read the chats, Send messages": what a credential covers. */
function grantText(projectIds: string[], scopes: string[]): string {
  const projects = projectIds.length ? projectIds.map(projectName).join(", ") : "none";
  return `Projects: ${projects} · ${scopes.map(api.scopeLabel).join(", ")}`;
}

/**
 * The server's settings: the box and the choice apply as soon as they
 * change; the address and the port are typed, and go together with Save.
 * Each sends all four, the others as stored.
 */
function ServerForm(props: { state: api.RemoteState; onSaved: () => Promise<void> }) {
  const { settings } = props.state;
  const configure = async (next: api.RemoteSettings) => {
    try {
      await api.remoteConfigure(next);
    } finally {
      // A refused start has stopped the server all the same: what runs is read again.
      await props.onSaved();
    }
  };
  const send = useGroupSend(settings, configure);
  const enabled = useApplied(settings.enabled, (on: boolean) => send({ enabled: on }));
  const lan = useApplied(settings.lan, (on: boolean) => send({ lan: on }));
  const storedPort = settings.port ? String(settings.port) : "";
  const [draft, setDraft] = useState<{ address: string; port: string } | null>(null);
  const typed = draft ?? { address: settings.address, port: storedPort };
  const [said, setSaid] = useState("");
  const save = useAction(async () => {
    setSaid("");
    const number = typed.port.trim() === "" ? 0 : Number(typed.port.trim());
    if (!Number.isInteger(number) || number < 0 || number > 65535) throw new Error("The port is a whole number from 0 to 65535.");
    const sent = draft;
    await send({ address: typed.address.trim(), port: number });
    // What was typed while it saved stays.
    setDraft((now) => (now === sent ? null : now));
    setSaid("Saved.");
  });
  const edit = (patch: Partial<{ address: string; port: string }>) => {
    setSaid("");
    setDraft({ ...typed, ...patch });
  };
  // A refused start leaves the server's state holding the same words, said above the form: not twice.
  const own = (text: string) => (text === props.state.error ? "" : text);
  return (
    <div class="remote-server">
      <div class="settings-check">
        <div class="row">
          <label class="row">
            <input
              type="checkbox"
              checked={enabled.shown}
              aria-busy={enabled.busy ? "true" : undefined}
              onChange={(event) => enabled.set(event.currentTarget.checked)}
            />
            Turn on remote access
          </label>
          {enabled.busy && <span class="muted">Saving…</span>}
        </div>
        <ErrorText text={own(enabled.error)} />
      </div>
      <fieldset aria-busy={lan.busy ? "true" : undefined}>
        <legend>Who can connect</legend>
        <label class="row">
          <input type="radio" name="remote-reach" checked={!lan.shown} onChange={() => lan.set(false)} />
          This computer only
        </label>
        <label class="row">
          <input type="radio" name="remote-reach" checked={lan.shown} onChange={() => lan.set(true)} />
          Devices on the local network
        </label>
        {lan.busy && <span class="muted">Saving…</span>}
        <ErrorText text={own(lan.error)} />
      </fieldset>
      <form
        aria-label="Where it listens"
        onSubmit={(event) => {
          event.preventDefault();
          void save.run();
        }}
      >
        <label class="field">
          <span>Address{lan.shown ? " (this computer's private IP address)" : " (used on the local network)"}</span>
          <input value={typed.address} inputMode="decimal" onInput={(event) => edit({ address: event.currentTarget.value })} />
        </label>
        <label class="field remote-port">
          <span>Port (empty for {DEFAULT_PORT})</span>
          <input value={typed.port} inputMode="numeric" onInput={(event) => edit({ port: event.currentTarget.value })} />
        </label>
        <ErrorText text={own(save.error)} />
        <div class="row">
          <button type="submit" class="primary" disabled={save.busy || draft === null}>
            Save
          </button>
          <span class="muted" role="status">
            {save.busy ? "Saving…" : said}
          </span>
        </div>
      </form>
    </div>
  );
}

/** The armed code, large, with the time it has left. */
function PairingCode(props: { pairing: api.Pairing; armedAt: number; onDone: () => void }) {
  const [now, setNow] = useState(() => Date.now());
  const left = props.armedAt + props.pairing.expiresIn * 1000 - now;
  useEffect(() => {
    if (left <= 0) return;
    const timer = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(timer);
  }, [left > 0]);
  const digits = props.pairing.code;
  return (
    <div class="remote-code" role="group" aria-label="Pairing code">
      <p class="remote-code-digits" aria-label={`Pairing code ${digits.split("").join(" ")}`}>
        {digits.slice(0, 4)}
        <span class="remote-code-gap"> </span>
        {digits.slice(4)}
      </p>
      <p class="muted" aria-live="polite">
        {left > 0 ? `Enter it on the device's remote page within ${waitText(left)}.` : "The code has expired. Pair again for a new one."}
      </p>
      <button type="button" onClick={props.onDone}>
        Done
      </button>
    </div>
  );
}

/** A token as it is issued: shown here once, never again. */
function TokenShown(props: { token: api.IssuedToken; onDone: () => void }) {
  const [copied, setCopied] = useState("");
  const canCopy = typeof navigator !== "undefined" && typeof navigator.clipboard?.writeText === "function";
  const field = useRef<HTMLInputElement>(null);
  return (
    <div class="remote-token" role="group" aria-label="New token">
      <p>This token is shown once. Keep it now; it lasts {Math.round(props.token.expiresIn / 86400)} days.</p>
      <label class="field">
        <span>Token</span>
        <input ref={field} readOnly value={props.token.token} onFocus={(event) => event.currentTarget.select()} />
      </label>
      {canCopy && (
        <button
          type="button"
          onClick={() =>
            navigator.clipboard.writeText(props.token.token).then(
              () => setCopied("Copied."),
              () => {
                field.current?.select();
                setCopied("The page could not copy; select the text instead.");
              },
            )
          }
        >
          Copy token
        </button>
      )}
      {copied && (
        <p class="muted" role="status">
          {copied}
        </p>
      )}
      <button type="button" onClick={props.onDone}>
        Done
      </button>
    </div>
  );
}

function GrantForm(props: { onPaired: (device: PairedDevice) => void; onToken: () => Promise<void> }) {
  const projects = view.value?.projects ?? [];
  const [name, setName] = useState("Phone");
  const [projectIds, setProjectIds] = useState<string[]>(() => (view.value?.activeProjectId ? [view.value.activeProjectId] : []));
  const [scopes, setScopes] = useState<string[]>(DEFAULT_SCOPES);
  const [pairing, setPairing] = useState<{ pairing: api.Pairing; armedAt: number } | null>(null);
  const [token, setToken] = useState<api.IssuedToken | null>(null);
  const grant = (): api.RemoteGrant => ({
    name: name.trim() || "Phone",
    projectIds,
    scopes: api.SCOPES.map((entry) => entry.scope).filter((scope) => scopes.includes(scope)),
  });
  const pair = useAction(async () => {
    const asked = grant();
    const armed = await api.remotePair(asked);
    setToken(null);
    setPairing({ pairing: armed, armedAt: Date.now() });
    props.onPaired({ id: armed.id, name: asked.name!, projectIds: asked.projectIds, scopes: asked.scopes, pairedAt: Date.now() });
  });
  const issue = useAction(async () => {
    const issued = await api.remoteToken(grant());
    setPairing(null);
    setToken(issued);
    await props.onToken();
  });
  const busy = pair.busy || issue.busy;
  // Done puts the code or the token away: the focus goes back to the button that made it.
  const pairButton = useRef<HTMLButtonElement>(null);
  const tokenButton = useRef<HTMLButtonElement>(null);
  useFocusReturn(pairing !== null, () => pairButton.current);
  useFocusReturn(token !== null, () => tokenButton.current);
  return (
    <div class="remote-grant">
      <h4>Pair a device or make a token</h4>
      <label class="field">
        <span>Name</span>
        <input value={name} onInput={(event) => setName(event.currentTarget.value)} />
      </label>
      <fieldset>
        <legend>Projects it can reach</legend>
        {projects.length === 0 && <p class="muted">No project yet.</p>}
        {projects.map((project) => (
          <label class="row" key={project.id}>
            <input
              type="checkbox"
              checked={projectIds.includes(project.id)}
              onChange={(event) => setProjectIds((list) => toggled(list, project.id, event.currentTarget.checked))}
            />
            {project.name}
          </label>
        ))}
      </fieldset>
      <fieldset>
        <legend>What it may do</legend>
        {api.SCOPES.map((entry) => (
          <label class="row" key={entry.scope}>
            <input
              type="checkbox"
              checked={scopes.includes(entry.scope)}
              onChange={(event) => setScopes((list) => toggled(list, entry.scope, event.currentTarget.checked))}
            />
            {entry.label}
          </label>
        ))}
      </fieldset>
      <ErrorText text={pair.error || issue.error} />
      <div class="remote-grant-actions">
        <button type="button" class="primary" ref={pairButton} disabled={busy} onClick={() => void pair.run()}>
          Pair a device
        </button>
        <button type="button" ref={tokenButton} disabled={busy} onClick={() => void issue.run()}>
          Make a token for scripts
        </button>
      </div>
      {pairing && <PairingCode pairing={pairing.pairing} armedAt={pairing.armedAt} onDone={() => setPairing(null)} />}
      {token && <TokenShown token={token} onDone={() => setToken(null)} />}
    </div>
  );
}

function Credentials(props: { devices: PairedDevice[]; tokens: api.RemoteCredential[]; onRevoke: (id: string, name: string) => void; busy: boolean }) {
  const deviceList = useRef<HTMLUListElement>(null);
  const tokenList = useRef<HTMLUListElement>(null);
  useRowFocus(deviceList, props.devices);
  useRowFocus(tokenList, props.tokens);
  return (
    <>
      <h4>Paired devices</h4>
      {props.devices.length === 0 ? (
        <p class="muted">No device paired from this window.</p>
      ) : (
        <ul class="remote-list" aria-label="Paired devices" ref={deviceList}>
          {props.devices.map((device) => (
            <li key={device.id}>
              <span>
                <strong>{device.name}</strong>
                <span class="muted">
                  {" "}
                  · paired {new Date(device.pairedAt).toLocaleString()} · {grantText(device.projectIds, device.scopes)}
                </span>
              </span>
              <button type="button" disabled={props.busy} aria-label={`Revoke ${device.name}`} onClick={() => props.onRevoke(device.id, device.name)}>
                Revoke
              </button>
            </li>
          ))}
        </ul>
      )}
      <h4>Tokens</h4>
      {props.tokens.length === 0 ? (
        <p class="muted">No live token.</p>
      ) : (
        <ul class="remote-list" aria-label="Tokens" ref={tokenList}>
          {props.tokens.map((token) => (
            <li key={token.id}>
              <span>
                <strong>{token.name}</strong>
                <span class="muted">
                  {" "}
                  · until {new Date(token.expiresAt * 1000).toLocaleDateString()} · {grantText(token.projectIds, token.scopes)}
                </span>
              </span>
              <button type="button" disabled={props.busy} aria-label={`Revoke ${token.name}`} onClick={() => props.onRevoke(token.id, token.name)}>
                Revoke
              </button>
            </li>
          ))}
        </ul>
      )}
    </>
  );
}

export function RemoteSection() {
  const [state, setState] = useState<api.RemoteState | null>(null);
  const [devices, setDevices] = useState<PairedDevice[]>(readDevices);
  const [said, setSaid] = useState("");
  // Read again after each save, token and revocation; those reads may overlap.
  const load = useLoader(api.remoteState, setState);
  useEffect(() => void load.run(), []);
  const remember = (next: PairedDevice[]) => {
    writeDevices(next);
    setDevices(next);
  };
  const revoke = useAction(async (id: string, name: string) => {
    setSaid("");
    const answer = await api.remoteRevoke(id);
    remember(readDevices().filter((device) => device.id !== id));
    await load.run();
    setSaid(answer.revoked ? `${name} was revoked.` : `${name} had already ended.`);
  });
  return (
    <section class="remote-settings" aria-labelledby="remote-settings-title">
      <h3 id="remote-settings-title">Remote access</h3>
      <p class="muted">Use Wrenhollow from a phone or another device through its remote page.</p>
      <ErrorText text={load.error} />
      {state && (
        <>
          <p role="status" class="remote-running">
            {state.running && state.url ? `Running at ${state.url}` : "Not running."}
          </p>
          {state.error && <ErrorText text={state.error} />}
          <ServerForm state={state} onSaved={async () => void (await load.run())} />
          {state.running && (
            <>
              <GrantForm onPaired={(device) => remember([...readDevices(), device])} onToken={async () => void (await load.run())} />
              <ErrorText text={revoke.error} />
              {said && (
                <p class="muted" role="status">
                  {said}
                </p>
              )}
              <Credentials devices={devices} tokens={state.credentials} busy={revoke.busy} onRevoke={(id, name) => void revoke.run(id, name)} />
            </>
          )}
        </>
      )}
    </section>
  );
}
