import { describe, expect, it } from "vitest";
import { message } from "../../state/test-views";
import { clearMarks, findHits, firstHitFrom, hitText, markText, occurrences, stepHit } from "./find";

const chatMessages = [
  message("m0", "user", "Where is the Quillwort?"),
  message("m1", "assistant", "The quillwort grows by the pond; quillwort likes water.", {
    activities: [{ title: "Read file", detail: "notes/quillwort.md", status: "completed" }],
  }),
  message("m2", "user", "And the reeds?"),
  message("m3", "assistant", "", { error: "The model stopped: quillwort overload." }),
];

describe("finding text in the held messages", () => {
  it.each([
    [
      "a word in several messages, any case, each occurrence a hit",
      "quillwort",
      [
        ["m0", 0],
        ["m1", 0],
        ["m1", 1],
        ["m1", 2],
        ["m3", 0],
      ],
    ],
    ["spaces round the query do not count", "  reeds  ", [["m2", 0]]],
    ["a word no message holds", "bramble", []],
    ["an empty query finds nothing", "   ", []],
    ["letters in another case", "WHERE IS", [["m0", 0]]],
  ])("%s", (_, query, expected) => {
    expect(findHits(chatMessages, query).map((hit) => [hit.messageId, hit.occurrence])).toEqual(expected);
  });

  it("gives each hit its row", () => {
    expect(findHits(chatMessages, "reeds")).toEqual([{ messageId: "m2", index: 2, occurrence: 0 }]);
  });

  it("looks again at a message that changed (a new object), not at what it held", () => {
    const held = [message("a", "assistant", "first words")];
    expect(findHits(held, "later")).toEqual([]);
    const grown = [{ ...held[0]!, content: "first words, later words" }];
    expect(findHits(grown, "later")).toHaveLength(1);
  });

  it.each([
    ["aaaa", "aa", [0, 2]],
    ["abcabc", "bc", [1, 4]],
    ["abc", "", []],
    ["abc", "d", []],
  ])("occurrences of %j in %j do not overlap", (text, needle, expected) => {
    expect(occurrences(text, needle)).toEqual(expected);
  });

  it.each([
    // current, count, forward, next
    [0, 3, true, 1],
    [2, 3, true, 0],
    [0, 3, false, 2],
    [-1, 3, true, 0],
    [-1, 3, false, 2],
    [5, 3, true, 0],
    [0, 0, true, -1],
  ])("from hit %i of %i (forward %s) goes to %i", (current, count, forward, next) => {
    expect(stepHit(current, count, forward)).toBe(next);
  });

  it("starts a new search at the first hit from the view's top row, else at the first", () => {
    const hits = findHits(chatMessages, "quillwort");
    expect(firstHitFrom(hits, 0)).toBe(0);
    expect(firstHitFrom(hits, 2)).toBe(4);
    expect(firstHitFrom(hits, 9)).toBe(0);
    expect(firstHitFrom([], 0)).toBe(-1);
  });

  it.each([
    [0, 3, "x", "1 of 3"],
    [2, 3, "x", "3 of 3"],
    [-1, 0, "x", "No results"],
    [-1, 0, "  ", ""],
  ])("says hit %i of %i for %j as %j", (current, count, query, said) => {
    expect(hitText(current, count, query)).toBe(said);
  });
});

describe("marking a found text in a drawn row", () => {
  const row = () => {
    const article = document.createElement("article");
    article.innerHTML =
      '<div class="message-head"><span>Quillwort fan</span><button>Copy</button></div>' +
      "<p>The <strong>quillwort</strong> and the QUILLWORT, quillwort-like.</p>";
    document.body.append(article);
    return article;
  };

  it("marks every occurrence outside the head and its buttons, the asked one as current", () => {
    const article = row();
    const current = markText(article, "quillwort", 1);
    const marks = [...article.querySelectorAll("mark")];
    expect(marks.map((mark) => mark.textContent)).toEqual(["quillwort", "QUILLWORT", "quillwort"]);
    expect(current).toBe(marks[1]);
    expect(marks.filter((mark) => mark.classList.contains("find-current"))).toEqual([marks[1]]);
    expect(article.querySelector(".message-head mark")).toBeNull();
    article.remove();
  });

  it("takes the last drawn one as current when the row draws fewer, and none when it holds none", () => {
    const article = row();
    expect(markText(article, "quillwort", 9)?.textContent).toBe("quillwort");
    expect(article.querySelectorAll("mark")[2]?.classList.contains("find-current")).toBe(true);
    expect(markText(article, "reeds")).toBeNull();
    expect(article.querySelectorAll("mark")).toHaveLength(0);
    article.remove();
  });

  it("leaves the text as it was once the marks are cleared, its text nodes joined again", () => {
    const article = row();
    const before = article.innerHTML;
    const paragraph = article.querySelector("p")!;
    const firstText = paragraph.firstChild;
    markText(article, "the", 0);
    expect(article.querySelectorAll("mark").length).toBe(2);
    clearMarks(article);
    expect(article.innerHTML).toBe(before);
    expect(paragraph.firstChild).toBe(firstText);
    expect(paragraph.childNodes.length).toBe(3);
    article.remove();
  });
});
