// For the settings sections' component tests: find controls as a person
// names them (a button's label or text, a field's label) and use them.
import { act } from "preact/test-utils";

/** Lets the calls in flight answer and the screen render what they brought. */
export async function settle(): Promise<void> {
  // Each round flushes the renders and effects the last one's answers started.
  for (let round = 0; round < 4; round++) {
    await act(async () => {
      for (let turn = 0; turn < 4; turn++) await new Promise((done) => setTimeout(done, 0));
    });
  }
}

function named(element: Element): string {
  return (element.getAttribute("aria-label") ?? element.textContent ?? "").trim();
}

/** The button with this name (its aria-label, else its text); fails when none or several match. */
export function button(within: ParentNode, name: string): HTMLButtonElement {
  const found = [...within.querySelectorAll<HTMLButtonElement>("button")].filter((entry) => named(entry) === name);
  if (found.length !== 1) throw new Error(`${found.length} buttons named "${name}"`);
  return found[0]!;
}

export const hasButton = (within: ParentNode, name: string) => [...within.querySelectorAll("button")].some((entry) => named(entry) === name);

export async function click(within: ParentNode, name: string): Promise<void> {
  const target = button(within, name);
  if (target.disabled) throw new Error(`"${name}" is disabled`);
  await act(() => void target.click());
  await settle();
}

/** The control of the field whose label starts with this text (or whose aria-label is it). */
export function field<T extends HTMLElement = HTMLInputElement>(within: ParentNode, label: string): T {
  const own = within.querySelector<T>(`[aria-label="${label}"]:is(input, select, textarea)`);
  if (own) return own;
  for (const holder of within.querySelectorAll("label")) {
    const text = (holder.querySelector("span")?.textContent ?? holder.textContent ?? "").trim();
    const control = holder.querySelector<T>("input, select, textarea");
    if (control && text.startsWith(label)) return control;
  }
  throw new Error(`no field "${label}"`);
}

export async function fill(within: ParentNode, label: string, value: string): Promise<void> {
  const control = field<HTMLInputElement | HTMLTextAreaElement | HTMLSelectElement>(within, label);
  if (control instanceof HTMLSelectElement) {
    // The options as the document holds them: the collection can lag behind options added later.
    const options = [...control.querySelectorAll("option")];
    if (!options.some((entry) => entry.value === value)) throw new Error(`no choice "${value}" in "${label}"`);
    for (const option of options) option.selected = option.value === value;
  } else control.value = value;
  await act(() => void control.dispatchEvent(new Event(control instanceof HTMLSelectElement ? "change" : "input", { bubbles: true })));
  await settle();
}

export async function check(within: ParentNode, label: string, on = true): Promise<void> {
  const control = field(within, label);
  control.checked = on;
  await act(() => void control.dispatchEvent(new Event("change", { bubbles: true })));
  await settle();
}

export async function submit(form: HTMLFormElement): Promise<void> {
  await act(() => void form.dispatchEvent(new Event("submit", { bubbles: true, cancelable: true })));
  await settle();
}

export const alerts = (within: ParentNode) => [...within.querySelectorAll("[role=alert]")].map((entry) => entry.textContent);
