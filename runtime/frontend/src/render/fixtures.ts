// Messages used by the renderer's tests and benchmark.

/** One message with every kind of block a stream must cut correctly. */
export const MIXED = [
  "# Release notes",
  "",
  'Read the [guide](https://example.com/guide "Guide") first, not [this](javascript:alert(1)).',
  "Mail <b>us</b> at <mailto:team@example.com> or call [the desk](tel:+15550100).",
  "",
  "- first item",
  "- second item with `code`",
  "  - nested",
  "- [x] done",
  "",
  "| Name | Size |",
  "|:-----|-----:|",
  "| a.ts | 12 |",
  "| b.ts | 7 |",
  "",
  "```ts",
  'const greeting: string = "hi";',
  "function add(a: number, b: number) {",
  "  return a + b; // sum",
  "}",
  "```",
  "",
  '<div onclick="steal()">raw <script>alert(1)</script></div>',
  "",
  "> A quote",
  "> over two lines",
  "",
  "1. one",
  "2. two",
  "",
  "Done.",
  "",
].join("\n");

/** Texts whose last few characters could still join the block before them. */
export const EDGES = [
  "Intro line\n#hashtag stays in the paragraph\n\n",
  "> quoted\n-lazy continuation\n\n",
  "1. first\n\n2. second\n\n3. third\n\n",
  "Emphasis\n***bold*** follows\n\n",
  "Title\n=====\n\nSub\n---\n\n",
  "[ref]: https://ref.example/\n\nSee [ref] and [later].\n\n[later]: https://later.example/\n\nAgain [later].\n",
  "Text\n```\nnot a fence ``` here\n```\n\n",
  '~~~~ py\nprint("~~~")\n~~~~\nafter\n',
  "    indented code\n\n    more of it\n\nplain\n",
].join("");

/** A fence that never closes, to the end of the message. */
export const UNCLOSED = "Some text\n\n```python\ndef f():\n    return 1\n";

/**
 * A long answer of exactly totalChars characters: prose before and after one
 * fenced TypeScript block of codeLines lines.
 */
export function longAnswer(totalChars: number, codeLines: number): string {
  const code: string[] = [];
  for (let i = 0; i < codeLines; i++) code.push(`  total += step(${i}); // ${i % 7}`);
  const block = ["```ts", "export function run() {", "  let total = 0;", ...code, "}", "```", "", ""].join("\n");
  const paragraph = (i: number) => `Paragraph ${i} explains **step ${i}** with a [link](https://example.com/${i}) and \`inline\` code.\n\n`;
  let before = "";
  for (let i = 0; before.length < (totalChars - block.length) / 2; i++) before += paragraph(i);
  let after = "";
  for (let i = 1000; before.length + block.length + after.length < totalChars; i++) after += paragraph(i);
  return (before + block + after).slice(0, totalChars);
}
