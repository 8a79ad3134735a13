import { describe, expect, test } from "vitest";
import type { SurfaceInput } from "./api";
import { inputLine } from "./input-line";

/** A line whose deliveries the test answers by hand, in order. */
function handLine() {
  const sent: SurfaceInput[] = [];
  const pending: { resolve: () => void; reject: (error: Error) => void }[] = [];
  const errors: string[] = [];
  const send = inputLine(
    (input) =>
      new Promise<void>((resolve, reject) => {
        sent.push(structuredClone(input));
        pending.push({ resolve, reject });
      }),
    (text) => errors.push(text),
  );
  const answer = async (error?: string) => {
    const next = pending.shift()!;
    if (error) next.reject(new Error(error));
    else next.resolve();
    await new Promise((done) => setTimeout(done, 0));
  };
  return { send, sent, errors, answer };
}

describe("the person's input on the picture", () => {
  test("goes one input at a time, in order; what waits is joined where the page sees the same", async () => {
    const line = handLine();
    line.send({ type: "click", x: 1, y: 2, button: "left", clickCount: 1 });
    for (const text of ["H", "i", " ", "t"]) line.send({ type: "text", text });
    line.send({ type: "key", key: "Enter" });
    line.send({ type: "move", x: 5, y: 5 });
    line.send({ type: "move", x: 9, y: 7 });
    line.send({ type: "scroll", x: 9, y: 7, deltaX: 0, deltaY: 100 });
    line.send({ type: "scroll", x: 9, y: 7, deltaX: 10, deltaY: 50 });
    line.send({ type: "scroll", x: 3, y: 3, deltaX: 0, deltaY: 1 });
    expect(line.sent).toEqual([{ type: "click", x: 1, y: 2, button: "left", clickCount: 1 }]);
    for (let n = 0; n < 6; n++) await line.answer();
    expect(line.sent).toEqual([
      { type: "click", x: 1, y: 2, button: "left", clickCount: 1 },
      { type: "text", text: "Hi t" },
      { type: "key", key: "Enter" },
      { type: "move", x: 9, y: 7 },
      { type: "scroll", x: 9, y: 7, deltaX: 10, deltaY: 150 },
      { type: "scroll", x: 3, y: 3, deltaX: 0, deltaY: 1 },
    ]);
  });

  test("text is never joined past what the browser takes in one input, and a long paste is split at whole characters", async () => {
    const line = handLine();
    line.send({ type: "key", key: "Tab" });
    line.send({ type: "text", text: "a".repeat(19_999) });
    line.send({ type: "text", text: "bc" });
    // 20,001 characters of two UTF-16 units each.
    line.send({ type: "text", text: "😀".repeat(20_001) });
    for (let n = 0; n < 5; n++) await line.answer();
    const texts = line.sent.slice(1).map((input) => (input.type === "text" ? [...input.text] : []));
    expect(texts.map((text) => text.length)).toEqual([19_999, 2, 20_000, 1]);
    expect(texts.every((text) => text.length <= 20_000)).toBe(true);
    expect(texts[3]).toEqual(["😀"]);
  });

  test("a refusal is said and the inputs behind it still go", async () => {
    const line = handLine();
    line.send({ type: "key", key: "Enter" });
    line.send({ type: "text", text: "x" });
    await line.answer("Direct browser input is unavailable.");
    await line.answer();
    expect(line.errors).toEqual(["Direct browser input is unavailable."]);
    expect(line.sent.map((input) => input.type)).toEqual(["key", "text"]);
  });
});
