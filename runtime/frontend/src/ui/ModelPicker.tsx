// Choosing a model from the providers' lists, and its effort when it has any.
import type { Provider, Selection } from "../api/types";

const SEP = "\u0000";

export function modelKey(selection: Selection | null | undefined): string {
  return selection ? `${selection.providerId}${SEP}${selection.modelId}` : "";
}

export function modelName(providers: Provider[], selection: Selection | null | undefined): string {
  if (!selection) return "";
  const provider = providers.find((entry) => entry.id === selection.providerId);
  const model = provider?.models.find((entry) => entry.id === selection.modelId);
  return model?.name || selection.modelId;
}

/** The selection a picker's key and effort stand for, or null. */
export function pickedSelection(key: string, effort: string): Selection | null {
  const [providerId, modelId] = key.split(SEP);
  return providerId && modelId ? { providerId, modelId, effort } : null;
}

export function ModelPicker(props: {
  providers: Provider[];
  modelKey: string;
  effort: string;
  onModel: (key: string) => void;
  onEffort: (effort: string) => void;
  /** The picker's name where a form has two: its effort is "{label} effort". */
  label?: string;
  /** The name of a chosen model that no provider's list holds (any more). */
  fallbackName?: string;
}) {
  const label = props.label ?? "Model";
  const effortLabel = props.label ? `${props.label} effort` : "Effort";
  const picked = pickedSelection(props.modelKey, "");
  const model = props.providers.find((entry) => entry.id === picked?.providerId)?.models.find((entry) => entry.id === picked?.modelId);
  // A choice made that the lists do not hold still shows as the choice, not as "Choose a model".
  const unlisted = picked && !model ? props.fallbackName || picked.modelId : null;
  return (
    <>
      <label class="field">
        <span>{label}</span>
        <select
          aria-label={label}
          value={props.modelKey}
          disabled={props.providers.length === 0 && !unlisted}
          onChange={(event) => props.onModel(event.currentTarget.value)}
        >
          <option value="">Choose a model</option>
          {unlisted && <option value={props.modelKey}>{unlisted}</option>}
          {props.providers.map((provider) => (
            <optgroup key={provider.id} label={provider.name}>
              {provider.models.map((entry) => (
                <option key={entry.id} value={modelKey({ providerId: provider.id, modelId: entry.id })}>
                  {entry.name || entry.id}
                </option>
              ))}
            </optgroup>
          ))}
        </select>
      </label>
      {model?.efforts && model.efforts.length > 0 && (
        <label class="field">
          <span>{effortLabel}</span>
          <select aria-label={effortLabel} value={props.effort} onChange={(event) => props.onEffort(event.currentTarget.value)}>
            <option value="">Default</option>
            {model.efforts.map((entry) => (
              <option key={entry} value={entry}>
                {entry}
              </option>
            ))}
          </select>
        </label>
      )}
    </>
  );
}
