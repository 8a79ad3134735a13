// A refusal's or failure's text, said at once to a screen reader.
export function ErrorText(props: { text: string; class?: string }) {
  if (!props.text) return null;
  return (
    <p class={props.class ? `error-text ${props.class}` : "error-text"} role="alert">
      {props.text}
    </p>
  );
}
