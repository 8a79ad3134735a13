// A click that comes while typed keys are still on their way waits for them.
//
// WebKitGTK, the desktop program's web view, hands the page its key events
// one at a time, each after the page has taken the one before, and its mouse
// events apart from them: when the page is busy, a click on "Set password"
// made right after the last key reaches the page before the keys still
// queued ("hollow-pas" for a typed "hollow-pass-1"), and those keys then go
// to the button the press focused. So a press on a button right after typing
// into a field leaves the focus in the field, where the late keys land, and
// its click runs once the keys have stopped coming. Only a button of the
// field's own form (or of the box that holds both) reads what was typed: a
// click elsewhere, on a chat in the sidebar say, runs at once, and the keys
// after it are the person's next words for the place it opens.

/** How recent the last typed input is for a press to count as right after it. */
export const TYPED_JUST_NOW_MS = 300;
/** How long no key may come before the held click runs. */
export const KEYS_QUIET_MS = 120;
/** The longest a click is held. */
export const HOLD_AT_MOST_MS = 1000;

let lastTyped = Number.NEGATIVE_INFINITY;
let installed = false;
// The click being replayed, which goes through as it is.
let replaying: EventTarget | null = null;
// The buttons whose clicks are held, in the order they were clicked, and
// when the hold began.
let held: { buttons: HTMLElement[]; since: number } | null = null;

function typedField(target: EventTarget | null): target is HTMLElement {
  if (target instanceof HTMLTextAreaElement) return true;
  if (target instanceof HTMLInputElement) return !["checkbox", "radio", "file", "button", "submit", "reset", "range", "color"].includes(target.type);
  return target instanceof HTMLElement && target.isContentEditable;
}

function pressable(target: EventTarget | null): HTMLElement | null {
  if (!(target instanceof Element)) return null;
  const control = target.closest<HTMLElement>("button, input[type=submit], input[type=button]");
  return control && !(control as HTMLButtonElement).disabled ? control : null;
}

// The form, or failing one the box, that a field and the buttons that read it share.
const OWNER = "form, dialog, [role=dialog], [role=group], fieldset";

function typedJustNow(button: HTMLElement): boolean {
  const field = document.activeElement;
  if (Date.now() - lastTyped >= TYPED_JUST_NOW_MS || !typedField(field)) return false;
  const owner = field.closest(OWNER);
  return owner !== null && owner === button.closest(OWNER);
}

function onInput(event: Event): void {
  if (typedField(event.target)) lastTyped = Date.now();
}

function onPress(event: MouseEvent): void {
  const button = pressable(event.target);
  if (event.button !== 0 || !button || !typedJustNow(button)) return;
  // The focus stays in the field: keys still queued land there, not on the button.
  event.preventDefault();
}

function onClick(event: MouseEvent): void {
  if (event.target === replaying) return;
  const button = pressable(event.target);
  // A click from the keyboard comes in order with the keys: only the mouse's can overtake them.
  if (!button || event.detail === 0) return;
  if (!held && !typedJustNow(button)) return;
  event.preventDefault();
  event.stopImmediatePropagation();
  if (held) {
    // A second click on the button held is the same click; one on another
    // button runs after it, in the order they were made.
    if (held.buttons[held.buttons.length - 1] !== button) held.buttons.push(button);
    return;
  }
  held = { buttons: [button], since: Date.now() };
  wait();
}

function wait(): void {
  const now = Date.now();
  const quietFor = now - lastTyped;
  // A button the page has disabled for a moment (a list read again as the
  // keys came) is waited for too, within the same bound, not dropped.
  const waiting = held !== null && (quietFor < KEYS_QUIET_MS || (held.buttons[0] as HTMLButtonElement).disabled);
  if (held && waiting && now - held.since < HOLD_AT_MOST_MS) {
    setTimeout(wait, Math.max(10, KEYS_QUIET_MS - quietFor));
    return;
  }
  const buttons = held?.buttons ?? [];
  held = null;
  for (const button of buttons) {
    if (!button.isConnected || (button as HTMLButtonElement).disabled) continue;
    replaying = button;
    try {
      button.click();
    } finally {
      replaying = null;
    }
  }
}

/** Holds clicks made right after typing until the keys still on their way have come. */
export function holdClicksForLateKeys(): void {
  if (installed || typeof window === "undefined") return;
  installed = true;
  window.addEventListener("input", onInput, { capture: true });
  // The document's capture phase: after the window's flush of the waiting renders, before any handler.
  document.addEventListener("mousedown", onPress, { capture: true });
  document.addEventListener("click", onClick, { capture: true });
}
