import { describe, expect, test } from "vitest";
import { markdownAsText } from "./plain";

const CASES: [string, string, string][] = [
  ["plain text stays", "Use the toml crate.", "Use the toml crate."],
  ["emphasis", "**Bold**, *italic*, __strong__, _em_ and ~~gone~~", "Bold, italic, strong, em and gone"],
  ["a link shows its text", "See [the guide](https://x.example/a_(b)) now", "See the guide now"],
  ["a picture its description", "![a chart](brackmoor-image://saved/a.png)", "a chart"],
  ["a reference link and its definition", "Read [the docs][d].\n[d]: https://x.example/", "Read the docs.\n"],
  ["an autolink", "at <https://x.example/>", "at https://x.example/"],
  ["headings", "# Title\n## Part two ##", "Title\nPart two"],
  ["lists and tasks", "- one\n* two\n1. three\n- [x] done", "one\ntwo\nthree\ndone"],
  ["quotes", "> quoted\n> > twice", "quoted\ntwice"],
  ["a rule", "above\n\n---\n\nbelow", "above\n\n\n\nbelow"],
  ["a table", "| a | b |\n|---|:-:|\n| 1 | 2 |", "a b\n\n1 2"],
  ["inline code keeps its text", "call `__init__` and `a*b*c`", "call __init__ and a*b*c"],
  ["a code block keeps its text, not its fences", "```ts\nconst a = **b**;\n```\nafter *x*", "\nconst a = **b**;\n\nafter x"],
  ["escapes", "a \\*star\\* here", "a *star* here"],
  ["snake_case and arithmetic stay", "my_var_name = 2 * 3 * 4", "my_var_name = 2 * 3 * 4"],
  ["raw HTML stays the text it shows as", "<b>bold</b>", "<b>bold</b>"],
];

describe("Markdown as the text it reads", () => {
  test.each(CASES)("%s", (_name, source, text) => {
    expect(markdownAsText(source)).toBe(text);
  });
});
