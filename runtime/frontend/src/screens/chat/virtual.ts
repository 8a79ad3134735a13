// @tanstack/virtual-core in a Preact component: one virtualizer per
// component, its options set on every render, its changes redrawing the
// component (the next render runs in a microtask, so a burst of changes
// draws once).
import {
  elementScroll,
  observeElementOffset,
  observeElementRect,
  Virtualizer,
  type VirtualizerOptions,
} from "@tanstack/virtual-core";
import { useLayoutEffect, useReducer, useState } from "preact/hooks";

export type ListOptions = Omit<
  VirtualizerOptions<HTMLElement, HTMLElement, string>,
  "observeElementRect" | "observeElementOffset" | "scrollToFn"
>;

// A list not laid out yet (or in a DOM without layout) reports no height;
// it is then drawn as if it were as tall as the window, so its rows exist.
const observeRect: VirtualizerOptions<HTMLElement, HTMLElement, string>["observeElementRect"] = (instance, report) =>
  observeElementRect(instance, (rect) =>
    report(rect.height > 0 ? rect : { width: rect.width, height: (typeof window !== "undefined" && window.innerHeight) || 600 }),
  );

export function useVirtualList(options: ListOptions): Virtualizer<HTMLElement, HTMLElement, string> {
  const [, redraw] = useReducer((count: number) => count + 1, 0);
  const resolved: VirtualizerOptions<HTMLElement, HTMLElement, string> = {
    observeElementRect: observeRect,
    observeElementOffset,
    scrollToFn: elementScroll,
    ...options,
    onChange: (instance, sync) => {
      redraw(0);
      options.onChange?.(instance, sync);
    },
  };
  const [list] = useState(() => new Virtualizer<HTMLElement, HTMLElement, string>(resolved));
  list.setOptions(resolved);
  useLayoutEffect(() => list._didMount(), []);
  useLayoutEffect(() => list._willUpdate());
  return list;
}
