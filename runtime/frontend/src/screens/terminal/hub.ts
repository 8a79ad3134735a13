// Where each session's output goes: the feed of its terminal on the page,
// or, until one is drawn, a bounded store of what came, kept for it.
import { onSessionEvent, type SessionEvent } from "./api";

/** Output kept for a session that has no terminal yet, in characters. */
export const MOST_KEPT = 1 << 20;

type Sink = (data: string) => void;

const sinks = new Map<string, Sink>();
const kept = new Map<string, string[]>();
const keptSize = new Map<string, number>();
const watchers = new Set<(event: SessionEvent) => void>();
let stopListening: (() => void) | null = null;

function keep(id: string, data: string): void {
  const chunks = kept.get(id) ?? [];
  chunks.push(data);
  let size = (keptSize.get(id) ?? 0) + data.length;
  // The oldest output goes first: the screen shows the latest.
  while (size > MOST_KEPT && chunks.length > 1) size -= chunks.shift()!.length;
  kept.set(id, chunks);
  keptSize.set(id, size);
}

function route(event: SessionEvent): void {
  if (event.kind === "data") {
    const sink = sinks.get(event.id);
    if (sink) sink(event.data);
    else keep(event.id, event.data);
  }
  for (const watcher of watchers) watcher(event);
}

/** Starts hearing the engine's terminal events (once per page). */
export function listenToSessions(): void {
  stopListening ??= onSessionEvent(route);
}

/** Sends a session's output to `sink`, first what was kept for it; the returned function detaches it. */
export function attach(id: string, sink: Sink): () => void {
  listenToSessions();
  const earlier = kept.get(id);
  kept.delete(id);
  keptSize.delete(id);
  if (earlier) for (const chunk of earlier) sink(chunk);
  sinks.set(id, sink);
  return () => {
    if (sinks.get(id) === sink) sinks.delete(id);
  };
}

/** Hears every terminal event after the output is routed. */
export function watchSessions(fn: (event: SessionEvent) => void): () => void {
  listenToSessions();
  watchers.add(fn);
  return () => watchers.delete(fn);
}

/** For tests: hears nothing and keeps nothing. */
export function resetSessions(): void {
  stopListening?.();
  stopListening = null;
  sinks.clear();
  kept.clear();
  keptSize.clear();
  watchers.clear();
}
