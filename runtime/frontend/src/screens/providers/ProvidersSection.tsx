// The providers and their models: each connection with its models and their
// context windows, added, edited and deleted; the model catalogue as it
// arrives; a provider program's sign-in and OpenRouter's account pages, each
// opened in the browser the person chooses.
import { useEffect, useRef, useState } from "preact/hooks";
import { onEngineEvent } from "../../api/engine";
import type { ModelInfo, Provider } from "../../api/types";
import { view } from "../../state/workspace";
import { useAction } from "../../ui/action";
import { Dialog } from "../../ui/Dialog";
import { ErrorText } from "../../ui/ErrorText";
import { useRemoval } from "../../ui/Removal";
import * as calls from "./api";
import { catalog, listenForCatalog, type CatalogModel } from "./catalog";
import { kindOf } from "../../ui/provider-kinds";
import { CloseActions } from "../../ui/form/FormDialog";
import { ProviderForm } from "./ProviderForm";
import "./providers.css";

const count = (n: number) => n.toLocaleString("en-US");

/** What a model's context override holds, when the person set one. */
function override(model: ModelInfo): number | null {
  const value = (model as unknown as Record<string, unknown>).contextOverride;
  const n = typeof value === "string" ? Number(value) : value;
  return typeof n === "number" && Number.isFinite(n) ? n : null;
}

export function contextText(model: ModelInfo, described?: CatalogModel): string {
  const own = override(model);
  if (own !== null) return `${count(own)} tokens, set by you`;
  const window = model.contextWindow ?? described?.contextWindow;
  return window ? `${count(window)} tokens` : "not known";
}

function Capacity(props: { provider: Provider; model: ModelInfo }) {
  const { provider, model } = props;
  const own = override(model);
  const [tokens, setTokens] = useState(own !== null ? String(own) : "");
  const label = model.name || model.id;
  const save = useAction(async (value: number | null) => {
    await calls.setCapacity(provider.id, model.id, value);
    if (value === null) setTokens("");
  });
  return (
    <form
      class="row capacity"
      aria-label={`Context window of ${label}`}
      onSubmit={(event) => {
        event.preventDefault();
        void save.run(Number(tokens));
      }}
    >
      <label class="field">
        <span>Context window (tokens)</span>
        <input inputMode="numeric" value={tokens} onInput={(event) => setTokens(event.currentTarget.value)} />
      </label>
      <button type="submit" disabled={save.busy || !tokens.trim()}>
        Set
      </button>
      {own !== null && (
        <button type="button" disabled={save.busy} onClick={() => void save.run(null)}>
          Use the model's own
        </button>
      )}
      <ErrorText text={save.error} />
    </form>
  );
}

function Models(props: { provider: Provider }) {
  const { provider } = props;
  const described = catalog.value?.models.get(provider.id);
  if (provider.models.length === 0) return <p class="muted">No models yet.</p>;
  return (
    <ul class="provider-models" aria-label={`Models of ${provider.name}`}>
      {provider.models.map((model) => {
        const about = described?.get(model.id);
        return (
          <li key={model.id}>
            <div class="model-head">
              <strong>{model.name || model.id}</strong>
              {model.name && model.name !== model.id && <span class="muted"> {model.id}</span>}
            </div>
            <div class="muted model-facts">
              Context window: {contextText(model, about)}
              {model.efforts && model.efforts.length > 0 && <> · Efforts: {model.efforts.join(", ")}</>}
              {model.tools === false && <> · No tools</>}
            </div>
            {about?.description && <p class="model-about">{about.description}</p>}
            <Capacity provider={provider} model={model} />
          </li>
        );
      })}
    </ul>
  );
}

/** The browsers a sign-in page may open in: the system's default and those installed. */
export function BrowserChoice(props: { value: string; onChange: (id: string) => void }) {
  const [browsers, setBrowsers] = useState<calls.Browser[]>([]);
  const load = useAction(async (again: boolean) => setBrowsers(await calls.loginBrowsers(again)));
  useEffect(() => void load.run(false), []);
  return (
    <div class="row">
      <label class="field">
        <span>Browser</span>
        <select value={props.value} onChange={(event) => props.onChange(event.currentTarget.value)}>
          <option value="default">The default browser</option>
          {browsers.map((browser) => (
            <option key={browser.id} value={browser.id}>
              {browser.name}
            </option>
          ))}
        </select>
      </label>
      <button type="button" disabled={load.busy} onClick={() => void load.run(true)}>
        Look for browsers again
      </button>
      <ErrorText text={load.error} />
    </div>
  );
}

function SignIn(props: { provider: Provider; onClose: () => void }) {
  const [attempt, setAttempt] = useState("");
  const [browser, setBrowser] = useState("default");
  const [outcome, setOutcome] = useState<{ success: boolean; error: string } | null>(null);
  const [done, setDone] = useState("");
  // The "login" event names no attempt: one heard while a new attempt is
  // being started is the end of the one it replaces.
  const starting = useRef(false);
  useEffect(
    () =>
      onEngineEvent((event) => {
        if (event.type !== "login" || starting.current) return;
        const { success, error } = event as { success?: unknown; error?: unknown };
        setOutcome({ success: success === true, error: typeof error === "string" ? error : "" });
      }),
    [],
  );
  const start = useAction(async () => {
    setOutcome(null);
    setDone("");
    starting.current = true;
    try {
      setAttempt((await calls.codexLogin(props.provider)).attemptId);
    } finally {
      starting.current = false;
    }
  });
  const open = useAction(async () => {
    await calls.codexLoginOpen(attempt, browser);
    setDone("The sign-in page is open in the browser.");
  });
  const copy = useAction(async () => {
    await calls.codexLoginCopy(attempt);
    setDone("The sign-in link is on the clipboard.");
  });
  return (
    <Dialog title={`Sign in to ${props.provider.name}`} onClose={props.onClose}>
      <p class="muted">The program's sign-in page opens in a browser; this window hears when it is done.</p>
      <button type="button" class="primary" disabled={start.busy} onClick={() => void start.run()}>
        {start.busy ? "Starting…" : attempt ? "Start sign-in again" : "Start sign-in"}
      </button>
      {attempt && (
        <>
          <BrowserChoice value={browser} onChange={setBrowser} />
          <div class="row">
            <button type="button" disabled={open.busy} onClick={() => void open.run()}>
              Open the sign-in page
            </button>
            <button type="button" disabled={copy.busy} onClick={() => void copy.run()}>
              Copy the sign-in link
            </button>
          </div>
        </>
      )}
      {done && <p role="status">{done}</p>}
      {outcome?.success && <p role="status">Signed in.</p>}
      <ErrorText text={start.error || open.error || copy.error || (outcome && !outcome.success ? outcome.error || "The sign-in did not finish." : "")} />
      <CloseActions onClose={props.onClose} />
    </Dialog>
  );
}

function AccountPages(props: { provider: Provider; onClose: () => void }) {
  const [browser, setBrowser] = useState("default");
  const [done, setDone] = useState("");
  const open = useAction(async (page: calls.OpenRouterPage) => {
    setDone("");
    await calls.openRouterPage(page, browser);
    setDone(page === "credits" ? "The credits page is open." : "The management keys page is open.");
  });
  return (
    <Dialog title={`${props.provider.name}: account pages`} onClose={props.onClose}>
      <BrowserChoice value={browser} onChange={setBrowser} />
      <div class="row">
        <button type="button" disabled={open.busy} onClick={() => void open.run("credits")}>
          Open the credits page
        </button>
        <button type="button" disabled={open.busy} onClick={() => void open.run("management-keys")}>
          Open the management keys page
        </button>
      </div>
      {done && <p role="status">{done}</p>}
      <ErrorText text={open.error} />
      <CloseActions onClose={props.onClose} />
    </Dialog>
  );
}

type Open = { form: Provider | "new" } | { signIn: Provider } | { pages: Provider } | null;

function ProviderEntry(props: { provider: Provider; onOpen: (open: Open) => void; onRemove: (provider: Provider, event: Event) => void }) {
  const { provider } = props;
  const kind = kindOf(provider.kind);
  const titleId = `provider-${provider.id}`;
  // A key kept only in memory (no protection key on this machine) leaves no trace in the view.
  const keySet = typeof provider.encryptedKey === "string" && provider.encryptedKey !== "";
  return (
    <li class="provider" aria-labelledby={titleId}>
      <div class="row provider-head">
        <h4 id={titleId}>{provider.name}</h4>
        <span class="muted">
          {kind.label}
          {provider.url ? ` · ${provider.url}` : ""}
          {typeof provider.command === "string" && provider.command ? ` · ${provider.command}` : ""}
          {keySet ? " · key saved" : ""}
        </span>
      </div>
      <div class="row">
        <button type="button" aria-label={`Edit ${provider.name}`} onClick={() => props.onOpen({ form: provider })}>
          Edit
        </button>
        <button type="button" class="danger" aria-label={`Delete ${provider.name}`} onClick={(event) => props.onRemove(provider, event)}>
          Delete
        </button>
        {provider.kind === "codex" && (
          <button type="button" aria-label={`Sign in to ${provider.name}`} onClick={() => props.onOpen({ signIn: provider })}>
            Sign in
          </button>
        )}
        {provider.kind === "openrouter" && (
          <button type="button" aria-label={`Account pages of ${provider.name}`} onClick={() => props.onOpen({ pages: provider })}>
            Account pages
          </button>
        )}
      </div>
      <Models provider={provider} />
    </li>
  );
}

export function ProvidersSection() {
  const providers = view.value?.providers ?? [];
  const [open, setOpen] = useState<Open>(null);
  const removal = useRemoval(
    (provider: Provider) => ({
      title: `Delete ${provider.name}?`,
      text: "The connection, its models and its saved key are removed. Chats that use it go back to the default model.",
    }),
    (provider: Provider) => calls.deleteProvider(provider.id),
  );
  useEffect(listenForCatalog, []);
  const close = () => setOpen(null);
  return (
    <section aria-labelledby="providers-title" class="providers-section">
      <h3 id="providers-title">Providers and models</h3>
      {catalog.value && (
        <p class="muted" role="status">
          The model catalogue is up to date.
        </p>
      )}
      {providers.length === 0 && <p class="muted">No provider yet.</p>}
      <ul class="providers">
        {providers.map((provider) => (
          <ProviderEntry key={provider.id} provider={provider} onOpen={setOpen} onRemove={removal.ask} />
        ))}
      </ul>
      <button type="button" onClick={() => setOpen({ form: "new" })}>
        Add a provider
      </button>
      {open && "form" in open && <ProviderForm provider={open.form === "new" ? null : open.form} onClose={close} />}
      {open && "signIn" in open && <SignIn provider={open.signIn} onClose={close} />}
      {open && "pages" in open && <AccountPages provider={open.pages} onClose={close} />}
      {removal.shown}
    </section>
  );
}
