import { afterEach, describe, expect, test, vi } from "vitest";
import hljs from "highlight.js/lib/core";
import { flatCodeHtml } from "./code-lines";
import { HIGHLIGHT_SLICE, loadedGroups } from "./highlight";
import { sanitizeToString } from "./sanitize";
import { MarkdownView } from "./stream";

// This file's module state starts fresh: no language group is loaded until a
// closed code block asks for one.

function view(): { root: HTMLElement; view: MarkdownView } {
  const root = document.createElement("div");
  document.body.append(root);
  return { root, view: new MarkdownView(root) };
}

afterEach(() => {
  document.body.replaceChildren();
  vi.unstubAllGlobals();
});

describe("highlighting", () => {
  test("loads no language until a closed block names one, then only its group", async () => {
    const { root, view: v } = view();
    v.render("Text with `inline` code.\n\n```python\nprint('hi')\n", false);
    await v.settled();
    expect(loadedGroups().size).toBe(0);
    expect(root.querySelector("code.language-python")?.hasAttribute("data-hl")).toBe(false);

    v.render("Text with `inline` code.\n\n```python\nprint('hi')\n```\n", false);
    expect(root.querySelector("code.language-python")?.getAttribute("data-hl")).toBe("pending");
    await v.settled();
    expect([...loadedGroups()]).toEqual(["scripting"]);
    const code = root.querySelector("code.language-python")!;
    expect(code.getAttribute("data-hl")).toBe("done");
    expect(code.querySelector(".hljs-built_in, .hljs-string")).not.toBeNull();
    expect(code.textContent).toBe("print('hi')");
  });

  test("waits for the closing fence's line to end: a fence followed by more text is no fence", async () => {
    const { root, view: v } = view();
    const steps: [string, string | null][] = [
      ["```ts\nlet a = 1;\n``", null],
      ["```ts\nlet a = 1;\n```", null],
      ["```ts\nlet a = 1;\n```x", null],
      ["```ts\nlet a = 1;\n```x\n```\n", "pending"],
    ];
    for (const [text, state] of steps) {
      v.render(text, false);
      expect(root.querySelector("code")?.getAttribute("data-hl") ?? null, JSON.stringify(text)).toBe(state);
    }
    await v.settled();
    expect(root.querySelector("code")?.textContent).toBe("let a = 1;\n```x");
  });

  test("marks an open fence for highlighting when the message ends", async () => {
    const { root, view: v } = view();
    v.render("```js\nconst x = 1;\n", false);
    expect(root.querySelector("code")?.hasAttribute("data-hl")).toBe(false);
    v.render("```js\nconst x = 1;\n", true);
    await v.settled();
    expect(root.querySelector("code")?.getAttribute("data-hl")).toBe("done");
    expect(root.querySelector("code .hljs-keyword")?.textContent).toBe("const");
  });

  test("leaves a language it does not know as plain text", async () => {
    const { root, view: v } = view();
    v.render("```klingon\nQapla'\n```\n", true);
    await v.settled();
    expect(root.querySelector("code")?.getAttribute("data-hl")).toBe("plain");
    expect(root.querySelector("code")?.children).toHaveLength(0);
  });
});

describe("long code", () => {
  test("is coloured a slice at a time, exactly as if at once", async () => {
    // A comment and a template string that run across where slices end.
    const lines: string[] = [];
    const length = () => lines.join("\n").length;
    let i = 0;
    const fillTo = (size: number) => {
      while (length() < size) lines.push(`export const value${i}: number = compute(${i}, "s${i++}");`);
    };
    fillTo(HIGHLIGHT_SLICE - 200);
    lines.push("/* a comment", ...Array.from({ length: 12 }, (_, n) => `   line ${n} of it: const no = 1;`), "*/");
    fillTo(2 * HIGHLIGHT_SLICE - 200);
    lines.push("const t = `template", ...Array.from({ length: 12 }, (_, n) => `  ${n} const no = 1;`), "`;");
    fillTo(3 * HIGHLIGHT_SLICE);
    const code = lines.join("\n");
    const { root, view: v } = view();
    v.render("```ts\n" + code + "\n```\n", true);
    const element = root.querySelector<HTMLElement>("code")!;
    await v.settled();
    expect(element.getAttribute("data-hl")).toBe("done");
    const whole = sanitizeToString(hljs.highlight(code, { language: "typescript", ignoreIllegals: true }).value);
    expect(flatCodeHtml(element)).toBe(whole);
    expect(element.textContent).toBe(code);
  });

  test("writes its colours a slice a frame, each in place of as much plain code", async () => {
    const code = Array.from({ length: 500 }, (_, i) => `total += step(${i}); // ${i % 7}`).join("\n");
    const { root, view: v } = view();
    v.render("```ts\n" + code + "\n```\n", true);
    const element = root.querySelector<HTMLElement>("code")!;
    const writes: { elements: number; text: string }[] = [];
    const observer = new MutationObserver(() => writes.push({ elements: element.children.length, text: element.textContent ?? "" }));
    observer.observe(element, { childList: true, characterData: true, subtree: true });
    await v.settled();
    // Writes whose records the observer has not been handed yet count too.
    if (observer.takeRecords().length > 0) writes.push({ elements: element.children.length, text: element.textContent ?? "" });
    observer.disconnect();
    expect(element.getAttribute("data-hl")).toBe("done");
    // This DOM may hand the observer several frames' writes as one record on
    // a busy machine: how many frames it takes is the next test's, counted by
    // the frames themselves.
    expect(writes.length).toBeGreaterThan(0);
    for (const [index, write] of writes.entries()) {
      // Every write shows the whole code, more of it coloured than the one before.
      expect(write.text).toBe(code);
      if (index > 0) expect(write.elements).toBeGreaterThan(writes[index - 1]!.elements);
    }
    expect(flatCodeHtml(element)).toBe(sanitizeToString(hljs.highlight(code, { language: "typescript", ignoreIllegals: true }).value));
  });

  test("writes each slice's colours inside the frame's one flush, not after it", async () => {
    const frames: FrameRequestCallback[] = [];
    vi.stubGlobal("requestAnimationFrame", (callback: FrameRequestCallback) => frames.push(callback));
    vi.stubGlobal("cancelAnimationFrame", () => undefined);
    const code = Array.from({ length: 500 }, (_, i) => `total += step(${i}); // ${i % 7}`).join("\n");
    const { root, view: v } = view();
    v.render("```ts\n" + code + "\n```\n", true);
    const element = root.querySelector<HTMLElement>("code")!;
    let written = 0;
    while (element.getAttribute("data-hl") !== "done") {
      // The colours are made in tasks of their own; then a frame is asked for.
      await vi.waitFor(() => expect(frames.length).toBeGreaterThan(0));
      const before = element.children.length;
      frames.shift()!(performance.now());
      // Written by the time the frame's callback returns, before any microtask.
      expect(element.children.length).toBe(before + 1);
      written++;
    }
    expect(written).toBeGreaterThanOrEqual(Math.floor(code.length / HIGHLIGHT_SLICE));
    expect(element.textContent).toBe(code);
  });

  test("colours the whole code when a find marked text in it between two slices", async () => {
    const code = Array.from({ length: 500 }, (_, i) => `const v${i} = next(${i}); // ${i % 7}`).join("\n");
    const { root, view: v } = view();
    v.render("```js\n" + code + "\n```\n", true);
    const element = root.querySelector<HTMLElement>("code")!;
    let marked = false;
    const observer = new MutationObserver(() => {
      const plain = element.lastChild;
      if (marked || plain?.nodeType !== Node.TEXT_NODE || (plain as Text).length < 100) return;
      marked = true;
      // What a find does: the text found wrapped in a mark of its own.
      const found = (plain as Text).splitText(10);
      found.splitText(5);
      const mark = document.createElement("mark");
      found.replaceWith(mark);
      mark.append(found);
    });
    observer.observe(element, { childList: true });
    await v.settled();
    observer.disconnect();
    expect(marked).toBe(true);
    expect(element.getAttribute("data-hl")).toBe("done");
    expect(element.textContent).toBe(code);
    expect(flatCodeHtml(element)).toBe(sanitizeToString(hljs.highlight(code, { language: "javascript", ignoreIllegals: true }).value));
  });

  test("stops colouring a block that left the page", async () => {
    const code = Array.from({ length: 500 }, (_, i) => `const v${i} = next(${i}); // ${i % 7}`).join("\n");
    const { root, view: v } = view();
    v.render("```js\n" + code + "\n```\n", true);
    const element = root.querySelector<HTMLElement>("code")!;
    root.remove();
    await v.settled();
    expect(element.getAttribute("data-hl")).toBe("pending");
  });
});

describe("the copy button", () => {
  test("is named Copy code and copies the code without its fences", async () => {
    const writeText = vi.fn(async (_text: string) => {});
    vi.stubGlobal("navigator", { clipboard: { writeText } });
    const { root, view: v } = view();
    const code = 'fn main() {\n    println!("hi");\n}';
    v.render("Before\n\n```rust\n" + code + "\n```\n\nAfter\n", true);
    await v.settled();
    const button = root.querySelector<HTMLButtonElement>("button.quen-copy")!;
    expect(button.getAttribute("aria-label")).toBe("Copy code");
    expect(button.getAttribute("type")).toBe("button");
    button.click();
    await vi.waitFor(() => expect(button.getAttribute("data-copied")).toBe("true"));
    expect(writeText).toHaveBeenCalledWith(code);
  });

  test("each block copies its own code", async () => {
    const writeText = vi.fn(async (_text: string) => {});
    vi.stubGlobal("navigator", { clipboard: { writeText } });
    const { root, view: v } = view();
    v.render("~~~\nfirst\n~~~\n\n    second, indented\n\n```sh\nthird\n```\n", true);
    const buttons = root.querySelectorAll<HTMLButtonElement>("button.quen-copy");
    expect(buttons).toHaveLength(3);
    for (const button of buttons) button.click();
    await vi.waitFor(() => expect(writeText).toHaveBeenCalledTimes(3));
    expect(writeText.mock.calls.map((call) => call[0])).toEqual(["first", "second, indented", "third"]);
  });

  test("says so when the clipboard refuses", async () => {
    vi.stubGlobal("navigator", {
      clipboard: { writeText: async () => Promise.reject(new Error("denied")) },
    });
    const { root, view: v } = view();
    v.render("```\nx\n```\n", true);
    const button = root.querySelector<HTMLButtonElement>("button.quen-copy")!;
    button.click();
    await vi.waitFor(() => expect(button.getAttribute("data-copied")).toBe("false"));
  });
});
