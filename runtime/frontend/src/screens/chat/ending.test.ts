import { describe, expect, it } from "vitest";
import { message } from "../../state/test-views";
import { CUT_SHORT_TEXT, endingOf, type Ending } from "./ending";

describe("how an answer's end reads", () => {
  it.each<[string, Record<string, unknown>, boolean, Ending | null]>([
    ["a stop by the person, quietly", { status: "failed", error: "Stopped by you." }, false, { label: "", text: "Stopped by you.", wrong: false }],
    [
      "a stop by the lock, quietly",
      { status: "failed", error: "Stopped because Wrenhollow was locked." },
      false,
      { label: "", text: "Stopped because Wrenhollow was locked.", wrong: false },
    ],
    ["a failure, in red", { status: "failed", error: "Ollama: HTTP 400" }, false, { label: "Failed", text: "Ollama: HTTP 400", wrong: true }],
    ["a redirect, by its notice", { status: "interrupted", pauseNotice: "Redirected by you." }, false, { label: "", text: "Redirected by you.", wrong: false }],
    ["an allowance pause", { status: "paused" }, false, { label: "Paused", text: "", wrong: false }],
    ["a finished answer", { status: "completed" }, false, null],
    ["an answer the engine's end cut off", { status: "running" }, true, { label: "Interrupted", text: CUT_SHORT_TEXT, wrong: true }],
  ])("%s", (_name, members, cut, ending) => {
    expect(endingOf(message("m1", "assistant", "Some text", members), cut)).toEqual(ending);
  });
});
