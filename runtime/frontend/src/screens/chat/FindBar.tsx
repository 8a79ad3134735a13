// Find in a chat (Ctrl+F): the text typed is looked for in every message the
// page holds, drawn or not, and in the older ones of a long chat that it does
// not hold yet ("chat-find", read when shown), and each hit is brought into
// view and marked;
// Enter and Shift+Enter go to the next and the previous, Esc closes. Beside
// it, the engine's ranking of the chat's passages for the same words
// ("chat-search"); choosing one shows its message.
import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
import * as engine from "../../api/engine";
import type { ChatPassage } from "../../api/engine";
import type { Message } from "../../api/types";
import { view } from "../../state/workspace";
import { findHits, firstHitFrom, hitText, stepHit, type Hit, type ShowRequest } from "./find";

/** How long typing rests before the engine is asked to rank passages. */
const RANK_AFTER_MS = 250;
/** How long it rests before the engine is asked for the hits in older messages. */
const OLDER_AFTER_MS = 120;

interface OlderHits {
  query: string;
  hits: { messageId: string; occurrences: number }[];
}

/** The hits of the older messages the page does not hold, then those of the ones it holds. */
function allHits(messages: readonly Message[], query: string, older: OlderHits | null): Hit[] {
  const held = findHits(messages, query);
  if (!older || older.query !== query || older.hits.length === 0) return held;
  const holds = new Set(messages.map((message) => message.id));
  const before: Hit[] = [];
  for (const hit of older.hits) {
    if (holds.has(hit.messageId)) continue;
    for (let occurrence = 0; occurrence < hit.occurrences; occurrence++) before.push({ messageId: hit.messageId, index: -1, occurrence });
  }
  return before.length === 0 ? held : [...before, ...held];
}

function Passages(props: { passages: ChatPassage[] | null; error: string; onChoose: (passage: ChatPassage) => void }) {
  const assistant = view.value?.assistant?.name || "Assistant";
  if (props.error) return <p class="error-text find-passages-note">{props.error}</p>;
  if (!props.passages) return null;
  if (props.passages.length === 0) return <p class="muted find-passages-note">No passages found.</p>;
  return (
    <ol class="find-passages-list">
      {props.passages.map((passage, index) => (
        <li key={`${passage.messageId}-${index}`}>
          <button type="button" class="quiet find-passage" onClick={() => props.onChoose(passage)}>
            <span class="find-passage-who">{passage.role === "user" ? "You" : assistant}</span>
            <span class="find-passage-text">{passage.content}</span>
          </button>
        </li>
      ))}
    </ol>
  );
}

export function FindBar(props: {
  chatId: string;
  messages: () => readonly Message[];
  /** The first message held when the chat has older ones the page does not hold. */
  olderBefore: () => string | null;
  /** The first row in view: a new search starts there. */
  fromRow: () => number;
  onShow: (request: ShowRequest) => void;
  onClose: () => void;
}) {
  const box = useRef<HTMLInputElement>(null);
  const [query, setQuery] = useState("");
  const [current, setCurrent] = useState(-1);
  const [passages, setPassages] = useState<ChatPassage[] | null>(null);
  const [rankError, setRankError] = useState("");
  const [listOpen, setListOpen] = useState(true);
  const asked = useRef(0);
  const older = useRef<OlderHits | null>(null);

  // Into the box as soon as the bar is there, so what is typed next lands in it.
  useLayoutEffect(() => {
    box.current?.focus();
  }, []);

  const [hits, setHits] = useState<Hit[]>([]);
  // The hits and the current one as of now, for an answer that comes later.
  const shownNow = useRef({ hits, at: current });
  shownNow.current = { hits, at: current };

  const go = (found: Hit[], at: number) => {
    setHits(found);
    setCurrent(at);
    const hit = found[at];
    if (hit) props.onShow({ messageId: hit.messageId, query, occurrence: hit.occurrence });
  };

  // A new query: the first hit from the view on, the hits of the older
  // messages when they come (the current one stays current), and the
  // engine's ranking once typing rests.
  useEffect(() => {
    older.current = null;
    const found = findHits(props.messages(), query);
    go(found, firstHitFrom(found, props.fromRow()));
    const words = query.trim();
    const ticket = ++asked.current;
    if (!words) {
      setPassages(null);
      setRankError("");
      return;
    }
    const before = props.olderBefore();
    const olderTimer =
      before === null
        ? null
        : setTimeout(async () => {
            try {
              const answer = await engine.chatFind(props.chatId, query, before);
              if (ticket !== asked.current) return;
              older.current = { query, hits: answer.hits };
              // The hit shown stays the current one; none shown, none is chosen for the person.
              const merged = allHits(props.messages(), query, older.current);
              const was = shownNow.current.hits[shownNow.current.at];
              setHits(merged);
              setCurrent(was ? merged.findIndex((hit) => hit.messageId === was.messageId && hit.occurrence === was.occurrence) : -1);
            } catch {
              // The older messages' hits stay unknown; those held are found all the same.
            }
          }, OLDER_AFTER_MS);
    const timer = setTimeout(async () => {
      try {
        const answer = await engine.chatSearch(props.chatId, words);
        if (ticket !== asked.current) return;
        setPassages(Array.isArray(answer?.matches) ? answer.matches : []);
        setRankError("");
        setListOpen(true);
      } catch (failure) {
        if (ticket !== asked.current) return;
        setPassages(null);
        setRankError((failure as Error).message);
      }
    }, RANK_AFTER_MS);
    return () => {
      clearTimeout(timer);
      if (olderTimer !== null) clearTimeout(olderTimer);
    };
    // Only a new query starts over; the messages are read as they are then.
  }, [query, props.chatId]);

  // The messages may have changed since the last step: look again, and go on from the same hit.
  const step = (forward: boolean) => {
    const found = allHits(props.messages(), query, older.current);
    const was = hits[current];
    const from = was ? found.findIndex((hit) => hit.messageId === was.messageId && hit.occurrence === was.occurrence) : -1;
    go(found, stepHit(from, found.length, forward));
  };
  const shownCurrent = current >= 0 && current < hits.length ? current : -1;

  return (
    <div
      class="find-bar"
      role="search"
      aria-label="Find in chat"
      onKeyDown={(event) => {
        if (event.key === "Escape") {
          // Closing the bar is all Esc does here: it must not also stop a turn.
          event.preventDefault();
          event.stopPropagation();
          props.onClose();
        }
      }}
    >
      <div class="find-row">
        <input
          ref={box}
          type="search"
          aria-label="Find in chat"
          placeholder="Find in chat"
          aria-keyshortcuts="Enter Shift+Enter Escape"
          value={query}
          onInput={(event) => setQuery(event.currentTarget.value)}
          onKeyDown={(event) => {
            if (event.key !== "Enter" || event.isComposing) return;
            event.preventDefault();
            step(!event.shiftKey);
          }}
        />
        <span class="find-count muted" role="status">
          {hitText(shownCurrent, hits.length, query)}
        </span>
        <button type="button" class="quiet" aria-label="Previous match" disabled={hits.length === 0} onClick={() => step(false)}>
          ↑
        </button>
        <button type="button" class="quiet" aria-label="Next match" disabled={hits.length === 0} onClick={() => step(true)}>
          ↓
        </button>
        {(passages || rankError) && (
          <button type="button" class="quiet" aria-expanded={listOpen} aria-controls="find-passages" onClick={() => setListOpen(!listOpen)}>
            Passages
          </button>
        )}
        <button type="button" class="quiet" aria-label="Close find" onClick={props.onClose}>
          ×
        </button>
      </div>
      {listOpen && (passages || rankError) && (
        <section id="find-passages" class="find-passages" aria-label="Ranked passages">
          <Passages passages={passages} error={rankError} onChoose={(passage) => props.onShow({ messageId: passage.messageId, query, focus: true })} />
        </section>
      )}
    </div>
  );
}
