// The engine's long lines, whose values the bridge carries on as the
// engine wrote them, and the frames it writes for the page around them.
import { describe, expect, test } from "vitest";
import { EngineLink, RAW_VALUE_MIN, RawJson, rawLine } from "../../tools/ui-dev/engine-link.mjs";
import { socketText } from "../../tools/ui-dev/server.mjs";

const long = { text: "x".repeat(RAW_VALUE_MIN), quote: 'a "b" \\ é 🦊' };
const line = (message: unknown) => Buffer.from(JSON.stringify(message));
const rawText = (value: unknown) => (value instanceof RawJson ? value.bytes.toString("utf8") : null);

describe("a long line from the engine", () => {
  test("keeps its value as the engine's text when the engine wrote it so", () => {
    const cases: [string, Buffer, unknown][] = [
      ["a result", line({ type: "result", id: 12, value: long }), { type: "result", id: 12, value: JSON.stringify(long) }],
      [
        "an event to a window whose name JSON escapes",
        line({ type: "event", window: 'pet-"x"', channel: "brackmoor:event", value: long }),
        { type: "event", window: 'pet-"x"', channel: "brackmoor:event", value: JSON.stringify(long) },
      ],
      ["a short result", line({ type: "result", id: 1, value: { ok: true } }), null],
      ["an error", line({ type: "result", id: 2, error: "x".repeat(RAW_VALUE_MIN) }), null],
      ["members in another order", line({ id: 3, type: "result", value: long }), null],
      ["a host request", line({ type: "host", id: 4, method: "eval", args: long }), null],
      ["a line cut short", line({ type: "result", id: 5, value: long }).subarray(0, RAW_VALUE_MIN + 10), null],
    ];
    for (const [what, bytes, expected] of cases) {
      const found = rawLine(bytes);
      expect([what, found && { ...found, value: rawText(found.value) }]).toEqual([what, expected]);
    }
  });

  test("reaches a page's call as its text, and any other call read", () => {
    const link = new EngineLink({ engine: "engine", runtime: ".", data: ".", env: undefined });
    const answers: Record<string, unknown> = {};
    const pending = (name: string, raw: boolean) => Object.assign((outcome: { value?: unknown }) => (answers[name] = outcome.value), { raw });
    link.pending.set(1, pending("page", true));
    link.pending.set(2, pending("picture", false));
    link.takeLine(line({ type: "result", id: 1, value: long }));
    link.takeLine(line({ type: "result", id: 2, value: long }));
    expect(rawText(answers.page)).toBe(JSON.stringify(long));
    expect(answers.picture).toEqual(long);
  });

  test("is written to the page with the other members around it", () => {
    const raw = new RawJson(Buffer.from(JSON.stringify(long)));
    const cases: [string, Record<string, unknown>, unknown][] = [
      ["a reply", { type: "reply", seq: 7, value: raw }, { type: "reply", seq: 7, value: long }],
      ["an event", { type: "emit", channel: "brackmoor:event", payload: raw }, { type: "emit", channel: "brackmoor:event", payload: long }],
      ["only the text", { value: raw }, { value: long }],
      ["no text of the engine's", { type: "reply", seq: 8, value: long }, { type: "reply", seq: 8, value: long }],
    ];
    for (const [what, message, expected] of cases) {
      expect([what, JSON.parse(socketText(message).toString())]).toEqual([what, expected]);
    }
  });
});
