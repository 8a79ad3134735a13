// Finding text in a chat: over the messages the page holds (so rows scrolled
// out of the DOM are found too), and marking a found text in a drawn row.
import type { Message } from "../../api/types";

/** What the transcript brings into view: a row, the text to mark in it, whether it takes the focus. */
export interface ShowRequest {
  messageId: string;
  query?: string;
  occurrence?: number;
  focus?: boolean;
}

export interface Hit {
  messageId: string;
  /** The message's row in the chat. */
  index: number;
  /** Which occurrence of the query in that message, from 0. */
  occurrence: number;
}

// The folded text of each message, kept while the message object lives.
const folded = new WeakMap<Message, string>();

function fold(text: string): string {
  return text.toLocaleLowerCase();
}

/** The text of a message that find looks through: what a person reads in its row. */
export function searchableText(message: Message): string {
  const parts = [message.content ?? ""];
  if (message.error) parts.push(message.error);
  for (const activity of message.activities ?? []) {
    if (typeof activity.title === "string") parts.push(activity.title);
    if (typeof activity.detail === "string") parts.push(activity.detail);
  }
  return parts.join("\n");
}

function foldedText(message: Message): string {
  let text = folded.get(message);
  if (text === undefined) {
    text = fold(searchableText(message));
    folded.set(message, text);
  }
  return text;
}

/** The start of every occurrence of `needle` in `text`, not overlapping. */
export function occurrences(text: string, needle: string): number[] {
  const found: number[] = [];
  if (!needle) return found;
  for (let at = text.indexOf(needle); at >= 0; at = text.indexOf(needle, at + needle.length)) found.push(at);
  return found;
}

/** Every occurrence of `query` (case folded, spaces at its ends kept out) in the messages, in their order. */
export function findHits(messages: readonly Message[], query: string): Hit[] {
  const needle = fold(query.trim());
  const hits: Hit[] = [];
  if (!needle) return hits;
  messages.forEach((message, index) => {
    const count = occurrences(foldedText(message), needle).length;
    for (let occurrence = 0; occurrence < count; occurrence++) hits.push({ messageId: message.id, index, occurrence });
  });
  return hits;
}

/** The hit after (or before) `current` among `count`, round the ends; -1 when there is none. */
export function stepHit(current: number, count: number, forward: boolean): number {
  if (count <= 0) return -1;
  if (current < 0 || current >= count) return forward ? 0 : count - 1;
  return (current + (forward ? 1 : -1) + count) % count;
}

/** The hit to start from for a new query: the first at or after row `from`, else the first. */
export function firstHitFrom(hits: readonly Hit[], from: number): number {
  if (hits.length === 0) return -1;
  const at = hits.findIndex((hit) => hit.index >= from);
  return at < 0 ? 0 : at;
}

/** "n of m" as the find bar says it. */
export function hitText(current: number, count: number, query: string): string {
  if (!query.trim()) return "";
  if (count === 0) return "No results";
  return `${current + 1} of ${count}`;
}

export const MARK_CLASS = "find-mark";
export const CURRENT_CLASS = "find-current";

/** Takes every mark out of `root`, leaving its text as it was. */
export function clearMarks(root: ParentNode): void {
  for (const mark of [...root.querySelectorAll<HTMLElement>(`mark.${MARK_CLASS}`)]) {
    const parent = mark.parentNode;
    if (!parent) continue;
    while (mark.firstChild) parent.insertBefore(mark.firstChild, mark);
    parent.removeChild(mark);
    parent.normalize();
  }
}

/**
 * Marks every occurrence of `query` in the text of `root` (outside buttons
 * and the row's head); the one numbered `current` gets the current class,
 * or the last one drawn when the row draws fewer than that. Returns the
 * current mark, or null when the row's text holds none.
 */
export function markText(root: HTMLElement, query: string, current = 0): HTMLElement | null {
  clearMarks(root);
  const needle = fold(query.trim());
  if (!needle) return null;
  const texts: Text[] = [];
  const collect = (node: Node) => {
    for (let child = node.firstChild; child; child = child.nextSibling) {
      if (child.nodeType === Node.TEXT_NODE) texts.push(child as Text);
      else if (child instanceof Element && !child.matches("button, .message-head, script, style")) collect(child);
    }
  };
  collect(root);
  const marks: HTMLElement[] = [];
  for (const text of texts) {
    const lower = fold(text.data);
    // A letter whose folded form is longer would shift the offsets: such a text is left unmarked.
    if (lower.length !== text.data.length) continue;
    const starts = occurrences(lower, needle);
    const found: HTMLElement[] = [];
    // From the end, so the earlier offsets stay where they are.
    for (let at = starts.length - 1; at >= 0; at--) {
      const hit = text.splitText(starts[at]!);
      hit.splitText(needle.length);
      const mark = root.ownerDocument.createElement("mark");
      mark.className = MARK_CLASS;
      hit.parentNode!.insertBefore(mark, hit);
      mark.appendChild(hit);
      found.push(mark);
    }
    marks.push(...found.reverse());
  }
  if (marks.length === 0) return null;
  const chosen = marks[Math.min(current, marks.length - 1)]!;
  chosen.classList.add(CURRENT_CLASS);
  return chosen;
}
