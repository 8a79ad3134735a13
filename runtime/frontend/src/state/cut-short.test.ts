import { afterEach, describe, expect, it } from "vitest";
import type { Chat } from "../api/types";
import { cutShort } from "./cut-short";
import { chat, message, workspace } from "./test-views";
import { replaceView, resetWorkspace } from "./workspace";

const running = (id: string) => message(id, "assistant", "Part of it", { status: "running" });

afterEach(() => resetWorkspace());

describe("answers an ended engine left running", () => {
  it.each<[string, Chat[], string[], string[]]>([
    ["a running answer in a chat no turn runs in", [chat("c1", [message("u1", "user", "Go"), running("a1")])], [], ["a1"]],
    ["the live turn's answer", [chat("c1", [message("u1", "user", "Go"), running("a1")])], ["c1"], []],
    ["an older unfinished answer beside a live turn", [chat("c1", [running("a1"), message("u2", "user", "Again"), running("a2")])], ["c1"], ["a1"]],
    ["a finished or stopped answer", [chat("c1", [message("a1", "assistant", "Done."), message("a2", "assistant", "", { status: "failed" })])], [], []],
  ])("%s", (_name, chats, runningChats, cut) => {
    replaceView(workspace(chats, { runningChats }));
    expect([...cutShort.value]).toEqual(cut);
  });

  it("takes no answer a new turn's events bring in before its start for cut, and keeps the cut ones between answers", () => {
    replaceView(workspace([chat("c1", [running("a1")]), chat("c2", [])], { runningChats: [] }));
    // The queue's next turn: its view comes before "started" and names no running chats.
    const view = workspace([chat("c1", [running("a1")]), chat("c2", [message("u1", "user", "Next"), running("a2")])]);
    delete view.runningChats;
    replaceView(view);
    expect([...cutShort.value]).toEqual(["a1"]);
  });
});
