// Markdown for one message, in blocks. The text is cut into top-level blocks
// with marked's block lexer; a block is "final" once nothing that can still
// arrive could change it, and a final block is lexed and rendered once and
// kept. Only the unfinished tail is rendered again as text arrives.
//
// Rules the renderer keeps:
// - raw HTML is escaped and shown as text, never parsed;
// - links open outside (target="_blank", rel="noopener noreferrer") for
//   http, https, mailto and tel; any other link shows its text only; a link
//   shows its address on hover and focus, and beside it the host it opens
//   unless its text is plainly its target; direction controls in its text
//   and in code spans show as marks;
// - pictures show only from brackmoor-image: addresses (the page's policy
//   allows no others); a web picture becomes a link to it;
// - a code block carries a copy button and is marked for highlighting only
//   once its closing fence has arrived (or the message has ended);
// - a reference link resolves to a definition above it or in its own block,
//   so a block already shown never changes when a definition arrives later.
import { Lexer, Parser, Renderer, type MarkedOptions, type Token, type Tokens, type TokensList } from "marked";
import { markDirectionIn } from "./controls";
import { hostBeside, parseTarget } from "./links";
import { isLinkable, sanitizeToString } from "./sanitize";

export function escapeHtml(text: string): string {
  return text.replace(/[&<>"']/g, (ch) => (ch === "&" ? "&amp;" : ch === "<" ? "&lt;" : ch === ">" ? "&gt;" : ch === '"' ? "&quot;" : "&#39;"));
}

type Links = TokensList["links"];

// Set while one block renders: whether that block is final.
let renderingFinal = false;
// Set while a link's text renders.
let markingDirection = false;

// A fence is closed when a closing fence line of the same kind, at least as
// long as the opening one, ends the token and its line is complete.
function fenceClosed(raw: string): boolean {
  const open = /^ {0,3}(`{3,}|~{3,})/.exec(raw);
  if (!open) return false;
  const body = raw.replace(/\n+$/, "");
  if (body.length === raw.length) return false;
  const lines = body.split("\n");
  if (lines.length < 2) return false;
  const close = /^ {0,3}(`{3,}|~{3,})[ \t]*$/.exec(lines[lines.length - 1]!);
  const fence = open[1]!;
  return close !== null && close[1]![0] === fence[0] && close[1]!.length >= fence.length;
}

// Blank lines before a segment's block are the whitespace that follows the
// block before it, when that one was finished in an earlier update.
const closedFence = (segment: Segment): boolean => segment.fenced && fenceClosed(segment.lead.replace(/^(?:[ \t]*\n)+/, ""));

/** A code block's code as the page shows it and a copy takes it. */
function shownCode(token: Tokens.Code): string {
  return token.text.replace(/\n$/, "");
}

const LANGUAGE_NAME = /^[A-Za-z0-9_+#.-]{1,40}$/;

/** The language a code block is marked with ("" for none or an odd one). */
function codeLanguage(token: Tokens.Code): string {
  const info = (token.lang ?? "").trim().split(/\s+/)[0] ?? "";
  return LANGUAGE_NAME.test(info) ? info.toLowerCase() : "";
}

/** The fence of a block that is one fenced code block and nothing else. */
function fenceOf(tokens: Token[], final: boolean): Fence | undefined {
  const blocks = tokens.filter((token) => token.type !== "space");
  const only = blocks.length === 1 ? blocks[0] : undefined;
  if (only?.type !== "code" || only.codeBlockStyle === "indented") return undefined;
  const code = only as Tokens.Code;
  return { lang: codeLanguage(code), shown: shownCode(code), closed: final || fenceClosed(code.raw) };
}

class MessageRenderer extends Renderer {
  override code(token: Tokens.Code): string {
    const lang = codeLanguage(token);
    const closed = renderingFinal || (token.codeBlockStyle !== "indented" && fenceClosed(token.raw));
    const code = shownCode(token);
    const codeClass = lang ? ` class="language-${escapeHtml(lang)}"` : "";
    const pending = closed && lang ? ' data-hl="pending"' : "";
    const label = lang ? `<span class="quen-code-lang">${escapeHtml(lang)}</span>` : "<span></span>";
    return (
      `<div class="quen-code">` +
      `<div class="quen-code-bar">${label}` +
      `<button type="button" class="quen-copy" aria-label="Copy code">Copy</button></div>` +
      `<pre><code${codeClass}${pending}>${escapeHtml(code)}</code></pre></div>\n`
    );
  }

  override text(token: Tokens.Text | Tokens.Escape): string {
    const text = super.text(token);
    return markingDirection && !("tokens" in token && token.tokens) ? markDirectionIn(text) : text;
  }

  // Code spans hold names and paths: their direction controls show.
  override codespan(token: Tokens.Codespan): string {
    return markDirectionIn(super.codespan(token));
  }

  override html(token: Tokens.HTML | Tokens.Tag): string {
    const text = escapeHtml(token.text);
    if ("block" in token && token.block) return `<p class="quen-raw">${text.replace(/\n+$/, "")}</p>\n`;
    return text;
  }

  override link(token: Tokens.Link): string {
    // A link's text shows its direction controls, as a name does.
    const outer = markingDirection;
    markingDirection = true;
    let label: string;
    try {
      label = this.parser.parseInline(token.tokens);
    } finally {
      markingDirection = outer;
    }
    if (!isLinkable(token.href)) return label;
    // No title: the model's words must not stand in for the address, which
    // the link shows itself on hover and focus.
    return linkMarkup(token.href, label, token.text);
  }

  override image(token: Tokens.Image): string {
    const href = token.href.trim();
    if (/^brackmoor-image:/i.test(href)) {
      const title = token.title ? ` title="${escapeHtml(token.title)}"` : "";
      return `<img src="${escapeHtml(href)}" alt="${escapeHtml(token.text)}"${title}>`;
    }
    const label = escapeHtml(token.text || href);
    if (!isLinkable(href)) return label;
    return linkMarkup(href, label, token.text || href);
  }
}

// A link that opens outside, and beside it the host it opens unless its
// text is plainly its target. An address no browser can read is no link.
function linkMarkup(href: string, label: string, text: string): string {
  const address = href.trim();
  if (!parseTarget(address)) return label;
  const beside = hostBeside(text, address);
  const anchor = `<a href="${escapeHtml(address)}" target="_blank" rel="noopener noreferrer">${label}</a>`;
  return beside === null ? anchor : `${anchor}<span class="quen-link-target"> (${escapeHtml(beside)})</span>`;
}

const OPTIONS: MarkedOptions = { gfm: true, breaks: false, pedantic: false, async: false, silent: true };
const renderer = new MessageRenderer(OPTIONS);
const parser = new Parser({ ...OPTIONS, renderer });

/** Counts of the work done, for tests and benchmarks. */
export interface ParseStats {
  /** Full lexes of one block (the block lexer plus its inline content). */
  blockLexes: number;
  /** Renders of lexed tokens to markup. */
  renders: number;
  /** Scans of the unfinished text for block boundaries. */
  scans: number;
}

export interface Block {
  /** The block's source text. */
  readonly raw: string;
  /** Rendered markup, not yet sanitized. */
  readonly markup: string;
  readonly final: boolean;
  /**
   * Set when the block is one fenced code block: its language, the code as
   * shown and whether its closing fence has come (always, once final). Code
   * that only grew, or only closed, keeps the element it is shown in.
   */
  readonly fence?: Fence;
}

export interface Fence {
  readonly lang: string;
  readonly shown: string;
  readonly closed: boolean;
}

export interface BlockUpdate {
  /** True when the text no longer continues what was shown: start over. */
  reset: boolean;
  /** Blocks that became final in this update, in order. */
  finished: Block[];
  /** The unfinished tail after this update (null when there is none). */
  tail: Block | null;
  /** True when the tail's markup differs from the previous update's. */
  tailChanged: boolean;
}

interface Segment {
  raw: string;
  // The segment's text from its token on, whose first line decides whether
  // the segment before it can be closed.
  lead: string;
  // A fenced code block; once its closing fence's line has ended, nothing
  // that follows can change it, so it is final at once.
  fenced: boolean;
}

/**
 * The block model of one message. Feed it the whole text so far with
 * update(); it finalizes what cannot change any more and renders only the
 * rest. Once done, everything is final.
 */
export class BlockModel {
  readonly stats: ParseStats = { blockLexes: 0, renders: 0, scans: 0 };
  /** Called for each block rendered, with whether it was rendered as final. */
  onRender: ((raw: string, final: boolean) => void) | null = null;
  private links: Links = Object.create(null);
  private stable = 0;
  private text = "";
  private blocks: Block[] = [];
  private tailBlock: Block | null = null;
  private done = false;

  get finalBlocks(): readonly Block[] {
    return this.blocks;
  }

  get tail(): Block | null {
    return this.tailBlock;
  }

  update(text: string, done: boolean): BlockUpdate {
    text = text.replace(/\r\n?/g, "\n");
    let reset = false;
    if (!text.startsWith(this.text.slice(0, this.stable)) || (this.done && text !== this.text)) {
      this.links = Object.create(null);
      this.stable = 0;
      this.blocks = [];
      this.tailBlock = null;
      this.done = false;
      reset = true;
    }
    const previousTail = this.tailBlock;
    if (text === this.text && done === this.done && !reset) {
      return { reset, finished: [], tail: previousTail, tailChanged: false };
    }
    this.text = text;
    this.done = done;
    const rest = text.slice(this.stable);
    const segments = this.segments(rest);
    let finalCount = 0;
    if (done) finalCount = segments.length;
    else if (segments.length > 1) {
      const last = segments[segments.length - 1]!;
      finalCount = last.lead.replace(/^\s+/, "").includes("\n") ? segments.length - 1 : segments.length - 2;
    }
    while (finalCount < segments.length && closedFence(segments[finalCount]!)) finalCount++;
    const finished: Block[] = [];
    for (let i = 0; i < finalCount; i++) {
      const raw = segments[i]!.raw;
      const { markup, tokens } = this.render(raw, true, this.links);
      const fence = fenceOf(tokens, true);
      const block: Block = fence ? { raw, markup, final: true, fence } : { raw, markup, final: true };
      this.blocks.push(block);
      finished.push(block);
      this.stable += raw.length;
    }
    const tailRaw = segments
      .slice(finalCount)
      .map((segment) => segment.raw)
      .join("");
    let tail: Block | null = null;
    // Blank lines after a final block show nothing: they join whatever follows.
    if (tailRaw !== "" && (tailRaw.trim() !== "" || this.blocks.length === 0)) {
      tail = previousTail && previousTail.raw === tailRaw && finished.length === 0 ? previousTail : this.renderTail(tailRaw);
    }
    this.tailBlock = tail;
    const tailChanged = reset || finished.length > 0 || (tail?.markup ?? null) !== (previousTail?.markup ?? null);
    return { reset, finished, tail, tailChanged };
  }

  // Cuts unfinished text into top-level blocks. Whitespace between blocks
  // joins the block before it; definitions (which leave no token) join the
  // block after them.
  private segments(text: string): Segment[] {
    if (text === "") return [];
    this.stats.scans++;
    const lexer = new Lexer(OPTIONS);
    const tokens = lexer.blockTokens(text, []);
    const segments: Segment[] = [];
    let position = 0;
    let pending = "";
    let lastBlock = tokens.length - 1;
    while (lastBlock >= 0 && tokens[lastBlock]!.type === "space") lastBlock--;
    for (const [index, token] of tokens.entries()) {
      let raw = token.raw;
      let at = text.indexOf(raw, position);
      if (at < 0 && index === lastBlock) {
        // At the end marked may tidy a block's source (a list's trailing
        // space, a line break the text lacks yet): the rest is that block.
        raw = text.slice(position);
        at = position;
      }
      if (at < 0) return [{ raw: text, lead: text, fenced: false }];
      pending += text.slice(position, at);
      position = at + raw.length;
      if (token.type === "space") {
        const previous = segments[segments.length - 1];
        if (previous && pending === "") {
          previous.raw += raw;
          previous.lead += raw;
        } else pending += raw;
        continue;
      }
      const fenced = token.type === "code" && token.codeBlockStyle !== "indented";
      segments.push({ raw: pending + raw, lead: pending + raw, fenced });
      pending = "";
    }
    pending += text.slice(position);
    if (pending !== "") {
      if (pending.trim() === "" && segments.length > 0) segments[segments.length - 1]!.raw += pending;
      else segments.push({ raw: pending, lead: pending, fenced: false });
    }
    return segments;
  }

  private renderTail(raw: string): Block {
    const { markup, tokens } = this.render(raw, false, { ...this.links });
    const fence = fenceOf(tokens, false);
    return fence ? { raw, markup, final: false, fence } : { raw, markup, final: false };
  }

  private render(raw: string, final: boolean, links: Links): { markup: string; tokens: Token[] } {
    this.stats.blockLexes++;
    this.stats.renders++;
    this.onRender?.(raw, final);
    const lexer = new Lexer(OPTIONS);
    Object.assign(lexer.tokens.links, links);
    const tokens: Token[] = lexer.lex(raw);
    if (final) {
      for (const [label, link] of Object.entries(lexer.tokens.links)) {
        if (!(label in this.links)) this.links[label] = link;
      }
    }
    renderingFinal = final;
    try {
      return { markup: parser.parse(tokens), tokens };
    } finally {
      renderingFinal = false;
    }
  }
}

/**
 * The whole text rendered at once, sanitized. Code blocks are marked for
 * highlighting but not yet highlighted: call highlightWithin() on the element
 * the markup goes into.
 */
export function renderMarkdownMarkup(text: string): string {
  const model = new BlockModel();
  const update = model.update(text, true);
  return update.finished.map((block) => block.markup).join("");
}

/** The whole text rendered at once and sanitized, as HTML text. */
export function markdownToSafeHtml(text: string): string {
  return sanitizeToString(renderMarkdownMarkup(text));
}
