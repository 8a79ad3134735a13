import { describe, expect, it } from "vitest";
import { message } from "../../state/test-views";
import { estimateRowHeight, nextPrompt, rowsToDraw } from "./rows";

describe("the row model", () => {
  it("guesses taller rows for more text, code, tool cards and pictures, and scales with the chat", () => {
    const short = estimateRowHeight(message("a", "user", "Hi"));
    const long = estimateRowHeight(message("b", "assistant", "word ".repeat(200)));
    const code = estimateRowHeight(message("c", "assistant", "```ts\n" + "let x = 1;\n".repeat(20) + "```"));
    const card = estimateRowHeight(message("d", "assistant", "Hi", { activities: [{ title: "Read file" }, { title: "Write file" }] }));
    const picture = estimateRowHeight(message("e", "user", "Hi", { images: ["data:image/png;base64,AA"] }));
    expect(long).toBeGreaterThan(short);
    expect(code).toBeGreaterThan(long);
    expect(card).toBeGreaterThan(short);
    expect(picture).toBeGreaterThan(card);
    expect(estimateRowHeight(message("a", "user", "Hi"), 2)).toBe(short * 2);
  });

  it.each([
    ["the range with its overscan", { startIndex: 10, endIndex: 12, overscan: 2, count: 100 }, [], [8, 9, 10, 11, 12, 13, 14]],
    ["clipped at both ends", { startIndex: 0, endIndex: 1, overscan: 3, count: 3 }, [], [0, 1, 2]],
    [
      "with the streaming last row and a focused row far away, each once and in order",
      { startIndex: 50, endIndex: 51, overscan: 0, count: 100 },
      [99, 3, 50, -1],
      [3, 50, 51, 99],
    ],
    ["rows that no longer exist are left out", { startIndex: 0, endIndex: 0, overscan: 0, count: 2 }, [5], [0]],
  ])("draws %s", (_, range, pinned, expected) => {
    expect(rowsToDraw(range, pinned)).toEqual(expected);
  });

  // Rows of 300 px but for 40 px ones from 20 on, a view of 600 px.
  const sizeOf = (index: number) => (index >= 20 ? 40 : 300);
  it.each([
    ["long rows: two each way cover the view", { startIndex: 10, endIndex: 11, overscan: 6, count: 100 }, [8, 9, 10, 11, 12, 13]],
    [
      "short rows: the whole overscan, which covers less",
      { startIndex: 40, endIndex: 50, overscan: 6, count: 100 },
      [34, 35, 36, 37, 38, 39, 40, 41, 42, 43, 44, 45, 46, 47, 48, 49, 50, 51, 52, 53, 54, 55, 56],
    ],
    ["long above, short below", { startIndex: 18, endIndex: 19, overscan: 6, count: 100 }, [16, 17, 18, 19, 20, 21, 22, 23, 24, 25]],
    ["clipped at both ends", { startIndex: 0, endIndex: 2, overscan: 6, count: 3 }, [0, 1, 2]],
  ])("draws a view's height ahead at most: %s", (_, range, expected) => {
    expect(rowsToDraw(range, [], { pixels: 600, sizeOf })).toEqual(expected);
  });

  const roles = ["user", "assistant", "assistant", "user", "assistant", "user", "assistant"].map((role) => ({ role }));
  it.each([
    // from, forward, shown, next
    [0, true, undefined, 3],
    [3, true, undefined, 5],
    [5, true, undefined, null],
    [5, false, undefined, 3],
    [3, false, undefined, 0],
    [0, false, undefined, null],
    [1, true, undefined, 3],
    [null, true, { first: 1, last: 4 }, 3],
    [null, false, { first: 1, last: 4 }, 3],
    [null, false, { first: 6, last: 6 }, 5],
    [null, true, { first: 6, last: 6 }, null],
  ] as const)("from row %s (forward %s, view %o) goes to the prompt at %s", (from, forward, shown, next) => {
    expect(nextPrompt(roles, from, forward, shown)).toBe(next);
  });
});
