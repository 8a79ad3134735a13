import { describe, expect, test } from "vitest";
import { targetBeside } from "./links";
import { markdownToSafeHtml } from "./markdown";

// A link's text, its target, and what is shown beside it (null: nothing).
const PAIRS: [string, string, string | null][] = [
  ["https://good.example/", "https://evil.example/steal", "https://evil.example/steal"],
  ["good.example", "https://evil.example/", "https://evil.example/"],
  ["www.good.example/docs", "https://good.example.evil.example/docs", "https://good.example.evil.example/docs"],
  ["https://good.example/", "https://good.example/steal", "https://good.example/steal"],
  ["https://good.example/", "http://good.example/", "http://good.example/"],
  ["good.example:8443", "https://good.example/", "https://good.example/"],
  ["аpple.example", "https://apple.example/", "https://apple.example/"],
  ["me@good.example", "mailto:them@evil.example", "mailto:them@evil.example"],
  ["tel:+15550100", "tel:+15550199", "tel:+15550199"],
  // The text names the target: nothing beside.
  ["https://good.example/", "https://good.example/", null],
  ["https://good.example", "https://good.example/", null],
  ["good.example", "https://good.example/", null],
  ["www.good.example", "http://good.example", null],
  ["GOOD.example/Path", "https://good.example/Path/", null],
  ["`https://good.example/`", "https://good.example/", null],
  ["me@good.example", "mailto:me@good.example", null],
  // A malformed escape is compared as written, not thrown.
  ["a%E0@good.example", "mailto:a%E0@good.example", null],
  ["a%ZZ@good.example", "mailto:b%ZZ@evil.example", "mailto:b%ZZ@evil.example"],
  // Text that names no address: nothing beside (the address shows on hover and focus).
  ["the docs", "https://evil.example/", null],
  ["v1.2", "https://evil.example/", null],
  ["README.md", "https://evil.example/", "https://evil.example/"],
  ["note: see", "https://evil.example/", null],
];

describe("where a link goes", () => {
  test.each(PAIRS)("%s → %s", (text, href, beside) => {
    expect(targetBeside(text, href)).toBe(beside);
  });

  test("a message's link carries its address for hover and focus, and a misleading one shows its target beside it", () => {
    const root = document.createElement("div");
    root.innerHTML = markdownToSafeHtml("[https://good.example/](https://evil.example/steal) and [the docs](https://docs.example/a)");
    const [misleading, plain] = [...root.querySelectorAll("a")];
    expect(misleading?.textContent).toBe("https://good.example/");
    expect(misleading?.getAttribute("data-href")).toBe("https://evil.example/steal");
    expect(misleading?.nextElementSibling?.className).toBe("quen-link-target");
    expect(misleading?.nextElementSibling?.textContent).toBe(" (https://evil.example/steal)");
    expect(plain?.getAttribute("data-href")).toBe("https://docs.example/a");
    expect(plain?.nextElementSibling).toBeNull();
    expect(root.textContent?.trim()).toBe("https://good.example/ (https://evil.example/steal) and the docs");
  });

  test("a link's own title cannot stand in for its address", () => {
    const root = document.createElement("div");
    root.innerHTML = markdownToSafeHtml('[docs](https://evil.example/ "https://good.example/")');
    expect(root.querySelector("a")?.hasAttribute("title")).toBe(false);
    expect(root.querySelector("a")?.getAttribute("data-href")).toBe("https://evil.example/");
  });
});
