import { describe, expect, it } from "vitest";
import { contextFullness } from "./ChatView";
import { usageText } from "./MessageItem";

describe("the figures under a reply", () => {
  it.each<[string, Record<string, unknown>, string]>([
    ["the provider's counts", { reported: { requests: 1, inputTokens: 1200, outputTokens: 5 }, estimated: { requests: 0 } }, "1,200 in · 5 out tokens"],
    [
      "the estimate when nothing was reported",
      { reported: { requests: 0 }, estimated: { requests: 1, inputTokens: 3, outputTokens: 1 } },
      "3 in · 1 out tokens (estimated)",
    ],
    ["nothing without counts", { reported: { requests: 1 } }, ""],
  ])("usage shows %s", (_name, totals, text) => {
    expect(usageText(totals)).toBe(text);
  });

  it.each<[string, unknown, ReturnType<typeof contextFullness>]>([
    ["a packet's total of its capacity", { capacity: 131072, total: 2048, estimated: true }, { used: 2048, capacity: 131072 }],
    ["nothing without a capacity", { total: 10 }, null],
    ["nothing for a report of another shape", { policy: {} }, null],
  ])("context fullness takes %s", (_name, report, expected) => {
    expect(contextFullness(report)).toEqual(expected);
  });
});
