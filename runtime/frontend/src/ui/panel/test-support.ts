// What the panels' component tests share: waiting for the page to settle
// on a condition, and finding a button by its text or accessible name.
import { waitFor } from "../test-wait";

export const settle = (condition: () => boolean, what: string): Promise<void> => waitFor(condition, what);

export function buttonIn(root: HTMLElement, name: string): HTMLButtonElement {
  const found = [...root.querySelectorAll("button")].find(
    (each) => each.textContent?.replace(/\s+/g, " ").trim() === name || each.getAttribute("aria-label") === name,
  );
  if (!found) throw new Error(`no button ${name}`);
  return found;
}
