// Controls that leave the page while they hold the focus: a row deleted or
// revoked, a button that a state change takes away. The focus they drop is
// given to what takes their place.
import type { RefObject } from "preact";
import { useEffect, useLayoutEffect, useRef } from "preact/hooks";

/**
 * Where in `box` the focus is, as `placeOf` tells it: kept while the focus
 * stays in the box or is dropped with a control removed from it, null once
 * the focus goes to a control outside.
 */
export function useFocusPlace<T>(box: RefObject<HTMLElement>, placeOf: (target: Node, box: HTMLElement) => T | null) {
  const place = useRef<T | null>(null);
  // Heard on the box drawn now: a box may come and go.
  useEffect(() => {
    const element = box.current;
    if (!element) return;
    const into = (event: FocusEvent) => {
      place.current = event.target instanceof Node ? placeOf(event.target, element) : null;
    };
    const out = (event: FocusEvent) => {
      if (event.relatedTarget instanceof Node && !element.contains(event.relatedTarget)) place.current = null;
    };
    element.addEventListener("focusin", into);
    element.addEventListener("focusout", out);
    return () => {
      element.removeEventListener("focusin", into);
      element.removeEventListener("focusout", out);
    };
  });
  return place;
}

/** Whether the focus was dropped: nothing holds it, or what held it has left the page. */
export function focusDropped(): boolean {
  const active = document.activeElement;
  return !active || active === document.body || !active.isConnected;
}

const rowOf = (target: Node, list: HTMLElement) => {
  const at = [...list.children].findIndex((row) => row.contains(target));
  return at < 0 ? null : at;
};

/**
 * Keeps the focus in the list `box` (its rows are its children): when the row
 * that held the focus leaves, the row that takes its place (or the last one)
 * gets it. `rows` is what the list draws, so the move happens when it changes.
 */
export function useRowFocus(box: RefObject<HTMLElement>, rows: unknown): void {
  const place = useFocusPlace(box, rowOf);
  useLayoutEffect(() => {
    const at = place.current;
    const list = box.current;
    if (!list || at === null || !focusDropped()) return;
    place.current = null;
    const row = list.children[Math.min(at, list.children.length - 1)];
    row?.querySelector<HTMLElement>("button, a[href], input, select, textarea, [tabindex]")?.focus();
  }, [rows]);
}

/**
 * When `shown` turns false (a form closed, a result put away) and the focus
 * it held is dropped with it, the control `target` gives takes the focus.
 */
export function useFocusReturn(shown: boolean, target: () => HTMLElement | null | undefined): void {
  const was = useRef(shown);
  useLayoutEffect(() => {
    if (was.current && !shown && focusDropped()) target()?.focus();
    was.current = shown;
  }, [shown]);
}
