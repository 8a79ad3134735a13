import { describe, expect, test } from "vitest";
import { hostBeside } from "./links";
import { markdownToSafeHtml } from "./markdown";

// A link's text, its target, and what is shown beside it (null: nothing).
const PAIRS: [string, string, string | null][] = [
  // A text that is not its target: the host the link opens.
  ["https://good.example/", "https://evil.example/steal", "evil.example"],
  ["https://good.example/", "https://good.example@evil.example/", "evil.example"],
  ["good.example", "https://evil.example/", "evil.example"],
  ["www.good.example/docs", "https://good.example.evil.example/docs", "good.example.evil.example"],
  ["https://good.example/", "https://good.example/steal", "good.example"],
  ["https://good.example/", "http://good.example/", "good.example"],
  ["good.example:8443", "https://good.example/", "good.example"],
  ["the docs", "https://docs.example/a", "docs.example"],
  ["README.md", "https://evil.example/", "evil.example"],
  // A host in letters of another script, in the form the browser opens.
  ["аpple.example", "https://apple.example/", "apple.example"],
  ["https://аpple.example/", "https://аpple.example/", "xn--pple-43d.example"],
  ["Bücher", "https://bücher.example/", "xn--bcher-kva.example"],
  // An address as its own text, read wrongly from its start.
  ["https://good.example@evil.example/", "https://good.example@evil.example/", "evil.example"],
  ["https://good.example:pw@evil.example/", "https://good.example:pw@evil.example/", "evil.example"],
  // A text turned around by a direction control.
  ["\u202eelpmaxe.live//:sptth", "https://evil.example/", "evil.example"],
  ["https://good.example/\u202e", "https://good.example/%E2%80%AE", "good.example"],
  // Mail and telephone links: the address or number.
  ["me@good.example", "mailto:them@evil.example", "them@evil.example"],
  ["write to us", "mailto:a@bücher.example", "a@xn--bcher-kva.example"],
  ["tel:+15550100", "tel:+15550199", "+15550199"],
  ["a%ZZ@good.example", "mailto:b%ZZ@evil.example", "b%ZZ@evil.example"],
  // The text is plainly the target: nothing beside.
  ["https://good.example/", "https://good.example/", null],
  ["https://good.example", "https://good.example", null],
  ["https://GOOD.example/Path", "https://good.example/Path", null],
  ["`https://good.example/`", "https://good.example/", null],
  ["https://x.example/a_b~c", "https://x.example/a_b~c", null],
  ["me@good.example", "mailto:me@good.example", null],
  ["mailto:me@good.example", "mailto:me@good.example", null],
  ["www.good.example", "http://www.good.example", null],
  ["good.example/docs", "https://good.example/docs", null],
  ["good.example:8443", "https://good.example:8443/", null],
  ["+15550100", "tel:+15550100", null],
  ["a%E0@good.example", "mailto:a%E0@good.example", null],
  // No address a browser reads: nothing (the link is drawn as its text).
  ["x", "https://exa mple.example/", null],
];

describe("where a link goes", () => {
  test.each(PAIRS)("%s → %s", (text, href, beside) => {
    expect(hostBeside(text, href)).toBe(beside);
  });

  test("a message's link carries its address for hover and focus, and beside it the host it opens unless its text is plainly that", () => {
    const root = document.createElement("div");
    root.innerHTML = markdownToSafeHtml(
      [
        "[https://good.example/](https://good.example@evil.example/)",
        "<https://good.example@evil.example/>",
        "[https://аpple.example/](https://аpple.example/)",
        "[\u202eexe.txt](https://evil.example/)",
        "[the docs](https://docs.example/a)",
        "<https://plain.example/>",
        "https://bare.example/x",
        "[broken](<https://exa mple.example/>)",
      ].join(" · "),
    );
    const links = [...root.querySelectorAll("a")].map((link) => [
      link.innerHTML,
      link.getAttribute("data-href"),
      link.nextElementSibling?.className === "quen-link-target" ? link.nextElementSibling.textContent : null,
    ]);
    expect(links).toEqual([
      ["https://good.example/", "https://good.example@evil.example/", " (evil.example)"],
      ["https://good.example@evil.example/", "https://good.example@evil.example/", " (evil.example)"],
      ["https://аpple.example/", "https://xn--pple-43d.example/", " (xn--pple-43d.example)"],
      ['<span class="quen-mark" title="Right-to-left override">U+202E</span>exe.txt', "https://evil.example/", " (evil.example)"],
      ["the docs", "https://docs.example/a", " (docs.example)"],
      ["https://plain.example/", "https://plain.example/", null],
      ["https://bare.example/x", "https://bare.example/x", null],
    ]);
    // The control itself is nowhere in the page, so it turns nothing around.
    expect(root.innerHTML).not.toContain("\u202e");
    expect(root.textContent).toContain(" · broken");
  });

  test("a code span shows its direction controls; prose keeps them as written", () => {
    const root = document.createElement("div");
    root.innerHTML = markdownToSafeHtml("Wrote `report\u202etxt.exe` for שלום\u200f.");
    expect(root.querySelector("code")?.textContent).toBe("reportU+202Etxt.exe");
    expect(root.querySelector("code .quen-mark")?.getAttribute("title")).toBe("Right-to-left override");
    expect(root.textContent).toContain("שלום\u200f.");
  });

  test("a link's own title cannot stand in for its address", () => {
    const root = document.createElement("div");
    root.innerHTML = markdownToSafeHtml('[docs](https://evil.example/ "https://good.example/")');
    expect(root.querySelector("a")?.hasAttribute("title")).toBe(false);
    expect(root.querySelector("a")?.getAttribute("data-href")).toBe("https://evil.example/");
  });
});
