// The first run: names, a model provider (found on this machine or added by
// hand), the default model and its effort, then "setup".
import { useState } from "preact/hooks";
import * as engine from "../../api/engine";
import type { ModelInfo } from "../../api/types";
import { operate, takeAnswer } from "../../state/answer";
import { refresh } from "../../state/app";
import { view } from "../../state/workspace";
import { useAction, useApplied } from "../../ui/action";
import { ErrorText } from "../../ui/ErrorText";
import { modelKey, modelName, ModelPicker, pickedSelection } from "../../ui/ModelPicker";
import { SetupHelp } from "../../ui/files/SetupHelp";
import { kindOf, KINDS as PROVIDER_KINDS } from "../../ui/provider-kinds";
import { nameForKind, ProviderAddressField, ProviderKindField } from "../../ui/ProviderKind";
import "./setup.css";

// The guide sets up a connection at an address; the programs are set up in the settings.
const KINDS = PROVIDER_KINDS.filter((entry) => !entry.program);

function Names() {
  const state = view.value;
  const [user, setUser] = useState(state?.user?.name ?? "");
  const [assistant, setAssistant] = useState(state?.assistant?.name ?? "");
  const [saved, setSaved] = useState(false);
  const save = useAction(async () => {
    await operate("assistant", { name: assistant.trim(), user: { name: user.trim() } });
    setSaved(true);
  });
  // Nothing to save once the names typed are the stored ones.
  const same = user.trim() === (state?.user?.name ?? "") && assistant.trim() === (state?.assistant?.name ?? "");
  return (
    <section class="setup-step" aria-labelledby="setup-names">
      <h2 id="setup-names">1. Names</h2>
      <form
        class="row"
        onSubmit={(event) => {
          event.preventDefault();
          if (!same) void save.run();
        }}
        onInput={() => setSaved(false)}
      >
        <label class="field">
          <span>Your name</span>
          <input value={user} maxLength={80} onInput={(event) => setUser(event.currentTarget.value)} />
        </label>
        <label class="field">
          <span>The assistant's name</span>
          <input value={assistant} maxLength={80} onInput={(event) => setAssistant(event.currentTarget.value)} />
        </label>
        <button type="submit" disabled={save.busy || same || !user.trim() || !assistant.trim()}>
          Save names
        </button>
        <span role="status">{save.busy ? "Saving…" : saved && !save.error ? "Saved." : ""}</span>
      </form>
      <ErrorText text={save.error} />
    </section>
  );
}

type Draft = { kind: string; name: string; url: string; apiKey: string };

function ProviderByHand(props: { draft: Draft; onDraft: (patch: Partial<Draft>) => void }) {
  const { draft } = props;
  const [models, setModels] = useState<ModelInfo[] | null>(null);
  const [chosen, setChosen] = useState<Set<string>>(new Set());
  const info = KINDS.find((entry) => entry.kind === draft.kind);
  const body = () => {
    const value: Record<string, unknown> = { kind: draft.kind, name: draft.name.trim() || info?.label || draft.kind, url: draft.url.trim() };
    if (draft.apiKey) value.apiKey = draft.apiKey;
    return value;
  };
  // What was saved last: the same provider again is not saved twice, and
  // "… saved." holds only while the form shows what was saved.
  const asked = JSON.stringify([body(), (models ?? []).filter((model) => chosen.has(model.id)).map((model) => model.id)]);
  const [saved, setSaved] = useState<{ asked: string; said: string } | null>(null);
  const savedNow = saved?.asked === asked;
  const find = useAction(async () => {
    const found = await engine.discover(body());
    setModels(found);
    setChosen(new Set(found.map((model) => model.id)));
  });
  const save = useAction(async () => {
    const picked = (models ?? []).filter((model) => chosen.has(model.id));
    const sent = asked;
    await operate("provider-save", { ...(body() as engine.Mutations["provider-save"]), models: picked });
    setSaved({ asked: sent, said: `${draft.name || info?.label || draft.kind} saved.` });
  });
  return (
    <form
      class="setup-provider"
      aria-label="Add a provider by hand"
      onSubmit={(event) => {
        event.preventDefault();
        void find.run();
      }}
    >
      <div class="row">
        <ProviderKindField
          value={draft.kind}
          kinds={KINDS}
          onChange={(next) => {
            props.onDraft({ kind: next.kind, url: next.defaultUrl, name: nameForKind(draft.name, draft.kind, next) });
            setModels(null);
          }}
        />
        <label class="field">
          <span>Name</span>
          <input value={draft.name} onInput={(event) => props.onDraft({ name: event.currentTarget.value })} />
        </label>
      </div>
      <ProviderAddressField kind={kindOf(draft.kind)} value={draft.url} onInput={(url) => props.onDraft({ url })} />
      {info?.key && (
        <label class="field">
          <span>API key</span>
          <input type="password" autoComplete="off" value={draft.apiKey} onInput={(event) => props.onDraft({ apiKey: event.currentTarget.value })} />
        </label>
      )}
      <div class="row">
        <button type="submit" disabled={find.busy}>
          {find.busy ? "Looking…" : "Find models"}
        </button>
        {models && (
          <button type="button" class="primary" disabled={save.busy || savedNow || chosen.size === 0} onClick={() => void save.run()}>
            Save provider
          </button>
        )}
        <span role="status">{save.busy ? "Saving…" : savedNow ? saved.said : ""}</span>
      </div>
      {models && models.length === 0 && <p class="muted">The service lists no models.</p>}
      {models && models.length > 0 && (
        <fieldset class="setup-models">
          <legend>Models to use</legend>
          {models.map((model) => (
            <label key={model.id} class="row">
              <input
                type="checkbox"
                checked={chosen.has(model.id)}
                onChange={(event) => {
                  const next = new Set(chosen);
                  if (event.currentTarget.checked) next.add(model.id);
                  else next.delete(model.id);
                  setChosen(next);
                }}
              />
              {model.name || model.id}
            </label>
          ))}
        </fieldset>
      )}
      <ErrorText text={find.error || save.error} />
    </form>
  );
}

function Providers() {
  const state = view.value;
  const [found, setFound] = useState<engine.SetupRecommendation[] | null>(null);
  const [native, setNative] = useState("");
  const first = KINDS[0]!;
  const [draft, setDraft] = useState<Draft>({ kind: first.kind, name: first.label, url: first.defaultUrl, apiKey: "" });
  const detect = useAction(async () => {
    const answer = await engine.setupDetect();
    setFound(answer.recommendations ?? []);
    try {
      const program = await engine.nativeDetect();
      setNative(program.message || (program.available ? `Found ${program.path ?? "a provider program"}.` : ""));
    } catch (failure) {
      setNative((failure as Error).message);
    }
  });
  const connect = useAction(async (id: string) => {
    const answer = await engine.setupConnect(id);
    if (answer.providerDraft) {
      const d = answer.providerDraft as Record<string, unknown>;
      setDraft({ kind: String(d.kind ?? draft.kind), name: String(d.name ?? ""), url: String(d.url ?? ""), apiKey: "" });
    } else if (answer.state) takeAnswer(answer.state);
    else await refresh();
  });
  return (
    <section class="setup-step" aria-labelledby="setup-providers">
      <h2 id="setup-providers">2. A model provider</h2>
      {(state?.providers ?? []).length > 0 && (
        <ul class="setup-list">
          {state!.providers.map((provider) => (
            <li key={provider.id}>
              {provider.name}{" "}
              <span class="muted">
                ({provider.models.length} {provider.models.length === 1 ? "model" : "models"})
              </span>
            </li>
          ))}
        </ul>
      )}
      <div class="row">
        <button type="button" disabled={detect.busy} onClick={() => void detect.run()}>
          {detect.busy ? "Looking…" : "Find what this machine offers"}
        </button>
      </div>
      {found && found.length === 0 && <p class="muted">Nothing was found on this machine.</p>}
      {found && found.length > 0 && (
        <ul class="setup-list">
          {found.map((entry) => (
            <li key={entry.id} class="row">
              <span>
                {entry.name || entry.title || entry.id}
                {(entry.detail || entry.description) && <span class="muted"> — {entry.detail || entry.description}</span>}
              </span>
              <button type="button" disabled={connect.busy} onClick={() => void connect.run(entry.id)}>
                Connect
              </button>
              <SetupHelp id={entry.id} name={entry.name || entry.title || entry.id} />
            </li>
          ))}
        </ul>
      )}
      {native && <p class="muted">{native}</p>}
      <ErrorText text={detect.error || connect.error} />
      <h3>Or add one by hand</h3>
      <ProviderByHand draft={draft} onDraft={(patch) => setDraft((current) => ({ ...current, ...patch }))} />
    </section>
  );
}

function DefaultModel() {
  const state = view.value;
  const providers = state?.providers ?? [];
  // The choice is the stored selection, applied as soon as it changes.
  const stored = state?.selection ?? null;
  const choice = useApplied({ key: modelKey(stored), effort: stored?.effort ?? "" }, async (next: { key: string; effort: string }) => {
    const selection = pickedSelection(next.key, next.effort);
    if (selection) await operate("selection", selection);
  });
  const effortsOf = (key: string) => {
    const picked = pickedSelection(key, "");
    return providers.find((entry) => entry.id === picked?.providerId)?.models.find((entry) => entry.id === picked?.modelId)?.efforts ?? [];
  };
  const finish = useAction(async () => operate("setup", null));
  return (
    <section class="setup-step" aria-labelledby="setup-model">
      <h2 id="setup-model">3. The default model</h2>
      <div class="row" aria-busy={choice.busy ? "true" : undefined}>
        <ModelPicker
          providers={providers}
          modelKey={choice.shown.key}
          effort={choice.shown.effort}
          fallbackName={stored ? modelName(providers, stored) : undefined}
          // An effort the new model does not have goes back to its default.
          onModel={(key) => choice.set({ key, effort: effortsOf(key).includes(choice.shown.effort) ? choice.shown.effort : "" })}
          onEffort={(effort) => choice.set({ key: choice.shown.key, effort })}
        />
        {choice.busy && <span class="muted">Saving…</span>}
      </div>
      <ErrorText text={choice.error} />
      <div class="row setup-finish">
        <button type="button" class="primary" disabled={finish.busy} onClick={() => void finish.run()}>
          Finish setup
        </button>
      </div>
      <ErrorText text={finish.error} />
    </section>
  );
}

export function FirstRun() {
  return (
    <main class="setup" aria-labelledby="setup-title">
      <h1 id="setup-title">Welcome to Wrenhollow</h1>
      <p class="muted">Three steps and you can start.</p>
      <Names />
      <Providers />
      <DefaultModel />
    </main>
  );
}
