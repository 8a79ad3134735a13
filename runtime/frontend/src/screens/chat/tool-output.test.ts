import { describe, expect, test } from "vitest";
import { readLenient } from "./lenient-json";
import { toolArguments, toolOutput } from "./tool-output";

const job = (fields: Record<string, unknown>) => JSON.stringify({ id: "j1", command: "ls", status: "completed", code: 0, output: "", ...fields });

describe("JSON that may be cut short", () => {
  const CASES: [string, string, unknown, boolean][] = [
    ["a whole string", '"a\\nb"', "a\nb", true],
    ["a string cut inside", '"line one\\nline tw', "line one\nline tw", false],
    ["a string cut inside an escape", '"ab\\', "ab", false],
    ["a string cut inside a \\u escape", '"ab\\u00', "ab", false],
    ["an object cut in a value", '{"path":"a.md","content":"hel', { path: "a.md", content: "hel" }, false],
    ["an object cut after a name", '{"path":"a.md","cont', { path: "a.md" }, false],
    ["an array cut", "[1,2,[3", [1, 2, [3]], false],
    ["a cut literal", '{"ok":tr', {}, false],
    ["a whole object", '{"a":[1,{"b":null}],"c":false}', { a: [1, { b: null }], c: false }, true],
  ];
  test.each(CASES)("%s", (_name, text, value, complete) => {
    expect(readLenient(text)).toEqual({ value, complete });
  });

  test.each([["plain words"], ['"done" and more'], ['{"a" 1}'], ['"bad \\q escape"'], [""]])("%j is not JSON", (text) => {
    expect(readLenient(text)).toBeNull();
  });
});

describe("a tool's result as output", () => {
  const CASES: [string, string, string, string[]][] = [
    ["a file's text, not its string literal", JSON.stringify("# Site\nline two\n"), "# Site\nline two\n", []],
    ["a command's output with its escapes kept for drawing", job({ output: "\u001b[31mRED\u001b[0m\n" }), "\u001b[31mRED\u001b[0m\n", []],
    ["a failed command", job({ status: "failed", code: 2, output: "no such file\n" }), "no such file\n", ["Exit code 2"]],
    ["a command that ran out of time", job({ status: "failed", code: null, timedOut: true, output: "..." }), "...", ["Timed out"]],
    ["a command stopped", job({ status: "stopped", code: null, cancelled: true, output: "" }), "", ["Stopped"]],
    ["a command left running", job({ status: "running", code: null, output: "step 1\n" }), "step 1\n", ["Still running"]],
    ["an error", JSON.stringify({ error: "No such file." }), "No such file.", []],
    ["other results as indented JSON", JSON.stringify({ written: "a.txt", bytes: 1 }), '{\n  "written": "a.txt",\n  "bytes": 1\n}', []],
    ["an engine's plain text", "User declined this action. Do not retry it.", "User declined this action. Do not retry it.", []],
  ];
  test.each(CASES)("%s", (_name, json, text, facts) => {
    const output = toolOutput(json);
    expect([output.text, output.facts]).toEqual([text, facts]);
  });

  test("a result cut short shows what came and says it is cut", () => {
    const whole = JSON.stringify("0123456789".repeat(100));
    expect(toolOutput(whole.slice(0, 501))).toEqual({ text: "0123456789".repeat(50), facts: [], cut: true });
    expect(toolOutput(whole).cut).toBe(false);
    // A record cut before its text: nothing to read yet, not its fields.
    expect(toolOutput('{"id":"j1","chatId":"c1","command":"make","stat')).toEqual({ text: "", facts: [], cut: true });
    expect(toolOutput('{"id":"j1","command":"make","status":"stopped","code":null,"outp')).toEqual({ text: "", facts: ["Stopped"], cut: true });
  });

  test("a saved message's short preview is decoded wherever it was cut, inside an escape too", () => {
    const whole = JSON.stringify('line 0\t"quoted"\nline 1\t"quoted"\n');
    for (let cut = 2; cut < whole.length; cut++) {
      const output = toolOutput(`${whole.slice(0, cut)}\u2026`, true);
      expect(JSON.parse(whole).startsWith(output.text)).toBe(true);
      expect(output.cut).toBe(true);
    }
    // Plain text the engine shortened stays as it was given.
    expect(toolOutput("No such file, and more\u2026", true)).toEqual({ text: "No such file, and more\u2026", facts: [], cut: false });
  });

  test("a call's arguments are read even when cut short", () => {
    expect(toolArguments('{"path":"notes/plan.md","content":"very long')).toEqual({ path: "notes/plan.md", content: "very long" });
    expect(toolArguments('{"path":"a.md","content":"x\\\u2026', true)).toEqual({ path: "a.md", content: "x" });
    expect(toolArguments('"not an object"')).toBeNull();
    expect(toolArguments(undefined)).toBeNull();
  });
});
