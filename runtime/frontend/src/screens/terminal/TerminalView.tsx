// One session's terminal: xterm.js drawing the session's output, typing
// sent to the program, and the terminal fitted to its box whenever the box
// changes size, the program told the new size once the resizing settles.
import { FitAddon } from "@xterm/addon-fit";
import { Terminal, type ITheme } from "@xterm/xterm";
import "@xterm/xterm/css/xterm.css";
import { useEffect, useRef } from "preact/hooks";
import { clampSize, resizeSession, writeSession } from "./api";
import { OutputFeed } from "./feed";
import { attach } from "./hub";
import { installStyleNonce } from "./style-nonce";
import "./terminal.css";

/** How long the box must keep its size before the program hears of it. */
export const RESIZE_SETTLE_MS = 120;

export interface ViewProps {
  sessionId: string;
  /** Whether typing reaches the program. */
  live: boolean;
  /** Whether this view is the one shown (a hidden one is not fitted). */
  shown: boolean;
  label: string;
  onError: (text: string) => void;
}

function theme(element: Element): ITheme {
  const style = getComputedStyle(element);
  const read = (name: string, fallback: string) => style.getPropertyValue(name).trim() || fallback;
  return {
    background: read("--bg-sunken", "#121216"),
    foreground: read("--fg", "#faf7fc"),
    cursor: read("--accent", "#b4baff"),
    cursorAccent: read("--bg-sunken", "#121216"),
    selectionBackground: read("--line", "#34343d"),
  };
}

const failureText = (error: unknown) => (error instanceof Error ? error.message : String(error));

export function TerminalView(props: ViewProps) {
  const box = useRef<HTMLDivElement>(null);
  const live = useRef(props.live);
  live.current = props.live;
  const shown = useRef(props.shown);
  shown.current = props.shown;
  const onError = useRef(props.onError);
  onError.current = props.onError;
  const fitNow = useRef<() => void>(() => {});

  useEffect(() => {
    const element = box.current;
    if (!element) return;
    installStyleNonce();
    const term = new Terminal({
      convertEol: false,
      cursorBlink: false,
      fontFamily: 'ui-monospace, "DejaVu Sans Mono", "Liberation Mono", monospace',
      fontSize: 13,
      scrollback: 5000,
      theme: theme(element),
    });
    const fit = new FitAddon();
    term.loadAddon(fit);
    term.open(element);
    term.textarea?.setAttribute("aria-label", `${props.label} input`);
    const feed = new OutputFeed((data, parsed) => term.write(data, parsed));
    const detach = attach(props.sessionId, (data) => feed.push(data));
    (element as TerminalBox).__feed = feed;

    const typed = term.onData((data) => {
      if (!live.current) return;
      writeSession(props.sessionId, data).catch((error: unknown) => onError.current(failureText(error)));
    });
    // The size the program last heard of: none yet, so that it hears the fitted one.
    let told = { cols: 0, rows: 0 };
    let settle: ReturnType<typeof setTimeout> | undefined;
    const tell = () => {
      settle = undefined;
      if (!live.current) return;
      const size = clampSize(term.cols, term.rows);
      if (size.cols === told.cols && size.rows === told.rows) return;
      told = size;
      resizeSession(props.sessionId, size.cols, size.rows).catch((error: unknown) => onError.current(failureText(error)));
    };
    const resized = term.onResize(() => {
      if (settle !== undefined) clearTimeout(settle);
      settle = setTimeout(tell, RESIZE_SETTLE_MS);
    });
    fitNow.current = () => {
      if (!shown.current || element.clientWidth === 0 || element.clientHeight === 0) return;
      const proposed = fit.proposeDimensions();
      if (!proposed || !Number.isFinite(proposed.cols) || !Number.isFinite(proposed.rows)) return;
      const size = clampSize(proposed.cols, proposed.rows);
      if (size.cols !== term.cols || size.rows !== term.rows) term.resize(size.cols, size.rows);
    };
    fitNow.current();
    if (settle === undefined) settle = setTimeout(tell, RESIZE_SETTLE_MS);
    const watcher = new ResizeObserver(() => fitNow.current());
    watcher.observe(element);
    return () => {
      watcher.disconnect();
      if (settle !== undefined) clearTimeout(settle);
      typed.dispose();
      resized.dispose();
      detach();
      feed.close();
      term.dispose();
    };
  }, [props.sessionId]);

  useEffect(() => {
    if (props.shown) fitNow.current();
  }, [props.shown]);

  return <div class="terminal-box" ref={box} hidden={!props.shown} data-session={props.sessionId} />;
}

/** What a bench or a test may read of a drawn terminal's box. */
export interface TerminalBox extends HTMLDivElement {
  __feed?: OutputFeed;
}
