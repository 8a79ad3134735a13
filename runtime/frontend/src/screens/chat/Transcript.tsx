// The transcript: a log of articles that follows new text only while it is
// scrolled to its end.
import { useEffect, useLayoutEffect, useRef } from "preact/hooks";
import { requestFrame } from "../../render/frame";
import type { Chat } from "../../api/types";
import { MessageItem } from "./MessageItem";

const NEAR_END = 24;

/** Asked by the composer on Send: the next frame lands at the end. */
let jumpRequested = false;
let follow: (() => void) | null = null;
export function jumpToEnd(): void {
  jumpRequested = true;
  requestFrame(() => follow?.());
}

function moveBetweenPrompts(log: HTMLElement, forward: boolean): void {
  const prompts = [...log.querySelectorAll<HTMLElement>("article[data-prompt]")];
  if (prompts.length === 0) return;
  const focused = document.activeElement instanceof HTMLElement ? document.activeElement.closest("article") : null;
  const from = focused ? prompts.indexOf(focused as HTMLElement) : -1;
  let next: number;
  if (from >= 0) next = from + (forward ? 1 : -1);
  else {
    // From the view: down to the first prompt that starts in or below it,
    // up to the last one that starts above its bottom.
    const box = log.getBoundingClientRect();
    const tops = prompts.map((prompt) => prompt.getBoundingClientRect().top);
    if (forward) {
      const below = tops.findIndex((top) => top >= box.top);
      next = below < 0 ? prompts.length - 1 : below;
    } else {
      next = tops.reduce((last, top, index) => (top < box.bottom ? index : last), 0);
    }
  }
  const target = prompts[Math.min(prompts.length - 1, Math.max(0, next))];
  target?.focus();
  target?.scrollIntoView({ block: "start" });
}

export function Transcript(props: { chat: Chat; running: boolean }) {
  const ref = useRef<HTMLDivElement>(null);
  const atEnd = useRef(true);
  const ids = props.chat.messages.map((message) => message.id);

  useEffect(() => {
    atEnd.current = true;
    jumpRequested = true;
  }, [props.chat.id]);

  useLayoutEffect(() => {
    const log = ref.current;
    if (!log) return;
    if (jumpRequested || atEnd.current) {
      log.scrollTop = log.scrollHeight;
      atEnd.current = true;
      jumpRequested = false;
    }
  });

  // A streamed piece re-renders only its own message: follow every change of
  // the log's content, not only this component's renders. The page commits
  // its writes once a frame, so this reads the layout once a frame.
  useEffect(() => {
    const log = ref.current;
    if (!log || typeof MutationObserver === "undefined") return;
    const toEnd = () => {
      if (!jumpRequested && !atEnd.current) return;
      log.scrollTop = log.scrollHeight;
      atEnd.current = true;
      jumpRequested = false;
    };
    follow = toEnd;
    const observer = new MutationObserver(toEnd);
    observer.observe(log, { childList: true, subtree: true, characterData: true });
    return () => {
      observer.disconnect();
      if (follow === toEnd) follow = null;
    };
  }, []);

  return (
    <div
      ref={ref}
      class="transcript"
      role="log"
      aria-label="Messages"
      aria-live={props.running ? "off" : "polite"}
      tabindex={0}
      onScroll={(event) => {
        const log = event.currentTarget;
        atEnd.current = log.scrollHeight - log.scrollTop - log.clientHeight <= NEAR_END;
      }}
      onKeyDown={(event) => {
        if (event.altKey && (event.key === "ArrowUp" || event.key === "ArrowDown")) {
          event.preventDefault();
          moveBetweenPrompts(event.currentTarget, event.key === "ArrowDown");
        }
      }}
    >
      {ids.length === 0 && <p class="muted transcript-empty">Write a message to start.</p>}
      {ids.map((id, index) => (
        <MessageItem key={id} chatId={props.chat.id} messageId={id} running={props.running && index === ids.length - 1} />
      ))}
    </div>
  );
}
