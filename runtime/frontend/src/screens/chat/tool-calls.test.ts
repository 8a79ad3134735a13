import { describe, expect, it } from "vitest";
import type { Activity } from "../../api/types";
import { callsOf } from "./tool-calls";

const tool = (title: string, detail: string, status: string, more: Partial<Activity> = {}): Activity => ({
  type: "activity",
  category: "tool",
  title,
  detail,
  status,
  ...more,
});
const program = (title: string, detail: string, status: string | undefined, callId: string): Activity => ({
  type: "activity",
  title,
  detail,
  ...(status === undefined ? {} : { status }),
  callId,
});

/** Each card as "start's detail → end's detail", in the order they are drawn. */
function cards(activities: Activity[]): string[] {
  const { of, drawn } = callsOf(activities);
  return [...drawn]
    .sort((a, b) => a - b)
    .map((at) => {
      const call = of.get(at)!;
      return `${call.start?.detail ?? "-"} → ${call.end?.detail ?? "-"}`;
    });
}

describe("a message's records as calls", () => {
  it.each<[string, Activity[], string[]]>([
    [
      "two calls of one tool that end in reverse order each keep their own result",
      [
        tool("read_file", "a.txt", "running", { callId: "c-a" }),
        tool("read_file", "b.txt", "running", { callId: "c-b" }),
        tool("read_file", "text of b", "completed", { callId: "c-b", resultId: "r1" }),
        tool("read_file", "text of a", "completed", { callId: "c-a", resultId: "r2" }),
      ],
      ["b.txt → text of b", "a.txt → text of a"],
    ],
    [
      "one still running while the other ended",
      [
        tool("read_file", "a.txt", "running", { callId: "c-a" }),
        tool("read_file", "b.txt", "running", { callId: "c-b" }),
        tool("read_file", "text of b", "completed", { callId: "c-b", resultId: "r1" }),
      ],
      ["a.txt → -", "b.txt → text of b"],
    ],
    [
      "records stored before they named their calls are paired by tool and order",
      [
        tool("read_file", "a.txt", "running"),
        tool("read_file", "b.txt", "running"),
        tool("read_file", "first end", "completed", { resultId: "r1" }),
        tool("read_file", "second end", "completed", { resultId: "r2" }),
      ],
      ["a.txt → first end", "b.txt → second end"],
    ],
    [
      "a record that names its call never pairs with one that names none",
      [
        tool("read_file", "old.txt", "running"),
        tool("read_file", "new.txt", "running", { callId: "c-new" }),
        tool("read_file", "text of new", "completed", { callId: "c-new", resultId: "r1" }),
        tool("read_file", "text of old", "completed", { resultId: "r2" }),
      ],
      ["new.txt → text of new", "old.txt → text of old"],
    ],
    [
      "a model that names every round's call alike still gets a card a call",
      [
        tool("read_file", "a.txt", "running", { callId: "call_0" }),
        tool("read_file", "text of a", "completed", { callId: "call_0", resultId: "r1" }),
        tool("read_file", "b.txt", "running", { callId: "call_0" }),
        tool("read_file", "text of b", "completed", { callId: "call_0", resultId: "r2" }),
      ],
      ["a.txt → text of a", "b.txt → text of b"],
    ],
    [
      "a command left running ends its call, which a later check does not join",
      [
        tool("run_command", "npm run watch", "running", { callId: "c1" }),
        tool("run_command", "watching", "running", { callId: "c1", resultId: "r1" }),
        tool("command_status", "j1", "running", { callId: "c2" }),
        tool("command_status", "still watching", "completed", { callId: "c2", resultId: "r2" }),
      ],
      ["npm run watch → watching", "j1 → still watching"],
    ],
    [
      "Claude Code's calls in parallel: started, in progress, then ended in reverse order",
      [
        program("Read", "Native Claude Code tool", "running", "toolu_a"),
        program("Read", "Native Claude Code tool", "running", "toolu_b"),
        program("Read", "Running in Claude Code", "running", "toolu_a"),
        program("Read", "b's text", "completed", "toolu_b"),
        program("Read", "a's text", "completed", "toolu_a"),
      ],
      ["Native Claude Code tool → b's text", "Native Claude Code tool → a's text"],
    ],
    [
      "Codex starts a call without a state and Devin with its own",
      [
        program("commandExecution", "ls", undefined, "item_1"),
        program("Edit notes.txt", "call-1", "pending", "call-1"),
        program("Edit notes.txt", "call-1", "in_progress", "call-1"),
        program("commandExecution", "Completed in Codex", "declined", "item_1"),
        program("Edit notes.txt", "call-1", "completed", "call-1"),
      ],
      ["ls → Completed in Codex", "call-1 → call-1"],
    ],
    [
      "an end whose start is not in the message is a card of its own",
      [tool("read_file", "text", "completed", { callId: "gone", resultId: "r1" })],
      ["- → text"],
    ],
  ])("%s", (_name, activities, drawn) => {
    expect(cards(activities)).toEqual(drawn);
  });

  it("takes a call's arguments from the record that holds them", () => {
    const activities = [
      program("Bash", "Native Claude Code tool", "running", "toolu_1"),
      program("Bash", JSON.stringify({ command: "npm test" }), "running", "toolu_1"),
      program("Bash", "3 passed", "completed", "toolu_1"),
    ];
    const { of } = callsOf(activities);
    expect(of.get(2)?.args?.detail).toBe(JSON.stringify({ command: "npm test" }));
    expect(of.get(0)).toBe(of.get(2));
  });
});
