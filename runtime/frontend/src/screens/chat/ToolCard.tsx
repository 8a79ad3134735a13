// One card per tool call: titled by what the call does, its tool's name
// beside, its state in words, and its result decoded (a file's text as text,
// a command's output with its colours).
import { useState } from "preact/hooks";
import * as engine from "../../api/engine";
import type { Activity, Message, ToolResultPage } from "../../api/types";
import { AnsiText, Name, withControlsShown } from "../../render";
import { approvals, questions } from "../../state/session";
import { resultFor } from "../../state/workspace";
import { useAction } from "../../ui/action";
import { callIdOf, callsOf, isDenial, type Call } from "./tool-calls";
import { toolArguments, toolOutput, type ToolOutput } from "./tool-output";
import { isNativeTool, short, toolTitle } from "./tool-titles";

const RESULT_PAGE = 20000;
// The tools whose card shows the command they ran in full.
const COMMAND_TOOLS = new Set(["run_command", "project_work_run_check", "Bash", "PowerShell"]);

export type Tone = "running" | "waiting" | "done" | "failed" | "denied" | "stopped" | "idle";

export interface CallState {
  label: string;
  tone: Tone;
}

/**
 * A call's state in words. `waiting`: the person is asked something in this
 * chat now. Red ("failed") is kept for what went wrong; the person's own
 * denial and stop are told quietly.
 */
export function callState(call: Call, live: boolean, waiting: boolean, messageStatus: string | undefined, output: ToolOutput | null): CallState {
  const end = call.end;
  if (!end) {
    if (live) return waiting ? { label: "Waiting for you", tone: "waiting" } : { label: "Running", tone: "running" };
    // Some steps other than tools are recorded at their start only.
    if (call.start?.category !== "tool") return { label: "", tone: "idle" };
    if (messageStatus === "interrupted" || messageStatus === "cancelled") return { label: "Stopped", tone: "stopped" };
    return { label: "Not finished", tone: "idle" };
  }
  switch (end.status) {
    case "completed":
    case "complete":
      return { label: "Done", tone: "done" };
    case "failed":
    case "error":
      if (isDenial(output?.text ?? end.detail)) return { label: "Denied by you", tone: "denied" };
      if (output?.facts.includes("Stopped")) return { label: "Stopped", tone: "stopped" };
      return { label: "Failed", tone: "failed" };
    case "running":
      // A command the engine left to run on while the turn went on.
      return { label: "In the background", tone: live ? "running" : "idle" };
    case "waiting":
      return live ? { label: "Waiting for you", tone: "waiting" } : { label: "Not answered", tone: "idle" };
    default:
      return { label: end.status ?? "", tone: "idle" };
  }
}

const jobCommands = new WeakMap<Activity[], Map<string, string>>();

// The commands of the message's command jobs by job id, so a later check of
// a job is titled by the command it checks.
function commandOfJob(activities: Activity[], jobId: unknown): string {
  if (typeof jobId !== "string") return "";
  let known = jobCommands.get(activities);
  if (!known) {
    known = new Map();
    for (const activity of activities) {
      if (activity.title !== "run_command" || (activity.status === "running" && activity.resultId == null)) continue;
      const job = toolArguments(activity.detail);
      if (job && typeof job.id === "string" && typeof job.command === "string") known.set(job.id, job.command);
    }
    jobCommands.set(activities, known);
  }
  return known.get(jobId) ?? "";
}

function argumentsOf(call: Call) {
  return call.args ? toolArguments(call.args.detail, Boolean(call.args.detailRef)) : null;
}

/** The card's title and the tool's name beside it (empty when the title is the name). */
export function callTitle(call: Call, activities: Activity[]): { title: string; tool: string } {
  const first = call.start ?? call.end!;
  const name = first.title ?? "";
  if (first.category !== "tool" && !isNativeTool(name)) return { title: name || "Activity", tool: "" };
  const args = argumentsOf(call);
  let title = toolTitle(name, args);
  if ((name === "command_status" || name === "command_stop") && args) {
    const command = short(commandOfJob(activities, args.jobId));
    if (command) title = `${name === "command_stop" ? "Stop" : "Check"} ${command}`;
  }
  return { title, tool: title === name ? "" : name };
}

/**
 * Whether an open call waits on the person: an approval names it; or, when
 * what waits in the chat names none of the message's open calls (a question,
 * an approval of a record that names no call), it is the last one open.
 */
function waitingOn(chatId: string, call: Call, lastOpen: boolean, openIds: Set<string>): boolean {
  const id = callIdOf(call.start);
  const here = approvals.value.filter((entry) => entry.chatId === chatId);
  if (id && here.some((entry) => entry.callId === id)) return true;
  if (!lastOpen) return false;
  return here.some((entry) => !entry.callId || !openIds.has(entry.callId)) || questions.value.some((entry) => entry.chatId === chatId);
}

export function ToolCard(props: { chatId: string; message: Message; activity: Activity; live: boolean }) {
  const activities = props.message.activities ?? [];
  const position = activities.indexOf(props.activity);
  const calls = callsOf(activities);
  const call: Call = (position >= 0 && calls.of.get(position)) || { start: null, end: props.activity, args: null };
  const [detail, setDetail] = useState<string | null>(null);
  const [pages, setPages] = useState<ToolResultPage[]>([]);
  const end = call.end;
  const record = end ? resultFor(props.message, end) : null;
  const resultId = typeof end?.resultId === "string" ? end.resultId : record?.id;
  const loadDetail = useAction(async () => {
    const answer = await engine.activityDetail(props.chatId, String(end?.detailRef));
    setDetail(answer.truncated ? `${answer.text}\n…` : answer.text);
  });
  const loadResult = useAction(async (offset: number) => {
    const page = await engine.toolResult(props.chatId, String(resultId), offset, RESULT_PAGE);
    setPages((held) => [...held, page]);
  });
  // A start already drawn by its end's card.
  if (position >= 0 && !calls.drawn.has(position)) return null;

  const shown = pages.length > 0 ? pages.map((page) => page.content).join("") : (detail ?? end?.detail ?? "");
  // Once saved, a long result's detail is a short preview of it with its whole kept aside.
  const shortened = pages.length === 0 && detail === null && Boolean(end?.detailRef);
  const output = end && shown ? toolOutput(shown, shortened) : null;
  const openAt = props.live && !end ? [...calls.drawn].filter((at) => !calls.of.get(at)?.end) : [];
  // The last open call of a running message is the one a question of this chat is about.
  const lastOpen = openAt[openAt.length - 1] === position;
  const openIds = new Set(openAt.map((at) => callIdOf(calls.of.get(at)?.start)).filter((id): id is string => id !== null));
  const state = callState(call, props.live, openAt.length > 0 && waitingOn(props.chatId, call, lastOpen, openIds), props.message.status, output);
  const { title, tool } = callTitle(call, activities);
  const args = argumentsOf(call);
  const command = COMMAND_TOOLS.has(tool) && typeof args?.command === "string" ? args.command : "";
  const last = pages[pages.length - 1];
  const more = last ? last.nextOffset !== null : Boolean(resultId) && (output?.cut || (record?.characters ?? 0) > (end?.detail?.length ?? 0));
  return (
    <details
      class={`activity activity-${state.tone}`}
      onToggle={(event) => {
        // A result cut short is fetched whole when the card is opened.
        if ((event.currentTarget as HTMLDetailsElement).open && more && !last && !loadResult.busy) void loadResult.run(0);
      }}
    >
      <summary>
        <span class="activity-title">
          <Name text={title} />
        </span>
        {tool && <span class="activity-tool">{tool}</span>}
        <span class="activity-status">{state.label}</span>
      </summary>
      {command && (
        <pre class="activity-command">
          <Name text={command} lines />
        </pre>
      )}
      {!end && call.start?.detail && !call.args && <AnsiText text={call.start.detail} />}
      {state.tone === "denied" && <p class="muted activity-facts">You denied this.</p>}
      {output && state.tone !== "denied" && (
        <div class="activity-result">
          {output.text ? <AnsiText label={`Output of ${withControlsShown(title)}`} text={output.text} /> : !output.cut && <p class="muted">No output.</p>}
        </div>
      )}
      {output && output.facts.length > 0 && <p class="muted activity-facts">{output.facts.join(" · ")}</p>}
      {more && !last && (
        <button type="button" class="quiet" disabled={loadResult.busy} onClick={() => void loadResult.run(0)}>
          Show all{record?.characters ? ` (${record.characters.toLocaleString()} characters)` : ""}
        </button>
      )}
      {last && last.nextOffset !== null && (
        <button type="button" class="quiet" disabled={loadResult.busy} onClick={() => void loadResult.run(last.nextOffset ?? 0)}>
          Show more ({(last.totalCharacters - (last.nextOffset ?? 0)).toLocaleString()} characters left)
        </button>
      )}
      {!resultId && end?.detailRef && detail === null && (
        <button type="button" class="quiet" disabled={loadDetail.busy} onClick={() => void loadDetail.run()}>
          Show full detail
        </button>
      )}
      {(loadDetail.error || loadResult.error) && <p class="error-text">{loadDetail.error || loadResult.error}</p>}
    </details>
  );
}
