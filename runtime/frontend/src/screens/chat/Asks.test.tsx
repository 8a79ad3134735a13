import { render } from "preact";
import { act } from "preact/test-utils";
import { beforeEach, describe, expect, it } from "vitest";
import type { FakeBridge } from "../../api/fake-bridge";
import { testDom } from "../../ui/test-dom";
import type { QuestionRequest } from "../../api/types";
import { addApproval, approvals, closeApproval, forgetApprovals, notices, questions, resetSession } from "../../state/session";
import { Asks } from "./Asks";

const dom = testDom();
let root: HTMLElement;
let bridge: FakeBridge;

const request: QuestionRequest = {
  id: "q1",
  chatId: "c1",
  title: "Wren needs your input",
  details: "Two things first.",
  allowCustom: true,
  projectName: "Site",
  chatName: "Work",
  questions: [
    {
      question: "Which branch?",
      header: "Branch",
      multiSelect: false,
      options: [
        { label: "main", description: "" },
        { label: "dev", description: "the work" },
      ],
    },
    {
      question: "Which checks?",
      header: "",
      multiSelect: true,
      options: [
        { label: "lint", description: "" },
        { label: "tests", description: "" },
      ],
    },
  ],
};

function button(name: string): HTMLButtonElement {
  const found = [...root.querySelectorAll("button")].find((entry) => entry.textContent === name);
  if (!found) throw new Error(`no button ${name}`);
  return found;
}

async function click(element: HTMLElement) {
  await act(async () => {
    element.click();
  });
}

beforeEach(() => {
  forgetApprovals();
  resetSession();
  root = dom.root;
  bridge = dom.bridge;
});

describe("what waits on a person", () => {
  it.each<[string, boolean, (b: FakeBridge) => void, string[]]>([
    ["Allow answers yes and closes it", true, (b) => b.answer("approval", true), []],
    ["Deny answers no and closes it", false, (b) => b.answer("approval", true), []],
    ["an expired approval goes, with the engine's text said", true, (b) => b.refuse("approval", "This approval has expired."), []],
    ["another refusal keeps it open", true, (b) => b.refuse("approval", "Wrenhollow is locked."), ["a1"]],
  ])("%s", async (name, accept, arrange, left) => {
    arrange(bridge);
    addApproval({ id: "a1", chatId: "c1", title: "Write note.txt", detail: "A note.", path: "/tmp/site" });
    await act(() => render(<Asks chatId="c1" />, root));
    expect(root.querySelector("[role=group]")?.getAttribute("aria-label")).toBe("Write note.txt");
    await click(button(accept ? "Allow" : "Deny"));
    expect(bridge.calls).toEqual([{ method: "approval", args: { id: "a1", accept } }]);
    expect(approvals.value.map((entry) => entry.id)).toEqual(left);
    // The card that goes cannot say it: the chat's notices do.
    if (name.startsWith("an expired")) expect(notices.value.map((notice) => [notice.text, notice.chatId])).toEqual([["This approval has expired.", "c1"]]);
  });

  it("gives the focus to the next approval once one is answered from it, and to the composer after the last", async () => {
    bridge.answer("approval", true);
    const composer = document.createElement("textarea");
    composer.id = "composer-input";
    document.body.append(composer);
    try {
      addApproval({ id: "a1", chatId: "c1", title: "Write one.txt" });
      addApproval({ id: "a2", chatId: "c1", title: "Write two.txt" });
      await act(() => render(<Asks chatId="c1" />, root));
      button("Allow").focus();
      await click(button("Allow"));
      expect(document.activeElement?.textContent).toBe("Allow");
      expect(document.activeElement?.closest("[role=group]")?.getAttribute("aria-label")).toBe("Write two.txt");
      await click(document.activeElement as HTMLElement);
      expect(document.activeElement).toBe(composer);
    } finally {
      composer.remove();
    }
  });

  it("gives the focus on also when the engine closes the card before its answer comes back", async () => {
    // The engine says "approval-closed" as it takes the answer, often before the answer's reply.
    bridge.answer("approval", () => {
      closeApproval("a1");
      return { ok: true, value: true };
    });
    const composer = document.createElement("textarea");
    composer.id = "composer-input";
    document.body.append(composer);
    try {
      addApproval({ id: "a1", chatId: "c1", title: "Write one.txt" });
      await act(() => render(<Asks chatId="c1" />, root));
      button("Allow").focus();
      await click(button("Allow"));
      expect(root.querySelector("[role=group]")).toBeNull();
      expect(document.activeElement).toBe(composer);
    } finally {
      composer.remove();
    }
  });

  it("shows a name's direction controls and line breaks as marks, obeying none", async () => {
    addApproval({
      id: "a1",
      chatId: "c1",
      title: "Write report\u202etxt.exe",
      detail: "first line\n\u2067second\u2069\tline\x1b[31m",
      path: "/tmp/site\u202e/x\ny",
    });
    await act(() => render(<Asks chatId="c1" />, root));
    const card = root.querySelector("[role=group]")!;
    const shown = (selector: string) => {
      const element = card.querySelector(selector)!;
      return [...element.childNodes].map((node) => (node instanceof HTMLElement ? `[${node.textContent}: ${node.title}]` : node.textContent)).join("");
    };
    expect(shown("h3")).toBe("Write report[U+202E: Right-to-left override]txt.exe");
    expect(shown(".ask-path")).toBe("/tmp/site[U+202E: Right-to-left override]/x[LF: Control character U+000A]y");
    expect(shown(".ask-detail")).toBe(
      "first line\n[U+2067: Right-to-left isolate]second[U+2069: Pop directional isolate]\tline[ESC: Control character U+001B][31m",
    );
    expect(card.getAttribute("aria-label")).toBe("Write report⟨U+202E⟩txt.exe");
    // No control is left in the card to turn its text around.
    expect(card.textContent).not.toMatch(/[\u202e\u2067\u2069\x1b]/);
  });

  it("shows only the open chat's approvals", async () => {
    addApproval({ id: "a2", chatId: "c2", title: "Elsewhere" });
    await act(() => render(<Asks chatId="c1" />, root));
    expect(root.textContent).toBe("");
  });

  it("answers a question with each choice and the free answer, in question order", async () => {
    bridge.answer("native-question-answer", true);
    questions.value = [request];
    await act(() => render(<Asks chatId="c1" />, root));
    expect([...root.querySelectorAll("legend")].map((legend) => legend.textContent)).toEqual(["Branch: Which branch?", "Which checks?"]);
    const inputs = [...root.querySelectorAll<HTMLInputElement>("input[type=radio], input[type=checkbox]")];
    expect(inputs.map((input) => input.type)).toEqual(["radio", "radio", "checkbox", "checkbox"]);
    await click(inputs[1]!);
    await click(inputs[2]!);
    await click(inputs[3]!);
    const free = root.querySelectorAll<HTMLInputElement>("input:not([type])")[1]!;
    await act(() => {
      free.value = "and the slow ones";
      free.dispatchEvent(new Event("input", { bubbles: true }));
    });
    await click(button("Answer"));
    expect(bridge.calls).toEqual([
      {
        method: "native-question-answer",
        args: {
          id: "q1",
          answers: [
            { selected: ["dev"], text: "" },
            { selected: ["lint", "tests"], text: "and the slow ones" },
          ],
          cancel: false,
        },
      },
    ]);
    expect(questions.value).toEqual([]);
  });

  it("skips a question with cancel", async () => {
    bridge.answer("native-question-answer", true);
    questions.value = [request];
    await act(() => render(<Asks chatId="c1" />, root));
    await click(button("Skip"));
    expect(bridge.calls[0]?.args).toEqual({ id: "q1", answers: [], cancel: true });
  });
});
