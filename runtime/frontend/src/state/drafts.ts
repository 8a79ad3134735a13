// Each chat's unsent draft: what is in its box and the long pastes held
// beside it. The page holds every draft it has seen; each is also kept on
// its own key of the web view's local storage, which lasts across starts of
// the program, once typing pauses (a key never costs a write), and at once
// when the page hides or its window closes. A draft too large to keep, or
// one the storage has no room for, stays for as long as the page does and
// says so; the words typed are kept all the same where only the pastes
// beside them do not fit.
//
// The engine keeps a chat's messages and queued prompts unencrypted in its
// data folder, also while a lock password is set; a draft is kept the same
// way. It is shown only in the composer, which the lock screen replaces.
import { signal } from "@preact/signals";

export interface Draft {
  text: string;
  /** Pastes longer than a message can hold, kept whole beside the box. */
  pasted: string[];
}

const PREFIX = "wrenhollow.draft.";
/** Where drafts were kept before, all in one value of the tab's session storage. */
const OLD_KEY = "wrenhollow.drafts";
/** The most characters of one draft kept across starts. */
export const KEEP_LIMIT = 400_000;
/** How long typing pauses before the draft is written. */
export const PAUSE_MS = 400;

export const TOO_LARGE = `This draft is too large to keep once the window closes (over ${KEEP_LIMIT.toLocaleString("en-US")} characters).`;
export const NO_ROOM = "There is no room left to keep this draft once the window closes.";
export const PASTE_TOO_LARGE = `A paste over ${KEEP_LIMIT.toLocaleString("en-US")} characters is not kept once the window closes; the rest is.`;
export const NO_ROOM_FOR_PASTE = "There is no room left to keep the paste once the window closes; the rest is kept.";

/** Why a chat's draft is not kept across starts, by chat. */
export const draftTrouble = signal<Record<string, string>>({});

const held = new Map<string, Draft>();
/** Chats typed into since their last write, with how to read their box. */
const readers = new Map<string, () => string>();
let timer: ReturnType<typeof setTimeout> | null = null;

function store(): Storage | null {
  try {
    return typeof localStorage === "undefined" ? null : localStorage;
  } catch {
    return null;
  }
}

function emptyDraft(): Draft {
  return { text: "", pasted: [] };
}

function parse(raw: string | null): Draft {
  if (!raw) return emptyDraft();
  try {
    const value = JSON.parse(raw) as Partial<Draft> | null;
    return {
      text: typeof value?.text === "string" ? value.text : "",
      pasted: Array.isArray(value?.pasted) ? value.pasted.filter((entry): entry is string => typeof entry === "string") : [],
    };
  } catch {
    return emptyDraft();
  }
}

let movedOld = false;

// Drafts of the one value before are moved to their own keys once.
function moveOldDrafts(): void {
  if (movedOld) return;
  movedOld = true;
  try {
    const raw = sessionStorage.getItem(OLD_KEY);
    if (raw === null) return;
    const old = JSON.parse(raw) as Record<string, unknown>;
    for (const [chatId, text] of Object.entries(old && typeof old === "object" ? old : {})) {
      if (typeof text === "string" && text && store()?.getItem(PREFIX + chatId) === null) write(chatId, { text, pasted: [] });
    }
    sessionStorage.removeItem(OLD_KEY);
  } catch {
    // Nothing readable to move.
  }
}

function setTrouble(chatId: string, text: string): void {
  if ((draftTrouble.peek()[chatId] ?? "") === text) return;
  const next = { ...draftTrouble.peek() };
  if (text) next[chatId] = text;
  else delete next[chatId];
  draftTrouble.value = next;
}

function size(draft: Draft): number {
  return draft.pasted.reduce((total, entry) => total + entry.length, draft.text.length);
}

/** The pastes of `draft` that fit beside its words within KEEP_LIMIT, in order. */
function fitting(draft: Draft): string[] {
  const kept: string[] = [];
  let room = KEEP_LIMIT - draft.text.length;
  for (const entry of draft.pasted) {
    if (entry.length > room) continue;
    kept.push(entry);
    room -= entry.length;
  }
  return kept;
}

/** Stores `draft` under `key`; false when the storage has no room for it. */
function put(storage: Storage, key: string, draft: Draft): boolean {
  try {
    storage.setItem(key, JSON.stringify(draft));
    return true;
  } catch {
    return false;
  }
}

function write(chatId: string, draft: Draft): void {
  const storage = store();
  if (!storage) return;
  const key = PREFIX + chatId;
  if (!draft.text && draft.pasted.length === 0) {
    storage.removeItem(key);
    setTrouble(chatId, "");
    return;
  }
  // A copy that is not the draft would come back after a restart: it goes,
  // but for the words typed, which come back without the pastes left out.
  const kept = size(draft) > KEEP_LIMIT ? { text: draft.text, pasted: fitting(draft) } : draft;
  if (draft.text.length > KEEP_LIMIT || (!kept.text && kept.pasted.length === 0)) {
    storage.removeItem(key);
    setTrouble(chatId, TOO_LARGE);
    return;
  }
  if (put(storage, key, kept)) {
    setTrouble(chatId, kept === draft ? "" : PASTE_TOO_LARGE);
    return;
  }
  const words = { text: draft.text, pasted: [] };
  if (draft.pasted.length > 0 && draft.text && put(storage, key, words)) {
    setTrouble(chatId, NO_ROOM_FOR_PASTE);
    return;
  }
  storage.removeItem(key);
  setTrouble(chatId, NO_ROOM);
}

// What was typed into the chat's box since it was last read.
function takeTyped(chatId: string): void {
  const read = readers.get(chatId);
  if (!read) return;
  readers.delete(chatId);
  const draft = held.get(chatId) ?? emptyDraft();
  held.set(chatId, { ...draft, text: read() });
}

/** The chat's draft, as last typed. */
export function draftOf(chatId: string): Draft {
  takeTyped(chatId);
  let draft = held.get(chatId);
  if (!draft) {
    moveOldDrafts();
    draft = parse(store()?.getItem(PREFIX + chatId) ?? null);
    held.set(chatId, draft);
  }
  return draft;
}

/** The chat's box was typed into: `read` gives its text when the draft is written, once typing pauses. */
export function draftTyped(chatId: string, read: () => string): void {
  readers.set(chatId, read);
  if (timer !== null) clearTimeout(timer);
  timer = setTimeout(flushDrafts, PAUSE_MS);
}

/** Replaces the chat's draft (sent, taken back from the transcript, a paste held) and writes it now. */
export function setDraft(chatId: string, draft: Draft): void {
  readers.delete(chatId);
  held.set(chatId, draft);
  write(chatId, draft);
}

/** Writes every draft typed into since its last write (typing paused, the page hides, its window closes, a box goes). */
export function flushDrafts(): void {
  if (timer !== null) clearTimeout(timer);
  timer = null;
  for (const chatId of [...readers.keys()]) {
    takeTyped(chatId);
    write(chatId, held.get(chatId)!);
  }
}

if (typeof window !== "undefined") {
  window.addEventListener("pagehide", flushDrafts);
  document.addEventListener("visibilitychange", () => {
    if (document.visibilityState === "hidden") flushDrafts();
  });
}

/** Forgets what the page holds (tests). */
export function resetDrafts(): void {
  if (timer !== null) clearTimeout(timer);
  timer = null;
  held.clear();
  readers.clear();
  movedOld = false;
  draftTrouble.value = {};
}
