import { render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import type { Chat } from "../../api/types";
import { testDom } from "../../ui/test-dom";
import { resetSession, spoken } from "../../state/session";
import { chat, message, workspace } from "../../state/test-views";
import { expectDrain } from "../../state/queue-drain";
import { takeAnswer } from "../../state/answer";
import { activeChat, resetWorkspace } from "../../state/workspace";
import { Queue } from "./Queue";
import { waitFor } from "../../ui/test-wait";

const dom = testDom();
const queued = (...prompts: string[]) => prompts.map((prompt) => ({ id: `q-${prompt}`, prompt }));

function Shown() {
  const open = activeChat.value;
  return open ? <Queue chat={open} /> : null;
}

async function show(open: Chat, runningChats: string[] = []) {
  takeAnswer(workspace([open], { runningChats }));
  await act(() => render(<Shown />, dom.root));
}

const texts = () => [...dom.root.querySelectorAll(".queue-text")].map((element) => element.textContent);

beforeEach(() => resetSession());
afterEach(() => resetWorkspace());

describe("the queue", () => {
  // What the queue shows: nothing, its prompts alone, or after them the pause and Continue.
  type Shows = "nothing" | "prompts" | "Continue";
  it.each<[string, Chat, string[], Shows]>([
    ["a paused queue with nothing in it shows nothing", chat("c1", [], { queuePaused: true }), [], "nothing"],
    ["a paused queue offers Continue", chat("c1", [], { queuePaused: true, promptQueue: queued("next") }), [], "Continue"],
    ["a queue behind a running turn offers no Continue", chat("c1", [], { promptQueue: queued("next") }), ["c1"], "prompts"],
    ["a paused queue behind a running turn offers Continue", chat("c1", [], { queuePaused: true, promptQueue: queued("next") }), ["c1"], "Continue"],
    [
      "a queue the engine's end left behind offers Continue",
      chat("c1", [message("u1", "user", "Go"), message("a1", "assistant", "Half", { status: "running" })], { promptQueue: queued("next") }),
      [],
      "Continue",
    ],
    [
      "a queue whose turn ended cleanly waits for the engine to start the next, without Continue",
      chat("c1", [], { promptQueue: queued("next") }),
      ["due"],
      "prompts",
    ],
    ["a queue waiting for the allowance offers no Continue", chat("c1", [], { promptQueue: queued("next"), quotaPause: { windows: [] } }), [], "prompts"],
  ])("%s", async (_name, open, runningChats, shows) => {
    if (runningChats.includes("due")) expectDrain("c1", true);
    await show(
      open,
      runningChats.filter((id) => id !== "due"),
    );
    const queue = dom.root.querySelector(".queue");
    const offer = queue?.querySelector(".queue-paused");
    expect(queue ? (offer ? "Continue" : "prompts") : "nothing").toBe(shows);
    if (!offer) return;
    // The offer follows the newest prompt, and says why nothing moves.
    expect(offer.previousElementSibling?.classList.contains("queue-list")).toBe(true);
    expect(offer.querySelector("[role=status]")?.textContent).toBe("Paused until you continue.");
    expect([...offer.querySelectorAll("button")].map((button) => button.textContent)).toEqual(["Continue"]);
  });

  it("keeps the focus on a prompt moved down by Alt+Down, and says where it went", async () => {
    const open = chat("c1", [], { promptQueue: queued("first", "second", "third") });
    dom.bridge.answer("queue-reorder", (args: Record<string, unknown>) => {
      const order = args.ids as string[];
      const moved = { ...open, promptQueue: order.map((id) => open.promptQueue!.find((item) => item.id === id)!) };
      return { ok: true, value: workspace([moved], { runningChats: ["c1"] }) };
    });
    await show(open, ["c1"]);
    const first = () => [...dom.root.querySelectorAll<HTMLElement>(".queue-text")].find((element) => element.textContent === "first")!;
    first().focus();
    await act(async () => {
      first().dispatchEvent(new KeyboardEvent("keydown", { key: "ArrowDown", altKey: true, bubbles: true }));
    });
    // The answer's view is taken once the call's promises settle.
    await waitFor(() => texts()[0] === "second", "the moved prompt first");
    expect(texts()).toEqual(["second", "first", "third"]);
    expect(document.activeElement).toBe(first());
    expect(spoken.value).toBe("Moved to 2 of 3: first");
  });
});
