// What was typed in the settings and not yet saved. A section's typed
// fields apply only when their form is sent (a box, a choice or a slider
// applies at once), so a field typed into holds an unsaved change while it
// differs from what it held before: when the person first came to it, or
// when its form was last sent, which is what they chose to keep. Reset
// puts a field back, and so takes its change away.
import { useEffect, useRef } from "preact/hooks";

export type TypedField = HTMLInputElement | HTMLTextAreaElement;

const APPLIED_AT_ONCE = new Set(["checkbox", "radio", "range", "color", "file", "button", "submit", "reset", "search"]);

function typedField(target: EventTarget | null): TypedField | null {
  if (target instanceof HTMLTextAreaElement) return target;
  if (target instanceof HTMLInputElement && !APPLIED_AT_ONCE.has(target.type)) return target;
  return null;
}

/** Watches the fields inside `box`; answers the function that lists those holding an unsaved change, in the order typed. */
export function useUnsavedFields(box: { current: HTMLElement | null }): () => TypedField[] {
  const before = useRef(new Map<TypedField, string>());
  const typed = useRef(new Set<TypedField>());
  useEffect(() => {
    const element = box.current;
    if (!element) return;
    const reached = (event: Event) => {
      const field = typedField(event.target);
      if (field && !before.current.has(field)) before.current.set(field, field.value);
    };
    const input = (event: Event) => {
      const field = typedField(event.target);
      if (field) typed.current.add(field);
    };
    const sent = (event: Event) => {
      if (!(event.target instanceof HTMLFormElement)) return;
      for (const each of event.target.elements) {
        const field = typedField(each);
        if (!field) continue;
        before.current.set(field, field.value);
        typed.current.delete(field);
      }
    };
    const listeners: [string, (event: Event) => void][] = [
      ["focusin", reached],
      ["beforeinput", reached],
      ["input", input],
      ["submit", sent],
    ];
    for (const [name, listener] of listeners) element.addEventListener(name, listener, true);
    return () => {
      for (const [name, listener] of listeners) element.removeEventListener(name, listener, true);
    };
  }, []);
  return () => [...typed.current].filter((field) => field.isConnected && field.value !== before.current.get(field));
}
