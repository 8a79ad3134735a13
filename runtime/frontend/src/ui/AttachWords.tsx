// An attach button's words: where the composer is narrow only what it
// attaches shows (chat.css), and its name, the button's label, stays
// "Attach …".
export function AttachWords(props: { what: string }) {
  return (
    <>
      <span class="attach-word">Attach </span>
      <span class="attach-what">{props.what}</span>
    </>
  );
}
