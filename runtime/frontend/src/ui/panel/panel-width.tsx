// The side panel's width, which a person sets by dragging its edge or with
// the arrow keys on it, kept in the page's local storage across loads as a
// share of the room beside the sidebar: a panel widened on a large window
// takes the same share of a small one, within the bounds side-panel.css
// holds it to there.
import { signal, type Signal } from "@preact/signals";
import type { RefObject } from "preact";
import { useLayoutEffect, useRef, useState } from "preact/hooks";

const KEY = "wrenhollow.sidePanelShare";
/** Where earlier pages kept the width in pixels; read once, as a share of the room then. */
const PIXELS_KEY = "wrenhollow.sidePanelWidth";
/** A key press moves the edge this far; with Shift, four times as far. */
const STEP = 16;

const rem = () => parseFloat(getComputedStyle(document.documentElement).fontSize) || 16;

/** The room the chat and the panel share: the workspace beside the sidebar, as side-panel.css reckons it. */
function room(workspace: HTMLElement | null): number {
  const width = workspace?.clientWidth ?? window.innerWidth;
  return Math.max(1, width - Math.min(16 * rem(), 0.28 * window.innerWidth));
}

function stored(): number | null {
  try {
    const share = Number(localStorage.getItem(KEY) ?? NaN);
    if (Number.isFinite(share) && share > 0) return share;
    const pixels = Number(localStorage.getItem(PIXELS_KEY) ?? NaN);
    if (!Number.isFinite(pixels) || pixels <= 0) return null;
    const converted = pixels / room(document.querySelector<HTMLElement>(".workspace"));
    localStorage.setItem(KEY, String(converted));
    localStorage.removeItem(PIXELS_KEY);
    return converted;
  } catch {
    return null;
  }
}

const share = signal<number | null>(null);
let read = false;

/** The share the person chose, or null for the panel's own width. */
export function usePanelShare(): Signal<number | null> {
  if (!read) {
    read = true;
    share.value = stored();
  }
  return share;
}

function keep(value: number): void {
  share.value = value;
  try {
    localStorage.setItem(KEY, String(value));
  } catch {
    // A page without storage keeps the width until it reloads.
  }
}

/**
 * The widths the panel may take where it stands, as side-panel.css clamps
 * them: beside the chat it leaves the chat 28rem; over the chat (a
 * workspace under 62rem) it leaves the sidebar and 4rem of the chat in
 * sight.
 */
function limits(panel: HTMLElement): { low: number; high: number; room: number } {
  const unit = rem();
  const workspace = panel.parentElement;
  const beside = room(workspace);
  const low = 18 * unit;
  const over = (workspace?.clientWidth ?? window.innerWidth) <= 62 * unit;
  const high = beside - (over ? 4 : 28) * unit;
  return { low, high: Math.max(low, high), room: beside };
}

/** The panel's edge: a separator that the pointer drags and the arrow keys move. */
export function PanelWidth(props: { share: Signal<number | null>; panel: RefObject<HTMLElement> }) {
  const drag = useRef<{ x: number; from: number } | null>(null);
  // What the edge tells is the width drawn, read again whenever the panel's size changes.
  const [shown, setShown] = useState<{ width: number; low: number; high: number } | null>(null);
  useLayoutEffect(() => {
    const panel = props.panel.current;
    if (!panel) return;
    const measure = () => {
      const { low, high } = limits(panel);
      setShown({ width: Math.round(panel.getBoundingClientRect().width), low: Math.round(low), high: Math.round(high) });
    };
    measure();
    if (typeof ResizeObserver !== "function") return;
    const watcher = new ResizeObserver(measure);
    watcher.observe(panel);
    if (panel.parentElement) watcher.observe(panel.parentElement);
    return () => watcher.disconnect();
  }, []);
  const shownWidth = () => props.panel.current?.getBoundingClientRect().width ?? 0;
  const set = (value: number) => {
    const panel = props.panel.current;
    if (!panel) return;
    const { low, high, room } = limits(panel);
    keep(Math.min(high, Math.max(low, value)) / room);
  };
  // The width last set, not the one drawn: a second key may come before the next frame.
  const wanted = () => {
    const panel = props.panel.current;
    return panel && props.share.value !== null ? props.share.value * limits(panel).room : shownWidth();
  };
  return (
    <div
      class="side-panel-edge"
      role="separator"
      aria-orientation="vertical"
      aria-label="Panel width"
      aria-valuenow={shown?.width}
      aria-valuemin={shown?.low}
      aria-valuemax={shown?.high}
      tabIndex={0}
      onKeyDown={(event) => {
        const step = event.shiftKey ? STEP * 4 : STEP;
        const from = Math.min(Math.max(wanted(), 0), Number.MAX_SAFE_INTEGER);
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
