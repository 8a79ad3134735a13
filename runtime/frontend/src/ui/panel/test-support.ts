// What the panels' component tests share: waiting for the page to settle
// on a condition, and finding a button by its text or accessible name.
import { act } from "preact/test-utils";

export async function settle(condition: () => boolean, what: string): Promise<void> {
  for (let n = 0; n < 200 && !condition(); n += 1) await act(() => new Promise((done) => setTimeout(done, 5)));
  if (!condition()) throw new Error(`${what} did not happen`);
}

export function buttonIn(root: HTMLElement, name: string): HTMLButtonElement {
  const found = [...root.querySelectorAll("button")].find(
    (each) => each.textContent?.replace(/\s+/g, " ").trim() === name || each.getAttribute("aria-label") === name,
  );
  if (!found) throw new Error(`no button ${name}`);
  return found;
}
