// A message's Markdown as the text a person reads in it: no heading marks,
// emphasis stars, link addresses, list bullets or code fences. For places
// that show a passage of a message as one line of text (search results).
// Code keeps its text as written; raw HTML stays as the text it shows as.

const FENCE = /^ {0,3}(`{3,}|~{3,})/;

// Line by line, outside code.
const LINE_RULES: [RegExp, string][] = [
  [/^ {0,3}\[[^\]\n]+\]:[ \t]*\S+.*$/, ""], // a link definition
  [/^ {0,3}([-*_])(?:[ \t]*\1){2,}[ \t]*$/, ""], // a rule
  [/^ {0,3}(?:=+|-+)[ \t]*$/, ""], // a heading's underline
  [/^(?=[^|\n]*\|)(?=[^-\n]*-)[ \t|:-]+$/, ""], // a table's rule
  [/^ {0,3}#{1,6}(?:[ \t]+|$)(.*?)(?:[ \t]+#+)?[ \t]*$/, "$1"], // a heading's marks
  [/^ {0,3}(?:>[ \t]?)+/, ""], // quotes
  [/^[ \t]*(?:[-*+]|\d{1,9}[.)])[ \t]+(?:\[[ xX]\][ \t]+)?/, ""], // a list item's bullet and box
];

const BLOCK_LEAD = /^[ \t]*[#>*+_=|:\-\d[]/;
const INLINE_MARK = /[*_`[!<~\\|]/;

// Within a line, outside code spans.
const INLINE_RULES: [RegExp, string][] = [
  [/!\[([^\]\n]*)\]\([^)\n]*\)/g, "$1"], // pictures: their description
  [/\[([^\]\n]*)\]\((?:[^()\n]|\([^)\n]*\))*\)/g, "$1"], // links: their text
  [/\[([^\]\n]+)\]\[[^\]\n]*\]/g, "$1"], // reference links
  [/<((?:https?|mailto|tel):[^>\s]+)>/gi, "$1"], // autolinks
  [/(\*\*|__)(?=\S)(.*?\S)\1/g, "$2"],
  [/(^|[^\w*])\*(?=[^\s*])([^*\n]*?[^\s*])\*(?![\w*])/g, "$1$2"],
  [/(^|[^\w])_(?=[^\s_])([^_\n]*?[^\s_])_(?!\w)/g, "$1$2"],
  [/~~(?=\S)(.*?\S)~~/g, "$1"],
];

// A backslash-escaped mark is held as a private character while the rules
// run, so no rule takes it for a mark, then given back as itself.
const hide = (text: string) => text.replace(/\\([!-/:-@[-`{-~])/g, (_all, mark: string) => String.fromCharCode(0xe000 + mark.charCodeAt(0)));
const unhide = (text: string) => text.replace(/[\ue021-\ue07e]/g, (held) => String.fromCharCode(held.charCodeAt(0) - 0xe000));

function inline(line: string): string {
  // Code spans keep their text (only the backticks go): each is held aside
  // as a private character while the rules run over the line.
  const spans: string[] = [];
  const held = line.replace(/(`+)([^`]*?[^`])\1(?!`)/g, (_all, _ticks, code: string) => {
    spans.push(code);
    return String.fromCharCode(0xe100 + spans.length - 1);
  });
  const text = unhide(INLINE_RULES.reduce((text, [rule, by]) => text.replace(rule, by), hide(held)));
  return spans.length === 0 ? text : text.replace(/[\ue100-\uf8ff]/g, (at) => spans[at.charCodeAt(0) - 0xe100] ?? at);
}

function tableRow(line: string): string {
  return /^[ \t]*\|/.test(line) ? line.replace(/\s*\|\s*/g, " ").trim() : line;
}

/** The text of Markdown as it reads, line for line. */
export function markdownAsText(source: string): string {
  if (!/[*_`#>[\]!|~\\<-]|^ *\d/m.test(source)) return source;
  const lines = source.split("\n");
  let fence: string | null = null;
  for (let index = 0; index < lines.length; index++) {
    const line = lines[index]!;
    const open = FENCE.exec(line);
    if (fence !== null) {
      if (open && open[1]![0] === fence[0] && open[1]!.length >= fence.length && line.trim() === open[1]) {
        fence = null;
        lines[index] = "";
      }
      continue;
    }
    if (open) {
      fence = open[1]!;
      lines[index] = "";
      continue;
    }
    let text = line;
    // Only a line that starts with a mark can be a block's.
    if (BLOCK_LEAD.test(line)) for (const [rule, by] of LINE_RULES) text = text.replace(rule, by);
    lines[index] = INLINE_MARK.test(text) ? inline(tableRow(text)) : text;
  }
  return lines.join("\n");
}
