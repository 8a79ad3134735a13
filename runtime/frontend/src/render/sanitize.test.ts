import { describe, expect, test } from "vitest";
import { markdownToSafeHtml } from "./markdown";
import { sanitizeToFragment, sanitizeToString } from "./sanitize";
import { MarkdownView } from "./stream";

const HOSTILE: [string, string][] = [
  ["a script element", "<script>alert(1)</script>"],
  ["a script inside a paragraph", "Hello <script>alert(1)</script> there"],
  ["an event handler on a picture", '<img src="x" onerror="alert(1)">'],
  ["an svg with onload", "<svg onload=alert(1)><circle/></svg>"],
  ["an iframe", '<iframe src="https://evil.example/"></iframe>'],
  ["a raw javascript link", '<a href="javascript:alert(1)">x</a>'],
  ["a Markdown javascript link", "[click](javascript:alert(1))"],
  ["a javascript link in mixed case", "[click](JaVaScRiPt:alert(1))"],
  ["an entity-hidden javascript link", "[click](&#106;avascript:alert(1))"],
  ["a javascript autolink", "<javascript:alert(1)>"],
  ["a javascript reference", "[click][r]\n\n[r]: javascript:alert(1)"],
  ["a javascript picture", "![pic](javascript:alert(1))"],
  ["a data link", "[x](data:text/html;base64,PHNjcmlwdD5hbGVydCgxKTwvc2NyaXB0Pg==)"],
  ["a vbscript link", "[x](vbscript:msgbox(1))"],
  ["a style attribute", '<p style="color:red">red</p>'],
  ["a style element", "<style>body{display:none}</style>"],
  ["an event handler in a table", '| a |\n|---|\n| <b onmouseover="alert(1)">x</b> |'],
  ["a script in a code span", "`<script>alert(1)</script>`"],
  ["a form", '<form action="https://evil.example/"><input name="p"></form>'],
  ["an html comment hiding a script", "<!-- --><script>alert(1)</script><!-- -->"],
];

function check(root: Element): void {
  expect(root.querySelectorAll("script, style, iframe, svg, object, embed, form")).toHaveLength(0);
  for (const element of root.querySelectorAll("*")) {
    for (const attribute of element.getAttributeNames()) {
      expect(attribute.startsWith("on"), `${element.tagName} ${attribute}`).toBe(false);
      expect(attribute).not.toBe("style");
    }
    for (const name of ["href", "src"]) {
      const value = element.getAttribute(name);
      if (value !== null) expect(value).toMatch(/^(https?:|mailto:|tel:|brackmoor-image:)/i);
    }
  }
}

describe.each(HOSTILE)("%s", (_name, text) => {
  test("never reaches the DOM, as HTML text or as a stream", () => {
    const html = markdownToSafeHtml(text);
    // Shown as text is fine (escaped); inside a tag, never.
    expect(html).not.toMatch(/<(script|style|iframe|svg|form)\b/i);
    expect(html).not.toMatch(/<[^>]*\s(on\w+|style)\s*=/i);
    expect(html).not.toMatch(/<[^>]*\s(href|src)\s*=\s*["']?\s*(javascript|data|vbscript):/i);
    const parsed = document.createElement("div");
    parsed.innerHTML = html;
    check(parsed);

    const root = document.createElement("div");
    const view = new MarkdownView(root);
    let sofar = "";
    for (const ch of text) {
      sofar += ch;
      view.render(sofar, false);
      check(root);
    }
    view.render(sofar, true);
    check(root);
  });
});

describe("raw HTML", () => {
  test("is shown as the text it is", () => {
    const root = document.createElement("div");
    root.innerHTML = markdownToSafeHtml('Say <b>hi</b>\n\n<div class="x">block</div>\n');
    expect(root.querySelector("b")).toBeNull();
    expect(root.textContent).toContain("Say <b>hi</b>");
    expect(root.textContent).toContain('<div class="x">block</div>');
  });
});

const LINKS: [string, string, string | null][] = [
  ["[a](https://example.com/x)", "a (example.com)", "https://example.com/x"],
  ["[a](http://example.com)", "a (example.com)", "http://example.com"],
  ["[mail](mailto:me@example.com)", "mail (me@example.com)", "mailto:me@example.com"],
  ["[call](tel:+15550100)", "call (+15550100)", "tel:+15550100"],
  ["<https://auto.example/>", "https://auto.example/", "https://auto.example/"],
  ["www.example.com", "www.example.com", "http://www.example.com"],
  ["me@example.com", "me@example.com", "mailto:me@example.com"],
  ["[a](javascript:alert(1))", "a", null],
  ["[a](file:///etc/passwd)", "a", null],
  ["[a](ftp://example.com/)", "a", null],
  ["[a](relative/path)", "a", null],
  ["[a](#fragment)", "a", null],
  ["[a](//example.com/x)", "a", null],
  ["![p](https://example.com/p.png)", "p (example.com)", "https://example.com/p.png"],
];

describe("links", () => {
  test.each(LINKS)("%s", (text, label, href) => {
    const root = document.createElement("div");
    root.innerHTML = markdownToSafeHtml(text);
    const anchors = root.querySelectorAll("a");
    expect(root.textContent?.trim()).toBe(label);
    expect(root.querySelector("img")).toBeNull();
    if (href === null) {
      expect(anchors).toHaveLength(0);
      return;
    }
    expect(anchors).toHaveLength(1);
    const anchor = anchors[0]!;
    expect(anchor.getAttribute("href")).toBe(href);
    expect(anchor.getAttribute("target")).toBe("_blank");
    expect(anchor.getAttribute("rel")).toBe("noopener noreferrer");
  });

  test("a saved picture shows; its address is the shell's", () => {
    const root = document.createElement("div");
    root.innerHTML = markdownToSafeHtml("![chart](brackmoor-image://saved/ab12.png)");
    expect(root.querySelector("img")?.getAttribute("src")).toBe("brackmoor-image://saved/ab12.png");
    expect(root.querySelector("img")?.getAttribute("alt")).toBe("chart");
  });
});

// The sanitizer on its own, as if markup had slipped past the renderer.
const MARKUP: [string, string, string][] = [
  ["a script", "<p>a</p><script>alert(1)</script>", "<p>a</p>"],
  ["a handler", '<p onclick="x()">a</p>', "<p>a</p>"],
  ["a style attribute", '<p style="color:red">a</p>', "<p>a</p>"],
  ["a javascript link", '<a href="javascript:alert(1)">a</a>', "<a>a</a>"],
  ["a relative link", '<a href="/settings">a</a>', "<a>a</a>"],
  [
    "a web link",
    '<a href="https://x.example/">a</a>',
    '<a href="https://x.example/" target="_blank" rel="noopener noreferrer" data-href="https://x.example/">a</a>',
  ],
  [
    "a link that opens in place",
    '<a href="mailto:a@x.example" target="_self">a</a>',
    '<a href="mailto:a@x.example" target="_blank" rel="noopener noreferrer" data-href="mailto:a@x.example">a</a>',
  ],
  [
    "a link whose shown address is not its own",
    '<a href="https://evil.example/" data-href="https://good.example/" title="https://good.example/">a</a>',
    '<a href="https://evil.example/" data-href="https://evil.example/" target="_blank" rel="noopener noreferrer">a</a>',
  ],
  ["a shown address on a link that opens nothing", '<a href="javascript:x()" data-href="https://good.example/">a</a>', "<a>a</a>"],
  ["a web picture", '<img src="https://x.example/p.png" alt="p">', '<img alt="p">'],
  ["a saved picture", '<img src="brackmoor-image://saved/a.png">', '<img src="brackmoor-image://saved/a.png">'],
  ["a checkbox", '<input checked="" disabled="" type="checkbox">', '<input checked="" disabled="" type="checkbox">'],
  ["a table cell's alignment", '<td align="right">1</td>', '<td align="right">1</td>'],
];

// Each form in turn, so that one form's rules never stand in for the other's.
const asFragment = (markup: string): string => {
  const holder = document.createElement("div");
  holder.append(sanitizeToFragment(markup));
  return holder.innerHTML;
};

describe.each([
  ["as text", sanitizeToString],
  ["as nodes", asFragment],
])("the sanitizer, %s", (_form, sanitize) => {
  test.each(MARKUP)("%s", (_name, markup, expected) => {
    const wrap = (html: string) => `<table><tbody><tr>${html}</tr></tbody></table>`;
    if (markup.startsWith("<td")) expect(sanitize(wrap(markup))).toBe(wrap(expected));
    else expect(sanitize(markup)).toBe(expected);
  });
});
