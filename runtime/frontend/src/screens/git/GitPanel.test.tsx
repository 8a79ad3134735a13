import { render } from "preact";
import { act } from "preact/test-utils";
import { describe, expect, test } from "vitest";
import type { Project } from "../../api/types";
import { testDom } from "../../ui/test-dom";
import { buttonIn, settle } from "../../ui/panel/test-support";
import type { GitState } from "./api";
import { GitPanel } from "./GitPanel";

const dom = testDom();
const project: Project = { id: "p1", name: "Site", path: "/tmp/site", access: "workspace", gitProviderId: "g1" };
const STATE: GitState = {
  enabled: true,
  identity: { name: "Ada", email: "ada@example.invalid" },
  providers: [{ id: "g1", kind: "github", name: "Work", account: "ada", verifiedAt: "2026-01-01T00:00:00Z", hasKey: true }],
  gitVersion: "git version 2.39.5",
  keyStorage: "OS-protected",
  choices: [{ id: "github", name: "GitHub", host: "github.com", guide: "https://github.com/settings/personal-access-tokens" }],
};
const DIFF = "diff --git a/README.md b/README.md --- a/README.md +++ b/README.md @@ -1 +1,2 @@ # Site +More";

/** git-operation answered by action, the way the engine joins git's output. */
function answerGit(outputs: Partial<Record<string, string>>, staged = "") {
  dom.bridge.answer("git-state", STATE);
  dom.bridge.answer("git-operation", (args: Record<string, unknown>) => {
    const action = String(args.action);
    const output = action === "diff" && args.staged ? staged : (outputs[action] ?? "");
    return { ok: true, value: { action, output, details: "" } };
  });
}

const button = (name: string) => buttonIn(dom.root, name);

const gitCalls = () => dom.bridge.calls.filter((call) => call.method === "git-operation").map((call) => call.args);

describe("the Git panel's calls", () => {
  test("the working copy is read, a file staged and the staged files committed with the message", async () => {
    answerGit({ status: "## main M README.md ?? notes.txt", diff: DIFF, branches: "* main", log: "a1b2c3d First" });
    await act(() => render(<GitPanel project={project} />, dom.root));
    await settle(() => dom.root.textContent?.includes("notes.txt") ?? false, "the status to show");
    expect(gitCalls().slice(0, 5)).toEqual([
      { projectId: "p1", action: "status" },
      { projectId: "p1", action: "diff" },
      { projectId: "p1", action: "diff", staged: true },
      { projectId: "p1", action: "branches" },
      { projectId: "p1", action: "log" },
    ]);
    expect(button("Commit").disabled).toBe(true);

    const before = gitCalls().length;
    await act(() => button("Stage README.md").click());
    await settle(() => gitCalls().length > before, "the stage call");
    expect(gitCalls()[before]).toEqual({ projectId: "p1", action: "stage", paths: ["README.md"] });

    // Now git says it is staged.
    answerGit({ status: "## main M README.md ?? notes.txt", branches: "* main" }, DIFF);
    // The copy read again after the stage ends before Refresh is offered again.
    await settle(() => !button("Refresh status").disabled, "the read after the stage");
    await act(() => button("Refresh status").click());
    await settle(() => dom.root.textContent?.includes("1 file staged") ?? false, "the staged count");
    const box = dom.root.querySelector("textarea")!;
    await act(() => {
      box.value = "  Say more  ";
      box.dispatchEvent(new Event("input", { bubbles: true }));
    });
    const sent = gitCalls().length;
    await act(() => button("Commit").click());
    await settle(() => gitCalls().length > sent, "the commit call");
    expect(gitCalls()[sent]).toEqual({ projectId: "p1", action: "commit", paths: ["README.md"], message: "Say more" });
  });

  test("Git turned on again offers Commit only once the copy is read again, never for a frame before", async () => {
    answerGit({ status: "## main M README.md", branches: "* main" }, DIFF);
    await act(() => render(<GitPanel project={project} />, dom.root));
    await settle(() => dom.root.textContent?.includes("1 file staged") ?? false, "the staged count");
    const box = dom.root.querySelector("textarea")!;
    await act(() => {
      box.value = "Say more";
      box.dispatchEvent(new Event("input", { bubbles: true }));
    });
    const useGit = () => [...dom.root.querySelectorAll("label")].find((each) => each.textContent?.trim() === "Use Git")!.querySelector("input")!;
    dom.bridge.answer("git-enabled", { ...STATE, enabled: false });
    await act(() => useGit().click());
    await settle(() => dom.root.textContent?.includes("Git is off.") ?? false, "Git to go off");

    // The read after Git comes on is held, and the page watched between its tasks as a click would find it.
    let release = () => {};
    const held = new Promise<void>((done) => (release = done));
    const reads = dom.bridge.handlers.get("git-operation")!;
    dom.bridge.answer("git-operation", async (args: Record<string, unknown>) => (await held, reads(args)));
    dom.bridge.answer("git-enabled", STATE);
    useGit().click();
    const seen: boolean[] = [];
    for (let n = 0; n < 60; n += 1) {
      await new Promise((done) => setTimeout(done, 2));
      const commit = [...dom.root.querySelectorAll("button")].find((each) => each.textContent?.trim() === "Commit");
      if (commit) seen.push(commit.disabled);
    }
    expect(seen.length).toBeGreaterThan(0);
    expect(seen.filter((disabled) => !disabled)).toEqual([]);
    release();
    await settle(() => !button("Commit").disabled, "Commit once read");
  });

  test("the working copy's five reads are asked together, not one after another", async () => {
    answerGit({ status: "## main M README.md", diff: DIFF, branches: "* main", log: "a1b2c3d First" });
    const answers = dom.bridge.handlers.get("git-operation")!;
    // No read is answered until all five have been asked.
    let release = () => {};
    const held = new Promise<void>((done) => (release = done));
    dom.bridge.answer("git-operation", async (args: Record<string, unknown>) => (await held, answers(args)));
    await act(() => render(<GitPanel project={project} />, dom.root));
    await settle(() => gitCalls().length === 5, "the five reads to be asked before any answer");
    expect(gitCalls().map((call) => [call.action, call.staged ?? false])).toEqual([
      ["status", false],
      ["diff", false],
      ["diff", true],
      ["branches", false],
      ["log", false],
    ]);
    release();
    await settle(() => dom.root.textContent?.includes("README.md") ?? false, "the status to show");
  });

  test("the engine's refusal of the status shows as it comes, and each remote action asks the engine", async () => {
    dom.bridge.answer("git-state", STATE);
    dom.bridge.refuse("git-operation", "Project folder is unavailable.");
    await act(() => render(<GitPanel project={project} />, dom.root));
    await settle(() => dom.root.querySelector("[role=alert]")?.textContent === "Project folder is unavailable.", "the refusal");
    for (const action of ["Fetch", "Pull", "Push"]) {
      // One git action at a time: the buttons wait while one runs.
      await settle(() => !button(action).disabled, `${action} to be free`);
      const before = gitCalls().length;
      await act(() => button(action).click());
      await settle(() => gitCalls().length > before, `${action} to be asked`);
      expect(gitCalls()[before]).toEqual({ projectId: "p1", action: action.toLowerCase() });
    }
  });

  test("a connection is made with the chosen kind and token, and the token box is emptied", async () => {
    answerGit({});
    dom.bridge.answer("git-connect", STATE);
    await act(() => render(<GitPanel project={{ ...project, gitProviderId: undefined }} />, dom.root));
    await settle(() => dom.root.textContent?.includes("Access token") ?? false, "the connect form");
    const token = dom.root.querySelector<HTMLInputElement>("input[type=password]")!;
    await act(() => {
      token.value = "ghp_x";
      token.dispatchEvent(new Event("input", { bubbles: true }));
    });
    await act(() => button("Connect").click());
    await settle(() => dom.bridge.methods().includes("git-connect"), "the connect call");
    expect(dom.bridge.calls.find((call) => call.method === "git-connect")?.args).toEqual({ kind: "github", token: "ghp_x" });
    await settle(() => token.value === "", "the token to be emptied");
  });

  // What Git needs, known from its state: the working copy's actions are not
  // offered, and the one button shown takes the focus where it is done.
  test.each([
    {
      what: "no verified provider",
      state: { ...STATE, enabled: false, providers: [{ ...STATE.providers[0]!, verifiedAt: null }] },
      linked: "g1",
      text: "Git works through a verified connection to a Git provider.",
      way: "Connect a Git provider",
      focus: "Provider",
    },
    { what: "Git off", state: { ...STATE, enabled: false }, linked: "g1", text: "Git is off.", way: "Go to Use Git", focus: "Use Git" },
    {
      what: "the project not linked",
      state: STATE,
      linked: undefined,
      text: "This project is not linked to a Git provider.",
      way: "Link this project",
      focus: "Connection for this project",
    },
  ])("with $what the panel says so and offers the way there, asking the engine nothing", async ({ state, linked, text, way, focus }) => {
    dom.bridge.answer("git-state", state);
    await act(() => render(<GitPanel project={{ ...project, gitProviderId: linked }} />, dom.root));
    await settle(() => dom.root.textContent?.includes(text) ?? false, "the missing step");
    for (const action of ["Fetch", "Pull", "Push", "Make this folder a repository", "Commit", "Refresh status"]) {
      expect([action, [...dom.root.querySelectorAll("button")].some((each) => each.textContent?.trim() === action)]).toEqual([action, false]);
    }
    expect(gitCalls()).toEqual([]);
    await act(() => buttonIn(dom.root.querySelector("[aria-labelledby=git-changes]")!, way).click());
    const active = document.activeElement as HTMLElement;
    expect(active.closest("label")?.textContent?.includes(focus)).toBe(true);
  });

  test("Use Git waits for a verified provider, saying so beside it with the way there", async () => {
    dom.bridge.answer("git-state", { ...STATE, enabled: false, providers: [] });
    await act(() => render(<GitPanel project={{ ...project, gitProviderId: undefined }} />, dom.root));
    await settle(() => dom.root.textContent?.includes("Use Git") ?? false, "the setup");
    const box = [...dom.root.querySelectorAll("label")].find((each) => each.textContent?.trim() === "Use Git")!.querySelector("input")!;
    const holder = box.closest("#git-use")!;
    expect([box.disabled, holder.textContent?.includes("Connect and verify a Git provider first.")]).toEqual([true, true]);
    await act(() => buttonIn(holder as HTMLElement, "Connect a Git provider").click());
    expect((document.activeElement as HTMLElement).closest("label")?.textContent).toContain("Provider");
  });
});
