// The cases the engine's copy of markdownAsText is held to as well
// (app-core/chat_reading/tests), so that its search across chats finds and
// quotes what the page would.
import { describe, expect, test } from "vitest";
import shared from "./plain-cases.json";
import { markdownAsText } from "./plain";

describe("Markdown as the text it reads, as the engine reads it too", () => {
  test.each(shared.cases.map((entry) => [entry.name, entry.markdown, entry.text]))("%s", (_name, markdown, text) => {
    expect(markdownAsText(markdown)).toBe(text);
  });
});
