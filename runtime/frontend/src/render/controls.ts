// Characters that change how a text reads without showing themselves:
// direction controls (a name "report\u202etxt.exe" reads "reportexe.txt")
// and, in a name, line breaks and other control characters. Wherever a
// name, a path or what a tool printed is shown, such a character is shown
// as a mark naming it, never obeyed.

/** How one control character is shown: its short name and what it is, in words. */
export interface ControlMark {
  /** "U+202E", or a C0 control's abbreviation ("ESC", "CR"). */
  label: string;
  /** What it does, for the mark's tooltip. */
  name: string;
}

/** A text cut into its plain parts and its marks, in order. */
export type Piece = string | ControlMark;

// The direction controls (Unicode's Bidi_Control), each with its name.
const DIRECTION: Record<number, string> = {
  0x061c: "Arabic letter mark",
  0x200e: "Left-to-right mark",
  0x200f: "Right-to-left mark",
  0x202a: "Left-to-right embedding",
  0x202b: "Right-to-left embedding",
  0x202c: "Pop directional formatting",
  0x202d: "Left-to-right override",
  0x202e: "Right-to-left override",
  0x2066: "Left-to-right isolate",
  0x2067: "Right-to-left isolate",
  0x2068: "First strong isolate",
  0x2069: "Pop directional isolate",
};

const C0 = "NUL SOH STX ETX EOT ENQ ACK BEL BS TAB LF VT FF CR SO SI DLE DC1 DC2 DC3 DC4 NAK SYN ETB CAN EM SUB ESC FS GS RS US".split(" ");

/** Whether a character is a direction control, which a tool's output may carry in a file's name. */
export const isDirectionControl = (character: string): boolean => Object.hasOwn(DIRECTION, character.codePointAt(0) ?? -1);
const DIRECTION_CONTROLS = /[\u061c\u200e\u200f\u202a-\u202e\u2066-\u2069]/g;
// In a name: those, every control character, and the line and paragraph separators.
const IN_NAME = /[\u061c\u200e\u200f\u202a-\u202e\u2066-\u2069\x00-\x1f\x7f-\x9f\u2028\u2029]/g;
// In a text of lines: the same but for tab and line feed, and a carriage
// return that ends a line (before a line feed, or last, as a diff's row of
// a file with such line ends has it).
const IN_LINES = /[\u061c\u200e\u200f\u202a-\u202e\u2066-\u2069\x00-\x08\x0b\x0c\x0e-\x1f\x7f-\x9f\u2028\u2029]|\r(?!\n|$)/g;

/** The mark of one control character. */
export function controlMark(character: string): ControlMark {
  const code = character.codePointAt(0) ?? 0;
  const hex = `U+${code.toString(16).toUpperCase().padStart(4, "0")}`;
  if (code < 0x20) return { label: C0[code]!, name: `Control character ${hex}` };
  if (code === 0x7f) return { label: "DEL", name: `Control character ${hex}` };
  const direction = DIRECTION[code];
  if (direction) return { label: hex, name: direction };
  if (code === 0x2028 || code === 0x2029) return { label: hex, name: code === 0x2028 ? "Line separator" : "Paragraph separator" };
  return { label: hex, name: `Control character ${hex}` };
}

/**
 * The text's pieces, each control character a mark. `lines`: the text is
 * lines (a file, a command, a preview): tabs and line ends stay as they are.
 */
export function splitControls(text: string, lines = false): Piece[] {
  const pattern = lines ? IN_LINES : IN_NAME;
  pattern.lastIndex = 0;
  if (!pattern.test(text)) return [text];
  const pieces: Piece[] = [];
  let last = 0;
  pattern.lastIndex = 0;
  for (let match = pattern.exec(text); match; match = pattern.exec(text)) {
    if (match.index > last) pieces.push(text.slice(last, match.index));
    pieces.push(controlMark(match[0]));
    last = pattern.lastIndex;
  }
  if (last < text.length) pieces.push(text.slice(last));
  return pieces;
}

/** The text with each control character written as its mark in angle brackets, for where only plain text goes (a label, a tooltip). */
export function withControlsShown(text: string, lines = false): string {
  return splitControls(text, lines)
    .map((piece) => (typeof piece === "string" ? piece : `⟨${piece.label}⟩`))
    .join("");
}

// A mark in markup: the same element the components draw.
const markMarkup = (mark: ControlMark) => `<span class="quen-mark" title="${mark.name}">${mark.label}</span>`;

/** Escaped text (no markup in it) with its direction controls as marks' markup. */
export function markDirectionIn(escaped: string): string {
  return escaped.replace(DIRECTION_CONTROLS, (character) => markMarkup(controlMark(character)));
}
