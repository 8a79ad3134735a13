// The queue of prompts waiting for the running turn: edit, remove, reorder by
// pointer (drag) and keyboard (Alt+Up/Down), "Send now" steers, "Continue"
// resumes a paused queue, or one that the engine's end left waiting.
import { useLayoutEffect, useRef, useState } from "preact/hooks";
import * as engine from "../../api/engine";
import type { Chat, QueuedPrompt } from "../../api/types";
import { takeAnswer } from "../../state/answer";
import { stranded } from "../../state/queue-drain";
import { running } from "../../state/workspace";
import { spoken, steering } from "../../state/session";
import { useAction } from "../../ui/action";
import { ErrorText } from "../../ui/ErrorText";
import { focusWhenDrawn } from "../../ui/focus-drawn";

function moved(ids: string[], from: number, to: number): string[] {
  const next = [...ids];
  const [id] = next.splice(from, 1);
  if (id !== undefined) next.splice(Math.max(0, Math.min(next.length, to)), 0, id);
  return next;
}

/** Which control of which prompt had the focus when it was moved, to take it back there. */
interface MovedFocus {
  id: string;
  control: "text" | "up" | "down";
}

function QueueItem(props: {
  chatId: string;
  item: QueuedPrompt;
  index: number;
  count: number;
  onMove: (from: number, to: number, control: MovedFocus["control"]) => void;
  act: (run: () => Promise<unknown>) => void;
  dragFrom: { current: number | null };
}) {
  const { item, index } = props;
  const [editing, setEditing] = useState<string | null>(null);
  return (
    <li
      class="queue-item"
      data-queue-id={item.id}
      draggable={editing === null}
      onDragStart={(event) => {
        props.dragFrom.current = index;
        event.dataTransfer?.setData("text/plain", item.id);
      }}
      onDragOver={(event) => event.preventDefault()}
      onDrop={(event) => {
        event.preventDefault();
        const from = props.dragFrom.current;
        props.dragFrom.current = null;
        if (from !== null && from !== index) props.onMove(from, index, "text");
      }}
    >
      {editing === null ? (
        <>
          <span
            class="queue-text"
            data-control="text"
            tabindex={0}
            aria-label={`Queued ${index + 1} of ${props.count}: ${item.prompt}`}
            onKeyDown={(event) => {
              if (event.altKey && event.key === "ArrowUp" && index > 0) {
                event.preventDefault();
                props.onMove(index, index - 1, "text");
              } else if (event.altKey && event.key === "ArrowDown" && index < props.count - 1) {
                event.preventDefault();
                props.onMove(index, index + 1, "text");
              }
            }}
          >
            {item.prompt}
          </span>
          <span class="queue-tools">
            <button
              type="button"
              class="quiet"
              data-control="up"
              aria-label={`Move up: ${item.prompt}`}
              disabled={index === 0}
              onClick={() => props.onMove(index, index - 1, "up")}
            >
              ↑
            </button>
            <button
              type="button"
              class="quiet"
              data-control="down"
              aria-label={`Move down: ${item.prompt}`}
              disabled={index === props.count - 1}
              onClick={() => props.onMove(index, index + 1, "down")}
            >
              ↓
            </button>
            <button type="button" class="quiet" onClick={() => setEditing(item.prompt)}>
              Edit
            </button>
            <button type="button" class="quiet" onClick={() => props.act(() => engine.steerPrompt(props.chatId, item.id))}>
              Send now
            </button>
            <button
              type="button"
              class="quiet danger"
              aria-label={`Remove: ${item.prompt}`}
              onClick={() => props.act(() => engine.queueRemove(props.chatId, item.id))}
            >
              Remove
            </button>
          </span>
        </>
      ) : (
        <form
          class="queue-edit"
          onSubmit={(event) => {
            event.preventDefault();
            const prompt = editing.trim();
            if (!prompt) return;
            setEditing(null);
            props.act(() => engine.queueEdit(props.chatId, item.id, prompt));
          }}
        >
          <textarea aria-label="Queued message" value={editing} ref={focusWhenDrawn} onInput={(event) => setEditing(event.currentTarget.value)} />
          <button type="submit">Save</button>
          <button type="button" onClick={() => setEditing(null)}>
            Cancel
          </button>
        </form>
      )}
    </li>
  );
}

/**
 * Puts the focus back on the moved prompt once its new place is drawn: a
 * list item moved in the page loses the focus it held. The button that moved
 * it keeps it while it can move it further, else the prompt's text takes it.
 */
function useFocusAfterMove(list: { current: HTMLOListElement | null }, order: string) {
  const wanted = useRef<MovedFocus | null>(null);
  useLayoutEffect(() => {
    const want = wanted.current;
    const items = [...(list.current?.children ?? [])] as HTMLElement[];
    const item = want && items.find((entry) => entry.dataset.queueId === want.id);
    if (!want || !item) return;
    wanted.current = null;
    const control = item.querySelector<HTMLElement>(`[data-control="${want.control}"]:not(:disabled)`);
    (control ?? item.querySelector<HTMLElement>('[data-control="text"]'))?.focus();
  }, [order]);
  return wanted;
}

export function Queue(props: { chat: Chat }) {
  const items = props.chat.promptQueue ?? [];
  const chatId = props.chat.id;
  const act = useAction(async (run: () => Promise<unknown>) => takeAnswer(await run()), { overlap: true });
  const [dragFrom] = useState<{ current: number | null }>({ current: null });
  const list = useRef<HTMLOListElement>(null);
  const ids = items.map((item) => item.id);
  const refocus = useFocusAfterMove(list, ids.join("\n"));
  const waiting = steering.value[chatId] ?? 0;
  // Nothing waits: a paused queue with no prompt has nothing to offer.
  if (items.length === 0) return null;
  // Left behind by an engine that ended, or by a start that failed: nothing but Continue moves it.
  const waitsForContinue = props.chat.queuePaused || stranded(props.chat, running.value);
  const move = (from: number, to: number, control: MovedFocus["control"]) => {
    const next = moved(ids, from, to);
    const id = ids[from]!;
    refocus.current = { id, control };
    void act.run(async () => {
      try {
        const answer = await engine.queueReorder(chatId, next);
        spoken.value = `Moved to ${next.indexOf(id) + 1} of ${next.length}: ${items[from]?.prompt ?? ""}`;
        return answer;
      } catch (failure) {
        refocus.current = null;
        throw failure;
      }
    });
  };
  return (
    <section class="queue" aria-label="Queued messages">
      <div class="queue-head">
        <h3>Queue</h3>
        {waiting > 0 && <span class="muted">Sending now…</span>}
      </div>
      <ol class="queue-list" ref={list}>
        {items.map((item, index) => (
          <QueueItem
            key={item.id}
            chatId={chatId}
            item={item}
            index={index}
            count={items.length}
            onMove={move}
            act={(run) => void act.run(run)}
            dragFrom={dragFrom}
          />
        ))}
      </ol>
      {/* Where prompts are added, beside the newest: nothing here moves until Continue. */}
      {waitsForContinue && (
        <div class="queue-paused">
          <span role="status">Paused until you continue.</span>
          <button type="button" onClick={() => void act.run(() => engine.queueContinue(chatId))}>
            Continue
          </button>
        </div>
      )}
      <ErrorText text={act.error} />
    </section>
  );
}
