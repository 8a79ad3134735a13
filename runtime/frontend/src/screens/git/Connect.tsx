// The form that connects a Git provider's account with an access token.
import { useState } from "preact/hooks";
import { ErrorText } from "../../ui/ErrorText";
import { useAction } from "../../ui/action";
import * as git from "./api";

/** The form's first field: where "Connect a Git provider" takes the focus. */
export const CONNECT_FIELD = "git-connect-provider";

const EXTRA: Record<string, [keyof git.ConnectionDraft, string][]> = {
  bitbucket: [
    ["email", "Account email"],
    ["username", "Username"],
    ["workspace", "Workspace"],
  ],
  azure: [["organization", "Organization"]],
};

export function Connect(props: { choices: git.ProviderChoice[]; onState: (state: git.GitState) => void }) {
  const [draft, setDraft] = useState<git.ConnectionDraft>({ kind: props.choices[0]?.id ?? "github", token: "" });
  const set = (key: keyof git.ConnectionDraft, value: string) => setDraft((known) => ({ ...known, [key]: value }));
  const connect = useAction(async () => {
    props.onState(await git.gitConnect(draft));
    setDraft((known) => ({ kind: known.kind, token: "" }));
  });
  const guide = useAction(async () => git.gitGuide(draft.kind));
  return (
    <form
      onSubmit={(event) => {
        event.preventDefault();
        void connect.run();
      }}
    >
      <label class="field">
        <span>Provider</span>
        <select id={CONNECT_FIELD} value={draft.kind} onChange={(event) => set("kind", event.currentTarget.value)}>
          {props.choices.map((choice) => (
            <option key={choice.id} value={choice.id}>
              {choice.name} ({choice.host})
            </option>
          ))}
        </select>
      </label>
      <label class="field">
        <span>Connection name</span>
        <input value={draft.name ?? ""} maxLength={80} onInput={(event) => set("name", event.currentTarget.value)} />
      </label>
      {(EXTRA[draft.kind] ?? []).map(([key, label]) => (
        <label key={key} class="field">
          <span>{label}</span>
          <input value={draft[key] ?? ""} onInput={(event) => set(key, event.currentTarget.value)} />
        </label>
      ))}
      <label class="field">
        <span>Access token</span>
        <input type="password" autoComplete="off" value={draft.token} onInput={(event) => set("token", event.currentTarget.value)} />
      </label>
      <div class="row">
        <button type="submit" class="primary" disabled={connect.busy || !draft.token}>
          Connect
        </button>
        <button type="button" class="quiet" disabled={guide.busy} onClick={() => void guide.run()}>
          How to make a token
        </button>
      </div>
      <ErrorText text={connect.error || guide.error} />
    </form>
  );
}
