// The composer: Enter sends, Shift+Enter breaks the line, and nothing is sent
// while an input method composes. Each chat keeps its unsent draft.
import { useEffect, useRef, useState } from "preact/hooks";
import * as engine from "../../api/engine";
import type { Chat } from "../../api/types";
import { takeIfView } from "../../state/app";
import { draftOf, keepDraft, recalled } from "../../state/session";
import { jumpToEnd } from "./Transcript";

export function Composer(props: { chat: Chat; running: boolean }) {
  const chatId = props.chat.id;
  const [text, setText] = useState(() => draftOf(chatId));
  const [error, setError] = useState("");
  const [busy, setBusy] = useState(false);
  const composing = useRef(false);
  const box = useRef<HTMLTextAreaElement>(null);

  useEffect(() => {
    setText(draftOf(chatId));
    setError("");
  }, [chatId]);

  // A prompt taken back from the transcript.
  const back = recalled.value;
  useEffect(() => {
    if (back && back.chatId === chatId) {
      setText(back.text);
      keepDraft(chatId, back.text);
      recalled.value = null;
      box.current?.focus();
    }
  }, [back, chatId]);

  const update = (next: string) => {
    setText(next);
    keepDraft(chatId, next);
  };

  const submit = async () => {
    const prompt = text.trim();
    if (!prompt || busy) return;
    setBusy(true);
    setError("");
    try {
      if (props.running) takeIfView(await engine.queuePrompt(chatId, prompt));
      else await engine.send(chatId, prompt);
      update("");
      jumpToEnd();
    } catch (failure) {
      setError((failure as Error).message);
    } finally {
      setBusy(false);
      box.current?.focus();
    }
  };

  const stop = async () => {
    setError("");
    try {
      await engine.stop(chatId);
    } catch (failure) {
      setError((failure as Error).message);
    }
  };

  return (
    <form
      class="composer"
      onSubmit={(event) => {
        event.preventDefault();
        void submit();
      }}
    >
      {error && (
        <p class="error-text composer-error" role="alert">
          {error}
        </p>
      )}
      <div class="composer-row">
        <textarea
          ref={box}
          id="composer-input"
          aria-label="Message"
          rows={3}
          placeholder={props.running ? "Queue a message…" : "Message"}
          value={text}
          onInput={(event) => update(event.currentTarget.value)}
          onCompositionStart={() => (composing.current = true)}
          onCompositionEnd={() => (composing.current = false)}
          onKeyDown={(event) => {
            if (event.key !== "Enter" || event.shiftKey) return;
            if (event.isComposing || composing.current || event.keyCode === 229) return;
            event.preventDefault();
            void submit();
          }}
        />
        <div class="composer-actions">
          <button type="submit" class="primary" disabled={busy || !text.trim()}>
            Send
          </button>
          {props.running && (
            <button type="button" class="danger" onClick={() => void stop()}>
              Stop
            </button>
          )}
        </div>
      </div>
      <p class="composer-hint muted">
        {props.running ? "Send adds to the queue. Esc stops." : "Enter sends, Shift+Enter adds a line."}
      </p>
    </form>
  );
}
