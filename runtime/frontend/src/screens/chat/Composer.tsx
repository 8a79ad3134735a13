// The composer: Enter sends, Shift+Enter breaks the line, and nothing is sent
// while an input method composes. Each chat keeps its unsent draft and its
// attachments: pictures and text files from the pickers, a paste or a drop.
// The box is the chat's own from its first drawing (a box of another chat is
// never reused), and its text is the page's, not re-rendered on each key: a
// key costs no work over the whole draft.
import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
import * as engine from "../../api/engine";
import type { Chat } from "../../api/types";
import { takeAnswer } from "../../state/answer";
import {
  addPending,
  attachDropped,
  attachedOf,
  attachShellDropped,
  clearPending,
  imageRecordOf,
  pendingOf,
  recordImageSource,
  skippedText,
  toPending,
  updatePending,
} from "../../state/attachments";
import { draftOf, draftTrouble, draftTyped, flushDrafts, setDraft, type Draft } from "../../state/drafts";
import { recalled } from "../../state/session";
import { jumpToEnd } from "./Transcript";
import { AttachFromCloud } from "./AttachFromCloud";
import { markFirstScreen } from "../../state/marks";
import { claimFocus, keepComposerCursor } from "../../ui/composer-focus";
import { Attachments, LengthLine, LIMIT_ID, PastedTexts } from "./ComposerParts";
import { ComposerModel } from "./ComposerModel";
import { AttachWords } from "../../ui/AttachWords";
import { MESSAGE_LIMIT, messageLength, NEAR_LIMIT, sendPrompt } from "./send";

/** What is typed and what is pasted beside it, as one prompt. */
function promptOf(typed: string, pasted: readonly string[]): string {
  return [typed.trim(), ...pasted].filter(Boolean).join("\n\n");
}

/**
 * The draft once `sent` has gone, the box now holding `now`: what was typed
 * on after it, as it was typed (the sent words go), or null to leave the box
 * as it is, when the words sent were changed meanwhile.
 */
function afterSent(now: string, sent: string): Draft | null {
  if (now.startsWith(sent)) return { text: now.slice(sent.length), pasted: [] };
  return now.trim() === sent.trim() ? { text: "", pasted: [] } : null;
}

export function Composer(props: { chat: Chat; running: boolean }) {
  return <ChatComposer key={props.chat.id} chat={props.chat} running={props.running} />;
}

function ChatComposer(props: { chat: Chat; running: boolean }) {
  const chatId = props.chat.id;
  const [initial] = useState(() => draftOf(chatId));
  const [pasted, setPasted] = useState<string[]>(initial.pasted);
  // Whether the box holds more than spaces, and its length: all a render needs of it.
  const [blank, setBlank] = useState(() => !/\S/.test(initial.text));
  const [typedLength, setTypedLength] = useState(() => messageLength(initial.text));
  const [error, setError] = useState("");
  const [busy, setBusy] = useState(false);
  const [dragging, setDragging] = useState(false);
  const composing = useRef(false);
  const box = useRef<HTMLTextAreaElement>(null);
  const form = useRef<HTMLFormElement>(null);
  const attached = pendingOf(chatId);
  const trouble = draftTrouble.value[chatId] ?? "";
  const pastedLength = pasted.reduce((total, text) => total + text.length, 0);
  const length = pastedLength ? typedLength + pastedLength : typedLength;

  const measure = (text: string) => {
    setBlank(!/\S/.test(text));
    setTypedLength(messageLength(text));
  };
  /** Puts `draft` in the box and keeps it. */
  const show = (draft: Draft) => {
    if (box.current) box.current.value = draft.text;
    setPasted(draft.pasted);
    measure(draft.text);
    setDraft(chatId, draft);
  };

  // The box gets its text once; the draft is written when typing pauses and
  // when the box goes (another chat chosen, the lock).
  useLayoutEffect(() => {
    const element = box.current!;
    element.value = initial.text;
    claimFocus(chatId, element);
    return () => flushDrafts();
  }, []);
  useLayoutEffect(markFirstScreen, []);

  // A prompt taken back from the transcript.
  const back = recalled.value;
  useEffect(() => {
    if (back && back.chatId === chatId) {
      show({ text: back.text, pasted });
      recalled.value = null;
      box.current?.focus();
    }
  }, [back, chatId]);

  const typed = () => {
    const element = box.current;
    if (!element) return;
    draftTyped(chatId, () => element.value);
    measure(element.value);
  };

  const removePasted = (at: number) => show({ text: box.current?.value ?? "", pasted: pasted.filter((_entry, index) => index !== at) });

  const submit = async () => {
    const typedText = box.current?.value ?? "";
    const prompt = promptOf(typedText, pasted);
    if (!prompt || busy) return;
    // Past the limit nothing is sent: the length line says why.
    if (messageLength(prompt) > MESSAGE_LIMIT) return;
    setBusy(true);
    setError("");
    const ids = attachedOf(attached);
    try {
      let taken = true;
      if (props.running) takeAnswer(await engine.queuePrompt(chatId, prompt, ids));
      else {
        const outcome = await sendPrompt(chatId, prompt, ids);
        taken = outcome.taken;
        // The engine's refusal shows as the chat's notice.
        if (!outcome.taken && !outcome.reason) setError("The prompt was not taken. It stays here.");
      }
      if (taken) {
        clearPending(chatId);
        // What was typed while the prompt was on its way stays, with its draft.
        const next = afterSent(box.current ? box.current.value : draftOf(chatId).text, typedText);
        if (next !== null) {
          if (box.current) show(next);
          else setDraft(chatId, next);
        }
        jumpToEnd();
      }
    } catch (failure) {
      setError((failure as Error).message);
    } finally {
      setBusy(false);
      // The cursor comes back, unless the person put it elsewhere meanwhile.
      const at = document.activeElement;
      if (!at || at === document.body || form.current?.contains(at)) box.current?.focus();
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
      <PastedTexts list={pasted} onRemove={removePasted} />
      <div class="composer-row">
        <textarea
          ref={box}
          id="composer-input"
          data-chat-id={chatId}
          aria-label="Message"
          aria-keyshortcuts="Control+L"
          aria-describedby={length > NEAR_LIMIT ? LIMIT_ID : undefined}
          rows={3}
          placeholder={props.running ? "Queue a message…" : "Message"}
          onInput={typed}
          onPaste={(event) => {
            if (takeFiles(event.clipboardData?.files, "paste")) {
              event.preventDefault();
              return;
            }
            // A paste longer than a message can hold is kept beside the box:
            // in the box, every key would lay the whole text out again.
            const text = event.clipboardData?.getData("text/plain") ?? "";
            if (text.length > MESSAGE_LIMIT) {
              event.preventDefault();
              show({ text: box.current?.value ?? "", pasted: [...pasted, text] });
            }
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
          <button type="submit" class="primary" disabled={busy || (blank && pasted.length === 0) || length > MESSAGE_LIMIT} onMouseDown={keepComposerCursor}>
            Send
          </button>
          {props.running && (
            <button type="button" class="danger" onMouseDown={keepComposerCursor} onClick={() => void stop()}>
              Stop
            </button>
          )}
        </div>
      </div>
      <LengthLine length={length} />
      {trouble && <p class="composer-limit muted">{trouble}</p>}
      <div class="composer-foot">
        <ComposerModel chat={props.chat} running={props.running} />
        <button type="button" class="quiet" aria-label="Attach images" onClick={() => void pick(true)}>
          <AttachWords what="images" />
        </button>
        <button type="button" class="quiet" aria-label="Attach files" onClick={() => void pick(false)}>
          <AttachWords what="files" />
        </button>
        <AttachFromCloud chatId={chatId} />
        <p class="composer-hint muted">
          {props.running ? "Send adds to the queue. Esc stops." : "Enter sends, Shift+Enter adds a line. Drop or paste files here."}
        </p>
      </div>
    </form>
  );
}
