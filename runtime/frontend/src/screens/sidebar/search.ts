// The search across chats: every chat a person sees, in every project,
// newest first, grouped by chat. The titles are the page's own (each chat's
// is in the view); the messages, which the view leaves out of every chat but
// the open one, are searched by the engine ("search-chats"), over what it
// holds and as the page would: case-insensitive, a prompt as typed, an
// answer's Markdown as its text, one hit a message, each quoted.
import * as engine from "../../api/engine";
import type { WorkspaceView } from "../../api/types";

/** A piece of text around a hit: `match` is the hit as the text spells it. */
export interface Excerpt {
  before: string;
  match: string;
  after: string;
  /** Whether text was cut off before `before` / after `after`. */
  cutStart: boolean;
  cutEnd: boolean;
}

export interface MessageHit {
  messageId: string;
  role: string;
  excerpt: Excerpt;
}

export interface ChatHits {
  chatId: string;
  projectId: string;
  projectName: string;
  title: string;
  /** The title's own hit, when the title holds the query. */
  titleHit: Excerpt | null;
  hits: MessageHit[];
  /** More messages of this chat hold the query than `hits` shows. */
  more: boolean;
}

export interface SearchResult {
  query: string;
  groups: ChatHits[];
  /** More than MAX_CHATS chats hold the query. */
  capped: boolean;
  /** Why the messages could not be searched (the titles were). */
  error?: string;
}

export const MAX_CHATS = 50;
export const HITS_PER_CHAT = 3;
const BEFORE = 40;
const AFTER = 80;
/** A character a query never holds: the engine reads it in a message as a space, as a query's. */
const PART = "\u0000";

/** A text folded to lower case, with the way back to the original's offsets when folding changed lengths. */
interface Folded {
  source: string;
  folded: string;
  /** folded offset → source offset; null when both have the same length (offsets agree). */
  map: Int32Array | null;
}

export function fold(source: string): Folded {
  const folded = source.toLowerCase();
  if (folded.length === source.length) return { source, folded, map: null };
  // A few characters fold to more than one unit ("İ"): fold by code point and keep each start.
  let out = "";
  const map: number[] = [];
  let index = 0;
  for (const char of source) {
    const lower = char.toLowerCase();
    for (let unit = 0; unit < lower.length; unit++) map.push(index);
    out += lower;
    index += char.length;
  }
  map.push(index);
  return { source, folded: out, map: Int32Array.from(map) };
}

function toSource(text: Folded, at: number): number {
  return text.map ? text.map[Math.min(at, text.map.length - 1)]! : at;
}

function oneLine(text: string): string {
  return text.replace(/\s+/g, " ");
}

/** The text around [start, end) of `text`, cut near word boundaries, on one line. */
export function excerptAt(text: string, start: number, end: number): Excerpt {
  let from = Math.max(0, start - BEFORE);
  let to = Math.min(text.length, end + AFTER);
  if (from > 0) {
    const space = text.indexOf(" ", from);
    if (space >= 0 && space < start) from = space + 1;
  }
  if (to < text.length) {
    const space = text.lastIndexOf(" ", to);
    if (space > end) to = space;
  }
  return {
    before: oneLine(text.slice(from, start)).replace(/^ /, ""),
    match: oneLine(text.slice(start, end)),
    after: oneLine(text.slice(end, to)).replace(/ $/, ""),
    cutStart: from > 0,
    cutEnd: to < text.length,
  };
}

function hitIn(text: Folded, needle: string): { start: number; end: number } | null {
  const at = text.folded.indexOf(needle);
  if (at < 0) return null;
  return { start: toSource(text, at), end: toSource(text, at + needle.length) };
}

/** The query as it is compared: folded, with its outer spaces off. */
export function normalQuery(query: string): string {
  return query.replaceAll(PART, " ").trim().toLowerCase();
}

/** The chats a person sees, in every project, newest first (the order the sidebar lists them). */
export function searchableChats(state: WorkspaceView): WorkspaceView["chats"] {
  const shown = state.chats.filter((chat) => !chat.internalAgent && !chat.internalNative && !chat.multiModelWorker);
  return shown.reverse();
}

/**
 * The result a person sees: each chat whose title (here) or messages (the
 * engine's answer) hold the query, newest first, at most MAX_CHATS.
 */
export function joinHits(state: WorkspaceView, query: string, found: { groups: engine.SearchedChat[]; capped: boolean }): SearchResult {
  const needle = normalQuery(query);
  const groups: ChatHits[] = [];
  let capped = found.capped;
  if (!needle) return { query, groups, capped: false };
  const names = new Map(state.projects.map((project) => [project.id, project.name]));
  const byChat = new Map(found.groups.map((group) => [group.chatId, group]));
  for (const chat of searchableChats(state)) {
    const title = chat.title || "New chat";
    const titleAt = hitIn(fold(title), needle);
    const messages = byChat.get(chat.id);
    if (!titleAt && !messages) continue;
    if (groups.length === MAX_CHATS) {
      capped = true;
      break;
    }
    groups.push({
      chatId: chat.id,
      projectId: chat.projectId,
      projectName: names.get(chat.projectId) ?? "",
      title,
      titleHit: titleAt ? excerptAt(title, titleAt.start, titleAt.end) : null,
      hits: messages?.hits.map((hit) => ({ messageId: hit.messageId, role: hit.role, excerpt: hit.excerpt })) ?? [],
      more: messages?.more ?? false,
    });
  }
  return { query, groups, capped };
}

/** Runs searches one at a time; a new search drops the answer of the one still on its way. */
export class ChatSearch {
  private ticket = 0;

  constructor(private readonly ask: (query: string) => Promise<{ groups: engine.SearchedChat[]; capped: boolean }> = engine.searchChats) {}

  cancel(): void {
    this.ticket += 1;
  }

  run(state: WorkspaceView, query: string, done: (result: SearchResult) => void): void {
    const ticket = ++this.ticket;
    if (!normalQuery(query)) {
      done({ query, groups: [], capped: false });
      return;
    }
    this.ask(query).then(
      (found) => {
        if (ticket === this.ticket) done(joinHits(state, query, found));
      },
      (failure: Error) => {
        // The titles are searched all the same; the messages' search says why it failed.
        if (ticket === this.ticket) done({ ...joinHits(state, query, { groups: [], capped: false }), error: failure.message });
      },
    );
  }
}
