// The engine's state view, and one signal per message of it.
//
// A view that an event or an answer carries replaces what the page holds.
// Between two views the stream events of a turn patch one message each; the
// patches of one frame are applied together, so a streamed piece touches only
// the block of its own message, once a frame.
//
// The view is bounded by what the page shows, whatever the workspace's size:
// every chat is in `chats` with all its members, but only the open chat
// (`activeChatId`) has messages under `messages`, its newest within 2 MiB of
// them, and every chat says how many it holds (`messageCount`). Choosing a
// chat ("chat-select") answers with the view that shows it. The rest comes by
// its own calls: the open chat's older messages a page at a time
// ("chat-messages", loadOlder below), which the page keeps before the newest
// ones each later view shows while the chat stays open; find in a chat over
// the older ones ("chat-find"), their pictures and files
// ("chat-attachments"), and the search across chats ("search-chats").
import { batch, computed, signal, type Signal } from "@preact/signals";
import * as engine from "../api/engine";
import { cancelFrame, requestFrame } from "../render/frame";
import type { Activity, Chat, FileChange, Message, PlanStep, ToolResultRecord, WorkspaceView } from "../api/types";
import { drainDue } from "./queue-drain";

export const view = signal<WorkspaceView | null>(null);

const messages = new Map<string, Signal<Message>>();

/** A chat chosen whose "chat-select" is on its way: open from the choice, so keys reach its composer. */
export const chosenChatId = signal<string | null>(null);

export const activeChat = computed<Chat | null>(() => {
  const state = view.value;
  if (!state) return null;
  const chosen = chosenChatId.value;
  const found = chosen ? state.chats.find((chat) => chat.id === chosen) : undefined;
  if (found) return found;
  if (!state.activeChatId) return null;
  return state.chats.find((chat) => chat.id === state.activeChatId) ?? null;
});

/**
 * The chats that run now. A method's answer names them all ("runningChats");
 * the views that events carry do not, so "started" and the turn's end keep it.
 */
export const running = signal<ReadonlySet<string>>(new Set());

export function markRunning(chatId: string, on: boolean): void {
  if (running.value.has(chatId) === on) return;
  const next = new Set(running.value);
  if (on) next.add(chatId);
  else next.delete(chatId);
  running.value = next;
}

/** The chats a person sees: internal, worker and native-helper chats are left out. */
export function visibleChats(state: WorkspaceView, projectId: string | null): Chat[] {
  return state.chats.filter((chat) => chat.projectId === projectId && !chat.internalAgent && !chat.internalNative && !chat.multiModelWorker);
}

export function chatById(id: string | null | undefined): Chat | null {
  if (!id) return null;
  return view.value?.chats.find((chat) => chat.id === id) ?? null;
}

/** How many of the chat's messages, older than those the page holds, it does not hold. */
export function olderLeft(chat: Chat): number {
  return Math.max(0, chat.messageCount - chat.messages.length);
}

const loadingOlder = new Map<string, Promise<boolean>>();

/**
 * Reads the page of the open chat's messages before the first it holds, and
 * puts them before it; answers whether any came. One read a chat at a time:
 * a second ask waits for the first.
 */
export function loadOlder(chatId: string): Promise<boolean> {
  const running = loadingOlder.get(chatId);
  if (running) return running;
  const read = (async () => {
    const chat = chatById(chatId);
    const before = chat?.messages[0]?.id;
    if (!chat || !before || olderLeft(chat) === 0) return false;
    const page = await engine.chatMessages(chatId, before);
    const now = view.peek();
    const current = now?.chats.find((entry) => entry.id === chatId);
    // Only onto the list it was read for: not after the chat was left, nor onto another start.
    if (!now || !current || current.messages[0]?.id !== before || page.messages.length === 0) return false;
    const grown: Chat = { ...current, messages: [...page.messages, ...current.messages], messageCount: page.messageCount };
    view.value = { ...now, chats: now.chats.map((entry) => (entry === current ? grown : entry)) };
    return true;
  })().finally(() => loadingOlder.delete(chatId));
  loadingOlder.set(chatId, read);
  return read;
}

/**
 * Shows a chosen chat's newest messages read on their own, while the choice's
 * answer (which waits for the workspace's save) is on its way; a view that
 * shows them already is left as it is.
 */
export async function readChosenMessages(chatId: string): Promise<void> {
  const page = await engine.chatMessages(chatId);
  const now = view.peek();
  const chat = now?.chats.find((entry) => entry.id === chatId);
  if (!now || !chat || chat.messages.length > 0 || chosenChatId.peek() !== chatId) return;
  const shown: Chat = { ...chat, messages: page.messages, messageCount: page.messageCount };
  view.value = { ...now, chats: now.chats.map((entry) => (entry === chat ? shown : entry)) };
}

/**
 * Reads the open chat's older messages until it holds `messageId` (every
 * one, back to its first, for null); whether it does then.
 */
export async function loadOlderUntil(chatId: string, messageId: string | null): Promise<boolean> {
  for (;;) {
    const chat = chatById(chatId);
    if (!chat) return false;
    if (messageId === null ? olderLeft(chat) === 0 : chat.messages.some((message) => message.id === messageId)) return true;
    if (olderLeft(chat) === 0 || !(await loadOlder(chatId))) return false;
  }
}

// Which chat each held message is in, to find it again in the next view.
const chatOfMessage = new Map<string, string>();

function findMessage(state: WorkspaceView | null, messageId: string): { chat: Chat; message: Message } | null {
  if (!state) return null;
  // The open chat first: its messages are the ones asked for.
  const open = state.chats.find((chat) => chat.id === state.activeChatId);
  const inOpen = open?.messages.find((message) => message.id === messageId);
  if (open && inOpen) return { chat: open, message: inOpen };
  for (const chat of state.chats) {
    for (const message of chat.messages) if (message.id === messageId) return { chat, message };
  }
  return null;
}

/** The signal of one message; made from the view the first time it is asked for. */
export function messageSignal(messageId: string): Signal<Message> {
  let found = messages.get(messageId);
  if (!found) {
    const held = findMessage(view.value, messageId);
    found = signal(held?.message ?? { id: messageId, role: "assistant", content: "" });
    messages.set(messageId, found);
    if (held) chatOfMessage.set(messageId, held.chat.id);
  }
  return found;
}

type Patch =
  | { kind: "delta"; text: string; blockId: unknown }
  | { kind: "thinking"; text: string }
  | { kind: "activity"; activity: Activity }
  | { kind: "tool-result"; record: ToolResultRecord | null }
  | { kind: "file-change"; change: FileChange }
  | { kind: "plan"; steps: PlanStep[] | null }
  | { kind: "usage"; totals: Record<string, unknown> };

interface Pending {
  chatId: string;
  patches: Patch[];
}

const pending = new Map<string, Pending>();
let frame: number | null = null;

type Scheduler = (run: () => void) => number;
let schedule: Scheduler = requestFrame;
let cancel: (handle: number) => void = cancelFrame;

/** Replaces the frame scheduler (tests flush by hand). */
export function setScheduler(next: Scheduler, nextCancel: (handle: number) => void): void {
  schedule = next;
  cancel = nextCancel;
}

function sameMessage(a: Message, b: Message): boolean {
  if (a === b) return true;
  if (a.content !== b.content || a.status !== b.status || a.thinking !== b.thinking || a.error !== b.error) return false;
  return JSON.stringify(a) === JSON.stringify(b);
}

/** Whether two values read from JSON are the same, member by member. */
function same(a: unknown, b: unknown): boolean {
  if (a === b) return true;
  if (typeof a !== "object" || typeof b !== "object" || a === null || b === null) return false;
  if (Array.isArray(a)) {
    if (!Array.isArray(b) || a.length !== b.length) return false;
    for (let at = 0; at < a.length; at++) if (!same(a[at], b[at])) return false;
    return true;
  }
  if (Array.isArray(b)) return false;
  const keys = Object.keys(a);
  if (keys.length !== Object.keys(b).length) return false;
  for (const key of keys) {
    if (!same((a as Record<string, unknown>)[key], (b as Record<string, unknown>)[key])) return false;
  }
  return true;
}

/** The next list, with each entry the same as the one held at its place kept as it was. */
function keepSame<T extends { id?: unknown }>(held: readonly T[] | undefined, next: T[], keep: (was: T, now: T) => T): T[] {
  if (!held) return next;
  let changed = held.length !== next.length;
  // Entries mostly stay at their places: the others are looked up by id.
  let byId: Map<unknown, T> | null = null;
  const list = next.map((entry, at) => {
    let was = held[at];
    if (was?.id !== entry.id) {
      byId ??= new Map(held.map((item) => [item.id, item]));
      was = byId.get(entry.id);
    }
    const kept = was ? keep(was, entry) : entry;
    if (kept !== held[at]) changed = true;
    return kept;
  });
  return changed ? list : (held as T[]);
}

const keepMessage = (was: Message, now: Message): Message => (same(was, now) ? was : now);

function keepChat(was: Chat, now: Chat): Chat {
  const messages = keepSame(was.messages, now.messages, keepMessage);
  for (const key of new Set([...Object.keys(was), ...Object.keys(now)])) {
    if (key !== "messages" && !same((was as Record<string, unknown>)[key], (now as Record<string, unknown>)[key])) {
      return messages === now.messages ? now : { ...now, messages };
    }
  }
  return messages === was.messages ? was : { ...now, messages };
}

// The open chat, compared member by member with the one held, keeps what did
// not change; the other chats, which no transcript shows, are taken as they
// come (comparing all of a large workspace costs more than drawing it).
function keepOpenChat(held: WorkspaceView, next: WorkspaceView): Chat[] {
  const open = next.activeChatId;
  const was = open ? held.chats.find((chat) => chat.id === open) : undefined;
  if (!was) return next.chats;
  return next.chats.map((chat) => (chat.id === open ? keepChat(was, chat) : chat));
}

/**
 * The next view with the older messages the page holds of the open chat kept
 * before the newest ones it shows, while they join up: the view's first
 * message is one the page holds, and the chat holds as many as that makes.
 */
function withOlderHeld(held: WorkspaceView | null, next: WorkspaceView): WorkspaceView {
  const open = next.activeChatId;
  const now = open ? next.chats.find((chat) => chat.id === open) : undefined;
  const was = now && held ? held.chats.find((chat) => chat.id === open) : undefined;
  if (!now || !was || now.messages.length === 0 || olderLeft(now) === 0) return next;
  const first = now.messages[0]!.id;
  const at = was.messages.findIndex((message) => message.id === first);
  if (at <= 0 || at + now.messages.length > now.messageCount) return next;
  const joined: Chat = { ...now, messages: [...was.messages.slice(0, at), ...now.messages] };
  return { ...next, chats: next.chats.map((chat) => (chat === now ? joined : chat)) };
}

/**
 * The next view with what did not change kept as the page holds it: the same
 * open chat, its messages, projects or settings objects, so that what shows
 * them is skipped and only what changed is drawn again.
 */
function keepUnchanged(held: WorkspaceView | null, next: WorkspaceView): WorkspaceView {
  if (!held) return next;
  const kept: Record<string, unknown> = {};
  for (const [key, value] of Object.entries(next)) {
    const was = (held as Record<string, unknown>)[key];
    if (key === "chats") kept[key] = keepOpenChat(held, next);
    else kept[key] = same(was, value) ? was : value;
  }
  return kept as unknown as WorkspaceView;
}

/**
 * Sets members of the view an answer gives without the whole view (the
 * sidebar's fast path): the rest, and any stream still to be drawn, stay.
 */
export function patchView(part: Partial<WorkspaceView>): void {
  const now = view.peek();
  if (now) view.value = { ...now, ...part };
}

/** Puts a whole view in place: the stream patches not yet applied are part of it. */
export function replaceView(incoming: WorkspaceView): void {
  pending.clear();
  if (frame !== null) {
    cancel(frame);
    frame = null;
  }
  const held = view.peek();
  const next = keepUnchanged(held, withOlderHeld(held, incoming));
  batch(() => {
    view.value = next;
    if (Array.isArray(next.runningChats)) running.value = new Set(next.runningChats);
    // Only the held messages are looked up, each in its own chat, whose
    // messages are listed by id once a view: a large workspace's other
    // messages are not walked, nor a long chat once for each message held.
    const chats = new Map(next.chats.map((chat) => [chat.id, chat]));
    const byChat = new Map<string, Map<string, Message>>();
    const inChat = (chatId: string): Map<string, Message> | undefined => {
      let listed = byChat.get(chatId);
      if (!listed) {
        const chat = chats.get(chatId);
        if (!chat) return undefined;
        listed = new Map();
        for (const entry of chat.messages) if (!listed.has(entry.id)) listed.set(entry.id, entry);
        byChat.set(chatId, listed);
      }
      return listed;
    };
    let everywhere: Map<string, { chat: Chat; message: Message }> | null = null;
    for (const [id, held] of messages) {
      let message = inChat(chatOfMessage.get(id) ?? "")?.get(id);
      if (!message) {
        // Not where it was (or never placed): look through the whole view, once.
        everywhere ??= new Map(next.chats.flatMap((entry) => entry.messages.map((item) => [item.id, { chat: entry, message: item }] as const)));
        const found = everywhere.get(id);
        if (!found) {
          messages.delete(id);
          chatOfMessage.delete(id);
          continue;
        }
        chatOfMessage.set(id, found.chat.id);
        message = found.message;
      }
      if (held.value !== message && !sameMessage(held.value, message)) held.value = message;
    }
  });
}

/** Forgets everything (a restart, or a test). */
export function resetWorkspace(): void {
  pending.clear();
  if (frame !== null) cancel(frame);
  frame = null;
  messages.clear();
  chatOfMessage.clear();
  chosenChatId.value = null;
  view.value = null;
  running.value = new Set();
  drainDue.value = new Set();
}

export interface FlowBlock {
  type: string;
  text?: string;
  blockId?: unknown;
  indices?: number[];
  label?: unknown;
  detail?: unknown;
  [key: string]: unknown;
}

/** The message's flow with one more event in it, as the engine records it. */
function growFlow(message: Message, patch: Patch): FlowBlock[] | undefined {
  if (!Array.isArray(message.flow)) return undefined;
  const flow = [...(message.flow as FlowBlock[])];
  const last = flow[flow.length - 1];
  const position = (list: unknown[] | undefined) => Math.max(0, (list?.length ?? 1) - 1);
  switch (patch.kind) {
    case "delta": {
      if (!patch.text) return flow;
      const blockId = patch.blockId ?? null;
      if (last?.type === "text" && (blockId === null || JSON.stringify(last.blockId ?? null) === JSON.stringify(blockId))) {
        flow[flow.length - 1] = { ...last, text: (last.text ?? "") + patch.text };
      } else flow.push({ type: "text", text: patch.text, blockId });
      return flow;
    }
    case "thinking":
      if (!patch.text) return flow;
      if (last?.type === "thinking") flow[flow.length - 1] = { ...last, text: (last.text ?? "") + patch.text };
      else flow.push({ type: "thinking", text: patch.text });
      return flow;
    case "activity": {
      const at = position(message.activities);
      if (last?.type === "activity") flow[flow.length - 1] = { ...last, indices: [...(last.indices ?? []), at] };
      else flow.push({ type: "activity", indices: [at] });
      return flow;
    }
    case "file-change": {
      const at = position(message.changes);
      if (last?.type === "changes") flow[flow.length - 1] = { ...last, indices: [...(last.indices ?? []), at] };
      else flow.push({ type: "changes", indices: [at] });
      return flow;
    }
    default:
      return flow;
  }
}

function withFlow(message: Message, patch: Patch): Message {
  const flow = growFlow(message, patch);
  return flow ? { ...message, flow } : message;
}

function applyPatch(message: Message, patch: Patch): Message {
  switch (patch.kind) {
    case "delta":
      return withFlow({ ...message, content: (message.content ?? "") + patch.text }, patch);
    case "thinking":
      return withFlow({ ...message, thinking: (message.thinking ?? "") + patch.text }, patch);
    case "activity":
      return withFlow({ ...message, activities: [...(message.activities ?? []), patch.activity] }, patch);
    case "tool-result":
      return { ...message, toolResults: [...(message.toolResults ?? []), patch.record] };
    case "file-change":
      return withFlow({ ...message, changes: [...(message.changes ?? []), patch.change] }, patch);
    case "plan":
      return { ...message, plan: patch.steps };
    case "usage":
      return { ...message, usageTotals: patch.totals };
  }
}

/** A message the view does not hold yet joins its chat, so the transcript shows it. */
function ensureListed(chatId: string, messageId: string): void {
  const state = view.value;
  if (!state || findMessage(state, messageId)) return;
  const chat = state.chats.find((entry) => entry.id === chatId);
  if (!chat) return;
  const message: Message = { id: messageId, role: "assistant", content: "", status: "running" };
  view.value = {
    ...state,
    chats: state.chats.map((entry) => (entry === chat ? { ...chat, messages: [...chat.messages, message] } : entry)),
  };
}

/** Applies every patch waiting for the frame. */
export function flushStream(): void {
  if (frame !== null) {
    cancel(frame);
    frame = null;
  }
  if (pending.size === 0) return;
  const work = [...pending.entries()];
  pending.clear();
  batch(() => {
    for (const [messageId, entry] of work) {
      ensureListed(entry.chatId, messageId);
      const target = messageSignal(messageId);
      let message = target.value;
      for (const patch of entry.patches) message = applyPatch(message, patch);
      target.value = message;
    }
  });
}

function queuePatch(chatId: string, messageId: string, patch: Patch): void {
  let entry = pending.get(messageId);
  if (!entry) {
    entry = { chatId, patches: [] };
    pending.set(messageId, entry);
  }
  const last = entry.patches[entry.patches.length - 1];
  const joins =
    last &&
    ((last.kind === "thinking" && patch.kind === "thinking") ||
      (last.kind === "delta" && patch.kind === "delta" && (patch.blockId ?? null) === (last.blockId ?? null)));
  if (joins) {
    (last as { text: string }).text += (patch as { text: string }).text;
  } else {
    entry.patches.push(patch);
  }
  if (frame === null) {
    frame = schedule(() => {
      frame = null;
      flushStream();
    });
  }
}

const STREAM_MEMBERS = new Set(["type", "chatId", "messageId"]);

/** Takes one stream event; false when it is not one. */
export function applyStreamEvent(event: { type: string; [key: string]: unknown }): boolean {
  const chatId = typeof event.chatId === "string" ? event.chatId : "";
  const messageId = typeof event.messageId === "string" ? event.messageId : "";
  if (!messageId) return false;
  switch (event.type) {
    case "delta":
      if (typeof event.delta !== "string") return true;
      queuePatch(chatId, messageId, { kind: "delta", text: event.delta, blockId: event.blockId ?? null });
      return true;
    case "thinking":
      if (typeof event.delta !== "string") return true;
      queuePatch(chatId, messageId, { kind: "thinking", text: event.delta });
      return true;
    case "activity": {
      const activity: Activity = {};
      for (const [key, value] of Object.entries(event)) if (!STREAM_MEMBERS.has(key)) activity[key] = value;
      activity.type = "activity";
      queuePatch(chatId, messageId, { kind: "activity", activity });
      return true;
    }
    case "tool-result":
      queuePatch(chatId, messageId, { kind: "tool-result", record: (event.record as ToolResultRecord) ?? null });
      return true;
    case "file-change":
      queuePatch(chatId, messageId, { kind: "file-change", change: (event.change as FileChange) ?? {} });
      return true;
    case "plan":
      queuePatch(chatId, messageId, { kind: "plan", steps: Array.isArray(event.steps) ? (event.steps as PlanStep[]) : null });
      return true;
    case "response-usage":
      if (event.totals && typeof event.totals === "object") {
        queuePatch(chatId, messageId, { kind: "usage", totals: event.totals as Record<string, unknown> });
      }
      return true;
    default:
      return false;
  }
}

/** The stored result an activity points at, wherever it arrived in the stream. */
export function resultFor(message: Message, activity: Activity): ToolResultRecord | null {
  if (activity.resultId == null) return null;
  return (message.toolResults ?? []).find((record) => record != null && record.id === activity.resultId) ?? null;
}
