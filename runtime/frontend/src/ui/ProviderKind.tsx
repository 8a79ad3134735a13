// The kind of a provider connection and its address, as the settings' form
// and the first-run guide both ask for them.
import { KINDS, kindOf, type ProviderKind } from "./provider-kinds";

/** The kind's choice; a change hands over the kind chosen. */
export function ProviderKindField(props: { value: string; kinds?: readonly ProviderKind[]; onChange: (kind: ProviderKind) => void }) {
  return (
    <label class="field">
      <span>Kind</span>
      <select value={props.value} onChange={(event) => props.onChange(kindOf(event.currentTarget.value))}>
        {(props.kinds ?? KINDS).map((entry) => (
          <option key={entry.kind} value={entry.kind}>
            {entry.label}
          </option>
        ))}
      </select>
    </label>
  );
}

/** The name a connection takes with another kind: that kind's own, unless the person gave it one. */
export function nameForKind(name: string, from: string, to: ProviderKind): string {
  return !name.trim() || name === kindOf(from).label ? to.label : name;
}

/** The service's address, the engine's default for the kind shown while it is left empty. */
export function ProviderAddressField(props: { kind: ProviderKind; value: string; onInput: (url: string) => void }) {
  return (
    <label class="field">
      <span>Address{props.kind.defaultUrl ? "" : " (leave empty for the service's own)"}</span>
      <input value={props.value} placeholder={props.kind.defaultUrl || "https://"} onInput={(event) => props.onInput(event.currentTarget.value)} />
    </label>
  );
}
