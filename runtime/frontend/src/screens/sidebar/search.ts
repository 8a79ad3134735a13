// The search across chats: over the state view the page holds, every chat a
// person sees (titles and message texts), case-insensitive, grouped by chat.
//
// A large workspace holds tens of megabytes of text, so the scan is cut into
// slices that yield to the page between them, stops once enough chats have
// matched, and folds each chat's messages to lower case once: the folded
// text is kept per chat and made again only when one of its messages changed.
import type { Chat, Message, WorkspaceView } from "../../api/types";
import { markdownAsText } from "../../render/plain";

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
  /** The scan stopped at MAX_CHATS matching chats. */
  capped: boolean;
}

export const MAX_CHATS = 50;
export const HITS_PER_CHAT = 3;
const BEFORE = 40;
const AFTER = 80;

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

/**
 * One chat's messages folded into one text, messages parted by a character a
 * query never holds, so a search of the chat is one scan. Made again only
 * when a message of the chat changed; the messages that fold to another
 * length keep their own way back to the original offsets.
 */
interface FoldedChat {
  ids: string[];
  sources: string[];
  /** The messages' text as it reads (an answer's Markdown without its marks), which is searched and quoted. */
  shown: string[];
  folded: string;
  /** Where each message starts in `folded`. */
  starts: Int32Array;
  /** By message position: the fold of those whose offsets differ from the original's. */
  shifted: Map<number, Folded>;
}

const PART = "\u0000";

function contentOf(message: Message): string {
  return typeof message.content === "string" ? message.content : "";
}

// A prompt shows as typed; an answer's Markdown shows as text, so its
// passage is quoted without its marks and a query matches across them.
function shownOf(message: Message, source: string): string {
  return message.role === "user" ? source : markdownAsText(source);
}

function foldChat(messages: Message[]): FoldedChat {
  const ids: string[] = [];
  const sources: string[] = [];
  const shown: string[] = [];
  const pieces: string[] = [];
  const starts = new Int32Array(messages.length);
  const shifted = new Map<number, Folded>();
  let at = 0;
  messages.forEach((message, index) => {
    const source = contentOf(message);
    const text = shownOf(message, source);
    const made = fold(text.includes(PART) ? text.replaceAll(PART, " ") : text);
    ids.push(message.id);
    sources.push(source);
    shown.push(text);
    starts[index] = at;
    pieces.push(made.folded);
    if (made.map) shifted.set(index, made);
    at += made.folded.length + PART.length;
  });
  return { ids, sources, shown, folded: pieces.join(PART), starts, shifted };
}

function stillFolds(held: FoldedChat, messages: Message[]): boolean {
  if (held.ids.length !== messages.length) return false;
  for (let index = 0; index < messages.length; index++) {
    const message = messages[index]!;
    if (held.ids[index] !== message.id || held.sources[index] !== contentOf(message)) return false;
  }
  return true;
}

/** The position of the message that holds offset `at` of the folded chat. */
function messageAt(starts: Int32Array, at: number): number {
  let low = 0;
  let high = starts.length - 1;
  while (low < high) {
    const middle = (low + high + 1) >> 1;
    if (starts[middle]! <= at) low = middle;
    else high = middle - 1;
  }
  return low;
}

/** The folded texts of the chats, kept by chat id. */
export class FoldedTexts {
  private byId = new Map<string, FoldedChat>();

  of(chat: Chat): FoldedChat {
    const held = this.byId.get(chat.id);
    if (held && stillFolds(held, chat.messages)) return held;
    const made = foldChat(chat.messages);
    this.byId.set(chat.id, made);
    return made;
  }

  /** Forgets the chats not in `keep` (after a whole scan). */
  prune(keep: Set<string>): void {
    for (const id of [...this.byId.keys()]) if (!keep.has(id)) this.byId.delete(id);
  }

  get size(): number {
    return this.byId.size;
  }
}

/** The hits of one chat's messages: at most `limit`, and whether there are more. */
function messageHits(chat: Chat, text: FoldedChat, needle: string, limit: number): { hits: MessageHit[]; more: boolean } {
  const hits: MessageHit[] = [];
  let from = 0;
  for (;;) {
    const at = text.folded.indexOf(needle, from);
    if (at < 0) return { hits, more: false };
    if (hits.length === limit) return { hits, more: true };
    const index = messageAt(text.starts, at);
    const local = at - text.starts[index]!;
    const own = text.shifted.get(index);
    const start = own ? toSource(own, local) : local;
    const end = own ? toSource(own, local + needle.length) : local + needle.length;
    const message = chat.messages[index]!;
    hits.push({ messageId: message.id, role: message.role, excerpt: excerptAt(text.shown[index]!, start, end) });
    // One hit a message: go on with the next one.
    from = index + 1 < text.starts.length ? text.starts[index + 1]! : text.folded.length;
  }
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
export function searchableChats(state: WorkspaceView): Chat[] {
  const shown = state.chats.filter((chat) => !chat.internalAgent && !chat.internalNative && !chat.multiModelWorker);
  return shown.reverse();
}

/** One chat's hits, or null when neither its title nor a message holds the query. */
export function searchChat(chat: Chat, needle: string, texts: FoldedTexts, projectName: string): ChatHits | null {
  const title = chat.title || "New chat";
  const titleAt = hitIn(fold(title), needle);
  const { hits, more } = messageHits(chat, texts.of(chat), needle, HITS_PER_CHAT);
  if (!titleAt && hits.length === 0) return null;
  return {
    chatId: chat.id,
    projectId: chat.projectId,
    projectName,
    title,
    titleHit: titleAt ? excerptAt(title, titleAt.start, titleAt.end) : null,
    hits,
    more,
  };
}

/** The whole search at once (tests, and small workspaces). */
export function searchAll(state: WorkspaceView, query: string, texts = new FoldedTexts()): SearchResult {
  const needle = normalQuery(query);
  const groups: ChatHits[] = [];
  let capped = false;
  if (!needle) return { query, groups, capped };
  const names = new Map(state.projects.map((project) => [project.id, project.name]));
  for (const chat of searchableChats(state)) {
    const found = searchChat(chat, needle, texts, names.get(chat.projectId) ?? "");
    if (!found) continue;
    if (groups.length === MAX_CHATS) {
      capped = true;
      break;
    }
    groups.push(found);
  }
  return { query, groups, capped };
}

export type Yield = (next: () => void) => () => void;

/**
 * Yields to the page: a message to itself, a task of its own, so input and
 * painting come between two slices. (A chain of zero timeouts is held back
 * by the browser, 4 ms a link and far more in a hidden window.)
 */
export const yieldToPage: Yield = (next) => {
  if (typeof MessageChannel === "undefined") {
    const handle = setTimeout(next, 0);
    return () => clearTimeout(handle);
  }
  let live = true;
  const channel = new MessageChannel();
  channel.port1.onmessage = () => {
    channel.port1.close();
    if (live) next();
  };
  channel.port2.postMessage(null);
  return () => {
    live = false;
    channel.port1.close();
  };
};

const now = () => (typeof performance !== "undefined" ? performance.now() : Date.now());

/**
 * Runs searches one at a time in slices of about `sliceMs`; a new search
 * drops the one still running. The folded texts stay between searches.
 */
export class ChatSearch {
  readonly texts = new FoldedTexts();
  private stopCurrent: (() => void) | null = null;

  constructor(
    private readonly sliceMs = 8,
    private readonly pause: Yield = yieldToPage,
  ) {}

  cancel(): void {
    this.stopCurrent?.();
    this.stopCurrent = null;
  }

  run(state: WorkspaceView, query: string, done: (result: SearchResult) => void): void {
    this.cancel();
    const needle = normalQuery(query);
    if (!needle) {
      done({ query, groups: [], capped: false });
      return;
    }
    const chats = searchableChats(state);
    const names = new Map(state.projects.map((project) => [project.id, project.name]));
    const groups: ChatHits[] = [];
    const seen = new Set<string>();
    let index = 0;
    let stopped = false;
    let undoPause: (() => void) | null = null;
    this.stopCurrent = () => {
      stopped = true;
      undoPause?.();
    };
    const slice = () => {
      undoPause = null;
      if (stopped) return;
      const until = now() + this.sliceMs;
      while (index < chats.length) {
        const chat = chats[index++]!;
        seen.add(chat.id);
        const found = searchChat(chat, needle, this.texts, names.get(chat.projectId) ?? "");
        if (found) {
          if (groups.length === MAX_CHATS) {
            this.stopCurrent = null;
            done({ query, groups, capped: true });
            return;
          }
          groups.push(found);
        }
        if (now() >= until) {
          undoPause = this.pause(slice);
          return;
        }
      }
      // Every chat was read: the chats no longer in the view leave the folded texts.
      this.texts.prune(seen);
      this.stopCurrent = null;
      done({ query, groups, capped: false });
    };
    slice();
  }
}
