import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  draftOf,
  draftTrouble,
  draftTyped,
  flushDrafts,
  KEEP_LIMIT,
  NO_ROOM,
  NO_ROOM_FOR_PASTE,
  PASTE_TOO_LARGE,
  PAUSE_MS,
  resetDrafts,
  setDraft,
  TOO_LARGE,
  type Draft,
} from "./drafts";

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

  it.each<[string, () => void]>([
    ["the page goes", () => window.dispatchEvent(new Event("pagehide"))],
    [
      "the page hides",
      () => {
        vi.spyOn(document, "visibilityState", "get").mockReturnValue("hidden");
        document.dispatchEvent(new Event("visibilitychange"));
      },
    ],
  ])("are written at once when %s, before typing pauses", (_name, happen) => {
    draftTyped("c1", () => "typed a moment ago");
    happen();
    expect(JSON.parse(stored("c1")!)).toEqual({ text: "typed a moment ago", pasted: [] });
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

  const big = "z".repeat(KEEP_LIMIT);
  it.each<[string, Draft, Draft | null, string]>([
    ["words beside a paste too large keep the words", { text: "typed", pasted: [big] }, { text: "typed", pasted: [] }, PASTE_TOO_LARGE],
    [
      "words beside a paste that fits and one too large keep both that fit",
      { text: "typed", pasted: ["small", big] },
      { text: "typed", pasted: ["small"] },
      PASTE_TOO_LARGE,
    ],
    ["a paste too large alone leaves nothing to come back", { text: "", pasted: [big + "z"] }, null, TOO_LARGE],
    ["words too large leave nothing to come back", { text: big + "z", pasted: [] }, null, TOO_LARGE],
  ])("too large to keep stay in the page and say so: %s", (_name, draft, kept, trouble) => {
    setDraft("c1", { text: "an older draft", pasted: [] });
    setDraft("c1", draft);
    expect(draftTrouble.value).toEqual({ c1: trouble });
    expect(stored("c1") === null ? null : JSON.parse(stored("c1")!)).toEqual(kept);
    expect(draftOf("c1")).toEqual(draft);
    resetDrafts();
    expect(draftOf("c1")).toEqual(kept ?? { text: "", pasted: [] });
    setDraft("c1", { text: "small again", pasted: [] });
    expect(draftTrouble.value).toEqual({});
    expect(JSON.parse(stored("c1")!).text).toBe("small again");
  });

  it.each<[string, number, Draft, Draft | null, string]>([
    ["with no room at all, nothing is kept", 0, { text: "a draft with no room", pasted: [] }, null, NO_ROOM],
    [
      "with room for the words only, the words are kept",
      100,
      { text: "typed words", pasted: ["p".repeat(5_000)] },
      { text: "typed words", pasted: [] },
      NO_ROOM_FOR_PASTE,
    ],
  ])("the storage has no room for stay in the page and say so, with no error thrown: %s", (_name, room, draft, kept, trouble) => {
    setDraft("c1", { text: "an older draft", pasted: [] });
    const full = new DOMException("Setting the value of 'wrenhollow.draft.c1' exceeded the quota.", "QuotaExceededError");
    const setItem = localStorage.setItem.bind(localStorage);
    vi.spyOn(localStorage, "setItem").mockImplementation((key, value) => {
      if (value.length > room) throw full;
      setItem(key, value);
    });
    draftTyped("c1", () => draft.text);
    if (draft.pasted.length) setDraft("c1", draft);
    expect(() => vi.advanceTimersByTime(PAUSE_MS)).not.toThrow();
    expect(draftTrouble.value).toEqual({ c1: trouble });
    expect(stored("c1") === null ? null : JSON.parse(stored("c1")!)).toEqual(kept);
    expect(draftOf("c1")).toEqual(draft);
  });
});
