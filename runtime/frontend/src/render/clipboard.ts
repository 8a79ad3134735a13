// Copying text through the web view's clipboard.

/** Writes text to the clipboard; resolves to whether it was written. */
export async function copyText(text: string): Promise<boolean> {
  try {
    if (navigator.clipboard?.writeText) {
      await navigator.clipboard.writeText(text);
      return true;
    }
  } catch {
    // Refused (no user gesture, no permission): fall through to the old way.
  }
  return copyBySelection(text);
}

// The clipboard API is missing or refused: select the text in a hidden box
// and ask the document to copy it.
function copyBySelection(text: string): boolean {
  const document = globalThis.document;
  if (!document?.body || typeof document.execCommand !== "function") return false;
  const box = document.createElement("textarea");
  box.className = "quen-offscreen";
  box.value = text;
  box.setAttribute("readonly", "");
  box.setAttribute("aria-hidden", "true");
  document.body.append(box);
  const focused = document.activeElement as HTMLElement | null;
  box.select();
  let copied = false;
  try {
    copied = document.execCommand("copy");
  } catch {
    copied = false;
  }
  box.remove();
  focused?.focus?.();
  return copied;
}

/** Copies a message's own Markdown source, line breaks and all. */
export function copyMessageAsMarkdown(text: string): Promise<boolean> {
  return copyText(text);
}
