// What the composer has attached and not yet sent, by chat, and the records
// of the pictures and files that messages name, read once and kept.
import { signal } from "@preact/signals";
import * as engine from "../api/engine";
import type { AttachmentRecord, FileRecord, ImageRecord } from "../api/types";

export const IMAGE_LIMIT = 4;
export const FILE_LIMIT = 8;
/** The pictures the engine takes from a data URL, a drop or a paste. */
export const IMAGE_TYPES = ["image/png", "image/jpeg", "image/webp"];

export interface Pending {
  kind: "image" | "file";
  id: string;
  name: string;
  /** A picture's address for the composer's thumbnail, once known. */
  preview?: string;
  bytes?: number;
}

export const pending = signal<Record<string, Pending[]>>({});

/** An attachment record is a text (it has its content or the kind "file"); anything else is a picture. */
export function isFileRecord(record: AttachmentRecord): record is FileRecord {
  return typeof record.content === "string" || record.kind === "file";
}

export function pendingOf(chatId: string): Pending[] {
  return pending.value[chatId] ?? [];
}

function setPending(chatId: string, list: Pending[]): void {
  const next = { ...pending.value };
  if (list.length > 0) next[chatId] = list;
  else delete next[chatId];
  pending.value = next;
}

export function toPending(record: AttachmentRecord, preview?: string): Pending {
  const file = isFileRecord(record);
  const entry: Pending = { kind: file ? "file" : "image", id: record.id, name: record.name || (file ? "Attached file" : "Image") };
  if (preview) entry.preview = preview;
  if (file && typeof record.bytes === "number") entry.bytes = record.bytes;
  return entry;
}

export function addPending(chatId: string, entries: Pending[]): void {
  const list = pendingOf(chatId).filter((entry) => !entries.some((added) => added.id === entry.id));
  setPending(chatId, [...list, ...entries]);
}

export function updatePending(chatId: string, id: string, change: Partial<Pending>): void {
  setPending(
    chatId,
    pendingOf(chatId).map((entry) => (entry.id === id ? { ...entry, ...change } : entry)),
  );
}

export function removePending(chatId: string, id: string): void {
  setPending(
    chatId,
    pendingOf(chatId).filter((entry) => entry.id !== id),
  );
}

export function clearPending(chatId: string): void {
  setPending(chatId, []);
}

/** The ids "send" and "queue-prompt" carry: pictures first, then texts, with their names. */
export function attachedOf(list: Pending[]): engine.Attached {
  const images = list.filter((entry) => entry.kind === "image");
  const files = list.filter((entry) => entry.kind === "file");
  return {
    imageIds: images.map((entry) => entry.id),
    fileIds: files.map((entry) => entry.id),
    attachmentNames: [...images, ...files].map((entry) => ({ id: entry.id, name: entry.name })),
  };
}

/** The limits' texts shown under the attachments. */
export function limitText(list: Pending[]): string {
  const images = list.filter((entry) => entry.kind === "image").length;
  const files = list.length - images;
  return `Images ${images} of ${IMAGE_LIMIT} · Text files ${files} of ${FILE_LIMIT}`;
}

// Records of pictures and files that messages name, fetched once per id;
// a failed read is tried again the next time.
function cached<T>(store: Map<string, Promise<T>>, id: string, read: () => Promise<T>): Promise<T> {
  let found = store.get(id);
  if (!found) {
    found = read();
    found.catch(() => store.delete(id));
    store.set(id, found);
  }
  return found;
}

const images = new Map<string, Promise<ImageRecord>>();
const files = new Map<string, Promise<FileRecord>>();

export const imageRecordOf = (chatId: string, id: string) => cached(images, id, () => engine.imageRecord(chatId, id));
export const fileRecordOf = (chatId: string, id: string) => cached(files, id, () => engine.fileRecord(chatId, id));

/** The `<img src>` of an image record that "image-record" filled: a data URL, or its PNG in bare Base64. */
export function recordImageSource(record: ImageRecord): string | undefined {
  const image = record.image;
  if (typeof image !== "string" || !image) return undefined;
  return image.startsWith("data:image/") ? image : `data:image/png;base64,${image}`;
}

// A file to store: a picture (by its data URL) or a text, read when its turn comes.
interface Content {
  name: string;
  image: boolean;
  read: () => Promise<string>;
}

/**
 * Stores each file a paste or a drop carries with the engine, in order, and
 * attaches it to the chat's composer as it is stored; the first refusal ends it.
 */
export function attachDropped(chatId: string, list: File[], source: "paste" | "drop"): Promise<void> {
  return attachContents(
    chatId,
    list.map((file) => {
      const image = IMAGE_TYPES.includes(file.type);
      return { name: file.name, image, read: () => (image ? readDataUrl(file) : file.text()) };
    }),
    source,
  );
}

/** The same for the files of a drop the shell read from another program. */
export function attachShellDropped(chatId: string, list: engine.DroppedContent[]): Promise<void> {
  return attachContents(
    chatId,
    list.map((item) => ({ name: item.name, image: "dataUrl" in item, read: async () => ("dataUrl" in item ? item.dataUrl : item.text) })),
    "drop",
  );
}

async function attachContents(chatId: string, list: Content[], source: "paste" | "drop"): Promise<void> {
  for (const item of list) {
    const value = await item.read();
    if (item.image) {
      addPending(chatId, [toPending(await engine.attachImage(chatId, value, item.name || "Image", source), value)]);
    } else {
      addPending(chatId, [toPending(await engine.attachFile(chatId, value, item.name || "Attached file"))]);
    }
  }
}

const SKIPPED: Record<engine.DropSkipReason, (name: string) => string> = {
  "not-a-file": (name) => `${name} is not a file.`,
  "too-large": (name) => `${name} is too large (images up to 15 MB, text files up to 2 MB).`,
  "not-text": (name) => `${name} is not UTF-8 text.`,
  "too-many": (name) => `${name} was left out: a drop takes up to ${IMAGE_LIMIT} images and ${FILE_LIMIT} text files.`,
  unreadable: (name) => `${name} could not be read.`,
};

/** What a drop left out and why, one sentence a file; empty when nothing was. */
export function skippedText(skipped: engine.ShellDrop["skipped"]): string {
  return skipped.map((item) => (SKIPPED[item.reason] ?? ((name: string) => `${name} was not attached.`))(item.name)).join(" ");
}

function readDataUrl(file: File): Promise<string> {
  return new Promise((done, fail) => {
    const reader = new FileReader();
    reader.onload = () => done(String(reader.result));
    reader.onerror = () => fail(reader.error ?? new Error("The file could not be read."));
    reader.readAsDataURL(file);
  });
}
