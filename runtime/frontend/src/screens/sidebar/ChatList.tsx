// The chats of the open project, newest first. Only the rows in sight (and a
// few around them) are in the page, so a project of thousands of chats draws
// a screenful, and a new view redraws only the rows whose title, choice or
// running mark changed. The arrow keys, Home and End move between the rows,
// the ones out of sight included; the focused row stays drawn while it
// scrolls away.
import { defaultRangeExtractor, type Range } from "@tanstack/virtual-core";
import { memo } from "preact/compat";
import { useCallback, useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
import type { Chat } from "../../api/types";
import { focusAsked, focusTaken } from "../../ui/focus-after-delete";
import { useVirtualList } from "../../ui/virtual";

/** A row's height before it is measured: one line of text in a quiet button. */
const ROW_ESTIMATE = 32;
const OVERSCAN = 8;

interface RowProps {
  id: string;
  index: number;
  count: number;
  start: number;
  title: string;
  active: boolean;
  busy: boolean;
  onOpen: (id: string) => void;
  measure: (element: HTMLElement | null) => void;
}

// Compared prop by prop: a view that leaves this chat's row as it was skips it.
const ChatRow = memo(function ChatRow(props: RowProps) {
  return (
    <li
      data-index={props.index}
      ref={props.measure}
      class="chat-row"
      // Only some rows are in the page: each says where it stands among all.
      aria-setsize={props.count}
      aria-posinset={props.index + 1}
      style={{ transform: `translateY(${props.start}px)` }}
    >
      <button
        type="button"
        class={props.active ? "chat-open quiet active" : "chat-open quiet"}
        aria-current={props.active ? "true" : undefined}
        title={props.title || "New chat"}
        onClick={() => props.onOpen(props.id)}
      >
        <span class="chat-title">{props.title || "New chat"}</span>
        {props.busy && (
          <span class="running-mark" title="Running">
            <span aria-hidden="true">●</span>
            <span class="visually-hidden"> (running)</span>
          </span>
        )}
      </button>
    </li>
  );
});

const MOVES: Record<string, (at: number, count: number) => number> = {
  ArrowDown: (at, count) => Math.min(count - 1, at + 1),
  ArrowUp: (at) => Math.max(0, at - 1),
  Home: () => 0,
  End: (_at, count) => count - 1,
};

export function ChatList(props: {
  label: string;
  chats: readonly Chat[];
  activeChatId: string | null;
  running: ReadonlySet<string>;
  onOpen: (id: string) => void;
  /** Said in the list's place, under its heading, when it holds no chat. */
  empty: string;
}) {
  const { chats } = props;
  const scroller = useRef<HTMLDivElement>(null);
  // The chat whose row holds the focus, kept drawn, and the row the keys move
  // the focus to.
  const [focused, setFocused] = useState<string | null>(null);
  const moveTo = useRef<number | null>(null);
  // A new function for each focused row: the virtualizer keeps the rows it
  // drew until one of what it draws them from changes.
  const rangeExtractor = useCallback(
    (range: Range) => {
      const drawn = defaultRangeExtractor(range);
      const keep = focused === null ? -1 : chats.findIndex((chat) => chat.id === focused);
      if (keep < 0 || drawn.includes(keep)) return drawn;
      return [...drawn, keep].sort((a, b) => a - b);
    },
    [focused, chats],
  );
  const activeIndex = chats.findIndex((chat) => chat.id === props.activeChatId);
  const list = useVirtualList({
    count: chats.length,
    getScrollElement: () => scroller.current,
    estimateSize: () => ROW_ESTIMATE,
    getItemKey: (index) => chats[index]?.id ?? String(index),
    overscan: OVERSCAN,
    rangeExtractor,
    // The list opens where the chosen chat stands (about the middle of the
    // window), so that its first frame draws the rows around it: drawn at
    // the top and then scrolled there, a long list was laid out twice in
    // the window's first frame.
    initialOffset: () =>
      activeIndex < 0 ? 0 : Math.max(0, (activeIndex + 1) * ROW_ESTIMATE - ((typeof window !== "undefined" && window.innerHeight) || 600) / 2),
  });
  const button = (index: number) => scroller.current?.querySelector<HTMLButtonElement>(`li[data-index="${index}"] > button`) ?? null;

  // The keys' target takes the focus once it is drawn.
  useLayoutEffect(() => {
    if (moveTo.current === null) return;
    const target = button(moveTo.current);
    if (target) {
      moveTo.current = null;
      target.focus();
    }
  });

  /** The row at `at` takes the focus: now when it is drawn, else once it is brought into sight. */
  const focusRow = (at: number) => {
    setFocused(chats[at]!.id);
    moveTo.current = at;
    const target = button(at);
    if (target) {
      moveTo.current = null;
      target.focus();
    }
    list.scrollToIndex(at, { align: "auto" });
  };

  // The open chat was deleted and its neighbour here takes the focus.
  const asked = focusAsked();
  useLayoutEffect(() => {
    const at = asked?.chatId ? chats.findIndex((chat) => chat.id === asked.chatId) : -1;
    if (at < 0) return;
    focusTaken();
    focusRow(at);
  }, [asked, chats]);

  // The chosen chat is brought into sight (chosen from a search, or made new).
  useEffect(() => {
    if (activeIndex >= 0) list.scrollToIndex(activeIndex, { align: "auto" });
  }, [props.activeChatId]);

  const indexOf = (target: EventTarget | null): number | null => {
    const row = target instanceof Element ? target.closest<HTMLElement>("li[data-index]") : null;
    return row ? Number(row.dataset.index) : null;
  };

  const onKeyDown = (event: KeyboardEvent) => {
    const move = MOVES[event.key];
    const at = indexOf(event.target);
    if (!move || at === null || event.altKey || event.ctrlKey || event.metaKey || event.shiftKey) return;
    event.preventDefault();
    focusRow(move(at, chats.length));
  };

  return (
    <div
      class="chat-scroll"
      ref={scroller}
      onKeyDown={onKeyDown}
      onFocusIn={(event) => {
        const at = indexOf(event.target);
        setFocused(at === null ? null : (chats[at]?.id ?? null));
      }}
      onFocusOut={(event) => {
        if (indexOf(event.relatedTarget) === null) setFocused(null);
      }}
    >
      {chats.length === 0 && <p class="muted sidebar-empty">{props.empty}</p>}
      <ul class="chat-list" aria-label={props.label} style={{ height: `${list.getTotalSize()}px` }}>
        {list.getVirtualItems().map((item) => {
          const chat = chats[item.index]!;
          return (
            <ChatRow
              key={item.key}
              id={chat.id}
              index={item.index}
              count={chats.length}
              start={item.start}
              title={chat.title}
              active={chat.id === props.activeChatId}
              busy={props.running.has(chat.id)}
              onOpen={props.onOpen}
              measure={list.measureElement}
            />
          );
        })}
      </ul>
    </div>
  );
}
