// The Preact face of the renderer: a message body bound to signals, and
// terminal output.
import { effect, type ReadonlySignal } from "@preact/signals";
import { useLayoutEffect, useMemo, useRef } from "preact/hooks";
import { parseAnsi } from "./ansi";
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
}

/** Command output with its colours drawn as classes. */
export function AnsiText({ text, class: className, label }: AnsiTextProps) {
  const runs = useMemo(() => parseAnsi(text), [text]);
  return (
    <pre class={className ? `quen-ansi ${className}` : "quen-ansi"} aria-label={label} tabIndex={label ? 0 : undefined}>
      {runs.map((run, index) =>
        run.classes === "" ? (
          run.text
        ) : (
          <span key={index} class={run.classes}>
            {run.text}
          </span>
        ),
      )}
    </pre>
  );
}
