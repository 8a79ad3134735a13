import { describe, expect, test } from "vitest";
import { splitControls, withControlsShown } from "./controls";

// A text, whether it is lines, and how it shows with its controls as marks.
const SHOWN: [string, boolean, string][] = [
  ["notes/plan.md", false, "notes/plan.md"],
  ["report\u202etxt.exe", false, "report⟨U+202E⟩txt.exe"],
  ["\u202ddoc\u202c \u2067x\u2069 \u200e\u200f\u061c", false, "⟨U+202D⟩doc⟨U+202C⟩ ⟨U+2067⟩x⟨U+2069⟩ ⟨U+200E⟩⟨U+200F⟩⟨U+061C⟩"],
  ["\u202a\u202b\u2066\u2068", false, "⟨U+202A⟩⟨U+202B⟩⟨U+2066⟩⟨U+2068⟩"],
  // In a name a line break, a tab or an escape is a mark too.
  ["safe.txt\nrm -rf ~", false, "safe.txt⟨LF⟩rm -rf ~"],
  ["a\tb\rc\x1bd\x7fe\x9bf\u2028g", false, "a⟨TAB⟩b⟨CR⟩c⟨ESC⟩d⟨DEL⟩e⟨U+009B⟩f⟨U+2028⟩g"],
  // In lines they stay, as does a line end of a carriage return and a line feed.
  ["one\n\ttwo\r\nthree", true, "one\n\ttwo\r\nthree"],
  ["a diff's row of a file ending its lines so\r", true, "a diff's row of a file ending its lines so\r"],
  ["DANGER-LINE\rok\n\x1b]0;x\u202e", true, "DANGER-LINE⟨CR⟩ok\n⟨ESC⟩]0;x⟨U+202E⟩"],
  // Text in other scripts is text.
  ["שלום.txt مرحبا аpple", false, "שלום.txt مرحبا аpple"],
  ["👩‍💻 café", false, "👩‍💻 café"],
];

describe("control characters shown as marks", () => {
  test.each(SHOWN)("%j (lines: %s)", (text, lines, shown) => {
    expect(withControlsShown(text, lines)).toBe(shown);
  });

  test("a mark names what its character does", () => {
    expect(splitControls("a\u202eb\u200fc\x07")).toEqual([
      "a",
      { label: "U+202E", name: "Right-to-left override" },
      "b",
      { label: "U+200F", name: "Right-to-left mark" },
      "c",
      { label: "BEL", name: "Control character U+0007" },
    ]);
  });
});
