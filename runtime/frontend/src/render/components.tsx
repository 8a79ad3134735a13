// The Preact face of the renderer: a message body bound to signals,
// terminal output, and names with their control characters shown.
import { effect, type ReadonlySignal } from "@preact/signals";
import { useLayoutEffect, useMemo, useRef, useState } from "preact/hooks";
import { readTerminal } from "./ansi";
import { splitControls, type ControlMark } from "./controls";
import { MarkdownStream } from "./stream";

export interface MessageBodyProps {
  /** The message's whole text so far. */
  text: ReadonlySignal<string>;
  /** True while more text may come; the last block stays open until then. */
  streaming: boolean | ReadonlySignal<boolean>;
  class?: string;
}

const readStreaming = (streaming: boolean | ReadonlySignal<boolean>): boolean => (typeof streaming === "boolean" ? streaming : streaming.value);

/**
 * One message rendered as Markdown. The first render is written at once;
 * later changes of the text are written at the next animation frame, and only
 * the unfinished tail block is rendered again.
 */
export function MessageBody({ text, streaming, class: className }: MessageBodyProps) {
  const root = useRef<HTMLDivElement>(null);
  const stream = useRef<MarkdownStream | null>(null);

  useLayoutEffect(() => {
    const element = root.current!;
    const created = new MarkdownStream(element, text.peek(), readStreaming(streaming));
    stream.current = created;
    return () => {
      created.destroy();
      stream.current = null;
      element.replaceChildren();
    };
    // The stream lives as long as the element; changed props reach it below.
  }, []);

  useLayoutEffect(
    () =>
      effect(() => {
        const value = text.value;
        const open = readStreaming(streaming);
        const current = stream.current;
        if (!current) return;
        if (open) current.set(value, true);
        else current.finish(value);
      }),
    [text, streaming],
  );

  return <div ref={root} class={className ? `quen-md ${className}` : "quen-md"} />;
}

export interface AnsiTextProps {
  /** Terminal output, escape codes and all. */
  text: string;
  class?: string;
  /** A name for the block, which then takes the focus so it scrolls by keyboard. */
  label?: string;
  /** The block's role, where it says something as it comes ("status"). */
  role?: "status" | "log";
}

/** A control character's mark: its short name in a small box, what it is on hover. */
export function Mark(props: { mark: ControlMark }) {
  return (
    <span class="quen-mark" title={props.mark.name}>
      {props.mark.label}
    </span>
  );
}

/**
 * A name or a path as text, each control character in it (a direction
 * control, a line break) shown as its mark. `lines`: a text of lines (a
 * preview, a file), whose tabs and line ends stay as they are.
 */
export function Name(props: { text: string; lines?: boolean }) {
  const pieces = splitControls(props.text, props.lines);
  if (pieces.length === 1 && typeof pieces[0] === "string") return <>{props.text}</>;
  return <>{pieces.map((piece, index) => (typeof piece === "string" ? piece : <Mark key={index} mark={piece} />))}</>;
}

/**
 * Command output with its colours drawn as classes, each line as a terminal
 * leaves it. Where that hides some of what was printed (a line written
 * over, a title, a control), the raw text can be shown instead, each control
 * character in it as a mark.
 */
export function AnsiText({ text, class: className, label, role }: AnsiTextProps) {
  const read = useMemo(() => readTerminal(text), [text]);
  const [raw, setRaw] = useState(false);
  const classes = className ? `quen-ansi ${className}` : "quen-ansi";
  return (
    <>
      <pre class={raw ? `${classes} quen-raw` : classes} role={role} aria-label={label} tabIndex={label ? 0 : undefined}>
        {raw ? (
          <Name text={text} lines />
        ) : (
          read.runs.map((run, index) =>
            run.mark ? (
              <Mark key={index} mark={run.mark} />
            ) : run.classes === "" ? (
              run.text
            ) : (
              <span key={index} class={run.classes}>
                {run.text}
              </span>
            ),
          )
        )}
      </pre>
      {read.altered && (
        <button type="button" class="quiet quen-raw-toggle" onClick={() => setRaw(!raw)}>
          {raw ? "Hide raw text" : "Show raw text"}
        </button>
      )}
    </>
  );
}
