// @tanstack/virtual-core in a Preact component: one virtualizer per
// component, its options set on every render, its changes redrawing the
// component (in the next frame's flush, so a burst of changes draws once).
// A change that leaves what is drawn as it was (the scroll settling, a
// measurement that moves no row) draws nothing.
import { elementScroll, observeElementOffset, observeElementRect, Virtualizer, type VirtualizerOptions } from "@tanstack/virtual-core";
import { useLayoutEffect, useReducer, useRef, useState } from "preact/hooks";

export type ListOptions = Omit<VirtualizerOptions<HTMLElement, HTMLElement, string>, "observeElementRect" | "observeElementOffset" | "scrollToFn">;

// A list not laid out yet (or in a DOM without layout) reports no height;
// it is then drawn as if it were as tall as the window, so its rows exist.
const observeRect: VirtualizerOptions<HTMLElement, HTMLElement, string>["observeElementRect"] = (instance, report) =>
  observeElementRect(instance, (rect) =>
    report(rect.height > 0 ? rect : { width: rect.width, height: (typeof window !== "undefined" && window.innerHeight) || 600 }),
  );

/** What a list draws from its virtualizer: its height and where each of its rows stands. */
function drawnOf(list: Virtualizer<HTMLElement, HTMLElement, string>): string {
  let drawn = String(list.getTotalSize());
  for (const item of list.getVirtualItems()) drawn += `|${item.key}@${item.start}`;
  return drawn;
}

export function useVirtualList(options: ListOptions): Virtualizer<HTMLElement, HTMLElement, string> {
  const [, redraw] = useReducer((count: number) => count + 1, 0);
  const drawn = useRef<string | null>(null);
  const resolved: VirtualizerOptions<HTMLElement, HTMLElement, string> = {
    observeElementRect: observeRect,
    observeElementOffset,
    scrollToFn: elementScroll,
    ...options,
    onChange: (instance, sync) => {
      if (drawnOf(instance) !== drawn.current) redraw(0);
      options.onChange?.(instance, sync);
    },
  };
  const [list] = useState(() => new Virtualizer<HTMLElement, HTMLElement, string>(resolved));
  list.setOptions(resolved);
  drawn.current = drawnOf(list);
  useLayoutEffect(() => list._didMount(), []);
  useLayoutEffect(() => list._willUpdate());
  return list;
}
