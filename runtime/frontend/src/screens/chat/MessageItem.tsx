// One message of the transcript. It reads its own signal, so a streamed piece
// re-renders only this message, and of it only the block the piece grew.
import { useComputed, type Signal } from "@preact/signals";
import { memo } from "preact/compat";
import { useEffect, useState } from "preact/hooks";
import { IMAGE_SCHEME, imageUrl } from "../../api/image-url";
import type { AttachmentRecord, Message } from "../../api/types";
import { fileRecordOf, imageRecordOf, isFileRecord, recordImageSource } from "../../state/attachments";
import { copyMessageAsMarkdown, MessageBody, Name, withControlsShown } from "../../render";
import type { FlowBlock } from "../../state/workspace";
import { messageSignal, view } from "../../state/workspace";
import { recalled } from "../../state/session";
import { turnWaitText } from "../../state/turn-waits";
import { PairAnswers } from "./PairAnswers";
import { ActivityCard, ChangeCard, Plan } from "./Activity";
import { AttachmentTools } from "../../ui/files/FileTools";
import { endingOf, type Ending } from "./ending";

function flowOf(message: Message): FlowBlock[] | null {
  return Array.isArray(message.flow) && message.flow.length > 0 ? (message.flow as FlowBlock[]) : null;
}

const TextBlock = memo(function TextBlock(props: { message: Signal<Message>; index: number | null; streaming: boolean }) {
  const text = useComputed(() => {
    const message = props.message.value;
    if (props.index === null) return message.content ?? "";
    return String(flowOf(message)?.[props.index]?.text ?? "");
  });
  return <MessageBody text={text} streaming={props.streaming} />;
});

function Thinking(props: { text: string }) {
  return (
    <details class="thinking">
      <summary>Thinking</summary>
      <div class="thinking-text">{props.text}</div>
    </details>
  );
}

function imageSource(text: string): string | null {
  if (text.startsWith(IMAGE_SCHEME)) return imageUrl(text);
  return /^(data:image\/|blob:)/.test(text) ? text : null;
}

function Images(props: { images: string[] }) {
  return (
    <div class="message-images">
      {props.images.map((image, index) => {
        const src = imageSource(image);
        return src ? <img key={index} src={src} alt={`Image ${index + 1}`} /> : null;
      })}
    </div>
  );
}

// What a message carried: a prompt's pictures and text files, a capture's
// picture (pictures read through "image-record", which gives the stored
// rendition; text files by name).
function attachmentEntries(message: Message): AttachmentRecord[] {
  return (message.attachments ?? []).filter(
    (entry): entry is AttachmentRecord => entry !== null && typeof entry === "object" && typeof (entry as { id?: unknown }).id === "string",
  );
}

function AttachedImage(props: { chatId: string; id: string; name: string }) {
  const [src, setSrc] = useState<string | undefined>();
  useEffect(() => {
    let live = true;
    imageRecordOf(props.chatId, props.id)
      .then((record) => live && setSrc(recordImageSource(record)))
      .catch(() => undefined);
    return () => {
      live = false;
    };
  }, [props.chatId, props.id]);
  return src ? <img src={src} alt={props.name} /> : <span class="attachment-thumb" role="img" aria-label={props.name} />;
}

function AttachedFile(props: { chatId: string; record: AttachmentRecord }) {
  const [name, setName] = useState(props.record.name ?? "");
  useEffect(() => {
    if (props.record.name) return setName(props.record.name);
    let live = true;
    fileRecordOf(props.chatId, props.record.id)
      .then((record) => live && setName(record.name ?? "Attached file"))
      .catch(() => live && setName("Attached file"));
    return () => {
      live = false;
    };
  }, [props.chatId, props.record.id, props.record.name]);
  return (
    <li class="attachment attachment-file">
      <span class="attachment-icon" aria-hidden="true">
        TXT
      </span>
      <span class="attachment-name">{name ? <Name text={name} /> : "…"}</span>
      <AttachmentTools chatId={props.chatId} record={props.record} name={name ? withControlsShown(name) : "the file"} />
    </li>
  );
}

function MessageAttachments(props: { chatId: string; message: Message }) {
  const entries = attachmentEntries(props.message);
  if (entries.length === 0) return null;
  const images = entries.filter((entry) => !isFileRecord(entry));
  const files = entries.filter(isFileRecord);
  return (
    <>
      {images.length > 0 && (
        <div class="message-images">
          {images.map((entry, index) => (
            <AttachedImage key={entry.id} chatId={props.chatId} id={entry.id} name={entry.name || `Image ${index + 1}`} />
          ))}
        </div>
      )}
      {files.length > 0 && (
        <ul class="message-files" aria-label="Attached files">
          {files.map((entry) => (
            <AttachedFile key={entry.id} chatId={props.chatId} record={entry} />
          ))}
        </ul>
      )}
    </>
  );
}

function count(value: unknown): number | null {
  return typeof value === "number" && Number.isFinite(value) ? value : null;
}

/** The reply's tokens: the provider's own counts, else the engine's estimate. */
export function usageText(totals: Record<string, unknown>): string {
  const reported = totals.reported as Record<string, unknown> | undefined;
  const estimated = totals.estimated as Record<string, unknown> | undefined;
  const hasCounts = (bucket: Record<string, unknown> | undefined) => bucket != null && (count(bucket.inputTokens) ?? 0) + (count(bucket.outputTokens) ?? 0) > 0;
  const bucket = hasCounts(reported) ? reported : hasCounts(estimated) ? estimated : null;
  if (!bucket) return "";
  const parts = [`${(count(bucket.inputTokens) ?? 0).toLocaleString()} in`, `${(count(bucket.outputTokens) ?? 0).toLocaleString()} out`];
  return `${parts.join(" · ")} tokens${bucket === estimated ? " (estimated)" : ""}`;
}

function Usage(props: { totals: Record<string, unknown> }) {
  const text = usageText(props.totals);
  return text ? <p class="usage muted">{text}</p> : null;
}

function Body(props: { chatId: string; sig: Signal<Message>; message: Message; streaming: boolean }) {
  const { message, sig, chatId, streaming } = props;
  const flow = flowOf(message);
  if (!flow) {
    return (
      <>
        {message.thinking && <Thinking text={message.thinking} />}
        {(message.activities ?? []).map((activity, index) => (
          // A card draws itself once a call, at the place its pairing gives.
          <ActivityCard key={`a${index}`} chatId={chatId} message={message} activity={activity} live={streaming} />
        ))}
        <TextBlock message={sig} index={null} streaming={streaming} />
        {(message.changes ?? []).map((change, index) => (
          <ChangeCard key={`c${index}`} chatId={chatId} change={change} />
        ))}
        {message.images && message.images.length > 0 && <Images images={message.images} />}
      </>
    );
  }
  const lastText = flow.map((block) => block.type).lastIndexOf("text");
  return (
    <>
      {flow.map((block, index) => {
        switch (block.type) {
          case "text":
            return <TextBlock key={index} message={sig} index={index} streaming={streaming && index === lastText} />;
          case "thinking":
            return <Thinking key={index} text={String(block.text ?? "")} />;
          case "status":
            return (
              <p key={index} class="flow-status muted">
                {[block.label, block.detail].filter((part) => typeof part === "string" && part).join(": ")}
              </p>
            );
          case "activity":
            return (block.indices ?? []).map((at) => {
              const activity = message.activities?.[at];
              return activity ? <ActivityCard key={`a${at}`} chatId={chatId} message={message} activity={activity} live={streaming} /> : null;
            });
          case "changes":
            return (block.indices ?? []).map((at) => {
              const change = message.changes?.[at];
              return change ? <ChangeCard key={`c${at}`} chatId={chatId} change={change} /> : null;
            });
          case "images":
            return <Images key={index} images={(block.indices ?? []).map((at) => message.images?.[at] ?? "")} />;
          default:
            return null;
        }
      })}
    </>
  );
}

function EndLine(props: { ending: Ending }) {
  const { label, text, wrong } = props.ending;
  if (!wrong) return <p class="message-status message-end muted">{[label, text].filter(Boolean).join(" ")}</p>;
  return (
    <>
      {label && <p class="message-status status-failed">{label}</p>}
      {text && <p class="error-text">{text}</p>}
    </>
  );
}

function CopyButton(props: { text: string }) {
  const [said, setSaid] = useState("");
  return (
    <button
      type="button"
      class="quiet message-tool"
      onClick={async () => {
        try {
          setSaid((await copyMessageAsMarkdown(props.text)) ? "Copied" : "Copy failed");
        } catch {
          setSaid("Copy failed");
        }
      }}
    >
      {said || "Copy"}
    </button>
  );
}

export const MessageItem = memo(function MessageItem(props: { chatId: string; messageId: string; running: boolean }) {
  const sig = messageSignal(props.messageId);
  const message = sig.value;
  const assistant = view.value?.assistant?.name || "Assistant";
  if (message.role === "user") {
    return (
      <article class="message message-user" aria-label="You" tabindex={-1} data-prompt="true">
        <div class="message-head">
          <span class="message-who">You</span>
          <button type="button" class="quiet message-tool" onClick={() => (recalled.value = { chatId: props.chatId, text: message.content })}>
            Edit
          </button>
        </div>
        <div class="user-text">{message.content}</div>
        {message.images && message.images.length > 0 && <Images images={message.images} />}
        <MessageAttachments chatId={props.chatId} message={message} />
      </article>
    );
  }
  const status = message.status ?? "";
  const streaming = props.running && (status === "running" || status === "streaming" || status === "");
  const ending = streaming ? null : endingOf(message);
  return (
    <article class="message message-assistant" aria-label={assistant} aria-busy={streaming} tabindex={-1}>
      <div class="message-head">
        <span class="message-who">{assistant}</span>
        {message.model && <span class="muted message-model">{message.model}</span>}
        {!streaming && message.content && <CopyButton text={message.content} />}
      </div>
      {message.plan && message.plan.length > 0 && <Plan steps={message.plan} />}
      <Body chatId={props.chatId} sig={sig} message={message} streaming={streaming} />
      <MessageAttachments chatId={props.chatId} message={message} />
      {message.multiModel != null && <PairAnswers chatId={props.chatId} pair={message.multiModel} />}
      {streaming && !message.content && !message.thinking && <p class="muted working">{turnWaitText(message.id) ?? "Working…"}</p>}
      {ending && <EndLine ending={ending} />}
      {message.usageTotals && <Usage totals={message.usageTotals} />}
    </article>
  );
});
