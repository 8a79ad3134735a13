// A tool call's result as a person reads it. The engine keeps the result as
// JSON text (a file's text as a string literal, a command's run as its job
// record): the string is shown as text, a command as its output with its
// colours, anything else as indented JSON.
import { readLenient } from "./lenient-json";

export interface ToolOutput {
  /** The text to show; terminal colours in it are drawn, other escapes dropped. */
  text: string;
  /** Short facts beside it: "Exit code 1", "Timed out". */
  facts: string[];
  /** True when the text stops before the result ended. */
  cut: boolean;
}

type Record_ = Record<string, unknown>;

const isObject = (value: unknown): value is Record_ => value !== null && typeof value === "object" && !Array.isArray(value);

// A command job's record: what run_command, command_status and a check's run answer.
function isJob(value: Record_): boolean {
  return typeof value.output === "string" && ("code" in value || "status" in value || "command" in value);
}

function jobFacts(job: Record_): string[] {
  const facts: string[] = [];
  if (job.timedOut === true || job.status === "timed-out") facts.push("Timed out");
  else if (job.cancelled === true || job.status === "stopped") facts.push("Stopped");
  else if (job.status === "running") facts.push("Still running");
  else if (typeof job.code === "number" && job.code !== 0) facts.push(`Exit code ${job.code}`);
  if (job.outputTruncated === true) facts.push("Earlier output was not kept");
  if (Array.isArray(job.changedFiles) && job.changedFiles.length > 0) {
    facts.push(`${job.changedFiles.length} file${job.changedFiles.length === 1 ? "" : "s"} changed`);
  }
  return facts;
}

// What the engine puts after a detail it shortened when it saved the message.
const SHORTENED = "\u2026";

/**
 * The result's JSON text (whole or cut short) as output. `shortened`: the
 * text is the saved message's short preview, cut anywhere (inside an escape
 * too) and ended with an ellipsis.
 */
export function toolOutput(json: string, shortened = false): ToolOutput {
  if (shortened && json.endsWith(SHORTENED)) {
    const output = toolOutput(json.slice(0, -SHORTENED.length));
    return output.text === json.slice(0, -SHORTENED.length) ? { ...output, text: json } : { ...output, cut: true };
  }
  const read = readLenient(json);
  if (!read) return { text: json, facts: [], cut: false };
  const { value, complete } = read;
  const cut = !complete;
  if (typeof value === "string") return { text: value, facts: [], cut };
  if (isObject(value)) {
    if (isJob(value)) return { text: String(value.output), facts: jobFacts(value), cut };
    if (typeof value.error === "string" && Object.keys(value).length === 1) return { text: value.error, facts: [], cut };
    if (typeof value.content === "string" && Object.keys(value).length <= 3) return { text: value.content, facts: [], cut };
  }
  // Part of a record says nothing to read: the whole of it is fetched
  // instead; a command's state may be read from its start already.
  if (cut && isObject(value) && typeof value.command === "string" && typeof value.status === "string") return { text: "", facts: jobFacts(value), cut };
  if (cut && typeof value === "object" && value !== null) return { text: "", facts: [], cut };
  return { text: JSON.stringify(value, null, 2), facts: [], cut };
}

/** A call's arguments (JSON text, maybe cut short, maybe `shortened` as above) as an object; null when they are not one. */
export function toolArguments(json: string | undefined, shortened = false): Record_ | null {
  if (!json) return null;
  const read = readLenient(shortened && json.endsWith(SHORTENED) ? json.slice(0, -SHORTENED.length) : json);
  return read && isObject(read.value) ? read.value : null;
}
