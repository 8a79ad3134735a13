// Where the cursor goes once an action opened a chat: that chat's composer,
// as soon as it is drawn. The keys typed while the chat is being made (its
// composer is not there yet) are held and typed into it then, so that a
// space does not press "New chat" again and no word is lost.

let wanted: string | null = null;
let held = "";
let holding: ((event: KeyboardEvent) => void) | null = null;

/** The composer of `chatId` takes the focus: now when it is drawn, else once it is. */
export function focusComposer(chatId: string): void {
  wanted = chatId;
  const box = document.getElementById("composer-input");
  if (box instanceof HTMLTextAreaElement && box.dataset.chatId === chatId) claimFocus(chatId, box);
}

/** Called by a composer once drawn: takes the focus when it was asked for, with the keys held for it. */
export function claimFocus(chatId: string, box: HTMLTextAreaElement): void {
  if (wanted !== chatId) return;
  wanted = null;
  const text = held;
  releaseKeys();
  box.focus();
  if (text) {
    box.setRangeText(text, box.selectionStart, box.selectionEnd, "end");
    box.dispatchEvent(new InputEvent("input", { bubbles: true, inputType: "insertText", data: text }));
  }
}

/**
 * Holds what is typed from now on outside any field, until a composer claims
 * the focus or `releaseKeys` is called: Enter and Space too, which would
 * press the button that has the focus.
 */
export function holdKeys(): void {
  releaseKeys();
  holding = (event) => {
    if (event.ctrlKey || event.altKey || event.metaKey || event.isComposing) return;
    const target = event.target;
    if (target instanceof HTMLElement && (target.isContentEditable || target.closest("input, textarea, select"))) return;
    if (event.key.length === 1) held += event.key;
    else if (event.key === "Enter") held += "\n";
    else if (event.key === "Backspace") held = held.slice(0, -1);
    else return;
    event.preventDefault();
  };
  window.addEventListener("keydown", holding, true);
}

/** Stops holding keys; what was held is dropped. */
export function releaseKeys(): void {
  if (holding) window.removeEventListener("keydown", holding, true);
  holding = null;
  held = "";
}

/** Forgets a focus asked for and not yet taken (the action was refused). */
export function cancelFocus(chatId?: string): void {
  if (chatId === undefined || wanted === chatId) {
    wanted = null;
    releaseKeys();
  }
}

/**
 * A mouse press on a button that answers without reading what is typed
 * (Send and Stop beside the composer, Allow and Deny on an approval) leaves
 * the cursor in the composer when it was there, so the words typed on after
 * the click go on into it rather than onto the button.
 */
export function keepComposerCursor(event: MouseEvent): void {
  if (event.button === 0 && document.activeElement instanceof HTMLTextAreaElement && document.activeElement.id === "composer-input") event.preventDefault();
}
