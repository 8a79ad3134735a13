// The DOM side of a message: a root element holding one element per final
// block and one for the unfinished tail. Finished blocks are inserted once
// and never touched again; the tail is replaced only when its markup changes.
// Text may arrive at any rate; the DOM is written at most once a frame.
import { copyText } from "./clipboard";
import { cancelFrame, requestFrame } from "./frame";
import { highlightWithin } from "./highlight";
import { BlockModel, type Block } from "./markdown";
import { sanitizeToFragment } from "./sanitize";

const BLOCK_CLASS = "quen-block";

function blockElement(document: Document, markup: string): HTMLElement {
  const element = document.createElement("div");
  element.className = BLOCK_CLASS;
  element.append(sanitizeToFragment(markup));
  return element;
}

/** Copies a code block's code, without its fences, when its button is pressed. */
function onCopyClick(event: Event): void {
  const target = event.target as Element | null;
  const button = target?.closest?.("button.quen-copy");
  if (!button) return;
  const code = button.closest(".quen-code")?.querySelector("code");
  if (!code) return;
  void copyText(code.textContent ?? "").then((copied) => {
    button.setAttribute("data-copied", copied ? "true" : "false");
  });
}

/** Makes an element's copy buttons work; returns the undo. */
export function wireCopyButtons(root: Element): () => void {
  root.addEventListener("click", onCopyClick);
  return () => root.removeEventListener("click", onCopyClick);
}

/**
 * Renders a message's Markdown into a root element, synchronously, keeping
 * what is finished. Use MarkdownStream for text that arrives over time.
 */
export class MarkdownView {
  readonly model = new BlockModel();
  /** DOM writes done, for tests and benchmarks. */
  commits = 0;
  private tailElement: HTMLElement | null = null;
  private highlights: Promise<void> = Promise.resolve();
  private readonly unwire: () => void;

  constructor(readonly root: HTMLElement) {
    root.classList.add("quen-md");
    this.unwire = wireCopyButtons(root);
  }

  /** Shows the text; `done` once no more will come. */
  render(text: string, done: boolean): void {
    const previousTail = this.model.tail;
    const update = this.model.update(text, done);
    if (!update.reset && update.finished.length === 0 && !update.tailChanged) return;
    const document = this.root.ownerDocument;
    this.commits++;
    if (update.reset) {
      this.root.replaceChildren();
      this.tailElement = null;
    }
    const added: HTMLElement[] = [];
    for (const block of update.finished) {
      const element = blockElement(document, block.markup);
      this.root.insertBefore(element, this.tailElement);
      added.push(element);
    }
    if (update.tailChanged && update.finished.length === 0 && !update.reset && this.growCode(previousTail, update.tail)) {
      return;
    }
    if (update.tailChanged) {
      this.tailElement?.remove();
      this.tailElement = null;
      if (update.tail) {
        this.tailElement = blockElement(document, update.tail.markup);
        this.root.append(this.tailElement);
        added.push(this.tailElement);
      }
    }
    const waits = added.map((element) => highlightWithin(element));
    this.highlights = Promise.all([this.highlights, ...waits]).then(() => undefined);
  }

  // An open code block that only grew: append its new code to the element
  // shown instead of writing the block again.
  private growCode(before: Block | null, after: Block | null): boolean {
    const was = before?.openFence;
    const now = after?.openFence;
    if (!was || !now || was.lang !== now.lang || !now.shown.startsWith(was.shown)) return false;
    const code = this.tailElement?.querySelector("pre > code");
    if (!code) return false;
    const added = now.shown.slice(was.shown.length);
    if (added !== "") {
      const last = code.lastChild;
      if (last && last.nodeType === 3) (last as Text).appendData(added);
      else code.append(added);
    }
    return true;
  }

  /** Resolves once every highlight asked for so far has been applied. */
  settled(): Promise<void> {
    return this.highlights;
  }

  destroy(): void {
    this.unwire();
  }
}

/**
 * A message whose text grows: set() or append() any number of times; the DOM
 * follows at the next animation frame, once, in the frame's one flush (text
 * set while that flush runs is written in it). finish() shows the end at once.
 */
export class MarkdownStream {
  readonly view: MarkdownView;
  private current = "";
  private streaming = true;
  private scheduled = 0;

  constructor(root: HTMLElement, text = "", streaming = true) {
    this.view = new MarkdownView(root);
    this.current = text;
    this.streaming = streaming;
    this.view.render(text, !streaming);
  }

  get text(): string {
    return this.current;
  }

  set(text: string, streaming = this.streaming): void {
    if (text === this.current && streaming === this.streaming) return;
    this.current = text;
    this.streaming = streaming;
    this.schedule();
  }

  append(delta: string): void {
    this.set(this.current + delta);
  }

  /** No more text: the last block is final and its code highlighted. */
  finish(text = this.current): void {
    this.current = text;
    this.streaming = false;
    this.flush();
  }

  /** Writes what is pending now instead of at the next frame. */
  flush(): void {
    if (this.scheduled) cancelFrame(this.scheduled);
    this.scheduled = 0;
    this.view.render(this.current, !this.streaming);
  }

  settled(): Promise<void> {
    return this.view.settled();
  }

  destroy(): void {
    if (this.scheduled) cancelFrame(this.scheduled);
    this.scheduled = 0;
    this.view.destroy();
  }

  private schedule(): void {
    if (this.scheduled) return;
    this.scheduled = requestFrame(() => {
      this.scheduled = 0;
      this.view.render(this.current, !this.streaming);
    });
  }
}
