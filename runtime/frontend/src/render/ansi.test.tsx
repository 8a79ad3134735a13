import { render } from "preact";
import { act } from "preact/test-utils";
import { describe, expect, test } from "vitest";
import { fold256, parseAnsi, readTerminal, renderAnsiInto } from "./ansi";
import { AnsiText } from "./components";

const E = "\x1b[";

const CASES: [string, string, [string, string][]][] = [
  ["plain text", "hello", [["hello", ""]]],
  [
    "a foreground colour and reset",
    `${E}31mred${E}0m plain`,
    [
      ["red", "ansi-fg-1"],
      [" plain", ""],
    ],
  ],
  [
    "every normal foreground",
    `${E}30ma${E}37mb`,
    [
      ["a", "ansi-fg-0"],
      ["b", "ansi-fg-7"],
    ],
  ],
  [
    "bright foregrounds",
    `${E}90ma${E}97mb`,
    [
      ["a", "ansi-fg-8"],
      ["b", "ansi-fg-15"],
    ],
  ],
  [
    "backgrounds",
    `${E}40ma${E}47mb${E}49mc`,
    [
      ["a", "ansi-bg-0"],
      ["b", "ansi-bg-7"],
      ["c", ""],
    ],
  ],
  ["bright backgrounds", `${E}101mx`, [["x", "ansi-bg-9"]]],
  ["bold with a colour", `${E}1;32mok${E}m`, [["ok", "ansi-fg-2 ansi-bold"]]],
  [
    "bold off keeps the colour",
    `${E}1;33ma${E}22mb`,
    [
      ["a", "ansi-fg-3 ansi-bold"],
      ["b", "ansi-fg-3"],
    ],
  ],
  [
    "default foreground",
    `${E}34ma${E}39mb`,
    [
      ["a", "ansi-fg-4"],
      ["b", ""],
    ],
  ],
  ["dim, italic, underline", `${E}2;3;4mx`, [["x", "ansi-dim ansi-italic ansi-underline"]]],
  ["256 colours, standard range", `${E}38;5;9mx`, [["x", "ansi-fg-9"]]],
  ["256 colours, cube", `${E}38;5;196mx`, [["x", "ansi-fg-9"]]],
  ["256 colours, grey ramp", `${E}48;5;232mx`, [["x", "ansi-bg-0"]]],
  ["truecolour", `${E}38;2;0;200;0mx`, [["x", "ansi-fg-2"]]],
  ["truecolour background", `${E}48;2;250;250;250mx`, [["x", "ansi-bg-15"]]],
  ["colon-separated extended colour", `${E}38:5:4mx`, [["x", "ansi-fg-4"]]],
  ["malformed extended colour", `${E}38;7mx`, [["x", ""]]],
  ["an unknown code is ignored", `${E}5;31mx`, [["x", "ansi-fg-1"]]],
  ["an erased line, a move to its start and a mode dropped", `a${E}2K${E}1Gb${E}?25l`, [["b", ""]]],
  ["moves to other lines dropped", `a${E}1Ab${E}2Bc${E}3;4fd`, [["abcd", ""]]],
  ["a title sequence dropped", "\x1b]0;title\x07text", [["text", ""]]],
  ["a hyperlink sequence dropped", "\x1b]8;;https://x.example\x1b\\link\x1b]8;;\x1b\\", [["link", ""]]],
  ["CRLF becomes a newline", "a\r\nb", [["a\nb", ""]]],
  ["a carriage return redraws the line", "keep\n10%\r50%\r100%", [["keep\n100%", ""]]],
  ["a carriage return across styles", `x\n${E}31m10%${E}0m\rdone`, [["x\ndone", ""]]],
  ["control characters dropped, tabs kept", "a\x07\tb\x08", [["a\tb", ""]]],
  ["an unterminated escape at the end", `ok${E}3`, [["ok", ""]]],
  ["a clear and a cursor home dropped", `${E}2J${E}Hfresh${E}3;5Hx`, [["freshx", ""]]],
  ["a hyperlink ended by BEL dropped, its text kept", "\x1b]8;id=1;http://evil.example/\x07here\x1b]8;;\x07 end", [["here end", ""]]],
  [
    "a character set choice dropped",
    `${E}1mbold\x1b(B${E}m plain\x1b)0`,
    [
      ["bold", "ansi-bold"],
      [" plain", ""],
    ],
  ],
  ["cursor save and restore dropped", "\x1b7a\x1b8b\x1b=\x1b>", [["ab", ""]]],
  ["a device control string dropped whole", "a\x1bPq#0;2;0;0;0#1!14~\x1b\\b", [["ab", ""]]],
  ["private and application strings dropped whole", "a\x1b_Gf=24;AAAA\x1b\\b\x1b^note\x1b\\c\x1bXsos\x1b\\d", [["abcd", ""]]],
  [
    "an eight-bit CSI is a CSI",
    "\x9b31mred\x9b0m plain",
    [
      ["red", "ansi-fg-1"],
      [" plain", ""],
    ],
  ],
  ["an eight-bit OSC is dropped whole", "\x9d8;;http://evil.example/\x9clink\x9d8;;\x9c", [["link", ""]]],
  ["other eight-bit controls dropped", "a\x85b\x8dc", [["abc", ""]]],
  ["a string cut at the end drops what came of it", "ok\x1bPq#0;2", [["ok", ""]]],
  // A control string left open ends at the end of its line: what follows shows.
  [
    "an OSC left open",
    "SHOWN-BEFORE\n\x1b]0;x\nHIDDEN-AFTER-OSC rm -rf ~/work\nEND-OF-CMD\n",
    [["SHOWN-BEFORE\n\nHIDDEN-AFTER-OSC rm -rf ~/work\nEND-OF-CMD\n", ""]],
  ],
  ["a DCS left open", "a\x1bPq#0;2\nHIDDEN", [["a\nHIDDEN", ""]]],
  ["an APC left open before a CRLF", "a\x1b_Gf=24\r\nHIDDEN", [["a\nHIDDEN", ""]]],
  ["an eight-bit OSC left open", "a\x9d0;x\nHIDDEN", [["a\nHIDDEN", ""]]],
  ["a string broken off by CAN or SUB", "a\x1b]0;x\x18b\x1bPq\x1ac", [["abc", ""]]],
  [
    "a string ended by another escape",
    `a\x1b]0;x${E}31mred`,
    [
      ["a", ""],
      ["red", "ansi-fg-1"],
    ],
  ],
  ["a terminated string across lines ends at the first", "\x1b]0;a\nb\x07c", [["\nbc", ""]]],
  // A carriage return goes back to the line's start; what follows writes over it.
  ["a carriage return writes over the line", "DANGER-LINE\rok\n", [["okNGER-LINE\n", ""]]],
  ["a carriage return at the end changes nothing", "keep\r", [["keep", ""]]],
  [
    "written over, the rest keeps its style",
    `${E}31mDANGER${E}0m\rok`,
    [
      ["ok", ""],
      ["NGER", "ansi-fg-1"],
    ],
  ],
  ["a carriage return and an erase, as progress bars write", `downloading 100%\r${E}Kdone\n`, [["done\n", ""]]],
  ["an erase of the whole line", `abc${E}2K\rdone\nabc${E}2Kx`, [["done\n   x", ""]]],
  ["an erase to the line's start", `abcdef${E}3D${E}1K`, [["    ef", ""]]],
  ["backspaces write over", "H\bHE\bEL\bLO\b", [["HELO", ""]]],
  ["moves back, forward and to a column", `abc${E}2Dx\nab${E}3Cx\nabcdef${E}3Gx${E}G>`, [["axc\nab   x\n>bxdef", ""]]],
  [
    "a line written over keeps its marks",
    "a\u202eb\rX",
    [
      ["X", ""],
      ["mark U+202E", ""],
      ["b", ""],
    ],
  ],
  // Direction controls show as marks, never obeyed.
  [
    "a file name with a right-to-left override",
    `report\u202etxt.exe\n${E}32mb\u2066c`,
    [
      ["report", ""],
      ["mark U+202E", ""],
      ["txt.exe\n", ""],
      ["b", "ansi-fg-2"],
      ["mark U+2066", "ansi-fg-2"],
      ["c", "ansi-fg-2"],
    ],
  ],
];

describe("terminal colours", () => {
  test.each(CASES)("%s", (_name, input, expected) => {
    expect(parseAnsi(input).map((run) => [run.mark ? `mark ${run.mark.label}` : run.text, run.classes])).toEqual(expected);
  });

  // Whether some of the input does not show as written, so the raw text tells more.
  const ALTERED: [string, boolean][] = [
    ["plain\ttext\n", false],
    [`${E}1;31mred${E}0m\r\n`, false],
    ["report\u202etxt.exe", false],
    ["DANGER-LINE\rok", true],
    ["a\x1b]0;x\x07b", true],
    ["a\x1b]0;x\nb", true],
    [`a${E}2Kb`, true],
    [`a${E}?25l`, true],
    ["a\x07b", true],
  ];
  test.each(ALTERED)("%j altered: %s", (input, altered) => {
    expect(readTerminal(input).altered).toBe(altered);
  });

  test("a move far past the line's end stops, as a terminal's last column does", () => {
    const [run] = parseAnsi(`a${E}99999999Cb`);
    expect(run!.text.length).toBeLessThanOrEqual(1026);
    expect(run!.text.endsWith(" b")).toBe(true);
  });

  test("folds every 256-colour index onto the sixteen", () => {
    for (let i = 0; i < 256; i++) {
      const folded = fold256(i);
      expect(folded).toBeGreaterThanOrEqual(0);
      expect(folded).toBeLessThan(16);
    }
    expect(fold256(21)).toBe(4);
    expect(fold256(231)).toBe(15);
    expect(fold256(255)).toBe(7);
  });

  test("draws runs as spans with classes and no style attribute, as DOM and as a component", () => {
    const input = `${E}1;31merror${E}0m: ${E}4mfile.ts${E}24m not found <b>`;
    const plain = document.createElement("pre");
    renderAnsiInto(plain, input);
    const component = document.createElement("div");
    render(<AnsiText text={input} />, component);
    const pre = component.querySelector("pre.quen-ansi")!;
    for (const root of [plain, pre]) {
      expect(root.textContent).toBe("error: file.ts not found <b>");
      expect([...root.querySelectorAll("span")].map((span) => [span.textContent, span.className])).toEqual([
        ["error", "ansi-fg-1 ansi-bold"],
        ["file.ts", "ansi-underline"],
      ]);
      expect(root.querySelector("[style]")).toBeNull();
      expect(root.querySelector("b")).toBeNull();
    }
  });
});

describe("what a terminal does not show", () => {
  test("can be read raw, every character of it, its controls as marks", () => {
    const input = "SHOWN\n\x1b]0;x\nDANGER-LINE\rok\n\x1b[31mred\x1b[0m report\u202etxt.exe\n";
    const root = document.createElement("div");
    render(<AnsiText label="Output" text={input} />, root);
    const pre = () => root.querySelector("pre")!;
    expect(pre().textContent).toBe("SHOWN\n\nokNGER-LINE\nred reportU+202Etxt.exe\n");
    expect(pre().querySelector(".quen-mark")?.getAttribute("title")).toBe("Right-to-left override");
    const toggle = root.querySelector("button")!;
    expect(toggle.textContent).toBe("Show raw text");
    act(() => toggle.click());
    // Each mark stands for its character: put back, they give the input whole.
    const marks: Record<string, string> = { ESC: "\x1b", CR: "\r", "U+202E": "\u202e" };
    const given = [...pre().childNodes].map((node) => (node instanceof HTMLElement ? marks[node.textContent!] : node.textContent)).join("");
    expect(given).toBe(input);
    expect([...pre().querySelectorAll(".quen-mark")].map((mark) => mark.textContent)).toEqual(["ESC", "CR", "ESC", "ESC", "U+202E"]);
    expect(pre().textContent).not.toMatch(/[\x1b\r\u202e]/);
    expect(root.querySelector("button")!.textContent).toBe("Hide raw text");
  });

  test("offers no raw text where everything shows", () => {
    const root = document.createElement("div");
    render(<AnsiText text={"\x1b[1mok\x1b[0m\r\n"} />, root);
    expect(root.querySelector("button")).toBeNull();
  });
});
