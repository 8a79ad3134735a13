// The transcript: a log of articles, drawn only where the view is (a chat of
// thousands of messages keeps a few dozen rows in the DOM). It follows new
// text only while it is scrolled to its end: the virtualizer holds the end
// in place as the last row grows, once a frame, when the row's size is
// measured. It brings a message asked for into view and marks the text found
// in it, and takes the transcript's keys.
import { signal } from "@preact/signals";
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from "preact/hooks";
import type { Chat, Message } from "../../api/types";
import { pendingReveal, takeReveal } from "../../state/reveal";
import { loadOlder, loadOlderUntil, messageSignal, olderLeft } from "../../state/workspace";
import { clearMarks, markText, type ShowRequest } from "./find";
import { FindBar } from "./FindBar";
import { MessageItem } from "./MessageItem";
import { estimateRowHeight, nextPrompt, rowsToDraw } from "./rows";
import { useVirtualList } from "../../ui/virtual";

/** Pixels from the end within which the view counts as at the end and follows. */
const NEAR_END = 24;
const EDGE_PADDING = 12;
const OVERSCAN = 6;
/** Frames to wait for a row's text to be drawn before marking in it. */
const MARK_FRAMES = 20;
/** Pixels from the start within which the chat's older messages are read. */
const NEAR_START = 400;

/** Asked by the composer on Send: the view lands at the end. */
const endRequests = signal(0);
export function jumpToEnd(): void {
  endRequests.value += 1;
}

function isTextField(target: EventTarget | null): boolean {
  if (!(target instanceof HTMLElement)) return false;
  return target.isContentEditable || target.matches("input, textarea, select");
}

function rowElement(log: HTMLElement | null, index: number): HTMLElement | null {
  return log?.querySelector<HTMLElement>(`.transcript-row[data-index="${index}"] > article`) ?? null;
}

export function Transcript(props: { chat: Chat; running: boolean }) {
  const ref = useRef<HTMLDivElement>(null);
  const messages = props.chat.messages;
  const count = messages.length;
  const held = useRef<readonly Message[]>(messages);
  held.current = messages;
  const [focused, setFocusedState] = useState<number | null>(null);
  // The focused row as of now: the page draws once a frame, and a second key
  // may come before the frame that draws the first one's state.
  const focusedNow = useRef<number | null>(null);
  const setFocused = (index: number | null) => {
    focusedNow.current = index;
    setFocusedState(index);
  };
  const [target, setTarget] = useState<number | null>(null);
  const [finding, setFinding] = useState(false);
  // The chat's older messages, which the view leaves out of a long chat,
  // are read as the start comes near (or when asked), a page at a time.
  const older = olderLeft(props.chat);
  const [olderError, setOlderError] = useState("");
  const [readingOlder, setReadingOlder] = useState(false);
  const readOlder = useCallback(() => {
    setReadingOlder(true);
    loadOlder(props.chat.id).then(
      () => {
        setReadingOlder(false);
        setOlderError("");
      },
      (failure: Error) => {
        setReadingOlder(false);
        setOlderError(failure.message);
      },
    );
  }, [props.chat.id]);
  useEffect(() => {
    setOlderError("");
  }, [props.chat.id]);
  // A chat whose messages do not fill the view has nothing to scroll: its
  // older ones are read at once (once it is laid out at all).
  useEffect(() => {
    const log = ref.current;
    if (older > 0 && !olderError && log && log.scrollHeight > 0 && log.scrollHeight - log.clientHeight < NEAR_START) readOlder();
  }, [older, count, props.chat.id]);

  const getItemKey = useCallback((index: number) => held.current[index]?.id ?? `row-${index}`, []);
  const estimateSize = useCallback((index: number) => {
    const message = held.current[index];
    return message ? estimateRowHeight(message) : 60;
  }, []);
  const pinned = useRef<number[]>([]);
  pinned.current = [props.running ? count - 1 : -1, focused ?? -1, target ?? -1];
  // Rows beyond the view are drawn a view's height ahead each way, in rows
  // as measured (or guessed before they are drawn).
  const listRef = useRef<ReturnType<typeof useVirtualList> | null>(null);
  const rangeExtractor = useCallback((range: { startIndex: number; endIndex: number; overscan: number; count: number }) => {
    const measured = listRef.current;
    const pixels = measured?.scrollRect?.height || (typeof window !== "undefined" ? window.innerHeight : 0) || 600;
    const sizeOf = (index: number) => measured?.measurementsCache[index]?.size ?? estimateSize(index);
    return rowsToDraw(range, pinned.current, { pixels, sizeOf });
  }, []);
  const getScrollElement = useCallback(() => ref.current, []);

  const list = useVirtualList({
    count,
    getScrollElement,
    estimateSize,
    getItemKey,
    rangeExtractor,
    overscan: OVERSCAN,
    paddingStart: EDGE_PADDING,
    paddingEnd: EDGE_PADDING,
    anchorTo: "end",
    followOnAppend: true,
    scrollEndThreshold: NEAR_END,
    initialOffset: () => Number.MAX_SAFE_INTEGER,
  });
  listRef.current = list;

  // At the end, the view stays there when it changes size (the find bar
  // opens, the composer grows, the window is resized): a scroll away from
  // the end is the only thing that lets it go.
  const stuck = useRef(true);
  useEffect(() => {
    const log = ref.current;
    if (!log || typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver(() => {
      if (stuck.current && !list.isAtEnd()) list.scrollToEnd();
    });
    observer.observe(log);
    return () => observer.disconnect();
  }, [list]);

  // A chat opens at its end; Send comes back there.
  const asked = endRequests.value;
  useLayoutEffect(() => {
    list.scrollToEnd();
  }, [asked]);

  // Once a row is drawn: mark the text in it and, when asked, focus it. The
  // callback is made when the row is asked for; a later request outdates it,
  // and so does the person's own scrolling (a key or the wheel): the list
  // then ends the request early, and a late focus would take the keys back
  // to the row it was going to.
  const settle = useRef(0);
  // Home was pressed and the older messages are on their way: the view goes to the start once they are in.
  const toStart = useRef(false);
  const outdateShow = () => {
    settle.current += 1;
    toStart.current = false;
  };
  useEffect(() => {
    const log = ref.current;
    if (!log) return;
    // Passive, so the wheel's scrolling never waits for the page's script.
    const options = { passive: true } as const;
    log.addEventListener("wheel", outdateShow, options);
    log.addEventListener("touchstart", outdateShow, options);
    return () => {
      log.removeEventListener("wheel", outdateShow);
      log.removeEventListener("touchstart", outdateShow);
    };
  }, []);
  const whenShown = useCallback((index: number, request: ShowRequest) => {
    const ticket = ++settle.current;
    // The focus moves only if it is still where it was when this was asked
    // for, or in the transcript: a key that took it elsewhere meanwhile wins.
    const from = document.activeElement;
    const mayFocus = () => {
      const now = document.activeElement;
      return now === from || now === document.body || now === null || (ref.current?.contains(now) ?? false);
    };
    let frames = 0;
    const attempt = () => {
      if (ticket !== settle.current) return;
      const log = ref.current;
      const article = rowElement(log, index);
      if (log && article) {
        const query = request.query?.trim() ?? "";
        const mark = query ? markText(article, query, request.occurrence ?? 0) : null;
        if (mark || !query || frames >= MARK_FRAMES) {
          if (mark) mark.scrollIntoView({ block: "nearest" });
          if (request.focus && mayFocus()) article.focus({ preventScroll: true });
          return;
        }
      }
      frames += 1;
      if (frames <= MARK_FRAMES) requestAnimationFrame(attempt);
    };
    return attempt;
  }, []);

  // A message asked for that is older than those held is read first, then shown.
  const waiting = useRef<ShowRequest | null>(null);
  const show = useCallback(
    (request: ShowRequest) => {
      const index = held.current.findIndex((message) => message.id === request.messageId);
      if (index < 0) {
        // Shown once a later draw holds it; forgotten when the chat does not.
        waiting.current = request;
        const forget = () => {
          if (waiting.current === request) waiting.current = null;
        };
        loadOlderUntil(props.chat.id, request.messageId).then((found) => found || forget(), forget);
        return;
      }
      waiting.current = null;
      if (ref.current) clearMarks(ref.current);
      setTarget(index);
      list.scrollToIndex(index, { align: "center", onSettled: whenShown(index, request) });
    },
    [list, whenShown, props.chat.id],
  );
  useEffect(() => {
    const request = waiting.current;
    if (request && held.current.some((message) => message.id === request.messageId)) show(request);
  }, [count, show]);

  // Home goes to the chat's very first message: the older ones are read first.
  const goToStart = () => {
    list.scrollToOffset(0);
    if (olderLeft(props.chat) === 0) return;
    toStart.current = true;
    const forget = () => (toStart.current = false);
    loadOlderUntil(props.chat.id, null).then((all) => all || forget(), forget);
  };
  useEffect(() => {
    if (!toStart.current || older > 0) return;
    toStart.current = false;
    list.scrollToOffset(0);
  }, [count, older]);

  // A message asked for from elsewhere (the search across chats, the pet).
  const reveal = pendingReveal.value;
  useEffect(() => {
    const request = takeReveal(props.chat.id);
    if (request) show({ messageId: request.messageId, query: request.query, focus: true });
  }, [reveal, props.chat.id, show]);

  // Ctrl+F opens the find bar.
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (event.defaultPrevented || !event.ctrlKey || event.altKey || event.shiftKey || event.metaKey) return;
      if (event.key.toLowerCase() !== "f") return;
      event.preventDefault();
      setFinding(true);
      // Already open: back into its box.
      document.querySelector<HTMLInputElement>(".find-bar input")?.select();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, []);

  const shown = (): { first: number; last: number } => {
    const range = list.range;
    return range ? { first: range.startIndex, last: range.endIndex } : { first: 0, last: count - 1 };
  };

  const goToPrompt = (forward: boolean) => {
    const next = nextPrompt(held.current, focusedNow.current, forward, shown());
    if (next === null) return;
    const id = held.current[next]!.id;
    setTarget(next);
    setFocused(next);
    // A row already drawn takes the focus at once, so a quick second key goes on from it;
    // one not drawn yet is drawn now (it is pinned) and focused once the view is there.
    rowElement(ref.current, next)?.focus({ preventScroll: true });
    list.scrollToIndex(next, { align: "start", onSettled: whenShown(next, { messageId: id, focus: true }) });
  };

  const onKeyDown = (event: KeyboardEvent) => {
    if (event.altKey && !event.ctrlKey && (event.key === "ArrowUp" || event.key === "ArrowDown")) {
      event.preventDefault();
      goToPrompt(event.key === "ArrowDown");
      return;
    }
    if (event.altKey || event.ctrlKey || event.metaKey || isTextField(event.target)) return;
    const page = Math.max(40, (ref.current?.clientHeight ?? 400) - 40);
    switch (event.key) {
      case "PageUp":
        list.scrollBy(-page);
        break;
      case "PageDown":
        list.scrollBy(page);
        break;
      case "Home":
        break;
      case "End":
        list.scrollToEnd();
        break;
      default:
        return;
    }
    event.preventDefault();
    outdateShow();
    if (event.key === "Home") goToStart();
    // The keys go on working when the row that had the focus scrolls away.
    if (ref.current && event.target !== ref.current) {
      setFocused(null);
      ref.current.focus({ preventScroll: true });
    }
  };

  const items = list.getVirtualItems();
  const tailId = messages[count - 1]?.id;
  const findMessages = useMemo(
    () => () => {
      // The streaming answer's text is in its own signal, ahead of the view.
      if (!props.running || !tailId) return held.current;
      const copy = held.current.slice();
      copy[copy.length - 1] = messageSignal(tailId).peek();
      return copy;
    },
    [props.running, tailId],
  );

  return (
    <div class="transcript-area">
      {finding && (
        <FindBar
          chatId={props.chat.id}
          messages={findMessages}
          olderBefore={() => (olderLeft(props.chat) > 0 ? (held.current[0]?.id ?? null) : null)}
          fromRow={() => shown().first}
          onShow={show}
          onClose={() => {
            setFinding(false);
            setTarget(null);
            if (ref.current) {
              clearMarks(ref.current);
              ref.current.focus({ preventScroll: true });
            }
          }}
        />
      )}
      {(older > 0 || olderError) && (
        <p class="transcript-older muted" role="status">
          {olderError ? (
            <span class="error-text">{olderError}</span>
          ) : (
            <button type="button" class="quiet" disabled={readingOlder} onClick={readOlder}>
              {readingOlder ? "Reading earlier messages…" : "Show earlier messages"}
            </button>
          )}
        </p>
      )}
      <div
        ref={ref}
        class="transcript"
        role="log"
        aria-label="Messages"
        aria-live={props.running ? "off" : "polite"}
        aria-keyshortcuts="PageUp PageDown Home End Alt+ArrowUp Alt+ArrowDown Control+F"
        tabindex={0}
        onKeyDown={onKeyDown}
        onScroll={(event) => {
          const log = event.currentTarget;
          stuck.current = log.scrollHeight - log.scrollTop - log.clientHeight <= NEAR_END;
          if (older > 0 && !readingOlder && !olderError && log.scrollTop < NEAR_START) readOlder();
        }}
        onFocusIn={(event) => {
          const row = (event.target as HTMLElement).closest?.(".transcript-row");
          const index = row ? Number(row.getAttribute("data-index")) : null;
          if (index !== focusedNow.current) setFocused(index);
        }}
        onFocusOut={(event) => {
          const next = event.relatedTarget as Node | null;
          if (!next || !event.currentTarget.contains(next)) setFocused(null);
        }}
      >
        {count === 0 ? (
          <p class="muted transcript-empty">{props.chat.messageCount > 0 ? "Reading the messages…" : "Write a message to start."}</p>
        ) : (
          <div class="transcript-rows" style={{ height: `${list.getTotalSize()}px` }}>
            {items.map((item) => {
              const message = messages[item.index];
              if (!message) return null;
              return (
                // Placed by `top`, not a transform: a transform gives each row a
                // paint property node of its own, and the compositor then sorts
                // the streaming row's many paint chunks from the others' on every
                // frame (tens of ms once a long code block is in it).
                <div key={item.key} class="transcript-row" data-index={item.index} ref={list.measureElement} style={{ top: `${item.start}px` }}>
                  <MessageItem chatId={props.chat.id} messageId={message.id} running={props.running && item.index === count - 1} />
                </div>
              );
            })}
          </div>
        )}
      </div>
    </div>
  );
}
