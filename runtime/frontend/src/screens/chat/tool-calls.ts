// A message's activities as calls. The engine records a tool call when it
// starts (status "running", its arguments as the detail) and again when it
// ends (its result as the detail, the stored result's id beside it); an end
// may itself say "running" (a command left to run on). Every record names
// its call ("callId"), so a start meets its own end however calls of one
// tool overlap; records stored before they named their calls are paired by
// tool and order. One call, one card: the card is drawn at the end's place,
// or at the start's while it runs.
import { ENGINE_TEXTS } from "../../api/served";
import type { Activity } from "../../api/types";

export interface Call {
  start: Activity | null;
  end: Activity | null;
  /** The record whose detail holds the call's arguments (the start, for the engine's own tools). */
  args: Activity | null;
}

export interface Calls {
  /** By the position of an activity: its call. */
  of: Map<number, Call>;
  /** The positions that draw a card. */
  drawn: Set<number>;
}

const isTool = (activity: Activity) => activity.category === "tool";

/** A start of a call: a tool's first record, or another step reported while it runs. */
function isStart(activity: Activity): boolean {
  return activity.status === "running" && activity.resultId == null;
}

const isObjectText = (text: unknown) => typeof text === "string" && text.trimStart().startsWith("{");

/** The call a record names, none on records stored before they named one. */
export const callIdOf = (activity: Activity | null | undefined) => (typeof activity?.callId === "string" && activity.callId ? activity.callId : null);

// The states a provider program reports while its call goes on (none: the
// call's first record, before it says any).
const LIVE = new Set([undefined, "running", "pending", "in_progress", "inProgress"]);

/** Whether a record that names its call ends it: a stored result, or a state that is no longer live. */
const endsItsCall = (activity: Activity) => activity.resultId != null || !LIVE.has(activity.status);

function pair(activities: Activity[]): Calls {
  const of = new Map<number, Call>();
  const drawn = new Set<number>();
  /** A call's first record opens it, drawn there while it runs. */
  const opens = (index: number, activity: Activity) => {
    of.set(index, { start: activity, end: null, args: isTool(activity) || isObjectText(activity.detail) ? activity : null });
    drawn.add(index);
  };
  /** Another step of a call that runs on (its input, its progress) joins the call opened at `at`. */
  const joins = (at: number, index: number, activity: Activity) => {
    const call = of.get(at)!;
    if (isObjectText(activity.detail)) call.args = activity;
    of.set(index, call);
  };
  /** An end closes the call opened at `at` (none: its start is not in the message); the card moves to the end. */
  const ends = (at: number | undefined, index: number, activity: Activity) => {
    if (at === undefined) {
      of.set(index, { start: null, end: activity, args: null });
    } else {
      const call = of.get(at)!;
      call.end = activity;
      of.set(index, call);
      drawn.delete(at);
    }
    drawn.add(index);
  };

  /** By call id: where its open call began. */
  const openById = new Map<string, number>();
  /** Where the open calls of records that name none began. */
  const open: number[] = [];
  activities.forEach((activity, index) => {
    const id = callIdOf(activity);
    if (id !== null) {
      const at = openById.get(id);
      if (endsItsCall(activity)) {
        openById.delete(id);
        ends(at, index, activity);
      } else if (at !== undefined) {
        joins(at, index, activity);
      } else {
        openById.set(id, index);
        opens(index, activity);
      }
      return;
    }
    if (isStart(activity)) {
      // A native session reports one call's start several times (begun, in
      // progress, its input): while one of its title is open, they are that call.
      const same = isTool(activity) ? -1 : open.findIndex((at) => activities[at]!.title === activity.title && !isTool(activities[at]!));
      if (same >= 0) {
        joins(open[same]!, index, activity);
      } else {
        open.push(index);
        opens(index, activity);
      }
      return;
    }
    // The end of the oldest open call of the same title and kind.
    const at = open.findIndex((position) => {
      const start = activities[position]!;
      return start.title === activity.title && isTool(start) === isTool(activity);
    });
    ends(at >= 0 ? open.splice(at, 1)[0] : undefined, index, activity);
  });
  return { of, drawn };
}

const held = new WeakMap<Activity[], Calls>();

/** The calls of a message's activities, made once per list the view holds. */
export function callsOf(activities: Activity[]): Calls {
  let calls = held.get(activities);
  if (!calls) {
    calls = pair(activities);
    held.set(activities, calls);
  }
  return calls;
}

// The engine's words for a call the person declined, one for each kind of work that asks.
const DENIALS = new Set<string>(Object.entries(ENGINE_TEXTS).flatMap(([key, said]) => (key.startsWith("declined") ? [said] : [])));

/** Whether `detail` is the engine's word that the person declined the call. */
export function isDenial(detail: string | undefined): boolean {
  return detail !== undefined && DENIALS.has(detail.trim());
}
