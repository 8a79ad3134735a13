import { Lexer, Parser } from "marked";
import { describe, expect, test, vi } from "vitest";
import { EDGES, MIXED, UNCLOSED } from "./fixtures";
import { CODE_CHUNK_LINES, flatCodeHtml, LINES_CLASS } from "./code-lines";
import { BlockModel } from "./markdown";
import { MarkdownView } from "./stream";

async function renderWhole(text: string): Promise<HTMLElement> {
  const root = document.createElement("div");
  const view = new MarkdownView(root);
  view.render(text, true);
  await view.settled();
  return root;
}

async function renderPieces(pieces: string[]): Promise<{ root: HTMLElement; view: MarkdownView }> {
  const root = document.createElement("div");
  const view = new MarkdownView(root);
  let text = "";
  for (const piece of pieces) {
    text += piece;
    view.render(text, false);
  }
  view.render(text, true);
  await view.settled();
  return { root, view };
}

function cutAt(text: string, at: number): string[] {
  return [text.slice(0, at), text.slice(at)];
}

function chunks(text: string, seed: number): string[] {
  // A small deterministic generator: pieces of 1 to 9 characters.
  const pieces: string[] = [];
  let state = seed;
  for (let at = 0; at < text.length;) {
    state = (state * 1103515245 + 12345) % 2147483648;
    const size = 1 + (state % 9);
    pieces.push(text.slice(at, at + size));
    at += size;
  }
  return pieces;
}

const FIXTURES: [string, string][] = [
  ["mixed blocks", MIXED],
  ["blocks that could still join the one before", EDGES],
  ["a fence left open", UNCLOSED],
];

describe.each(FIXTURES)("streaming %s", (_name, text) => {
  test("gives the same DOM as the whole text, cut at every point", async () => {
    const whole = (await renderWhole(text)).innerHTML;
    for (let at = 0; at <= text.length; at++) {
      const { root } = await renderPieces(cutAt(text, at));
      if (root.innerHTML !== whole) {
        expect({ at, html: root.innerHTML }).toEqual({ at, html: whole });
      }
    }
  });

  test("gives the same DOM one character at a time and in uneven pieces", async () => {
    const whole = (await renderWhole(text)).innerHTML;
    expect((await renderPieces([...text])).root.innerHTML).toBe(whole);
    for (const seed of [1, 7, 42]) {
      expect((await renderPieces(chunks(text, seed))).root.innerHTML).toBe(whole);
    }
  });

  test("shows at every step what a fresh render of the text so far shows", () => {
    const root = document.createElement("div");
    const view = new MarkdownView(root);
    for (let at = 1; at <= text.length; at++) {
      view.render(text.slice(0, at), false);
      const fresh = document.createElement("div");
      new MarkdownView(fresh).render(text.slice(0, at), false);
      if (root.innerHTML !== fresh.innerHTML) {
        expect({ at, html: root.innerHTML }).toEqual({ at, html: fresh.innerHTML });
      }
    }
  });

  test("lexes each finished block once and never again", () => {
    const model = new BlockModel();
    const finalRenders: string[] = [];
    model.onRender = (raw, final) => {
      if (final) finalRenders.push(raw);
    };
    let sofar = "";
    for (const piece of [...text]) {
      sofar += piece;
      const before = model.stats.blockLexes;
      const scansBefore = model.stats.scans;
      const update = model.update(sofar, false);
      // Per update: one lex for each block that just finished, one for the tail.
      expect(model.stats.blockLexes - before).toBeLessThanOrEqual(update.finished.length + 1);
      expect(model.stats.scans - scansBefore).toBeLessThanOrEqual(1);
    }
    model.update(sofar, true);
    expect(finalRenders).toEqual(model.finalBlocks.map((block) => block.raw));
    expect(model.finalBlocks.map((block) => block.raw).join("")).toBe(text);
  });

  test("hands marked nothing from a finished block again", () => {
    // What marked scans and lexes in an update lies in what was unfinished
    // when the update began, and it lexes only the blocks that just finished
    // and the tail.
    const lex = vi.spyOn(Lexer.prototype, "lex");
    const blockTokens = vi.spyOn(Lexer.prototype, "blockTokens");
    const parse = vi.spyOn(Parser.prototype, "parse");
    try {
      const model = new BlockModel();
      let sofar = "";
      for (const piece of chunks(text, 3)) {
        sofar += piece;
        const finishedBefore = model.finalBlocks.length;
        const rest = sofar.slice(model.finalBlocks.reduce((sum, block) => sum + block.raw.length, 0));
        for (const spy of [lex, blockTokens, parse]) spy.mockClear();
        model.update(sofar, false);
        const scan = blockTokens.mock.calls[0];
        if (scan) expect(rest).toBe(scan[0]);
        for (const [src] of lex.mock.calls) expect(rest).toContain(src);
        expect(lex.mock.calls.length).toBeLessThanOrEqual(model.finalBlocks.length - finishedBefore + 1);
        expect(parse.mock.calls.length).toBeGreaterThanOrEqual(lex.mock.calls.length);
      }
    } finally {
      for (const spy of [lex, blockTokens, parse]) spy.mockRestore();
    }
  });
});

describe("the DOM of a stream", () => {
  test("keeps a finished block's element and leaves it untouched", () => {
    const root = document.createElement("div");
    const view = new MarkdownView(root);
    // The first block is final once the next one's first line is complete.
    view.render("First paragraph.\n\nSecond", false);
    expect(view.model.finalBlocks).toHaveLength(0);
    view.render("First paragraph.\n\nSecond\n", false);
    expect(view.model.finalBlocks).toHaveLength(1);
    const first = root.firstElementChild!;
    const firstHtml = first.outerHTML;
    expect(first.textContent?.trim()).toBe("First paragraph.");
    let text = "First paragraph.\n\nSecond\n";
    for (const piece of ["line", ".\n\n- a", "\n- b\n\nEnd"]) {
      text += piece;
      view.render(text, false);
      expect(root.firstElementChild).toBe(first);
      expect(first.outerHTML).toBe(firstHtml);
    }
  });

  test("shows a fenced code block in one element from its first line to its colours", async () => {
    // Lines that start with no space: under happy-dom the sanitizer doubles a text's leading spaces.
    const code = ["let total = 0;", ...Array.from({ length: 140 }, (_, i) => `total += step(${i}); // ${i % 7}`)].join("\n");
    const text = "Before.\n\n```ts\n" + code + "\n```\n\nAfter the code.\n\nEnd.";
    const root = document.createElement("div");
    document.body.append(root);
    const view = new MarkdownView(root);
    const openedAt = text.indexOf("```ts\n") + 6;
    const closedAt = text.indexOf("```\n\nAfter") + 4;
    let element: Element | null = null;
    let sofar = "";
    for (const piece of chunks(text, 3)) {
      sofar += piece;
      view.render(sofar, false);
      // Until the opening fence's line ends, the block may still be the paragraph's.
      const shown = sofar.length >= openedAt ? root.querySelector("pre > code") : null;
      if (!shown) continue;
      element ??= shown;
      expect(shown, JSON.stringify(piece)).toBe(element);
      // Its lines: the element's own text, then blocks of as many lines each.
      const pieces = [...shown.childNodes];
      expect(pieces.slice(1).every((block) => (block as Element).classList?.contains(LINES_CLASS))).toBe(true);
      for (const block of pieces) {
        expect((block.textContent ?? "").split("\n").length - 1).toBeLessThanOrEqual(CODE_CHUNK_LINES);
      }
      // Final as soon as the closing fence's line has ended: nothing after it can change it.
      const final = view.model.finalBlocks.some((block) => block.fence);
      expect(final, JSON.stringify(sofar.slice(-12))).toBe(sofar.length >= closedAt);
    }
    view.render(text, true);
    await view.settled();
    expect(root.querySelector("pre > code")).toBe(element);
    expect(element!.getAttribute("data-hl")).toBe("done");
    expect(element!.textContent).toBe(code);
    const whole = document.createElement("div");
    document.body.append(whole);
    const fresh = new MarkdownView(whole);
    fresh.render(text, true);
    await fresh.settled();
    expect(flatCodeHtml(root)).toBe(flatCodeHtml(whole));
    root.remove();
    whole.remove();
  });

  test("writes nothing when an update changes no markup", () => {
    const root = document.createElement("div");
    const view = new MarkdownView(root);
    view.render("Hello", false);
    const commits = view.commits;
    view.render("Hello", false);
    expect(view.commits).toBe(commits);
  });

  test("starts over when the text no longer continues what was shown", () => {
    const root = document.createElement("div");
    const view = new MarkdownView(root);
    view.render("Alpha\n\nBeta\n\nGam", false);
    view.render("Other text", false);
    expect(root.textContent?.trim()).toBe("Other text");
    expect(root.children).toHaveLength(1);
  });

  test("shows the structure of each kind of block", async () => {
    const root = await renderWhole(MIXED);
    expect(root.querySelector("h1")?.textContent).toBe("Release notes");
    expect([...root.querySelectorAll("ul > li")].map((li) => li.textContent?.split("\n")[0]?.trim())).toEqual([
      "first item",
      "second item with code",
      "nested",
      "done",
    ]);
    expect(root.querySelector('li input[type="checkbox"]')?.hasAttribute("checked")).toBe(true);
    expect([...root.querySelectorAll("th")].map((th) => th.textContent)).toEqual(["Name", "Size"]);
    expect(root.querySelectorAll("tbody tr")).toHaveLength(2);
    expect(root.querySelector("blockquote")?.textContent).toContain("over two lines");
    expect(root.querySelectorAll("ol > li")).toHaveLength(2);
    expect(root.querySelector(".quen-raw")?.textContent).toBe('<div onclick="steal()">raw <script>alert(1)</script></div>');
  });

  test("resolves a reference only to a definition above it or in its block", async () => {
    const root = await renderWhole(EDGES);
    const links = [...root.querySelectorAll("a")].map((a) => [a.textContent, a.getAttribute("href")]);
    expect(links).toEqual([
      ["ref", "https://ref.example/"],
      ["later", "https://later.example/"],
    ]);
    expect(root.textContent).toContain("[later].");
  });
});
