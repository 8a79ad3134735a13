// Terminal output (SGR colour and style codes) turned into text runs that
// carry class names. No inline style is ever produced: the page's policy
// forbids style attributes, so every colour is a class that render.css maps
// to a palette variable. 256-colour and truecolour codes are folded onto the
// nearest of the sixteen standard colours; every other escape sequence
// (cursor moves, clears, titles, hyperlinks, charset choices) is dropped, so
// nothing in the output can become a link or move what is drawn.

export interface AnsiRun {
  text: string;
  /** Space-separated class names, empty when the run is unstyled. */
  classes: string;
}

interface Style {
  fg: number | null; // 0-15
  bg: number | null; // 0-15
  bold: boolean;
  dim: boolean;
  italic: boolean;
  underline: boolean;
  inverse: boolean;
  strike: boolean;
}

const plain = (): Style => ({
  fg: null,
  bg: null,
  bold: false,
  dim: false,
  italic: false,
  underline: false,
  inverse: false,
  strike: false,
});

// The xterm default values of the sixteen standard colours, used only to fold
// extended colours onto the nearest of them.
const BASE_RGB: ReadonlyArray<readonly [number, number, number]> = [
  [0, 0, 0],
  [205, 0, 0],
  [0, 205, 0],
  [205, 205, 0],
  [0, 0, 238],
  [205, 0, 205],
  [0, 205, 205],
  [229, 229, 229],
  [127, 127, 127],
  [255, 0, 0],
  [0, 255, 0],
  [255, 255, 0],
  [92, 92, 255],
  [255, 0, 255],
  [0, 255, 255],
  [255, 255, 255],
];

function nearestBase(r: number, g: number, b: number): number {
  let best = 0;
  let bestDistance = Infinity;
  BASE_RGB.forEach(([br, bg, bb], index) => {
    const distance = (r - br) ** 2 + (g - bg) ** 2 + (b - bb) ** 2;
    if (distance < bestDistance) {
      bestDistance = distance;
      best = index;
    }
  });
  return best;
}

/** The 256-colour palette's entry, folded onto the sixteen standard colours. */
export function fold256(index: number): number {
  if (index < 16) return index;
  if (index < 232) {
    const n = index - 16;
    const level = (v: number) => (v === 0 ? 0 : 55 + v * 40);
    return nearestBase(level(Math.floor(n / 36)), level(Math.floor(n / 6) % 6), level(n % 6));
  }
  const grey = 8 + (index - 232) * 10;
  return nearestBase(grey, grey, grey);
}

function clampByte(value: number | undefined): number {
  if (value === undefined || !Number.isFinite(value)) return 0;
  return Math.max(0, Math.min(255, value));
}

/** Applies one SGR parameter list to a style, in place. */
function applySgr(style: Style, params: number[]): void {
  if (params.length === 0) params = [0];
  for (let i = 0; i < params.length; i++) {
    const code = params[i] ?? 0;
    if (code === 0) Object.assign(style, plain());
    else if (code === 1) style.bold = true;
    else if (code === 2) style.dim = true;
    else if (code === 3) style.italic = true;
    else if (code === 4) style.underline = true;
    else if (code === 7) style.inverse = true;
    else if (code === 9) style.strike = true;
    else if (code === 21 || code === 22) {
      style.bold = false;
      style.dim = false;
    } else if (code === 23) style.italic = false;
    else if (code === 24) style.underline = false;
    else if (code === 27) style.inverse = false;
    else if (code === 29) style.strike = false;
    else if (code >= 30 && code <= 37) style.fg = code - 30;
    else if (code === 39) style.fg = null;
    else if (code >= 40 && code <= 47) style.bg = code - 40;
    else if (code === 49) style.bg = null;
    else if (code >= 90 && code <= 97) style.fg = code - 90 + 8;
    else if (code >= 100 && code <= 107) style.bg = code - 100 + 8;
    else if (code === 38 || code === 48) {
      const mode = params[i + 1];
      let colour: number | null = null;
      if (mode === 5) {
        colour = fold256(clampByte(params[i + 2]));
        i += 2;
      } else if (mode === 2) {
        colour = nearestBase(clampByte(params[i + 2]), clampByte(params[i + 3]), clampByte(params[i + 4]));
        i += 4;
      } else {
        i = params.length; // malformed: the rest of the list means nothing
      }
      if (colour !== null) {
        if (code === 38) style.fg = colour;
        else style.bg = colour;
      }
    }
    // Every other code (blink, fonts, overline, ...) is tolerated and ignored.
  }
}

function classesOf(style: Style): string {
  const names: string[] = [];
  if (style.fg !== null) names.push(`ansi-fg-${style.fg}`);
  if (style.bg !== null) names.push(`ansi-bg-${style.bg}`);
  if (style.bold) names.push("ansi-bold");
  if (style.dim) names.push("ansi-dim");
  if (style.italic) names.push("ansi-italic");
  if (style.underline) names.push("ansi-underline");
  if (style.strike) names.push("ansi-strike");
  if (style.inverse) names.push("ansi-inverse");
  return names.join(" ");
}

// In order: CSI (ESC [ or its eight-bit form, up to its final byte, or cut
// off at the end); the control strings (OSC, DCS, SOS, PM, APC, either form)
// up to their terminator, which a terminal never shows; every other escape
// (charset choices, cursor save, keypad modes: ESC, intermediates, a final
// byte); line ends; and lone control characters other than tab and newline,
// eight-bit ones included.
const TOKEN =
  /(?:\x1b\[|\x9b)([0-?]*)([ -/]*)([@-~])|(?:\x1b\[|\x9b)[0-?]*[ -/]*$|(?:\x1b[\]PX^_]|[\x90\x98\x9d-\x9f])[^\x07\x1b\x9c]*(?:\x07|\x1b\\|\x9c)?|\x1b[ -/]*[0-~]?|\r\n|\r|[\x00-\x08\x0b\x0c\x0e-\x1a\x1c-\x1f\x7f-\x9f]/g;

/** Splits terminal output into styled runs. */
export function parseAnsi(input: string): AnsiRun[] {
  const runs: AnsiRun[] = [];
  const style = plain();
  let classes = "";
  let last = 0;
  const push = (text: string) => {
    if (text === "") return;
    const previous = runs[runs.length - 1];
    if (previous && previous.classes === classes) previous.text += text;
    else runs.push({ text, classes });
  };
  // A carriage return not followed by a newline starts the line again, as a
  // terminal's progress bar does: what was written since the last newline goes.
  const carriageReturn = () => {
    while (runs.length > 0) {
      const run = runs[runs.length - 1]!;
      const newline = run.text.lastIndexOf("\n");
      if (newline >= 0) {
        run.text = run.text.slice(0, newline + 1);
        return;
      }
      runs.pop();
    }
  };
  TOKEN.lastIndex = 0;
  for (let match = TOKEN.exec(input); match; match = TOKEN.exec(input)) {
    push(input.slice(last, match.index));
    last = TOKEN.lastIndex;
    const token = match[0];
    if (token === "\r\n") push("\n");
    else if (token === "\r") carriageReturn();
    else if (match[3] === "m" && match[2] === "") {
      const params = (match[1] ?? "")
        .split(/[;:]/)
        .filter((_, index, all) => !(all.length === 1 && all[0] === ""))
        .map((piece) => (piece === "" ? 0 : Number.parseInt(piece, 10)));
      if (!(match[1] ?? "").startsWith("?")) {
        applySgr(style, params);
        classes = classesOf(style);
      }
    }
  }
  push(input.slice(last));
  return runs;
}

/** Fills an element with the runs of terminal output, as text only. */
export function renderAnsiInto(element: Element, input: string): void {
  const document = element.ownerDocument;
  const nodes: Node[] = parseAnsi(input).map((run) => {
    if (run.classes === "") return document.createTextNode(run.text);
    const span = document.createElement("span");
    span.className = run.classes;
    span.textContent = run.text;
    return span;
  });
  element.replaceChildren(...nodes);
}

// The escapes that start a sequence, in either form.
const SEQUENCE_START = /[\x1b\x90\x98\x9b\x9d-\x9f]/;
// How far back a sequence that reaches a cut is looked for: a hyperlink's
// address is the longest a tool writes.
const LONGEST_SEQUENCE = 4096;

/**
 * The first offset at or after `at` that is not inside an escape sequence, so
 * output cut there starts with no piece of one (which would show as text).
 */
export function cutOutside(input: string, at: number): number {
  for (let from = at - 1; from >= Math.max(0, at - LONGEST_SEQUENCE); from--) {
    if (!SEQUENCE_START.test(input[from]!)) continue;
    TOKEN.lastIndex = from;
    const match = TOKEN.exec(input);
    TOKEN.lastIndex = 0;
    if (match && match.index === from && from + match[0].length > at) return from + match[0].length;
    // An escape wholly before the cut: nothing reaches past it.
    return at;
  }
  return at;
}
