import { describe, expect, test } from "vitest";
import { chat, message } from "../../state/test-views";
import { parseAnsi } from "../../render/ansi";
import { budgetOf, carriedOf, latestReport, outputTail } from "./shape";

describe("a command's output tail", () => {
  const lines = (count: number) => Array.from({ length: count }, (_, index) => `line ${index}`).join("\n");
  test.each([
    { what: "a short output shows whole", output: "one\ntwo\n", limit: 100, truncated: false, text: "one\ntwo\n", note: "" },
    {
      what: "a long output shows its tail from a line's start",
      output: lines(50),
      limit: 40,
      truncated: false,
      text: "line 45\nline 46\nline 47\nline 48\nline 49",
      note: "/^\\d+ earlier characters not shown\\.$/",
    },
    {
      what: "output the engine dropped is said too",
      output: "tail\n",
      limit: 100,
      truncated: true,
      text: "tail\n",
      note: "Older output of 9,000 bytes was not kept.",
    },
  ])("$what", ({ output, limit, truncated, text, note }) => {
    const tail = outputTail({ output, outputTruncated: truncated, outputBytes: 9000 }, limit);
    expect(tail.text).toBe(text);
    if (note.startsWith("/")) expect(tail.note).toMatch(new RegExp(note.slice(1, -1)));
    else expect(tail.note).toBe(note);
    expect(tail.text.length).toBeLessThanOrEqual(limit);
    if (tail.note.includes("earlier")) expect(Number(tail.note.split(" ")[0])).toBe(output.length - tail.text.length);
  });

  test.each([
    ["a colour", "\x1b[31m"],
    ["a hyperlink", "\x1b]8;;http://evil.example/very/long/address\x1b\\"],
    ["a clear", "\x1b[2J\x1b[H"],
  ])("a tail never starts inside %s", (_what, sequence) => {
    const output = `${"x".repeat(300)}${sequence}${"y".repeat(90)}`;
    for (let limit = 90; limit <= 90 + sequence.length; limit++) {
      const tail = outputTail({ output }, limit);
      expect(
        parseAnsi(tail.text)
          .map((run) => run.text)
          .join(""),
      ).toBe("y".repeat(90));
    }
  });

  test("a tail without a line break near its start is cut at the limit", () => {
    const tail = outputTail({ output: "x".repeat(500) }, 100);
    expect(tail.text).toBe("x".repeat(100));
    expect(tail.note).toBe("400 earlier characters not shown.");
  });
});

describe("the context packet's budget", () => {
  const report = {
    capacity: 131072,
    available: 100000,
    total: 2300,
    omittedMessages: 2,
    layers: {
      chat: { budget: 90000, used: 1200, clipped: true },
      bio: { cap: 2000, budget: 500, used: 120, clipped: false },
      future: { budget: 10, used: 3 },
      tools: { budget: 4000, used: 0, clipped: false, omittedResults: 0 },
      broken: 7,
    },
  };

  test("layers come in the packet's order with people's names, unknown ones after them", () => {
    const budget = budgetOf(report)!;
    expect(budget.rows.map((row) => [row.label, row.used, row.budget, row.clipped])).toEqual([
      ["Assistant bio", 120, 500, false],
      ["Tool results", 0, 4000, false],
      ["Messages", 1200, 90000, true],
      ["future", 3, 10, false],
    ]);
    expect([budget.total, budget.capacity, budget.available, budget.omittedMessages]).toEqual([2300, 131072, 100000, 2]);
  });

  test.each([null, "x", {}, { layers: null }])("no layers, no budget: %j", (value) => {
    expect(budgetOf(value)).toBeNull();
  });

  test("the chat's own report wins over its messages', and the newest message's over older ones", () => {
    const older = message("m1", "assistant", "a", { contextReport: { total: 1 } });
    const newer = message("m2", "assistant", "b", { contextReport: { total: 2 } });
    expect(latestReport(chat("c1", [older, newer, message("m3", "user", "c")]))).toEqual({ total: 2 });
    expect(latestReport(chat("c1", [older], { contextReport: { total: 3 } }))).toEqual({ total: 3 });
    expect(latestReport(chat("c1", []))).toBeNull();
  });
});

test("the pictures and files of a chat are its messages' attachments, each once", () => {
  const sent = chat("c1", [
    message("m1", "user", "look", {
      attachments: [
        { id: "i1", name: "cat.png", width: 4 },
        { id: "f1", name: "notes.md", kind: "file" },
      ],
    }),
    message("m2", "assistant", "ok"),
    message("m3", "user", "again", { attachments: [{ id: "i1", name: "cat.png" }, { id: "f2", content: "text" }, null, { name: "no id" }] }),
  ]);
  expect(carriedOf(sent)).toEqual([
    { id: "i1", name: "cat.png", kind: "image" },
    { id: "f1", name: "notes.md", kind: "file" },
    { id: "f2", name: "Attached file", kind: "file" },
  ]);
});
