// Adding or editing one provider connection: its kind, name, address or
// program, its keys (written, never shown back), its working context and its
// models, found at the service or named by hand.
import { useState } from "preact/hooks";
import type { ModelInfo, Provider } from "../../api/types";
import { useAction } from "../../ui/action";
import * as calls from "./api";
import { FormDialog, WriteOnlyField } from "../../ui/form/FormDialog";
import { KINDS, kindOf } from "../../ui/provider-kinds";
import { nameForKind, ProviderAddressField, ProviderKindField } from "../../ui/ProviderKind";

const MIN_CONTEXT = 2048;
const MAX_CONTEXT = 1048576;
const SAVED = "Saved; type a new one to replace it";

interface Draft {
  kind: string;
  name: string;
  url: string;
  command: string;
  apiKey: string;
  forgetKey: boolean;
  managementKey: string;
  forgetManagementKey: boolean;
  contextMode: "model" | "manual";
  context: string;
}

function startDraft(provider: Provider | null): Draft {
  const kind = kindOf(provider?.kind ?? KINDS[0]!.kind);
  const mode = provider?.runtimeContextMode === "manual" ? "manual" : "model";
  return {
    kind: kind.kind,
    name: provider?.name ?? kind.label,
    url: provider?.url ?? "",
    command: typeof provider?.command === "string" ? provider.command : "",
    apiKey: "",
    forgetKey: false,
    managementKey: "",
    forgetManagementKey: false,
    contextMode: mode,
    context: String(typeof provider?.runtimeContext === "number" ? provider.runtimeContext : 32768),
  };
}

const isSaved = (provider: Provider | null, member: string) => typeof provider?.[member] === "string" && provider[member] !== "";

/** The submission "provider-save" takes for this draft and these models. */
export function submission(provider: Provider | null, draft: Draft, models: ModelInfo[]): calls.ProviderSubmission {
  const kind = kindOf(draft.kind);
  const value: calls.ProviderSubmission = { kind: draft.kind, name: draft.name.trim(), url: kind.program ? "" : draft.url.trim(), models };
  if (provider) value.id = provider.id;
  if (kind.program) value.command = draft.command.trim();
  if (draft.forgetKey) value.apiKey = null;
  else if (draft.apiKey) value.apiKey = draft.apiKey;
  if (draft.kind === "openrouter") {
    if (draft.forgetManagementKey) value.managementKey = null;
    else if (draft.managementKey) value.managementKey = draft.managementKey;
  }
  value.runtimeContextMode = draft.contextMode;
  if (draft.contextMode === "manual") value.runtimeContext = Number(draft.context);
  return value;
}

export function ProviderForm(props: { provider: Provider | null; onClose: () => void }) {
  const { provider } = props;
  const [draft, setDraft] = useState(() => startDraft(provider));
  const [models, setModels] = useState<ModelInfo[]>(provider?.models ?? []);
  const [found, setFound] = useState<ModelInfo[] | null>(null);
  const [byHand, setByHand] = useState("");
  const kind = kindOf(draft.kind);
  // From the draft as it is now: two inputs before the next render both count.
  const set = (patch: Partial<Draft>) => setDraft((current) => ({ ...current, ...patch }));
  const have = new Set(models.map((model) => model.id));

  const find = useAction(async () => {
    const value: Record<string, unknown> = { ...submission(provider, draft, models) };
    delete value.models;
    if (value.apiKey === null) delete value.apiKey;
    if (value.managementKey === null) delete value.managementKey;
    setFound(await calls.discoverModels(value));
  });
  const save = useAction(async () => {
    await calls.saveProvider(submission(provider, draft, models));
    props.onClose();
  });
  const contextOk =
    draft.contextMode === "model" || (Number.isInteger(Number(draft.context)) && Number(draft.context) >= MIN_CONTEXT && Number(draft.context) <= MAX_CONTEXT);
  const title = provider ? `Edit ${provider.name}` : "Add a provider";

  return (
    <FormDialog
      title={title}
      class="provider-form"
      error={find.error || save.error}
      canSave={!save.busy && !!draft.name.trim() && contextOk}
      onSubmit={() => void save.run()}
      onClose={props.onClose}
    >
      <div class="row">
        <ProviderKindField
          value={draft.kind}
          onChange={(next) => {
            set({ kind: next.kind, name: nameForKind(draft.name, draft.kind, next), url: provider && provider.kind === next.kind ? draft.url : "" });
            setFound(null);
          }}
        />
        <label class="field">
          <span>Name</span>
          <input value={draft.name} maxLength={80} required onInput={(event) => set({ name: event.currentTarget.value })} />
        </label>
      </div>
      {kind.program ? (
        <label class="field">
          <span>Program (leave empty to look for it on this machine)</span>
          <input value={draft.command} onInput={(event) => set({ command: event.currentTarget.value })} />
        </label>
      ) : (
        <ProviderAddressField kind={kind} value={draft.url} onInput={(url) => set({ url })} />
      )}
      {kind.key && (
        <WriteOnlyField
          label="API key"
          clearLabel="Remove the saved API key"
          value={draft.apiKey}
          saved={isSaved(provider, "encryptedKey")}
          placeholder={isSaved(provider, "encryptedKey") ? SAVED : ""}
          clear={draft.forgetKey}
          onValue={(apiKey) => set({ apiKey })}
          onClear={(forgetKey) => set({ forgetKey, apiKey: "" })}
        />
      )}
      {draft.kind === "openrouter" && (
        <WriteOnlyField
          label="Management key"
          clearLabel="Remove the saved management key"
          value={draft.managementKey}
          saved={isSaved(provider, "encryptedManagementKey")}
          placeholder={isSaved(provider, "encryptedManagementKey") ? SAVED : ""}
          clear={draft.forgetManagementKey}
          onValue={(managementKey) => set({ managementKey })}
          onClear={(forgetManagementKey) => set({ forgetManagementKey, managementKey: "" })}
        />
      )}
      <fieldset class="provider-context">
        <legend>Working context</legend>
        <label class="row">
          <input type="radio" name="context-mode" checked={draft.contextMode === "model"} onChange={() => set({ contextMode: "model" })} />
          The model's full context
        </label>
        <label class="row">
          <input type="radio" name="context-mode" checked={draft.contextMode === "manual"} onChange={() => set({ contextMode: "manual" })} />
          A working limit of
          <input
            type="number"
            aria-label="Working limit in tokens"
            min={MIN_CONTEXT}
            max={MAX_CONTEXT}
            step={1}
            value={draft.context}
            disabled={draft.contextMode !== "manual"}
            onInput={(event) => set({ context: event.currentTarget.value })}
          />
          tokens
        </label>
      </fieldset>

      <fieldset class="provider-model-list">
        <legend>Models</legend>
        {models.length === 0 && <p class="muted">None chosen yet.</p>}
        <ul>
          {models.map((model) => (
            <li key={model.id} class="row">
              <span>{model.name || model.id}</span>
              <button
                type="button"
                class="quiet"
                aria-label={`Remove ${model.name || model.id}`}
                onClick={() => setModels(models.filter((entry) => entry.id !== model.id))}
              >
                Remove
              </button>
            </li>
          ))}
        </ul>
        <div class="row">
          <button type="button" disabled={find.busy} onClick={() => void find.run()}>
            {find.busy ? "Looking…" : "Find models"}
          </button>
          <label class="field">
            <span>Model id</span>
            <input value={byHand} onInput={(event) => setByHand(event.currentTarget.value)} />
          </label>
          <button
            type="button"
            disabled={!byHand.trim() || have.has(byHand.trim())}
            onClick={() => {
              setModels([...models, { id: byHand.trim(), name: byHand.trim() }]);
              setByHand("");
            }}
          >
            Add this model
          </button>
        </div>
        {found && found.length === 0 && <p class="muted">The service lists no models.</p>}
        {found && found.length > 0 && (
          <ul aria-label="Models the service offers">
            {found.map((model) => (
              <li key={model.id} class="row">
                <span>
                  {model.name || model.id}
                  {model.contextWindow ? <span class="muted"> · {model.contextWindow.toLocaleString("en-US")} tokens</span> : null}
                </span>
                <button
                  type="button"
                  disabled={have.has(model.id)}
                  aria-label={have.has(model.id) ? `${model.name || model.id} added` : `Add ${model.name || model.id}`}
                  onClick={() => setModels([...models, model])}
                >
                  {have.has(model.id) ? "Added" : "Add"}
                </button>
              </li>
            ))}
          </ul>
        )}
      </fieldset>
    </FormDialog>
  );
}
