// What the Activity panel draws from the engine's records: a command's
// output cut to its tail, the context packet's budget per layer, and the
// pictures and files of a chat's messages.
import type { AttachmentRecord, Chat } from "../../api/types";
import { isFileRecord } from "../../state/attachments";
import type { CommandJob } from "./api";
import { cutOutside } from "../../render/ansi";

/** How much of a command's output the panel keeps on screen. */
export const TAIL_CHARACTERS = 4000;

export interface Tail {
  text: string;
  /** What was left out, in words; empty when the whole output shows. */
  note: string;
}

/** The newest output, from a line's start where one is near, and what is not shown. */
export function outputTail(job: Pick<CommandJob, "output" | "outputTruncated" | "outputBytes">, limit = TAIL_CHARACTERS): Tail {
  const output = job.output ?? "";
  let text = output;
  if (output.length > limit) {
    // Never from inside an escape sequence, whose rest would show as text.
    text = output.slice(cutOutside(output, output.length - limit));
    const newline = text.indexOf("\n");
    if (newline >= 0 && newline < limit / 4) text = text.slice(newline + 1);
  }
  const hidden = output.length - text.length;
  const parts: string[] = [];
  if (hidden > 0) parts.push(`${hidden.toLocaleString()} earlier characters not shown`);
  if (job.outputTruncated) {
    const total = typeof job.outputBytes === "number" ? ` of ${job.outputBytes.toLocaleString()} bytes` : "";
    parts.push(`older output${total} was not kept`);
  }
  const note = parts.join("; ");
  return { text, note: note ? `${note[0]!.toUpperCase()}${note.slice(1)}.` : "" };
}

/** The layers of the context packet, in the order the packet fills them. */
const LAYERS: [string, string][] = [
  ["bio", "Assistant bio"],
  ["global", "Global specifics"],
  ["project", "Project specifics"],
  ["skills", "Enabled skills"],
  ["history", "Compacted history"],
  ["handoff", "Handoff"],
  ["tools", "Tool results"],
  ["chat", "Messages"],
];

export interface LayerRow {
  key: string;
  label: string;
  used: number;
  budget: number;
  clipped: boolean;
}

export interface Budget {
  rows: LayerRow[];
  total: number | null;
  capacity: number | null;
  available: number | null;
  omittedMessages: number;
}

const number = (value: unknown): number | null => (typeof value === "number" && Number.isFinite(value) ? value : null);

/** The report of the packet's last building, as rows; null when it carries no layers. */
export function budgetOf(report: unknown): Budget | null {
  if (!report || typeof report !== "object") return null;
  const { layers, total, capacity, available, omittedMessages } = report as Record<string, unknown>;
  if (!layers || typeof layers !== "object") return null;
  const rows: LayerRow[] = [];
  const known = new Map(LAYERS);
  const keys = [...LAYERS.map(([key]) => key), ...Object.keys(layers).filter((key) => !known.has(key))];
  for (const key of keys) {
    const layer = (layers as Record<string, unknown>)[key];
    if (!layer || typeof layer !== "object") continue;
    const { used, budget, clipped } = layer as Record<string, unknown>;
    rows.push({ key, label: known.get(key) ?? key, used: number(used) ?? 0, budget: number(budget) ?? 0, clipped: clipped === true });
  }
  return { rows, total: number(total), capacity: number(capacity), available: number(available), omittedMessages: number(omittedMessages) ?? 0 };
}

/** The chat's latest report: its own, else the newest message's. */
export function latestReport(chat: Pick<Chat, "contextReport" | "messages">): unknown {
  if (chat.contextReport) return chat.contextReport;
  for (let at = chat.messages.length - 1; at >= 0; at -= 1) {
    const report = chat.messages[at]?.contextReport;
    if (report) return report;
  }
  return null;
}

export interface Carried {
  id: string;
  name: string;
  kind: "image" | "file";
}

/** Every picture and text file the chat's messages carry, once each, oldest first. */
export function carriedOf(chat: Chat): Carried[] {
  return carriedFrom(chat.messages.flatMap((message) => message.attachments ?? []));
}

/** The pictures and text files among attachment records, once each, in their order. */
export function carriedFrom(records: readonly unknown[]): Carried[] {
  const seen = new Set<string>();
  const found: Carried[] = [];
  for (const entry of records) {
    if (!entry || typeof entry !== "object" || typeof (entry as { id?: unknown }).id !== "string") continue;
    const record = entry as AttachmentRecord;
    if (seen.has(record.id)) continue;
    seen.add(record.id);
    const file = isFileRecord(record);
    found.push({ id: record.id, name: record.name || (file ? "Attached file" : "Image"), kind: file ? "file" : "image" });
  }
  return found;
}
