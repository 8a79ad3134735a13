import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { draftOf, draftTrouble, draftTyped, flushDrafts, KEEP_LIMIT, NO_ROOM, PAUSE_MS, resetDrafts, setDraft, TOO_LARGE } from "./drafts";

const stored = (chatId: string) => localStorage.getItem(`wrenhollow.draft.${chatId}`);

beforeEach(() => {
  localStorage.clear();
  sessionStorage.clear();
  resetDrafts();
  vi.useFakeTimers();
});
afterEach(() => {
  vi.restoreAllMocks();
  vi.useRealTimers();
});

describe("drafts", () => {
  it("are written once typing pauses, each chat on its own key, the box read once", () => {
    setDraft("c2", { text: "the other chat", pasted: [] });
    let reads = 0;
    let box = "";
    for (const letter of "hello") {
      box += letter;
      draftTyped("c1", () => (reads++, box));
      vi.advanceTimersByTime(PAUSE_MS - 1);
    }
    expect(stored("c1")).toBe(null);
    expect(reads).toBe(0);
    vi.advanceTimersByTime(1);
    expect(JSON.parse(stored("c1")!)).toEqual({ text: "hello", pasted: [] });
    expect(reads).toBe(1);
    expect(JSON.parse(stored("c2")!)).toEqual({ text: "the other chat", pasted: [] });
    // Emptied, the key goes.
    setDraft("c1", { text: "", pasted: [] });
    expect(stored("c1")).toBe(null);
  });

  it("come back after a restart, and what was typed since the last write is read first", () => {
    draftTyped("c1", () => "kept");
    flushDrafts();
    resetDrafts();
    expect(draftOf("c1")).toEqual({ text: "kept", pasted: [] });
    draftTyped("c1", () => "kept, and more");
    expect(draftOf("c1").text).toBe("kept, and more");
  });

  it("move from the one value of the tab's session storage to their own keys", () => {
    sessionStorage.setItem("wrenhollow.drafts", JSON.stringify({ c1: "old one", c2: "old two" }));
    localStorage.setItem("wrenhollow.draft.c2", JSON.stringify({ text: "newer two", pasted: [] }));
    expect(draftOf("c1").text).toBe("old one");
    expect(draftOf("c2").text).toBe("newer two");
    expect(sessionStorage.getItem("wrenhollow.drafts")).toBe(null);
  });

  it("too large to keep stay in the page, say so, and leave no older copy to come back", () => {
    setDraft("c1", { text: "an older draft", pasted: [] });
    setDraft("c1", { text: "typed", pasted: ["z".repeat(KEEP_LIMIT)] });
    expect(draftTrouble.value).toEqual({ c1: TOO_LARGE });
    expect(stored("c1")).toBe(null);
    expect(draftOf("c1").pasted[0]!.length).toBe(KEEP_LIMIT);
    setDraft("c1", { text: "small again", pasted: [] });
    expect(draftTrouble.value).toEqual({});
    expect(JSON.parse(stored("c1")!).text).toBe("small again");
  });

  it("the storage has no room for stay in the page and say so, with no error thrown", () => {
    setDraft("c1", { text: "an older draft", pasted: [] });
    const full = new DOMException("Setting the value of 'wrenhollow.draft.c1' exceeded the quota.", "QuotaExceededError");
    vi.spyOn(localStorage, "setItem").mockImplementation(() => {
      throw full;
    });
    draftTyped("c1", () => "a draft with no room");
    expect(() => vi.advanceTimersByTime(PAUSE_MS)).not.toThrow();
    expect(draftTrouble.value).toEqual({ c1: NO_ROOM });
    expect(stored("c1")).toBe(null);
    expect(draftOf("c1").text).toBe("a draft with no room");
  });
});
