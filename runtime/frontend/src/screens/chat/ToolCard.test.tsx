import { render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, describe, expect, it } from "vitest";
import type { Activity } from "../../api/types";
import { testDom } from "../../ui/test-dom";
import { approvals } from "../../state/session";
import { chat, message, workspace } from "../../state/test-views";
import { takeAnswer } from "../../state/answer";
import { resetWorkspace } from "../../state/workspace";
import { ChatView } from "./ChatView";

const dom = testDom();
afterEach(() => {
  resetWorkspace();
  approvals.value = [];
});

// The activities as the engine records them: a start with the call's
// arguments, an end with its result as JSON text and the stored result's id.
const start = (tool: string, args: unknown): Activity => ({ type: "activity", category: "tool", title: tool, detail: JSON.stringify(args), status: "running" });
const end = (tool: string, result: unknown, status = "completed", id = `r-${tool}`): Activity => ({
  type: "activity",
  category: "tool",
  title: tool,
  detail: typeof result === "string" && status === "failed" ? result : JSON.stringify(result),
  status,
  ...(status === "failed" ? {} : { resultId: id }),
});
const job = (fields: Record<string, unknown>) => ({ id: "j1", command: "npm test", status: "completed", code: 0, output: "", ...fields });

function cards(root: HTMLElement) {
  return [...root.querySelectorAll("details.activity")].map((card) => ({
    title: card.querySelector(".activity-title")?.textContent,
    tool: card.querySelector(".activity-tool")?.textContent ?? "",
    status: card.querySelector(".activity-status")?.textContent,
    tone: [...card.classList].find((name) => name.startsWith("activity-")),
    output: card.querySelector(".activity-result pre")?.textContent ?? null,
  }));
}

async function show(activities: Activity[], running = false, status = running ? "running" : "completed") {
  const open = chat("c1", [message("m1", "user", "Go"), message("m2", "assistant", "", { status, activities })]);
  // A running answer the view does not name running was left by an ended engine.
  takeAnswer(workspace([open], { runningChats: running ? ["c1"] : [] }));
  await act(() => render(<ChatView chat={open} running={running} />, dom.root));
  return cards(dom.root);
}

describe("a tool call's card", () => {
  it("is one card a call, titled by what it does, with its state and its result decoded", async () => {
    const shown = await show([
      start("run_command", { command: "npm test" }),
      end("run_command", job({ output: "\u001b[32mok\u001b[0m 3 tests\n" })),
      start("read_file", { path: "README.md" }),
      end("read_file", "# Site\nline two\n"),
      // A command still running when its first answer came: the card is the one call's.
      start("run_command", { command: "npm run build" }),
      end("run_command", job({ id: "j2", command: "npm run build", status: "running", code: null, output: "building\n" }), "running", "r2"),
      start("command_status", { jobId: "j2" }),
      end("command_status", job({ id: "j2", command: "npm run build", status: "failed", code: 1, output: "error\n" }), "failed", "r3"),
    ]);
    expect(shown).toEqual([
      { title: "Run npm test", tool: "run_command", status: "Done", tone: "activity-done", output: "ok 3 tests\n" },
      { title: "Read README.md", tool: "read_file", status: "Done", tone: "activity-done", output: "# Site\nline two\n" },
      { title: "Run npm run build", tool: "run_command", status: "In the background", tone: "activity-idle", output: "building\n" },
      { title: "Check npm run build", tool: "command_status", status: "Failed", tone: "activity-failed", output: "error\n" },
    ]);
    // The command's colour is drawn, not shown as residue.
    expect(dom.root.querySelector(".activity-result .ansi-fg-2")?.textContent).toBe("ok");
    expect(dom.root.querySelectorAll(".activity")[3]?.querySelector(".activity-facts")?.textContent).toBe("Exit code 1");
  });

  it("draws a native session's call, reported at its start several times, as one card", async () => {
    const native = (detail: string, status: string): Activity => ({ type: "activity", title: "Bash", detail, status });
    const shown = await show([
      native("Native Claude Code tool", "running"),
      native("Running in Claude Code", "running"),
      native(JSON.stringify({ command: "npm test", description: "Run the tests" }), "running"),
      native("3 passed", "completed"),
      { type: "activity", title: "Native context compacted", detail: "Claude Code compacted its internal session context.", status: "completed" },
    ]);
    expect(shown).toEqual([
      { title: "Run npm test", tool: "Bash", status: "Done", tone: "activity-done", output: "3 passed" },
      { title: "Native context compacted", tool: "", status: "Done", tone: "activity-done", output: "Claude Code compacted its internal session context." },
    ]);
  });

  it("is paired by the call's id: calls of one tool that end in reverse order each show their own result", async () => {
    const named = (activity: Activity, callId: string): Activity => ({ ...activity, callId });
    const shown = await show([
      named(start("read_file", { path: "a.txt" }), "c-a"),
      named(start("read_file", { path: "b.txt" }), "c-b"),
      named(end("read_file", "text of b", "completed", "r-b"), "c-b"),
      named(end("read_file", "text of a", "completed", "r-a"), "c-a"),
    ]);
    expect(shown.map((card) => [card.title, card.status, card.output])).toEqual([
      ["Read b.txt", "Done", "text of b"],
      ["Read a.txt", "Done", "text of a"],
    ]);

    // Of two calls running at once, the one an approval names waits for the person.
    const both = [named(start("write_file", { path: "a.txt", content: "x" }), "c-w"), named(start("run_command", { command: "npm test" }), "c-r")];
    approvals.value = [{ id: "a1", chatId: "c1", title: "Write a.txt", callId: "c-w" }];
    expect((await show(both, true)).map((card) => [card.title, card.status])).toEqual([
      ["Write a.txt", "Waiting for you"],
      ["Run npm test", "Running"],
    ]);
  });

  it("keeps the card of a command left running in the background once later commands end", async () => {
    const shown = await show([
      start("run_command", { command: "npm run watch" }),
      end("run_command", job({ id: "j1", command: "npm run watch", status: "running", code: null }), "running", "r1"),
      start("run_command", { command: "npm test" }),
      end("run_command", job({ id: "j2" }), "completed", "r2"),
      start("run_command", { command: "npm run lint" }),
      end("run_command", job({ id: "j3", command: "npm run lint" }), "completed", "r3"),
    ]);
    expect(shown.map((card) => card.title)).toEqual(["Run npm run watch", "Run npm test", "Run npm run lint"]);
  });

  it("tells a denial, a stop and a wait for the person in words, red only for what went wrong", async () => {
    const denied = [start("write_file", { path: "a.txt", content: "x" }), end("write_file", "User declined this action. Do not retry it.", "failed")];
    expect(await show(denied)).toMatchObject([{ title: "Write a.txt", status: "Denied by you", tone: "activity-denied" }]);
    expect(dom.root.textContent).not.toContain("Failed");

    for (const words of [{ error: "User declined this Git action." }, "Local preview origin access was declined.", "Secret action was declined."]) {
      const other = [start("git_project", { action: "commit", message: "m" }), end("git_project", words, "failed")];
      expect(await show(other)).toMatchObject([{ status: "Denied by you", tone: "activity-denied" }]);
    }

    // A tool's own words that only begin or end like the engine's are its failure.
    for (const words of ["No such file.", "User declined to share the key, so the build failed.", "Your token was declined."]) {
      const broken = [start("read_file", { path: "gone.md" }), end("read_file", words, "failed")];
      expect(await show(broken)).toMatchObject([{ status: "Failed", tone: "activity-failed", output: words }]);
    }

    const asking = [start("read_file", { path: "README.md" }), end("read_file", "x"), start("run_command", { command: "rm -rf build" })];
    expect((await show(asking, true)).map((card) => card.status)).toEqual(["Done", "Running"]);
    approvals.value = [{ id: "a1", chatId: "c1", title: "Run shell command", detail: "rm -rf build" }];
    expect((await show(asking, true)).map((card) => [card.status, card.tone])).toEqual([
      ["Done", "activity-done"],
      ["Waiting for you", "activity-waiting"],
    ]);
    approvals.value = [];
    expect((await show(asking, false, "interrupted")).map((card) => [card.status, card.tone])).toEqual([
      ["Done", "activity-done"],
      ["Stopped", "activity-stopped"],
    ]);
  });

  it("shows all a command printed, each line as a terminal leaves it, and its names' direction controls as marks", async () => {
    const printed = "SHOWN-BEFORE\n\u001b]0;x\nHIDDEN-AFTER-OSC rm -rf ~/work\nDANGER-LINE\rok\nreport\u202etxt.exe\n";
    const shown = await show([
      start("run_command", { command: "sh make.sh" }),
      end("run_command", job({ command: "sh make.sh", output: printed })),
      start("write_file", { path: "report\u202etxt.exe", content: "x" }),
      end("write_file", "Wrote report\u202etxt.exe."),
    ]);
    expect(shown).toEqual([
      {
        title: "Run sh make.sh",
        tool: "run_command",
        status: "Done",
        tone: "activity-done",
        output: "SHOWN-BEFORE\n\nHIDDEN-AFTER-OSC rm -rf ~/work\nokNGER-LINE\nreportU+202Etxt.exe\n",
      },
      { title: "Write reportU+202Etxt.exe", tool: "write_file", status: "Done", tone: "activity-done", output: "Wrote reportU+202Etxt.exe." },
    ]);
    expect(dom.root.querySelector(".activity-title .quen-mark")?.getAttribute("title")).toBe("Right-to-left override");
    expect(dom.root.querySelectorAll(".activity")[1]?.querySelector("pre")?.getAttribute("aria-label")).toBe("Output of Write report⟨U+202E⟩txt.exe");
    expect(dom.root.textContent).not.toContain("\u202e");
    // What a terminal does not show (the title, the line written over) can be read raw.
    const raw = [...dom.root.querySelectorAll<HTMLButtonElement>(".activity-result button")].find((button) => button.textContent === "Show raw text")!;
    await act(() => raw.click());
    expect(cards(dom.root)[0]!.output).toBe("SHOWN-BEFORE\nESC]0;x\nHIDDEN-AFTER-OSC rm -rf ~/work\nDANGER-LINECRok\nreportU+202Etxt.exe\n");
  });
});
