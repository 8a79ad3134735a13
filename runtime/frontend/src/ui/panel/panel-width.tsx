// The side panel's width, which a person sets by dragging its edge or with
// the arrow keys on it, kept in the page's local storage across loads.
import { signal, type Signal } from "@preact/signals";
import type { RefObject } from "preact";
import { useLayoutEffect, useRef, useState } from "preact/hooks";

const KEY = "wrenhollow.sidePanelWidth";
/** A key press moves the edge this far; with Shift, four times as far. */
const STEP = 16;

function stored(): number | null {
  try {
    const value = Number(localStorage.getItem(KEY));
    return Number.isFinite(value) && value > 0 ? value : null;
  } catch {
    return null;
  }
}

const width = signal<number | null>(null);
let read = false;

export function usePanelWidth(): Signal<number | null> {
  if (!read) {
    read = true;
    width.value = stored();
  }
  return width;
}

function keep(value: number): void {
  width.value = value;
  try {
    localStorage.setItem(KEY, String(Math.round(value)));
  } catch {
    // A page without storage keeps the width until it reloads.
  }
}

/**
 * The widths the panel may take where it stands, as side-panel.css clamps
 * them: beside the chat it leaves the chat 28rem; over the chat (a
 * workspace under 62rem) it leaves 4rem of the chat in sight.
 */
function limits(panel: HTMLElement): { low: number; high: number } {
  const rem = parseFloat(getComputedStyle(document.documentElement).fontSize) || 16;
  const room = panel.parentElement?.clientWidth ?? window.innerWidth;
  const sidebar = document.querySelector<HTMLElement>(".sidebar")?.offsetWidth ?? 0;
  const low = 18 * rem;
  const high = room <= 62 * rem ? room - 4 * rem : room - sidebar - 28 * rem;
  return { low, high: Math.max(low, high) };
}

/** The panel's edge: a separator that the pointer drags and the arrow keys move. */
export function PanelWidth(props: { width: Signal<number | null>; panel: RefObject<HTMLElement> }) {
  const drag = useRef<{ x: number; from: number } | null>(null);
  // Drawn once more when the panel stands, so the edge tells its real width.
  const [, setDrawn] = useState(false);
  useLayoutEffect(() => setDrawn(true), []);
  const shownWidth = () => props.panel.current?.getBoundingClientRect().width ?? 0;
  const set = (value: number) => {
    const panel = props.panel.current;
    if (!panel) return;
    const { low, high } = limits(panel);
    keep(Math.min(high, Math.max(low, value)));
  };
  const now = props.width.value ?? 0;
  const panel = props.panel.current;
  const range = panel ? limits(panel) : null;
  return (
    <div
      class="side-panel-edge"
      role="separator"
      aria-orientation="vertical"
      aria-label="Panel width"
      aria-valuenow={Math.round(now || shownWidth())}
      aria-valuemin={range ? Math.round(range.low) : undefined}
      aria-valuemax={range ? Math.round(range.high) : undefined}
      tabIndex={0}
      onKeyDown={(event) => {
        const step = event.shiftKey ? STEP * 4 : STEP;
        // The width last set, not the one drawn: a second key may come before the next frame.
        const from = props.width.value ?? shownWidth();
        // The panel stands on the right: its edge moves left to widen it.
        const next = { ArrowLeft: from + step, ArrowRight: from - step, Home: 0, End: Number.MAX_SAFE_INTEGER }[event.key];
        if (next === undefined) return;
        event.preventDefault();
        set(next);
      }}
      onPointerDown={(event) => {
        if (event.button !== 0) return;
        event.preventDefault();
        (event.currentTarget as HTMLElement).setPointerCapture?.(event.pointerId);
        drag.current = { x: event.clientX, from: shownWidth() };
      }}
      onPointerMove={(event) => {
        if (drag.current) set(drag.current.from + (drag.current.x - event.clientX));
      }}
      onPointerUp={() => {
        drag.current = null;
      }}
      onPointerCancel={() => {
        drag.current = null;
      }}
    />
  );
}
