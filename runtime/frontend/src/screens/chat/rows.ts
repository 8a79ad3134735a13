// The transcript's row model: one row per message, its height guessed from
// what it holds until the row is drawn and measured, the rows that stay
// mounted wherever the view is, and the walk from one of one's own prompts
// to the next.
import type { Message } from "../../api/types";

/** Pixels of a row at chat scale 1: its head, padding and the gap below it. */
const ROW_BASE = 54;
const LINE = 22;
/** Characters of a wrapped text line at the transcript's width. */
const LINE_CHARS = 90;
const CARD = 46;
const PICTURES = 200;

function textLines(text: string): number {
  if (!text) return 0;
  let lines = 0;
  for (const line of text.split("\n")) lines += Math.max(1, Math.ceil(line.length / LINE_CHARS));
  return lines;
}

/** A guess at a message's height in pixels before it is drawn. */
export function estimateRowHeight(message: Message, scale = 1): number {
  let height = ROW_BASE;
  const content = message.content ?? "";
  const fences = (content.match(/^```/gm) ?? []).length;
  // A code block's lines do not wrap, and its box adds a frame.
  height += textLines(content) * LINE + Math.floor(fences / 2) * 24;
  height += (message.activities?.length ?? 0) * CARD;
  height += (message.changes?.length ?? 0) * CARD;
  const pictures = (message.images?.length ?? 0) + (Array.isArray(message.attachments) ? message.attachments.length : 0);
  if (pictures > 0) height += PICTURES;
  if (message.thinking) height += LINE + 8;
  if (message.error) height += LINE;
  if (message.usageTotals) height += LINE;
  return Math.round(height * scale);
}

/**
 * How far beyond the view rows are drawn ahead of a scroll: at most the
 * range's overscan of rows, and no more of them than cover `pixels` (a
 * row's measured or guessed height by `sizeOf`). Long messages so draw
 * a row or two beyond the view, short ones the whole overscan, and the
 * text laid out ahead stays about a view's worth whatever the messages.
 */
export interface OverscanReach {
  pixels: number;
  sizeOf: (index: number) => number;
}

function overscanRows(from: number, step: 1 | -1, range: { overscan: number; count: number }, reach?: OverscanReach): number {
  if (!reach) return range.overscan;
  let rows = 0;
  let covered = 0;
  for (let index = from + step; rows < range.overscan && index >= 0 && index < range.count && covered < reach.pixels; index += step) {
    covered += reach.sizeOf(index);
    rows += 1;
  }
  return rows;
}

/**
 * The rows to draw: the range the virtualizer asks for and the rows that
 * must stay mounted outside it (the streaming answer, the focused row, the
 * row being revealed), in order and each once.
 */
export function rowsToDraw(
  range: { startIndex: number; endIndex: number; overscan: number; count: number },
  pinned: Iterable<number>,
  reach?: OverscanReach,
): number[] {
  const start = Math.max(0, range.startIndex - overscanRows(range.startIndex, -1, range, reach));
  const end = Math.min(range.count - 1, range.endIndex + overscanRows(range.endIndex, 1, range, reach));
  const rows = new Set<number>();
  for (let index = start; index <= end; index++) rows.add(index);
  for (const index of pinned) if (index >= 0 && index < range.count) rows.add(index);
  return [...rows].sort((a, b) => a - b);
}

/**
 * The prompt of one's own to go to from row `from` (null: from the view,
 * whose first and last rows are `shown`): the next one down or up, or null
 * when there is none that way.
 */
export function nextPrompt(
  messages: readonly Pick<Message, "role">[],
  from: number | null,
  forward: boolean,
  shown: { first: number; last: number } = { first: 0, last: messages.length - 1 },
): number | null {
  const isPrompt = (index: number) => messages[index]?.role === "user";
  if (from === null) {
    // From the view: down to the first prompt from its top row on, up to the
    // last one at or above its bottom row.
    if (forward) {
      for (let index = Math.max(0, shown.first); index < messages.length; index++) if (isPrompt(index)) return index;
      return null;
    }
    for (let index = Math.min(messages.length - 1, shown.last); index >= 0; index--) if (isPrompt(index)) return index;
    return null;
  }
  const step = forward ? 1 : -1;
  for (let index = from + step; index >= 0 && index < messages.length; index += step) if (isPrompt(index)) return index;
  return null;
}
