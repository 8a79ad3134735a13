import { render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, describe, expect, test } from "vitest";
import { chat, message, workspace } from "../../state/test-views";
import { view } from "../../state/workspace";
import { testDom } from "../../ui/test-dom";
import { buttonIn, settle } from "../../ui/panel/test-support";
import { ActivityPanel } from "./ActivityPanel";
import type { CommandJob, SubagentJob } from "./api";

const dom = testDom();
const project = { id: "p1", name: "Site", path: "/tmp/site", access: "workspace" as const };
const button = (name: string) => buttonIn(dom.root, name);
const text = () => dom.root.textContent?.replace(/\s+/g, " ") ?? "";
const has = (part: string) => () => text().includes(part);
const callsOf = (method: string) => dom.bridge.calls.filter((call) => call.method === method).map((call) => call.args);

afterEach(() => {
  view.value = null;
});

const job = (id: string, command: string, output: string, status = "running"): CommandJob => ({ id, chatId: "c1", command, status, code: null, output });
const scout: SubagentJob = { id: "s1", parentChatId: "c1", chatId: "k1", name: "Scout", status: "running", modelName: "M1", effort: "" };

function answerPanel(commands: CommandJob[], subagents: SubagentJob[] = []) {
  dom.bridge.answer("command-list", commands);
  dom.bridge.answer("subagent-list", subagents);
  dom.bridge.answer("project-work-list", { items: [{ id: "w1", ref: "AI-1", title: "Fix the footer", status: "open" }], total: 1, nextOffset: null });
}

async function openPanel() {
  await act(() => render(<ActivityPanel project={project} />, dom.root));
}

describe("the Activity panel", () => {
  test("a command's output grows with its events in its own row, and Stop stops it", async () => {
    view.value = workspace([chat("c1", [])]);
    answerPanel([job("j1", "make watch", "first\n"), job("j2", "ls", "a b\n", "completed")]);
    await openPanel();
    await settle(has("make watch"), "the commands to list");
    const rows = () => [...dom.root.querySelectorAll<HTMLElement>("ul[aria-label=Commands] > li")];
    const [watchRow, lsRow] = rows();
    await act(() => buttonIn(watchRow!, "Show output").click());
    expect(watchRow!.querySelector("pre")?.textContent).toBe("first\n");

    const lsOutput = lsRow!.innerHTML;
    await act(() => dom.bridge.event({ type: "command-job", chatId: "c1", job: job("j1", "make watch", "first\nsecond\n") }));
    // Another chat's job changes nothing here.
    await act(() => dom.bridge.event({ type: "command-job", chatId: "c2", job: job("j9", "other", "x") }));
    expect(rows()).toEqual([watchRow, lsRow]);
    expect(watchRow!.querySelector("pre")?.textContent).toBe("first\nsecond\n");
    expect(lsRow!.innerHTML).toBe(lsOutput);

    // A long output keeps its tail and says what it left out.
    const long = Array.from({ length: 2000 }, (_, index) => `tick ${index}`).join("\n");
    await act(() =>
      dom.bridge.event({ type: "command-job", chatId: "c1", job: { ...job("j1", "make watch", long), outputTruncated: true, outputBytes: 90000 } }),
    );
    const shown = watchRow!.querySelector("pre")!.textContent!;
    expect(shown.endsWith("tick 1999")).toBe(true);
    expect(shown.length).toBeLessThanOrEqual(4000);
    expect(watchRow!.textContent).toMatch(/earlier characters not shown; older output of 90,000 bytes was not kept\./);

    // Colours are drawn; clears, cursor moves and hyperlinks leave nothing behind.
    const coloured = "\x1b[2J\x1b[H\x1b[31mRED\x1b[0m and \x1b]8;;http://evil.example/\x1b\\link\x1b]8;;\x1b\\\n";
    await act(() => dom.bridge.event({ type: "command-job", chatId: "c1", job: job("j1", "make watch", coloured) }));
    expect(watchRow!.querySelector("pre")?.textContent).toBe("RED and link\n");
    expect(watchRow!.querySelector("pre .ansi-fg-1")?.textContent).toBe("RED");
    expect(watchRow!.querySelector("pre a")).toBeNull();

    // A job started after the list answered comes first.
    await act(() => dom.bridge.event({ type: "command-job", chatId: "c1", job: job("j3", "npm test", "") }));
    expect(rows().map((row) => row.querySelector("code")?.textContent)).toEqual(["npm test", "make watch", "ls"]);

    dom.bridge.answer("command-stop", { ...job("j1", "make watch", long), status: "stopped", cancelled: true });
    await act(() => buttonIn(watchRow!, "Stop").click());
    await settle(() => watchRow!.textContent?.includes("stopped") ?? false, "the job to show stopped");
    expect(callsOf("command-stop")).toEqual([{ chatId: "c1", id: "j1" }]);
    expect(watchRow!.querySelector("button.danger")).toBeNull();
    expect(document.activeElement).toBe(buttonIn(watchRow!, "Hide output"));
  });

  test.each(["command", "subagent"] as const)("a %s's Stop leaves the focus where the person took it while the stop was under way", async (kind) => {
    view.value = workspace([chat("c1", [])]);
    answerPanel(kind === "command" ? [job("j1", "make watch", "first\n")] : [], kind === "subagent" ? [scout] : []);
    let answer: (value: unknown) => void = () => undefined;
    dom.bridge.answer(`${kind}-stop`, () => new Promise((done) => (answer = (value) => done({ ok: true, value }))));
    await openPanel();
    const name = kind === "command" ? "make watch" : "Scout";
    await settle(has(name), "the job to list");
    const elsewhere = document.createElement("textarea");
    document.body.append(elsewhere);
    try {
      const stop = kind === "command" ? buttonIn(dom.root.querySelector<HTMLElement>("ul[aria-label=Commands] > li")!, "Stop") : button("Stop Scout");
      stop.focus();
      await act(() => stop.click());
      // The person goes on to write a message before the engine answers.
      elsewhere.focus();
      await act(() => answer(kind === "command" ? { ...job("j1", "make watch", "first\n"), status: "stopped" } : { ...scout, status: "cancelled" }));
      await settle(has(kind === "command" ? "stopped" : "cancelled"), "the stop to land");
      expect(document.activeElement).toBe(elsewhere);
    } finally {
      elsewhere.remove();
    }
  });

  test("a subagent is listed, opened with its task and steps, stopped, and its refusal shown", async () => {
    view.value = workspace([chat("c1", [])]);
    answerPanel([], [scout]);
    dom.bridge.answer("subagent-detail", {
      ...scout,
      task: "Look around the site",
      activities: [{ title: "read_file", status: "completed" }],
      changes: [{ path: "notes.md" }],
    });
    await openPanel();
    await settle(has("Scout"), "the subagent to list");
    await act(() => button("Open Scout").click());
    await settle(has("Look around the site"), "the detail to open");
    expect(text()).toContain("read_file");
    expect(text()).toContain("notes.md");
    expect(callsOf("subagent-detail")).toEqual([{ chatId: "c1", id: "s1" }]);

    dom.bridge.refuse("subagent-stop", "This subagent belongs to another parent chat.");
    await act(() => button("Stop Scout").click());
    await settle(has("This subagent belongs to another parent chat."), "the refusal to show");
    dom.bridge.answer("subagent-stop", { ...scout, status: "stopping" });
    await act(() => button("Stop Scout").click());
    await settle(has("stopping"), "the job to stop");
    // Its end comes as an event, and the open detail is read again.
    await act(() => dom.bridge.event({ type: "subagent", parentChatId: "c1", job: { ...scout, status: "cancelled", error: "Subagent cancelled." } }));
    await settle(has("Subagent cancelled."), "the event to land");
    expect(() => button("Stop Scout")).toThrow();
    await settle(() => callsOf("subagent-detail").length === 3, "the detail to be read again at each change");
  });

  test("the context report shows each layer's budget; Compact now follows the compaction's events", async () => {
    const report = {
      capacity: 131072,
      available: 120000,
      total: 900,
      layers: { bio: { budget: 50, used: 20, clipped: false }, chat: { budget: 100000, used: 700, clipped: true } },
    };
    view.value = workspace([chat("c1", [message("m1", "assistant", "hi", { contextReport: report })])]);
    answerPanel([]);
    dom.bridge.answer("compact", null);
    await openPanel();
    const table = dom.root.querySelector("table[aria-label='Token budget per layer']")!;
    expect([...table.querySelectorAll("tbody tr")].map((row) => row.textContent)).toEqual(["Assistant bio20 / 50", "Messages700 / 100,000 · clipped"]);
    expect(text()).toContain("900 of 131,072 tokens used");
    // A round's packet while the turn runs; then the view that ends it.
    const rows = () => [...dom.root.querySelectorAll("table tbody tr")].map((row) => row.textContent);
    await act(() =>
      dom.bridge.event({ type: "context-packet", chatId: "c1", messageId: "m2", report: { ...report, layers: { chat: { budget: 100000, used: 950 } } } }),
    );
    await act(() =>
      dom.bridge.event({ type: "context-packet", chatId: "c2", messageId: "m9", report: { ...report, layers: { chat: { budget: 1, used: 1 } } } }),
    );
    expect(rows()).toEqual(["Messages950 / 100,000"]);
    await act(() => {
      view.value = workspace([chat("c1", [], { contextReport: { ...report, layers: { bio: { budget: 60, used: 30 } } } })]);
    });
    expect(rows()).toEqual(["Assistant bio30 / 60"]);
    await act(() => button("Compact now").click());
    expect(callsOf("compact")).toEqual([{ chatId: "c1" }]);
    const steps = () => [...dom.root.querySelectorAll("ol[aria-label='Compaction steps'] li")].map((item) => item.textContent);
    for (const detail of ["Compacting this chat…", "Summarizing context 1 of 2", "Summarizing context 2 of 2"]) {
      await act(() => dom.bridge.event({ type: "compacting", chatId: "c1", detail }));
    }
    expect(steps()).toEqual(["Compacting this chat…", "Summarizing context 1 of 2", "Summarizing context 2 of 2"]);
    expect(button("Compact now").disabled).toBe(true);
    await act(() => dom.bridge.event({ type: "compact-error", chatId: "c1", message: "Compaction stopped." }));
    expect(dom.root.querySelector("[role=alert]")?.textContent).toBe("Compaction stopped.");
    expect(steps()).toHaveLength(3);
    expect(button("Compact now").disabled).toBe(false);
    // A new run starts its own steps.
    await act(() => dom.bridge.event({ type: "compacting", chatId: "c1", detail: "Compacting this chat…" }));
    expect(steps()).toEqual(["Compacting this chat…"]);
    expect(dom.root.querySelector("[role=alert]")).toBeNull();
    await act(() => dom.bridge.event({ type: "compacted", chatId: "c2", message: "elsewhere" }));
    await act(() => dom.bridge.event({ type: "compacted", chatId: "c1", message: "Context compacted. Original messages remain searchable." }));
    expect(text()).toContain("Context compacted. Original messages remain searchable.");
    expect(text()).not.toContain("elsewhere");
  });

  test("the Action Item is chosen from the board's open items and can be cleared", async () => {
    view.value = workspace([chat("c1", [])]);
    answerPanel([]);
    dom.bridge.answer("mutate", (args: Record<string, unknown>) => {
      const { ref } = args.value as { ref: string | null };
      return { ok: true, value: workspace([chat("c1", [], { actionItemRef: ref })]) };
    });
    await openPanel();
    const select = () => dom.root.querySelector<HTMLSelectElement>("section[aria-labelledby='activity-action'] select")!;
    await settle(() => select()?.options.length === 2, "the items to load");
    expect(callsOf("project-work-list")).toEqual([{ projectId: "p1", status: "active", limit: 50, offset: 0 }]);
    await act(() => {
      select().value = "AI-1";
      select().dispatchEvent(new Event("change"));
    });
    await settle(() => select().value === "AI-1", "the choice to be taken");
    await act(() => {
      select().value = "";
      select().dispatchEvent(new Event("change"));
    });
    await settle(() => callsOf("mutate").length === 2 && select().value === "", "the choice to be cleared");
    expect(callsOf("mutate")).toEqual([
      { operation: "action-select", value: { chatId: "c1", ref: "AI-1" } },
      { operation: "action-select", value: { chatId: "c1", ref: null } },
    ]);
  });

  test("the chat's pictures and files are read back and listed", async () => {
    const sent = message("m1", "user", "look", {
      attachments: [
        { id: "i1", name: "cat.png" },
        { id: "f1", name: "notes.md", kind: "file" },
      ],
    });
    view.value = workspace([chat("c1", [sent])]);
    answerPanel([]);
    dom.bridge.answer("image-record", { id: "i1", name: "cat.png", width: 48, height: 32, image: "iVBORw0KGgo=" });
    dom.bridge.answer("file-record", { id: "f1", name: "notes.md", kind: "file", bytes: 1234 });
    await openPanel();
    await settle(has("48 × 32") && has("1,234 bytes"), "the records to be read");
    expect(dom.root.querySelector<HTMLImageElement>("ul[aria-label=Images] img")?.alt).toBe("cat.png");
    expect(callsOf("image-record")).toEqual([{ chatId: "c1", imageId: "i1" }]);
    expect(callsOf("file-record")).toEqual([{ chatId: "c1", attachmentId: "f1" }]);
  });

  test("a long chat's pictures and files of the older messages the page does not hold come from the engine", async () => {
    const newest = message("m9", "user", "and this", { attachments: [{ id: "i7", name: "dog.png" }] });
    view.value = workspace([chat("c1", [newest], { messageCount: 10 })]);
    answerPanel([]);
    dom.bridge.answer("chat-attachments", {
      attachments: [
        { id: "f7", name: "notes.md", kind: "file" },
        { id: "i7", name: "dog.png" },
      ],
    });
    dom.bridge.answer("image-record", { id: "i7", name: "dog.png", width: 8, height: 8, image: "iVBORw0KGgo=" });
    dom.bridge.answer("file-record", { id: "f7", name: "notes.md", kind: "file", bytes: 99 });
    await openPanel();
    await settle(has("99 bytes"), "the older message's file to be read");
    expect(callsOf("chat-attachments")).toEqual([{ chatId: "c1" }]);
    expect([...dom.root.querySelectorAll("ul[aria-label=Images] li")].map((row) => row.textContent)).toEqual([expect.stringContaining("dog.png")]);
  });
});
