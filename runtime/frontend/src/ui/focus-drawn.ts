// A ref that gives the focus to the element once it is drawn. A box opened
// by a person's action takes the focus so: the autofocus attribute counts
// only once a page, and a dialog's own focusing does not reach boxes drawn
// outside dialogs. One function for every element, so it runs only when an
// element is drawn anew.
export function focusWhenDrawn(element: HTMLElement | null): void {
  element?.focus();
}
