// The pictures and text files the chat's messages carry, read back from the
// media service.
import type { ComponentChildren } from "preact";
import { useEffect, useState } from "preact/hooks";
import type { Chat } from "../../api/types";
import { Name } from "../../render";
import * as engine from "../../api/engine";
import { fileRecordOf, imageRecordOf, recordImageSource } from "../../state/attachments";
import { olderLeft } from "../../state/workspace";
import { carriedFrom, carriedOf, type Carried } from "./shape";

/** A record read once for the row; its failure's text when the read fails. */
function useRecord<T>(read: () => Promise<T>, id: string): { record: T | null; error: string } {
  const [state, setState] = useState<{ record: T | null; error: string }>({ record: null, error: "" });
  useEffect(() => {
    let live = true;
    read().then(
      (record) => live && setState({ record, error: "" }),
      (failure: Error) => live && setState({ record: null, error: failure.message }),
    );
    return () => {
      live = false;
    };
  }, [id]);
  return state;
}

function Row(props: { thumb: ComponentChildren; name: string; size: string; error: string }) {
  return (
    <li class="activity-media">
      {props.thumb}
      <span>
        <Name text={props.name} />
        {props.size && <span class="muted"> · {props.size}</span>}
        {props.error && <span class="error-text"> · {props.error}</span>}
      </span>
    </li>
  );
}

function Picture(props: { chatId: string; entry: Carried }) {
  const { record, error } = useRecord(() => imageRecordOf(props.chatId, props.entry.id), props.entry.id);
  const src = record ? recordImageSource(record) : undefined;
  const size = record?.width && record.height ? `${record.width} × ${record.height}` : "";
  const thumb = src ? <img src={src} alt={props.entry.name} /> : <span class="activity-thumb" aria-hidden="true" />;
  return <Row thumb={thumb} name={props.entry.name} size={size} error={error} />;
}

function TextFile(props: { chatId: string; entry: Carried }) {
  const { record, error } = useRecord(() => fileRecordOf(props.chatId, props.entry.id), props.entry.id);
  const bytes = typeof record?.bytes === "number" ? record.bytes : typeof record?.content === "string" ? new Blob([record.content]).size : null;
  const thumb = (
    <span class="activity-thumb activity-file" aria-hidden="true">
      TXT
    </span>
  );
  return <Row thumb={thumb} name={record?.name || props.entry.name} size={bytes !== null ? `${bytes.toLocaleString()} bytes` : ""} error={error} />;
}

/**
 * What the chat's messages carry: read from those the page holds, and, for a
 * long chat whose older messages it does not hold, from the engine, which
 * has them all ("chat-attachments").
 */
function useCarried(chat: Chat): Carried[] {
  const [older, setOlder] = useState<{ chatId: string; records: unknown[] } | null>(null);
  const partial = olderLeft(chat) > 0;
  useEffect(() => {
    if (!partial) return;
    let live = true;
    engine.chatAttachments(chat.id).then(
      (answer) => live && setOlder({ chatId: chat.id, records: answer.attachments }),
      // Those of the messages held are shown all the same.
      () => undefined,
    );
    return () => {
      live = false;
    };
  }, [chat.id, chat.messageCount, partial]);
  if (!partial || older?.chatId !== chat.id) return carriedOf(chat);
  return carriedFrom([...older.records, ...chat.messages.flatMap((message) => message.attachments ?? [])]);
}

export function MediaSection(props: { chat: Chat }) {
  const carried = useCarried(props.chat);
  const images = carried.filter((entry) => entry.kind === "image");
  const files = carried.filter((entry) => entry.kind === "file");
  return (
    <section class="side-section" aria-labelledby="activity-media">
      <h3 id="activity-media">Images and files</h3>
      {carried.length === 0 && <p class="muted">No images or files in this chat.</p>}
      {images.length > 0 && (
        <ul class="activity-list" aria-label="Images">
          {images.map((entry) => (
            <Picture key={entry.id} chatId={props.chat.id} entry={entry} />
          ))}
        </ul>
      )}
      {files.length > 0 && (
        <ul class="activity-list" aria-label="Files">
          {files.map((entry) => (
            <TextFile key={entry.id} chatId={props.chat.id} entry={entry} />
          ))}
        </ul>
      )}
    </section>
  );
}
