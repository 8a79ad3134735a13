// A message's activities as calls. The engine records a tool call when it
// starts (status "running", its arguments as the detail) and again when it
// ends (its result as the detail, the stored result's id beside it); an end
// may itself say "running" (a command left to run on). One call, one card:
// the card is drawn at the end's place, or at the start's while it runs.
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

function pair(activities: Activity[]): Calls {
  const of = new Map<number, Call>();
  const drawn = new Set<number>();
  const open: number[] = [];
  activities.forEach((activity, index) => {
    if (isStart(activity)) {
      // A native session reports one call's start several times (begun, in
      // progress, its input): while one of its title is open, they are that call.
      const same = isTool(activity) ? -1 : open.findIndex((at) => activities[at]!.title === activity.title && !isTool(activities[at]!));
      if (same >= 0) {
        const call = of.get(open[same]!)!;
        if (isObjectText(activity.detail)) call.args = activity;
        of.set(index, call);
        return;
      }
      open.push(index);
      const call = { start: activity, end: null, args: isTool(activity) || isObjectText(activity.detail) ? activity : null };
      of.set(index, call);
      drawn.add(index);
      return;
    }
    // The end of the oldest open call of the same title and kind.
    const at = open.findIndex((position) => {
      const start = activities[position]!;
      return start.title === activity.title && isTool(start) === isTool(activity);
    });
    if (at >= 0) {
      const position = open[at]!;
      open.splice(at, 1);
      const call = of.get(position)!;
      call.end = activity;
      of.set(index, call);
      drawn.delete(position);
    } else {
      of.set(index, { start: null, end: activity, args: null });
    }
    drawn.add(index);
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
