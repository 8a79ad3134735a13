// The composer: Enter sends, Shift+Enter breaks the line, and nothing is sent
// while an input method composes. Each chat keeps its unsent draft and its
// attachments: pictures and text files from the pickers, a paste or a drop.
import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
import * as engine from "../../api/engine";
import type { Chat } from "../../api/types";
import { takeIfView } from "../../state/app";
import {
  addPending,
  attachDropped,
  attachedOf,
  attachShellDropped,
  clearPending,
  imageRecordOf,
  limitText,
  pendingOf,
  recordImageSource,
  removePending,
  skippedText,
  toPending,
  updatePending,
  type Pending,
} from "../../state/attachments";
import { draftOf, keepDraft, recalled } from "../../state/session";
import { jumpToEnd } from "./Transcript";
import { AttachFromCloud } from "../cloud/AttachFromCloud";
import { markFirstScreen } from "../../main/marks";

export function Composer(props: { chat: Chat; running: boolean }) {
  const chatId = props.chat.id;
  const [text, setText] = useState(() => draftOf(chatId));
  const [error, setError] = useState("");
  const [busy, setBusy] = useState(false);
  const [dragging, setDragging] = useState(false);
  const composing = useRef(false);
  const box = useRef<HTMLTextAreaElement>(null);
  const form = useRef<HTMLFormElement>(null);
  const attached = pendingOf(chatId);

  useEffect(() => {
    setText(draftOf(chatId));
    setError("");
  }, [chatId]);
  useLayoutEffect(markFirstScreen, []);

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
    // The box holds what was typed, also before this form rendered it.
    const prompt = (box.current?.value ?? text).trim();
    if (!prompt || busy) return;
    setBusy(true);
    setError("");
    const ids = attachedOf(attached);
    try {
      if (props.running) takeIfView(await engine.queuePrompt(chatId, prompt, ids));
      else await engine.send(chatId, prompt, ids);
      // What was typed while the prompt was on its way stays, with its draft.
      const now = box.current?.value ?? "";
      if (now.trim() === prompt) update("");
      clearPending(chatId);
      jumpToEnd();
    } catch (failure) {
      setError((failure as Error).message);
    } finally {
      setBusy(false);
      box.current?.focus();
    }
  };

  // Attaching: the engine stores each file and its refusals show as they
  // come, after them what a drop left out (`note`).
  const attach = async (work: () => Promise<void>, note = "") => {
    setError("");
    try {
      await work();
      setError(note);
    } catch (failure) {
      setError([(failure as Error).message, note].filter(Boolean).join(" "));
    }
  };
  const pick = (images: boolean) =>
    attach(async () => {
      const records = await (images ? engine.pickImages(chatId) : engine.pickFiles(chatId));
      const entries = records.map((record) => toPending(record));
      addPending(chatId, entries);
      // A picked picture's thumbnail comes from its stored rendition.
      for (const entry of entries.filter((item) => item.kind === "image")) {
        void imageRecordOf(chatId, entry.id)
          .then((record) => updatePending(chatId, entry.id, { preview: recordImageSource(record) }))
          .catch(() => undefined);
      }
    });
  const takeFiles = (files: FileList | null | undefined, source: "paste" | "drop") => {
    const list = Array.from(files ?? []);
    if (list.length === 0) return false;
    void attach(() => attachDropped(chatId, list, source));
    return true;
  };

  // A drop from another program the shell read: it attaches when it was
  // let go over the composer.
  const takeShellDrop = (drop: engine.ShellDrop) => {
    setDragging(false);
    const element = form.current;
    if (!element || document.elementFromPoint(drop.x, drop.y)?.closest("form") !== element) return;
    void attach(() => attachShellDropped(chatId, drop.files), skippedText(drop.skipped));
  };

  // Files dropped anywhere on the composer attach; the listeners are the
  // element's own, so the drag events reach them under every DOM. A drag of
  // files from another program offers their addresses; its drop is the
  // shell's, which reads the files and hands them on.
  const dropped = useRef(takeFiles);
  dropped.current = takeFiles;
  const shellDropped = useRef(takeShellDrop);
  shellDropped.current = takeShellDrop;
  useEffect(() => engine.onShellDrop((drop) => shellDropped.current(drop)), []);
  useEffect(() => {
    const element = form.current;
    if (!element) return;
    const over = (event: DragEvent) => {
      const types = event.dataTransfer?.types ?? [];
      if (!types.includes("Files") && !types.includes("text/uri-list")) return;
      event.preventDefault();
      event.dataTransfer!.dropEffect = "copy";
      setDragging(true);
    };
    const leave = (event: DragEvent) => {
      if (!element.contains(event.relatedTarget as Node | null)) setDragging(false);
    };
    const drop = (event: DragEvent) => {
      setDragging(false);
      if (event.dataTransfer?.files.length) event.preventDefault();
      dropped.current(event.dataTransfer?.files, "drop");
    };
    element.addEventListener("dragover", over);
    element.addEventListener("dragleave", leave);
    element.addEventListener("drop", drop);
    return () => {
      element.removeEventListener("dragover", over);
      element.removeEventListener("dragleave", leave);
      element.removeEventListener("drop", drop);
    };
  }, []);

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
      ref={form}
      class={dragging ? "composer dropping" : "composer"}
      onSubmit={(event) => {
        event.preventDefault();
        void submit();
      }}
    >
      {/* Nothing in place of a missing error: each key re-renders this form. */}
      {error ? (
        <p class="error-text composer-error" role="alert">
          {error}
        </p>
      ) : null}
      {attached.length > 0 && <Attachments chatId={chatId} list={attached} />}
      <div class="composer-row">
        <textarea
          ref={box}
          id="composer-input"
          aria-label="Message"
          aria-keyshortcuts="Control+L"
          rows={3}
          placeholder={props.running ? "Queue a message…" : "Message"}
          value={text}
          onInput={(event) => update(event.currentTarget.value)}
          onPaste={(event) => {
            if (takeFiles(event.clipboardData?.files, "paste")) event.preventDefault();
          }}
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
      <div class="composer-foot">
        <button type="button" class="quiet" onClick={() => void pick(true)}>
          Attach images
        </button>
        <button type="button" class="quiet" onClick={() => void pick(false)}>
          Attach files
        </button>
        <AttachFromCloud chatId={chatId} />
        <p class="composer-hint muted">
          {props.running ? "Send adds to the queue. Esc stops." : "Enter sends, Shift+Enter adds a line. Drop or paste files here."}
        </p>
      </div>
    </form>
  );
}

function Attachments(props: { chatId: string; list: Pending[] }) {
  return (
    <div class="composer-attachments">
      <ul class="attachment-list" aria-label="Attachments">
        {props.list.map((entry) => (
          <li key={entry.id} class={`attachment attachment-${entry.kind}`}>
            {entry.kind === "image" ? (
              entry.preview ? (
                <img src={entry.preview} alt={entry.name} />
              ) : (
                <span class="attachment-thumb" aria-hidden="true" />
              )
            ) : (
              <span class="attachment-icon" aria-hidden="true">
                TXT
              </span>
            )}
            <span class="attachment-name">{entry.name}</span>
            <button type="button" class="quiet attachment-remove" aria-label={`Remove ${entry.name}`} onClick={() => removePending(props.chatId, entry.id)}>
              ×
            </button>
          </li>
        ))}
      </ul>
      <p class="muted attachment-limits">{limitText(props.list)} · images up to 15 MB, text files up to 2 MB</p>
    </div>
  );
}
