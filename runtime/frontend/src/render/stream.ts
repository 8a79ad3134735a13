// The DOM side of a message: a root element holding one element per final
// block and one for the unfinished tail. Finished blocks are inserted once
// and never touched again; the tail is replaced only when its markup changes.
// Text may arrive at any rate; the DOM is written at most once a frame.
import { copyText } from "./clipboard";
import { appendCode, trimCode } from "./code-lines";
import { cancelFrame, requestFrame } from "./frame";
import { highlightWithin } from "./highlight";
import { BlockModel, type Fence } from "./markdown";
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
  // The code the tail element shows, when the tail is one fenced code block.
  private tailFence: Fence | null = null;
  private highlights: Promise<void> = Promise.resolve();
  private readonly unwire: () => void;

  constructor(readonly root: HTMLElement) {
    root.classList.add("quen-md");
    this.unwire = wireCopyButtons(root);
  }

  /** Shows the text; `done` once no more will come. */
  render(text: string, done: boolean): void {
    const update = this.model.update(text, done);
    if (!update.reset && update.finished.length === 0 && !update.tailChanged) return;
    const document = this.root.ownerDocument;
    this.commits++;
    if (update.reset) {
      this.root.replaceChildren();
      this.tailElement = null;
      this.tailFence = null;
    }
    const added: HTMLElement[] = [];
    for (const [index, block] of update.finished.entries()) {
      // The code block shown as the tail is now final: its element stays.
      if (index === 0 && this.tailElement && this.growCode(block.fence)) {
        added.push(this.tailElement);
        this.tailElement = null;
        this.tailFence = null;
        continue;
      }
      const element = blockElement(document, block.markup);
      this.root.insertBefore(element, this.tailElement);
      added.push(element);
    }
    if (update.tailChanged) {
      const kept = update.finished.length === 0 && this.tailElement !== null && this.growCode(update.tail?.fence);
      if (kept) added.push(this.tailElement!);
      else {
        this.tailElement?.remove();
        this.tailElement = null;
        this.tailFence = null;
        if (update.tail) {
          this.tailElement = blockElement(document, update.tail.markup);
          this.tailFence = update.tail.fence ?? null;
          this.root.append(this.tailElement);
          added.push(this.tailElement);
        }
      }
    }
    const waits = added.map((element) => highlightWithin(element));
    this.highlights = Promise.all([this.highlights, ...waits]).then(() => undefined);
  }

  // Code shown in the tail element that only grew, or only closed: its new
  // code is appended to the element instead of writing the block again (and
  // the start of a closing fence, shown as code until its line was whole, is
  // taken off), and once closed it is marked for highlighting, as a fresh
  // render marks it.
  private growCode(next: Fence | undefined): boolean {
    const was = this.tailFence;
    if (!was || !next || was.closed || was.lang !== next.lang) return false;
    const grew = next.shown.startsWith(was.shown);
    if (!grew && !was.shown.startsWith(next.shown)) return false;
    const code = this.tailElement?.querySelector<HTMLElement>("pre > code");
    if (!code) return false;
    if (grew) appendCode(code, next.shown.slice(was.shown.length));
    else trimCode(code, was.shown.length - next.shown.length);
    if (next.closed && next.lang) code.dataset.hl = "pending";
    this.tailFence = next;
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
