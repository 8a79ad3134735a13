// The chat's model and effort beside its composer, changed where they show:
// each choice applies at once ("chat-settings"), busy while it runs, its
// refusal beside it. A running chat keeps its model until it stops, which
// the engine would answer; the page says so instead of asking.
import type { Chat, Selection } from "../../api/types";
import { operate } from "../../state/answer";
import { view } from "../../state/workspace";
import { useAction } from "../../ui/action";
import { ErrorText } from "../../ui/ErrorText";
import { modelKey, ModelPicker, pickedSelection } from "../../ui/ModelPicker";

const RUNNING_NOTE = "Stop the chat to change its model.";

export function ComposerModel(props: { chat: Chat; running: boolean }) {
  const state = view.value;
  const providers = state?.providers ?? [];
  const current: Selection | null = props.chat.selection ?? state?.selection ?? null;
  const save = useAction((selection: Selection) => operate("chat-settings", { id: props.chat.id, selection }));
  if (providers.length === 0) return null;

  const efforts = (selection: Selection | null) =>
    providers.find((provider) => provider.id === selection?.providerId)?.models.find((model) => model.id === selection?.modelId)?.efforts ?? [];
  const onModel = (key: string) => {
    const picked = pickedSelection(key, "");
    // "Choose a model" is no model: the chat keeps the one it has.
    if (!picked) return;
    // The effort goes with the model when the new one has it too.
    const effort = current?.effort && efforts(picked).includes(current.effort) ? current.effort : "";
    void save.run({ ...picked, effort });
  };
  const onEffort = (effort: string) => {
    if (current) void save.run({ ...current, effort });
  };

  return (
    <div class="composer-model">
      <fieldset disabled={save.busy || props.running} title={props.running ? RUNNING_NOTE : undefined} aria-busy={save.busy ? "true" : undefined}>
        <legend class="visually-hidden">Model of this chat</legend>
        <ModelPicker providers={providers} modelKey={modelKey(current)} effort={current?.effort ?? ""} onModel={onModel} onEffort={onEffort} />
      </fieldset>
      {props.running && (
        <span class="muted composer-model-note" title={RUNNING_NOTE}>
          {RUNNING_NOTE}
        </span>
      )}
      <ErrorText text={save.error} />
    </div>
  );
}
