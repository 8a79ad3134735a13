// The shared rendering for pages without Preact (the remote page among
// them), built as lib/quen-ui/script.js with lib/quen-ui/styles.css.
//
//   QuenUi.renderMarkdown(element, text)   the whole text, code highlighted
//   QuenUi.createStream(element)           { append(delta), set(text),
//                                            finish(), text, destroy() }
//   QuenUi.renderAnsi(element, text)       terminal output with colours
//   QuenUi.markdownToSafeHtml(text)        sanitized HTML, as a string
//   QuenUi.copyMessageAsMarkdown(text)     the source, to the clipboard
//
// The module exports QuenUi and also sets window.QuenUi for classic scripts.
import "./render.css";
import { renderAnsiInto } from "./ansi";
import { copyMessageAsMarkdown } from "./clipboard";
import { markdownToSafeHtml } from "./markdown";
import { MarkdownStream } from "./stream";

export interface QuenStream {
  /** Adds text; the element follows at the next animation frame. */
  append(delta: string): void;
  /** Replaces the whole text (a shorter or different text starts over). */
  set(text: string): void;
  /** No more text: shows the end at once and highlights the last code. */
  finish(): void;
  readonly text: string;
  /** Resolves once all code shown so far is highlighted. */
  settled(): Promise<void>;
  destroy(): void;
}

const streams = new WeakMap<Element, MarkdownStream>();

function takeOver(element: HTMLElement, text: string, streaming: boolean): MarkdownStream {
  streams.get(element)?.destroy();
  element.replaceChildren();
  const stream = new MarkdownStream(element, text, streaming);
  streams.set(element, stream);
  return stream;
}

export const QuenUi = {
  renderMarkdown(element: HTMLElement, text: string): Promise<void> {
    return takeOver(element, text, false).settled();
  },

  createStream(element: HTMLElement): QuenStream {
    const stream = takeOver(element, "", true);
    return {
      append: (delta) => stream.append(delta),
      set: (text) => stream.set(text, true),
      finish: () => stream.finish(),
      get text() {
        return stream.text;
      },
      settled: () => stream.settled(),
      destroy: () => {
        stream.destroy();
        if (streams.get(element) === stream) streams.delete(element);
      },
    };
  },

  renderAnsi(element: HTMLElement, text: string): void {
    element.classList.add("quen-ansi");
    renderAnsiInto(element, text);
  },

  markdownToSafeHtml,
  copyMessageAsMarkdown,
};

declare global {
  interface Window {
    QuenUi?: typeof QuenUi;
  }
}

if (typeof window !== "undefined") window.QuenUi = QuenUi;

export default QuenUi;
