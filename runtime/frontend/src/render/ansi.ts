// Terminal output (SGR colour and style codes) turned into text runs that
// carry class names. No inline style is ever produced: the page's policy
// forbids style attributes, so every colour is a class that render.css maps
// to a palette variable. 256-colour and truecolour codes are folded onto the
// nearest of the sixteen standard colours. A line is left as a terminal
// leaves it (a carriage return writes over it, an erase blanks it); every
// other escape sequence (moves to other lines, clears, titles, hyperlinks,
// charset choices) is dropped, so nothing in the output can become a link
// or hide a line; direction controls show as marks, never obeyed.
import { controlMark, isDirectionControl, type ControlMark } from "./controls";

export interface AnsiRun {
  text: string;
  /** Space-separated class names, empty when the run is unstyled. */
  classes: string;
  /** Set when the run is one direction control, shown as this mark. */
  mark?: ControlMark;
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
// up to their terminator, which a terminal never shows, or to the end of
// their line (a string left open, or broken off by CAN or SUB, hides
// nothing after it); every other escape (charset choices, cursor save,
// keypad modes: ESC, intermediates, a final byte); line ends; carriage
// returns and backspaces; lone control characters other than tab and
// newline, eight-bit ones included; and the direction controls, which are
// shown as marks.
const TOKEN =
  /(?:\x1b\[|\x9b)([0-?]*)([ -/]*)([@-~])|(?:\x1b\[|\x9b)[0-?]*[ -/]*$|(?:\x1b[\]PX^_]|[\x90\x98\x9d-\x9f])[^\x07\x1b\x9c\n\r\x18\x1a]*(?:\x07|\x1b\\|\x9c)?|\x1b[ -/]*[0-~]?|\r\n|\r|\x08|[\x00-\x07\x0b\x0c\x0e-\x1a\x1c-\x1f\x7f-\x9f]|[\u061c\u200e\u200f\u202a-\u202e\u2066-\u2069]/g;

// How far right a cursor move may go past a line's end: a terminal stops at
// its last column.
const WIDEST = 1024;

// One cell of a line that was written over: a character (a code point), or
// "" where a character was erased.
interface Cell {
  text: string;
  classes: string;
  mark?: ControlMark;
}

/**
 * Output as a terminal leaves it, line by line: a carriage return, a
 * backspace or a move along the line puts the cursor back, and what comes
 * next writes over what was there; an erase blanks part of the line. Text
 * is appended to the runs as it comes; only once the cursor moves is the
 * line being written taken out of them and held as cells, so each write
 * then touches only the cells it writes, until the line ends.
 */
class Lines {
  readonly runs: AnsiRun[] = [];
  // The line being written over, while the cursor is not at its end.
  private cells: Cell[] | null = null;
  private cursor = 0;

  write(text: string, classes: string, mark?: ControlMark): void {
    if (!this.cells) {
      append(this.runs, text, classes, mark);
      return;
    }
    const end = mark ? -1 : text.indexOf("\n");
    const cells = this.cells;
    while (cells.length < this.cursor) cells.push({ text: "", classes: "" });
    if (mark) cells[this.cursor++] = { text, classes, mark };
    else for (const character of end < 0 ? text : text.slice(0, end)) cells[this.cursor++] = { text: character, classes };
    if (end < 0) return;
    this.finish();
    append(this.runs, text.slice(end), classes);
  }

  /** Moves the cursor to a column, no further right than the line's end or a terminal's last column. */
  moveTo(column: number): void {
    const cells = this.editable();
    this.cursor = Math.max(0, Math.min(column, Math.max(cells.length, WIDEST)));
  }

  moveBy(columns: number): void {
    this.editable();
    this.moveTo(this.cursor + columns);
  }

  /** Erase in line: 0 from the cursor to the end, 1 from the start to the cursor, 2 all of it. */
  erase(how: number): void {
    const cells = this.editable();
    if (how === 0) cells.length = Math.min(cells.length, this.cursor);
    else {
      const to = how === 1 ? Math.min(this.cursor + 1, cells.length) : cells.length;
      for (let at = 0; at < to; at++) cells[at] = { text: "", classes: "" };
    }
  }

  /** Puts the line being written over back among the runs. */
  finish(): void {
    if (!this.cells) return;
    for (const run of runsOf(this.cells)) append(this.runs, run.text, run.classes, run.mark);
    this.cells = null;
  }

  // The last line, taken out of the runs into cells, the cursor at its end.
  private editable(): Cell[] {
    if (this.cells) return this.cells;
    const line: AnsiRun[] = [];
    while (this.runs.length > 0) {
      const run = this.runs[this.runs.length - 1]!;
      const newline = run.mark ? -1 : run.text.lastIndexOf("\n");
      if (newline >= 0) {
        if (newline < run.text.length - 1) line.unshift({ text: run.text.slice(newline + 1), classes: run.classes });
        run.text = run.text.slice(0, newline + 1);
        break;
      }
      line.unshift(this.runs.pop()!);
    }
    const cells: Cell[] = [];
    for (const run of line) {
      if (run.mark) cells.push(run);
      else for (const character of run.text) cells.push({ text: character, classes: run.classes });
    }
    this.cells = cells;
    this.cursor = cells.length;
    return cells;
  }
}

// Erased cells are blank inside a line and nothing at its end.
function runsOf(cells: Cell[]): AnsiRun[] {
  let end = cells.length;
  while (end > 0 && cells[end - 1]!.text === "") end--;
  const runs: AnsiRun[] = [];
  for (let at = 0; at < end; at++) {
    const cell = cells[at]!;
    if (cell.text === "") append(runs, " ", "");
    else append(runs, cell.text, cell.classes, cell.mark);
  }
  return runs;
}

function append(runs: AnsiRun[], text: string, classes: string, mark?: ControlMark): void {
  if (text === "") return;
  const previous = runs[runs.length - 1];
  if (mark) runs.push({ text, classes, mark });
  else if (previous && !previous.mark && previous.classes === classes) previous.text += text;
  else runs.push({ text, classes });
}

/** Terminal output as a person reads it, and whether anything in it was not shown (drawn over, erased, or a control). */
export interface TerminalText {
  runs: AnsiRun[];
  /** True when some of the input does not show in the runs as written: the raw text then tells more. */
  altered: boolean;
}

const count = (parameter: string | undefined) => Math.max(1, Number.parseInt(parameter || "1", 10) || 1);

/** Reads terminal output into styled runs, as a terminal leaves each line. */
export function readTerminal(input: string): TerminalText {
  const style = plain();
  let classes = "";
  const lines = new Lines();
  let altered = false;
  let last = 0;
  TOKEN.lastIndex = 0;
  for (let match = TOKEN.exec(input); match; match = TOKEN.exec(input)) {
    if (match.index > last) lines.write(input.slice(last, match.index), classes);
    last = TOKEN.lastIndex;
    const token = match[0];
    const final = match[3];
    if (token === "\r\n") lines.write("\n", classes);
    else if (final === "m" && match[2] === "" && !(match[1] ?? "").startsWith("?")) {
      const params = (match[1] ?? "")
        .split(/[;:]/)
        .filter((_, index, all) => !(all.length === 1 && all[0] === ""))
        .map((piece) => (piece === "" ? 0 : Number.parseInt(piece, 10)));
      applySgr(style, params);
      classes = classesOf(style);
    } else if (isDirectionControl(token)) {
      lines.write(token, classes, controlMark(token));
    } else {
      altered = true;
      if (token === "\r") lines.moveTo(0);
      else if (token === "\x08") lines.moveBy(-1);
      else if (final !== undefined && match[2] === "" && !(match[1] ?? "").startsWith("?")) lineMove(lines, final, match[1] ?? "");
    }
  }
  if (last < input.length) lines.write(input.slice(last), classes);
  lines.finish();
  return { runs: lines.runs, altered };
}

// The cursor's moves along the line and the line's erases; every other CSI
// (moves to other lines, clears, modes) is dropped.
function lineMove(line: Lines, final: string, parameters: string): void {
  if (final === "C") line.moveBy(count(parameters));
  else if (final === "D") line.moveBy(-count(parameters));
  else if (final === "G") line.moveTo(count(parameters) - 1);
  else if (final === "K") line.erase(Number.parseInt(parameters || "0", 10));
}

/** Splits terminal output into styled runs. */
export function parseAnsi(input: string): AnsiRun[] {
  return readTerminal(input).runs;
}

/** Fills an element with the runs of terminal output, as text only. */
export function renderAnsiInto(element: Element, input: string): void {
  const document = element.ownerDocument;
  const nodes: Node[] = parseAnsi(input).map((run) => {
    if (run.classes === "" && !run.mark) return document.createTextNode(run.text);
    const span = document.createElement("span");
    if (run.mark) {
      span.className = "quen-mark";
      span.title = run.mark.name;
      span.textContent = run.mark.label;
    } else {
      span.className = run.classes;
      span.textContent = run.text;
    }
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
