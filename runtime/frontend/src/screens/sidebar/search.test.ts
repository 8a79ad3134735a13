import { describe, expect, test } from "vitest";
import type { SearchedChat } from "../../api/engine";
import { chat, message, workspace } from "../../state/test-views";
import { ChatSearch, MAX_CHATS, excerptAt, fold, joinHits, type SearchResult } from "./search";

const state = workspace(
  [
    chat("c1", [], { title: "Config files" }),
    chat("c2", [], { title: "Long one", projectId: "p2" }),
    chat("c3", [], { title: "Parsing notes" }),
    chat("c4", [], { title: "Helper needle", internalAgent: true }),
    chat("c5", [], { title: "Native needle", internalNative: true }),
    chat("c6", [], { title: "Worker needle", multiModelWorker: true }),
    chat("c7", [], { title: "" }),
  ],
  {
    projects: [
      { id: "p1", name: "Site", path: "/tmp/site", access: "workspace" },
      { id: "p2", name: "Tools", path: "/tmp/tools", access: "workspace" },
    ],
  },
);

/** The engine's answer: a group of one hit a message for each chat named. */
function found(chats: Record<string, string[]>, capped = false): { groups: SearchedChat[]; capped: boolean } {
  return {
    capped,
    groups: Object.entries(chats).map(([chatId, ids]) => ({
      chatId,
      more: false,
      hits: ids.map((messageId) => ({ messageId, role: "user", excerpt: { before: "", match: messageId, after: "", cutStart: false, cutEnd: false } })),
    })),
  };
}

function summary(result: SearchResult) {
  return result.groups.map((group) => [group.chatId, group.titleHit ? "title" : "-", group.hits.map((hit) => hit.messageId)]);
}

describe("the search across chats", () => {
  test.each([
    ["a title, whatever its case", "config", {}, [["c1", "title", []]]],
    ["the engine's message hits", "TOML", { c1: ["m1", "m2"] }, [["c1", "-", ["m1", "m2"]]]],
    [
      "title and messages of chats, the newest first",
      "pars",
      { c1: ["m1"], c3: ["m4"] },
      [
        ["c3", "title", ["m4"]],
        ["c1", "-", ["m1"]],
      ],
    ],
    ["hidden chats' titles stay hidden", "needle", {}, []],
    ["a chat without a title reads as a new chat", "new chat", {}, [["c7", "title", []]]],
    ["a chat the engine names that the view has not is left out", "toml", { gone: ["x"] }, []],
    ["spaces around the query do not count", "  files  ", {}, [["c1", "title", []]]],
    ["nothing for a blank query", "   ", { c1: ["m1"] }, []],
  ])("%s", (_name, query, hits, expected) => {
    expect(summary(joinHits(state, query, found(hits)))).toEqual(expected);
  });

  test("a group names its project and says when its chat holds more", () => {
    const answer = found({ c2: ["m3"] });
    answer.groups[0]!.more = true;
    const [group] = joinHits(state, "very end", answer).groups;
    expect(group).toMatchObject({ chatId: "c2", projectId: "p2", projectName: "Tools", title: "Long one", more: true });
  });

  test("at most MAX_CHATS chats, titles and messages together, and capped when more hold it", () => {
    const many = workspace(Array.from({ length: MAX_CHATS + 5 }, (_, at) => chat(`x${at}`, [], { title: at % 2 ? "hit" : "other" })));
    const byMessages = Object.fromEntries(Array.from({ length: MAX_CHATS + 5 }, (_, at) => [`x${at}`, [`m${at}`]]).filter((_, at) => at % 2 === 0));
    const result = joinHits(many, "hit", found(byMessages));
    expect(result.groups.length).toBe(MAX_CHATS);
    expect(result.groups[0]!.chatId).toBe(`x${MAX_CHATS + 4}`);
    expect(result.capped).toBe(true);
    // The engine's own cap carries over, however few chats the page adds.
    expect(joinHits(workspace([chat("a", [message("m", "user", "x")])]), "zz", found({ a: ["m"] }, true)).capped).toBe(true);
    expect(joinHits(workspace([chat("a", [])]), "zz", found({ a: ["m"] })).capped).toBe(false);
  });

  test("excerpts keep the hit as written and cut only where the text goes on", () => {
    expect(excerptAt("first line\n\nsecond\tline", 12, 18)).toMatchObject({ before: "first line ", match: "second", after: " line" });
    const long = `${"word ".repeat(60)}the needle sits at the very end`;
    const excerpt = excerptAt(long, 300, 315);
    expect(excerpt).toMatchObject({ match: "the needle sits", after: " at the very end", cutStart: true, cutEnd: false });
    expect(excerpt.before.length).toBeLessThanOrEqual(40);
    expect(excerpt.before.startsWith("word")).toBe(true);
    // "İ" folds to two units; a title's hit after it still maps back to the text as written.
    expect(fold("İx").folded.length).toBe(3);
    const [group] = joinHits(workspace([chat("c", [], { title: "İstanbul and ISTANBUL" })]), "istanbul", found({})).groups;
    expect(group!.titleHit).toMatchObject({ before: "İstanbul and ", match: "ISTANBUL", after: "" });
  });
});

describe("searches one after another", () => {
  test("a new search drops the answer of the one still on its way, and a failure still searches the titles", async () => {
    const waiting = new Map<string, (answer: { groups: SearchedChat[]; capped: boolean }) => void>();
    const search = new ChatSearch((query) => {
      if (query === "broken") return Promise.reject(new Error("Wrenhollow is locked."));
      return new Promise((done) => waiting.set(query, done));
    });
    const answers: SearchResult[] = [];
    search.run(state, "config", (result) => answers.push(result));
    search.run(state, "parsing", (result) => answers.push(result));
    waiting.get("config")!(found({ c1: ["m1"] }));
    waiting.get("parsing")!(found({}));
    await Promise.resolve();
    expect(answers.map((result) => [result.query, summary(result)])).toEqual([["parsing", [["c3", "title", []]]]]);
    search.run(state, "broken", (result) => answers.push(result));
    await new Promise((done) => setTimeout(done, 0));
    expect(answers[1]).toMatchObject({ query: "broken", groups: [], error: "Wrenhollow is locked." });
    search.run(state, "config", (result) => answers.push(result));
    search.cancel();
    waiting.get("config")!(found({}));
    await Promise.resolve();
    expect(answers.length).toBe(2);
  });
});
