// One labelled text box and its button on a line, sent with Enter.
export function InlineForm(props: {
  label: string;
  value: string;
  onInput: (value: string) => void;
  action: string;
  onSubmit: () => void;
  disabled?: boolean;
  primary?: boolean;
  maxLength?: number;
  placeholder?: string;
  type?: string;
}) {
  return (
    <form
      class="side-inline"
      onSubmit={(event) => {
        event.preventDefault();
        props.onSubmit();
      }}
    >
      <label class="field">
        <span>{props.label}</span>
        <input
          value={props.value}
          type={props.type ?? "text"}
          maxLength={props.maxLength}
          placeholder={props.placeholder}
          onInput={(event) => props.onInput(event.currentTarget.value)}
        />
      </label>
      <button type="submit" class={props.primary ? "primary" : undefined} disabled={props.disabled}>
        {props.action}
      </button>
    </form>
  );
}
