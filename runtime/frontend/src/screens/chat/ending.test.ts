import { describe, expect, it } from "vitest";
import { message } from "../../state/test-views";
import { endingOf, type Ending } from "./ending";

describe("how an answer's end reads", () => {
  it.each<[string, Record<string, unknown>, Ending | null]>([
    ["a stop by the person, quietly", { status: "failed", error: "Stopped by you." }, { label: "", text: "Stopped by you.", wrong: false }],
    [
      "a stop by the lock, quietly",
      { status: "failed", error: "Stopped because Wrenhollow was locked." },
      { label: "", text: "Stopped because Wrenhollow was locked.", wrong: false },
    ],
    ["a failure, in red", { status: "failed", error: "Ollama: HTTP 400" }, { label: "Failed", text: "Ollama: HTTP 400", wrong: true }],
    ["a redirect, by its notice", { status: "interrupted", pauseNotice: "Redirected by you." }, { label: "", text: "Redirected by you.", wrong: false }],
    ["an allowance pause", { status: "paused" }, { label: "Paused", text: "", wrong: false }],
    ["a finished answer", { status: "completed" }, null],
    [
      "an answer the engine's end cut off, in the engine's words",
      { status: "interrupted", error: "The engine ended before this answer finished." },
      { label: "Interrupted", text: "The engine ended before this answer finished.", wrong: true },
    ],
  ])("%s", (_name, members, ending) => {
    expect(endingOf(message("m1", "assistant", "Some text", members))).toEqual(ending);
  });
});
