import { describe, expect, test } from "vitest";
import { chat, message, workspace } from "../../state/test-views";
import { ChatSearch, FoldedTexts, HITS_PER_CHAT, MAX_CHATS, excerptAt, fold, searchAll, type SearchResult } from "./search";

const LONG = "word ".repeat(60);

const state = workspace(
  [
    chat("c1", [message("m1", "user", "How do I parse TOML in Rust?"), message("m2", "assistant", "Use the toml crate: it parses into serde types.")], {
      title: "Config files",
    }),
    chat("c2", [message("m3", "user", `${LONG}the needle sits at the very end`)], { title: "Long one", projectId: "p2" }),
    chat("c3", [message("m4", "user", `needle right at the start ${LONG}`)], { title: "Parsing notes" }),
    chat("c4", [message("m5", "user", "a secret helper needle")], { title: "Helper", internalAgent: true }),
    chat("c5", [message("m6", "user", "native needle")], { title: "Native", internalNative: true }),
    chat("c6", [message("m7", "user", "worker needle")], { title: "Worker", multiModelWorker: true }),
    chat("c7", [message("m8", "assistant", "İstanbul and ISTANBUL both")], { title: "Cities" }),
  ],
  {
    projects: [
      { id: "p1", name: "Site", path: "/tmp/site", access: "workspace" },
      { id: "p2", name: "Tools", path: "/tmp/tools", access: "workspace" },
    ],
  },
);

describe("a result's passage", () => {
  test("is an answer's text as it reads, not its Markdown; a prompt shows as typed", () => {
    const marked = chat("c1", [
      message("m1", "user", "what does **this** do"),
      message("m2", "assistant", "## Setup\n\nRun **`npm ci`** first, then read [the guide](https://x.example/guide) for *details*."),
    ]);
    const hits = (query: string) => searchAll(workspace([marked]), query).groups.flatMap((group) => group.hits);
    const [answer] = hits("the guide for details");
    expect(answer?.excerpt).toMatchObject({ before: "Setup Run npm ci first, then read ", match: "the guide for details", after: "." });
    expect(hits("npm ci first")).toHaveLength(1);
    expect(hits("x.example")).toEqual([]);
    expect(hits("**this**").map((hit) => hit.messageId)).toEqual(["m1"]);
  });
});

function summary(result: SearchResult) {
  return result.groups.map((group) => [group.chatId, group.titleHit ? "title" : "-", group.hits.map((hit) => hit.messageId)]);
}

describe("the search across chats", () => {
  test.each([
    ["a title, whatever its case", "config", [["c1", "title", []]]],
    ["a body, whatever its case", "TOML", [["c1", "-", ["m1", "m2"]]]],
    [
      "title and body of the same chat",
      "pars",
      [
        ["c3", "title", []],
        ["c1", "-", ["m1", "m2"]],
      ],
    ],
    ["a chat of another project", "very end", [["c2", "-", ["m3"]]]],
    [
      "internal, native-helper and worker chats stay hidden",
      "needle",
      [
        ["c3", "-", ["m4"]],
        ["c2", "-", ["m3"]],
      ],
    ],
    ["spaces around the query do not count", "  serde  ", [["c1", "-", ["m2"]]]],
    ["nothing for a blank query", "   ", []],
    ["nothing when no chat holds it", "kubernetes", []],
    ["text whose lower case is longer", "istanbul", [["c7", "-", ["m8"]]]],
  ])("%s", (_name, query, expected) => {
    expect(summary(searchAll(state, query))).toEqual(expected);
  });

  test("the newest chats come first, as the sidebar lists them", () => {
    const result = searchAll(state, "e");
    expect(result.groups.map((group) => group.chatId)).toEqual(["c7", "c3", "c2", "c1"]);
    expect(result.groups.find((group) => group.chatId === "c2")!.projectName).toBe("Tools");
  });

  test("excerpts keep the hit as written and cut only where the message goes on", () => {
    const cases: [string, string, Partial<ReturnType<typeof excerptAt>>][] = [
      ["needle right", "c3", { before: "", match: "needle right", cutStart: false, cutEnd: true }],
      ["very end", "c2", { match: "very end", after: "", cutStart: true, cutEnd: false }],
      ["toml CRATE", "c1", { before: "Use the ", match: "toml crate", after: ": it parses into serde types.", cutStart: false, cutEnd: false }],
    ];
    for (const [query, chatId, expected] of cases) {
      const group = searchAll(state, query).groups.find((entry) => entry.chatId === chatId)!;
      expect(group.hits[0]!.excerpt, query).toMatchObject(expected);
    }
    const long = group("the needle sits");
    expect(long.before.length).toBeLessThanOrEqual(40);
    expect(long.before.startsWith("word")).toBe(true);
    function group(query: string) {
      return searchAll(state, query).groups[0]!.hits[0]!.excerpt;
    }
  });

  test("an excerpt is one line, and a hit of a text that folds longer keeps the original spelling", () => {
    expect(excerptAt("first line\n\nsecond\tline", 12, 18)).toMatchObject({ before: "first line ", match: "second", after: " line" });
    const hits = searchAll(state, "istanbul").groups[0]!.hits;
    // "İ" folds to two units; the hit after it still maps back to the text as written.
    expect(hits[0]!.excerpt).toMatchObject({ before: "İstanbul and ", match: "ISTANBUL", after: " both" });
    expect(fold("İx").folded.length).toBe(3);
  });

  test("a chat shows a few hits and says when it holds more; the scan stops after enough chats", () => {
    const many = workspace(
      [
        chat(
          "busy",
          Array.from({ length: 10 }, (_, at) => message(`b${at}`, "user", `hit ${at}`)),
        ),
      ].concat(Array.from({ length: MAX_CHATS + 5 }, (_, at) => chat(`x${at}`, [message(`x${at}m`, "user", "hit")]))),
    );
    const result = searchAll(many, "hit");
    expect(result.groups.length).toBe(MAX_CHATS);
    expect(result.capped).toBe(true);
    const few = searchAll(workspace([many.chats[0]!]), "hit").groups[0]!;
    expect([few.hits.length, few.more]).toEqual([HITS_PER_CHAT, true]);
  });

  test("a chat's folded text is kept and made again only when one of its messages changed", () => {
    const texts = new FoldedTexts();
    const first = texts.of(chat("c1", [message("m1", "user", "Hello"), message("m2", "assistant", "World")]));
    // The same texts in a new view (new objects, equal strings) keep it.
    expect(texts.of(chat("c1", [message("m1", "user", "Hel" + "lo"), message("m2", "assistant", "World")]))).toBe(first);
    const grown = texts.of(chat("c1", [message("m1", "user", "Hello"), message("m2", "assistant", "World, and more")]));
    expect(grown).not.toBe(first);
    expect(
      searchAll(workspace([chat("c1", [message("m1", "user", "Hello"), message("m2", "assistant", "World, and more")])]), "and more", texts).groups[0]!.hits[0]!
        .messageId,
    ).toBe("m2");
    expect(texts.of(chat("c1", [message("m1", "user", "Hello")]))).not.toBe(grown);
    texts.of(chat("gone", [message("x", "user", "x")]));
    texts.prune(new Set(["c1"]));
    expect(texts.size).toBe(1);
  });

  test("a hit never runs from one message into the next, and each message counts once", () => {
    const parted = workspace([
      chat("c1", [message("m1", "user", "ends with foo"), message("m2", "user", "bar starts it"), message("m3", "user", "foo foo foo")]),
    ]);
    expect(searchAll(parted, "foobar").groups).toEqual([]);
    expect(searchAll(parted, "foo bar").groups).toEqual([]);
    expect(summary(searchAll(parted, "foo"))).toEqual([["c1", "-", ["m1", "m3"]]]);
    const withNul = workspace([chat("c1", [message("m1", "user", "a\u0000b"), message("m2", "user", "b")])]);
    expect(summary(searchAll(withNul, "a b"))).toEqual([["c1", "-", ["m1"]]]);
    expect(summary(searchAll(withNul, "b"))).toEqual([["c1", "-", ["m1", "m2"]]]);
  });
});

describe("the search in slices", () => {
  const big = workspace(Array.from({ length: 40 }, (_, at) => chat(`c${at}`, [message(`m${at}`, "user", at % 10 === 0 ? "Target here" : "other text")])));

  function manual() {
    const waiting: (() => void)[] = [];
    const search = new ChatSearch(0, (next) => {
      waiting.push(next);
      return () => waiting.splice(waiting.indexOf(next), 1);
    });
    return { search, waiting };
  }

  test("yields between slices and ends with the whole answer", () => {
    const { search, waiting } = manual();
    const answers: SearchResult[] = [];
    search.run(big, "TARGET", (result) => answers.push(result));
    expect(answers).toEqual([]);
    expect(waiting.length).toBe(1);
    let turns = 0;
    while (waiting.length) {
      waiting.shift()!();
      turns++;
    }
    expect(turns).toBeGreaterThan(1);
    expect(answers.length).toBe(1);
    expect(answers[0]!.groups.map((group) => group.chatId)).toEqual(["c30", "c20", "c10", "c0"]);
    expect(answers[0]).toEqual(searchAll(big, "TARGET"));
    // The folded texts of the scan stay for the next one.
    expect(search.texts.size).toBe(40);
  });

  test("a new search drops the one still running", () => {
    const { search, waiting } = manual();
    const answers: string[] = [];
    search.run(big, "target", (result) => answers.push(result.query));
    search.run(big, "other", (result) => answers.push(result.query));
    while (waiting.length) waiting.shift()!();
    expect(answers).toEqual(["other"]);
    search.run(big, "target", (result) => answers.push(result.query));
    search.cancel();
    while (waiting.length) waiting.shift()!();
    expect(answers).toEqual(["other"]);
  });
});
