// The open chat's older messages, which the view leaves out of a long chat:
// read a page at a time before those held, kept before the newest ones each
// later view shows while they join up, and let go when they do not.
import { afterEach, describe, expect, test } from "vitest";
import type { Message } from "../api/types";
import { testDom } from "../ui/test-dom";
import { takeAnswer } from "./answer";
import { chat, message, workspace } from "./test-views";
import { activeChat, loadOlder, loadOlderUntil, olderLeft, resetWorkspace } from "./workspace";

const dom = testDom();
afterEach(() => resetWorkspace());

const messages = (from: number, to: number): Message[] =>
  Array.from({ length: to - from }, (_, at) => message(`m${from + at}`, (from + at) % 2 ? "assistant" : "user", `Message ${from + at}.`));

/** A view of chat c1 (of `count` messages) showing those from `from` on, and c2 beside it. */
function showing(from: number, count: number, open = "c1") {
  const shown = open === "c1" ? messages(from, count) : [];
  return workspace([chat("c1", shown, { messageCount: count }), chat("c2", open === "c2" ? messages(0, 1) : [], { messageCount: 1 })], {
    activeChatId: open,
  });
}

/** The engine's pages: the three messages before `before` of a chat of `count`. */
function answerPages(count: number) {
  dom.bridge.answer("chat-messages", (args: Record<string, unknown>) => {
    const end = Number(String(args.before).slice(1));
    return { ok: true, value: { messages: messages(Math.max(0, end - 3), end), messageCount: count } };
  });
}

const held = () => activeChat.value?.messages.map((entry) => entry.id);

describe("the open chat's older messages", () => {
  test("come a page at a time before those held, and stay before each later view's newest while they join", async () => {
    answerPages(10);
    takeAnswer(showing(6, 10));
    expect([held(), olderLeft(activeChat.value!)]).toEqual([["m6", "m7", "m8", "m9"], 6]);
    expect(await loadOlder("c1")).toBe(true);
    expect(dom.bridge.calls.at(-1)?.args).toEqual({ chatId: "c1", before: "m6" });
    expect(held()).toEqual(["m3", "m4", "m5", "m6", "m7", "m8", "m9"]);
    // The chat grew by one: its newest are shown from m7 on, and m3 to m6 stay.
    takeAnswer(showing(7, 11));
    expect([held(), olderLeft(activeChat.value!)]).toEqual([["m3", "m4", "m5", "m6", "m7", "m8", "m9", "m10"], 3]);
    expect(await loadOlderUntil("c1", "m0")).toBe(true);
    expect(held()?.[0]).toBe("m0");
    expect(olderLeft(activeChat.value!)).toBe(0);
    expect(await loadOlder("c1")).toBe(false);
  });

  test.each([
    ["a view whose newest do not join those held", showing(12, 15), ["m12", "m13", "m14"]],
    [
      "a chat that now holds fewer before its newest than those held",
      workspace([chat("c1", messages(6, 7), { messageCount: 3 })], { activeChatId: "c1" }),
      ["m6"],
    ],
    ["another chat opened", showing(0, 10, "c2"), ["m0"]],
  ])("are let go for %s", async (_name, next, expected) => {
    answerPages(10);
    takeAnswer(showing(6, 10));
    await loadOlder("c1");
    takeAnswer(next);
    expect(held()).toEqual(expected);
  });

  test("a page that comes after its chat was left is not put anywhere", async () => {
    let release: () => void = () => undefined;
    dom.bridge.answer(
      "chat-messages",
      () => new Promise((done) => (release = () => done({ ok: true, value: { messages: messages(3, 6), messageCount: 10 } }))),
    );
    takeAnswer(showing(6, 10));
    const read = loadOlder("c1");
    // A second ask waits for the same read.
    expect(loadOlder("c1")).toBe(read);
    takeAnswer(showing(0, 10, "c2"));
    release();
    expect(await read).toBe(false);
    takeAnswer(showing(6, 10));
    expect(held()).toEqual(["m6", "m7", "m8", "m9"]);
    expect(dom.bridge.calls.filter((call) => call.method === "chat-messages").length).toBe(1);
  });
});
