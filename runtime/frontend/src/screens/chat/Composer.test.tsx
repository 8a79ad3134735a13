import { render } from "preact";
import { act } from "preact/test-utils";
import { beforeEach, describe, expect, it } from "vitest";
import type { FakeBridge } from "../../api/fake-bridge";
import { testDom } from "../../ui/test-dom";
import { pending } from "../../state/attachments";
import { recalled } from "../../state/session";
import { resetDrafts } from "../../state/drafts";
import { chat, workspace } from "../../state/test-views";
import { Composer } from "./Composer";

const dom = testDom();
let root: HTMLElement;
let bridge: FakeBridge;

function box(): HTMLTextAreaElement {
  const found = root.querySelector<HTMLTextAreaElement>("textarea[aria-label=Message]");
  if (!found) throw new Error("no Message box");
  return found;
}

async function type(text: string) {
  await act(() => {
    box().value = text;
    box().dispatchEvent(new Event("input", { bubbles: true }));
  });
}

async function key(init: KeyboardEventInit) {
  await act(async () => {
    box().dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true, cancelable: true, ...init }));
    // The send's answer, then the turn's first event.
    await new Promise((done) => setTimeout(done, 0));
    await new Promise((done) => setTimeout(done, 0));
  });
}

/** "send" as the engine answers it: at once, then the turn's start or refusal as an event. */
function sendAnswers(event: (chatId: string) => Record<string, unknown>) {
  bridge.answer("send", (args: Record<string, unknown>) => {
    setTimeout(() => bridge.event(event(String(args.chatId))));
    return { ok: true, value: { started: true } };
  });
}

async function show(chatId: string, running = false) {
  await act(() => render(<Composer chat={chat(chatId, [])} running={running} />, root));
}

beforeEach(() => {
  localStorage.clear();
  sessionStorage.clear();
  resetDrafts();
  pending.value = {};
  root = dom.root;
  bridge = dom.bridge.answer("queue-prompt", workspace([chat("c1", [])]));
  sendAnswers((chatId) => ({ type: "started", chatId }));
});

describe("the composer", () => {
  it.each<[string, KeyboardEventInit, boolean]>([
    ["Enter sends", {}, true],
    ["Shift+Enter only breaks the line", { shiftKey: true }, false],
    ["Enter while an input method composes does not send", { isComposing: true }, false],
    ["the composing key code does not send", { keyCode: 229 }, false],
  ])("%s", async (_name, init, sends) => {
    await show("c1");
    await type("Hello there");
    await key(init);
    expect(bridge.calls.filter((call) => call.method === "send")).toEqual(
      sends ? [{ method: "send", args: { chatId: "c1", prompt: "Hello there", imageIds: [], fileIds: [] } }] : [],
    );
    expect(box().value).toBe(sends ? "" : "Hello there");
  });

  it("keeps what is typed while the prompt is on its way, and clears what was sent", async () => {
    let answer: (value: { ok: true; value: unknown }) => void = () => undefined;
    bridge.answer("send", () => new Promise((resolve) => (answer = resolve)));
    await show("c1");
    await type("first");
    await key({});
    await type("second thought");
    await act(async () => answer({ ok: true, value: { started: true } }));
    expect(box().value).toBe("second thought");
    await show("c2");
    await show("c1");
    expect(box().value).toBe("second thought");
  });

  it.each([
    ["typed on after the sent words, keeps only those", "first part and this is for my next", " is for my next"],
    ["changed in the sent words meanwhile, keeps the box as it is", "frst part and this", "frst part and this"],
    ["typed on with a space after them, keeps the space", "first part and this ", " "],
    ["left as it was, empties the box", "first part and this", ""],
  ])("once the prompt is taken, a box %s", async (_name, now, kept) => {
    let answer: (value: { ok: true; value: unknown }) => void = () => undefined;
    bridge.answer("send", () => new Promise((resolve) => (answer = resolve)));
    await show("c1");
    await type("first part and this");
    await key({});
    expect(bridge.calls[0]).toMatchObject({ method: "send", args: { prompt: "first part and this" } });
    await type(now);
    await act(async () => {
      answer({ ok: true, value: { started: true } });
      await new Promise((done) => setTimeout(done, 0));
      bridge.event({ type: "started", chatId: "c1" });
    });
    expect(box().value).toBe(kept);
  });

  it.each([
    ["Send", false, true],
    ["Stop", true, true],
    ["Send, the cursor elsewhere", false, false],
  ])("a press on %s leaves the cursor where it is, so what is typed on goes on into the box", async (name, running, inBox) => {
    await show("c1", running);
    await type("words");
    const button = [...root.querySelectorAll("button")].find((each) => name.startsWith(each.textContent ?? "-"))!;
    if (inBox) box().focus();
    else button.focus();
    const press = new MouseEvent("mousedown", { bubbles: true, cancelable: true, button: 0 });
    button.dispatchEvent(press);
    expect(press.defaultPrevented).toBe(inBox);
  });

  it("does not send between a composition's start and its end", async () => {
    await show("c1");
    await type("にほ");
    await act(() => {
      box().dispatchEvent(new Event("compositionstart", { bubbles: true }));
    });
    await key({});
    await act(() => {
      box().dispatchEvent(new Event("compositionend", { bubbles: true }));
    });
    expect(bridge.methods()).toEqual([]);
    await key({});
    expect(bridge.methods()).toEqual(["send"]);
  });

  it("queues while the chat runs, and shows Stop", async () => {
    await show("c1", true);
    expect([...root.querySelectorAll("button")].map((button) => button.textContent)).toEqual([
      "Send",
      "Stop",
      "Attach images",
      "Attach files",
      "Attach from cloud",
    ]);
    await type("next, please");
    await key({});
    expect(bridge.calls[0]).toMatchObject({ method: "queue-prompt", args: { chatId: "c1", prompt: "next, please" } });
  });

  it("keeps each chat's draft, and takes back an earlier prompt", async () => {
    await show("c1");
    await type("draft one");
    await show("c2");
    expect(box().value).toBe("");
    await type("draft two");
    await show("c1");
    expect(box().value).toBe("draft one");
    await act(() => {
      recalled.value = { chatId: "c1", text: "an earlier prompt" };
    });
    expect(box().value).toBe("an earlier prompt");
    expect(recalled.value).toBe(null);
  });

  // The engine says whether it kept the refused prompt at the head of the
  // chat's queue: the composer keeps only what the engine did not.
  it.each<[string, boolean, string]>([
    ["keeps a prompt the engine refused and did not keep", false, "refused later"],
    ["lets go of a prompt the engine refused and kept in the queue", true, ""],
  ])("%s", async (_name, kept, left) => {
    sendAnswers((chatId) => ({ type: "run-error", chatId, message: "Wait for Wrenhollow to finish starting before running a chat.", kept }));
    await show("c1");
    await type("refused later");
    await key({});
    // Nothing is read again to learn it.
    expect(bridge.methods()).toEqual(["send"]);
    expect(box().value).toBe(left);
    await show("c2");
    await show("c1");
    expect(box().value).toBe(left);
  });

  // The engine counts the trimmed text's code points: a character outside
  // the first plane is one, and the spaces around do not count.
  it.each<[string, string, string | null, boolean]>([
    ["well under the limit", "x".repeat(89_000), null, true],
    ["near the limit", "x".repeat(99_999), "99,999 of 100,000 characters.", true],
    ["at the limit", ` ${"x".repeat(100_000)}\n`, "100,000 of 100,000 characters.", true],
    ["at the limit in characters outside the first plane", "😀".repeat(100_000), "100,000 of 100,000 characters.", true],
    ["past the limit", "x".repeat(100_001), "Too long to send: 100,001 of 100,000 characters.", false],
    ["far past the limit", "x".repeat(3_000_000), "Too long to send: 3,000,000 of 100,000 characters.", false],
  ])("a message %s shows its length as it stands and is sent only within it", async (_name, text, line, sends) => {
    await show("c1");
    await type(text);
    expect(root.querySelector(".composer-limit")?.textContent ?? null).toBe(line);
    expect(root.querySelector<HTMLButtonElement>("button[type=submit]")!.disabled).toBe(!sends);
    await key({});
    expect(bridge.methods()).toEqual(sends ? ["send"] : []);
    expect(box().value).toBe(sends ? "" : text);
  });

  it("keeps a paste longer than a message beside the box, and sends nothing past the limit", async () => {
    await show("c1");
    await type("see below");
    const big = "y".repeat(150_000);
    const paste = new Event("paste", { bubbles: true, cancelable: true });
    Object.defineProperty(paste, "clipboardData", { value: { files: [], getData: (kind: string) => (kind === "text/plain" ? big : "") } });
    await act(() => {
      box().dispatchEvent(paste);
    });
    expect(paste.defaultPrevented).toBe(true);
    expect(box().value).toBe("see below");
    expect(root.querySelector(".composer-pasted")?.textContent).toContain("Pasted text, 150,000 characters");
    expect(root.querySelector(".composer-limit")?.textContent).toBe("Too long to send: 150,009 of 100,000 characters.");
    await key({});
    expect(bridge.methods()).toEqual([]);
    await show("c2");
    await show("c1");
    expect(root.querySelector(".composer-pasted")?.textContent).toContain("Pasted text, 150,000 characters");
    await act(() => {
      root.querySelector<HTMLButtonElement>("[aria-label='Remove pasted text 1']")!.click();
    });
    expect(root.querySelector(".composer-pasted")).toBe(null);
    expect(root.querySelector(".composer-limit")).toBe(null);
  });

  it("shows the engine's refusal as it comes", async () => {
    bridge.refuse("send", "This chat is already running.");
    await show("c1");
    await type("again");
    await key({});
    expect(root.querySelector("[role=alert]")?.textContent).toBe("This chat is already running.");
    expect(box().value).toBe("again");
  });
});

const image = { id: "i1", name: "cat.png", chatId: "c1", source: "upload", width: 2, height: 2, sha256: "x" };
const notes = { id: "f1", kind: "file", chatId: "c1", name: "notes.md", content: "# Notes", bytes: 7 };

function button(name: string): HTMLButtonElement {
  const found = [...root.querySelectorAll("button")].find((entry) => entry.textContent === name || entry.getAttribute("aria-label") === name);
  if (!found) throw new Error(`no button ${name}`);
  return found;
}

async function click(name: string) {
  await act(async () => {
    button(name).click();
  });
  await settled();
}

const names = () => [...root.querySelectorAll(".composer-attachments .attachment-name")].map((entry) => entry.textContent);
const settled = () => act(() => new Promise<void>((done) => setTimeout(done, 0)));

describe("the composer's attachments", () => {
  it("takes what the pickers chose, shows it with the limits, and sends the ids, pictures first", async () => {
    bridge
      .answer("pick-images", [image])
      .answer("pick-files", [notes])
      .answer("image-record", { ...image, image: "iVBORw0KGgo=" });
    await show("c1");
    await click("Attach files");
    await click("Attach images");
    await settled();
    expect(names()).toEqual(["notes.md", "cat.png"]);
    expect(root.querySelector(".attachment-limits")?.textContent).toContain("Images 1 of 4 · Text files 1 of 8");
    expect(root.querySelector<HTMLImageElement>(".attachment-image img")?.src).toBe("data:image/png;base64,iVBORw0KGgo=");
    await type("look at these");
    await key({});
    expect(bridge.calls.find((call) => call.method === "send")?.args).toEqual({ chatId: "c1", prompt: "look at these", imageIds: ["i1"], fileIds: ["f1"] });
    expect(root.querySelector(".composer-attachments")).toBe(null);
  });

  it("queues the attachments with their names while the chat runs", async () => {
    bridge.answer("pick-files", [image, notes]).answer("image-record", { ...image, image: "AA==" });
    await show("c1", true);
    await click("Attach files");
    await type("next");
    await key({});
    expect(bridge.calls.find((call) => call.method === "queue-prompt")?.args).toMatchObject({
      imageIds: ["i1"],
      fileIds: ["f1"],
      attachmentNames: [
        { id: "i1", name: "cat.png" },
        { id: "f1", name: "notes.md" },
      ],
    });
  });

  it.each<[string, string, Record<string, unknown>]>([
    ["a picture", "image/png", { method: "attach-image", args: { chatId: "c1", name: "shot.png", source: "paste" } }],
    ["a text", "text/markdown", { method: "attach-file", args: { chatId: "c1", name: "shot.png", content: "\u0089PNG" } }],
  ])("a pasted file is stored as %s", async (_name, type, expected) => {
    bridge.answer("attach-image", { ...image, name: "shot.png" }).answer("attach-file", { ...notes, name: "shot.png" });
    await show("c1");
    const file = new File(["\u0089PNG"], "shot.png", { type });
    const paste = new Event("paste", { bubbles: true, cancelable: true });
    Object.defineProperty(paste, "clipboardData", { value: { files: [file] } });
    await act(() => {
      box().dispatchEvent(paste);
    });
    await waitForNames(["shot.png"]);
    expect(paste.defaultPrevented).toBe(true);
    expect(bridge.calls[0]).toMatchObject(expected);
    if (expected.method === "attach-image") expect(String(bridge.calls[0]!.args.dataUrl)).toMatch(/^data:image\/png;base64,/);
  });

  it("a drop attaches each file in order, and the engine's refusal of one shows as it comes", async () => {
    bridge.answer("attach-file", (args: Record<string, unknown>) =>
      args.name === "big.log"
        ? { ok: false, error: "Text attachments must be nonempty UTF-8 files under 2 MB." }
        : { ok: true, value: { ...notes, name: args.name } },
    );
    await show("c1");
    const files = [new File(["a"], "a.txt", { type: "text/plain" }), new File(["b"], "big.log", { type: "" }), new File(["c"], "c.txt")];
    const drop = new Event("drop", { bubbles: true, cancelable: true });
    Object.defineProperty(drop, "dataTransfer", { value: { files, types: ["Files"] } });
    await act(() => {
      root.querySelector("form")!.dispatchEvent(drop);
    });
    await waitForNames(["a.txt"]);
    await settled();
    expect(drop.defaultPrevented).toBe(true);
    expect(root.querySelector("[role=alert]")?.textContent).toBe("Text attachments must be nonempty UTF-8 files under 2 MB.");
    expect(bridge.calls.map((call) => call.args.name)).toEqual(["a.txt", "big.log"]);
  });

  describe("a drop the shell read from another program", () => {
    const drop = {
      x: 10,
      y: 20,
      files: [
        { name: "notes.txt", type: "text/plain", text: "Dropped notes.\n" },
        { name: "shot.png", type: "image/png", dataUrl: "data:image/png;base64,iVBORw0KGgo=" },
      ],
      skipped: [
        { name: "big.log", reason: "too-large" },
        { name: "https://example.com/", reason: "not-a-file" },
      ],
    };
    let over: Element | null;
    beforeEach(() => {
      over = null;
      document.elementFromPoint = () => over;
      bridge.answer("attach-file", { ...notes, name: "notes.txt" }).answer("attach-image", { ...image, name: "shot.png" });
    });

    it("attaches its texts and pictures in order when let go over the composer, and says what it left out", async () => {
      await show("c1");
      over = box();
      await act(() => bridge.emit("brackmoor-drop", drop));
      await waitForNames(["notes.txt", "shot.png"]);
      await settled();
      expect(bridge.calls).toEqual([
        { method: "attach-file", args: { chatId: "c1", content: "Dropped notes.\n", name: "notes.txt" } },
        { method: "attach-image", args: { chatId: "c1", dataUrl: "data:image/png;base64,iVBORw0KGgo=", name: "shot.png", source: "drop" } },
      ]);
      expect(root.querySelector<HTMLImageElement>(".attachment-image img")?.src).toBe("data:image/png;base64,iVBORw0KGgo=");
      expect(root.querySelector("[role=alert]")?.textContent).toBe(
        "big.log is too large (images up to 15 MB, text files up to 2 MB). https://example.com/ is not a file.",
      );
    });

    it("shows the engine's refusal before what it left out", async () => {
      bridge.refuse("attach-file", "Text attachments must be nonempty UTF-8 files under 2 MB.");
      await show("c1");
      over = box();
      await act(() => bridge.emit("brackmoor-drop", { ...drop, skipped: [{ name: "pipe", reason: "not-a-file" }] }));
      await settled();
      expect(root.querySelector("[role=alert]")?.textContent).toBe("Text attachments must be nonempty UTF-8 files under 2 MB. pipe is not a file.");
      expect(names()).toEqual([]);
    });

    it.each<[string, () => Element | null]>([
      ["elsewhere in the window", () => document.body],
      ["outside the page", () => null],
    ])("attaches nothing when let go %s", async (_name, where) => {
      await show("c1");
      over = where();
      await act(() => bridge.emit("brackmoor-drop", drop));
      await settled();
      expect(bridge.calls).toEqual([]);
      expect(names()).toEqual([]);
      expect(root.querySelector("[role=alert]")).toBe(null);
    });

    it("shows the drag of files' addresses over the composer as one it takes", async () => {
      await show("c1");
      const form = root.querySelector("form")!;
      const dragover = new Event("dragover", { bubbles: true, cancelable: true });
      Object.defineProperty(dragover, "dataTransfer", { value: { types: ["text/uri-list"], dropEffect: "none" } });
      await act(() => {
        form.dispatchEvent(dragover);
      });
      expect(dragover.defaultPrevented).toBe(true);
      expect(form.classList.contains("dropping")).toBe(true);
      // The shell's drop ends the drag wherever it was let go.
      await act(() => bridge.emit("brackmoor-drop", { ...drop, files: [], skipped: [] }));
      expect(form.classList.contains("dropping")).toBe(false);
    });
  });

  it("removes one attachment, and a chat keeps its own", async () => {
    bridge.answer("pick-files", [notes, { ...notes, id: "f2", name: "todo.txt" }]);
    await show("c1");
    await click("Attach files");
    await click("Remove notes.md");
    expect(names()).toEqual(["todo.txt"]);
    await show("c2");
    expect(names()).toEqual([]);
    await show("c1");
    expect(names()).toEqual(["todo.txt"]);
  });

  it("shows a picker's refusal, and a cancelled dialog attaches nothing", async () => {
    bridge.refuse("pick-images", "Select up to four images.");
    await show("c1");
    await click("Attach images");
    expect(root.querySelector("[role=alert]")?.textContent).toBe("Select up to four images.");
    bridge.answer("pick-images", []);
    await click("Attach images");
    expect(root.querySelector("[role=alert]")).toBe(null);
    expect(root.querySelector(".composer-attachments")).toBe(null);
  });
});

async function waitForNames(expected: string[]) {
  for (let round = 0; round < 200 && names().join() !== expected.join(); round += 1) await settled();
  expect(names()).toEqual(expected);
}
