// A list whose rows may leave it (deleted here, revoked, or gone on a
// reload) while one of them holds the focus.
import type { RefObject } from "preact";
import { useEffect, useLayoutEffect, useRef } from "preact/hooks";

/**
 * Keeps the focus in the list `box` (its rows are its children): when the row
 * that held the focus leaves, the row that takes its place (or the last one)
 * gets it. `rows` is what the list draws, so the move happens when it changes.
 */
export function useRowFocus(box: RefObject<HTMLElement>, rows: unknown): void {
  const place = useRef<number | null>(null);
  // Heard on the list drawn now: a list may come and go with its rows.
  useEffect(() => {
    const list = box.current;
    if (!list) return;
    const into = (event: FocusEvent) => {
      const at = [...list.children].findIndex((row) => event.target instanceof Node && row.contains(event.target));
      place.current = at < 0 ? null : at;
    };
    // Focus gone to a control outside the list; a row removed takes it nowhere.
    const out = (event: FocusEvent) => {
      if (event.relatedTarget instanceof Node && !list.contains(event.relatedTarget)) place.current = null;
    };
    list.addEventListener("focusin", into);
    list.addEventListener("focusout", out);
    return () => {
      list.removeEventListener("focusin", into);
      list.removeEventListener("focusout", out);
    };
  });
  useLayoutEffect(() => {
    const at = place.current;
    const current = box.current;
    if (!current || at === null) return;
    const active = document.activeElement;
    if (active && active !== document.body && active.isConnected) return;
    place.current = null;
    const row = current.children[Math.min(at, current.children.length - 1)];
    row?.querySelector<HTMLElement>("button, a[href], input, select, textarea, [tabindex]")?.focus();
  }, [rows]);
}
