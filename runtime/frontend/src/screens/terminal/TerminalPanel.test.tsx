import { render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, describe, expect, test } from "vitest";
import { workspace } from "../../state/test-views";
import { resetWorkspace, view } from "../../state/workspace";
import { testDom } from "../../ui/test-dom";
import { settingsAsked } from "../../ui/open-settings";
import { settle } from "../../ui/panel/test-support";
import type { TerminalSession } from "./api";
import { resetSessions } from "./hub";
import { SignInTerminal } from "./SignInTerminal";
import { TerminalPanel } from "./TerminalPanel";

const project = { id: "p1", name: "Site", path: "/tmp/site", access: "workspace" as const };
const session = (status: TerminalSession["status"]): TerminalSession => ({
  id: "s1",
  projectId: "p1",
  projectPath: "/tmp/site",
  executable: "/usr/bin/claude",
  version: null,
  status,
  startedAt: "2026-11-01T09:00:00.000Z",
  endedAt: status === "stopped" ? "2026-11-01T09:01:00.000Z" : null,
  exitCode: null,
});

describe("the terminal panel by keyboard", () => {
  const dom = testDom();
  afterEach(resetSessions);

  test("Stop pressed leaves the focus on the session's tab once the program has ended", async () => {
    dom.bridge
      .answer("native-list", [session("running")])
      .answer("native-stop", session("stopping"))
      .answer("native-resize", { resized: true });
    await act(() => render(<TerminalPanel project={project} />, dom.root));
    const stop = () => dom.root.querySelector<HTMLButtonElement>('button[aria-label="Stop Terminal 1"]');
    await settle(() => stop() !== null, "the running session");
    stop()!.focus();
    await act(() => stop()!.click());
    await settle(() => dom.bridge.methods().includes("native-stop"), "the stop");
    await act(() => dom.bridge.event({ type: "claude-native", kind: "exit", id: "s1", projectId: "p1", session: session("stopped") }));
    await settle(() => stop() === null, "the program to end");
    expect(document.activeElement?.id).toBe("terminal-tab-s1");
  });
});

describe("New terminal", () => {
  const dom = testDom();
  afterEach(() => {
    resetSessions();
    resetWorkspace();
    settingsAsked.value = null;
  });

  // The engine starts a native session only with Native sessions on or a
  // Claude Code provider set up: without either the page says so at once.
  test.each([
    { what: "with neither", extra: {}, ready: false },
    { what: "with Native sessions on", extra: { settings: { nativeClaude: { enabled: true, executable: "" } } }, ready: true },
    {
      what: "with a Claude Code provider",
      extra: { providers: [{ id: "c1", kind: "claude-code", protocol: "claude-native", name: "Claude Code", models: [] }] },
      ready: true,
    },
  ])("$what it is offered: $ready", async ({ extra, ready }) => {
    const base = workspace([]);
    view.value = { ...base, ...extra, settings: { ...base.settings, ...((extra as { settings?: object }).settings ?? {}) } };
    dom.bridge.answer("native-list", []);
    await act(() => render(<TerminalPanel project={project} />, dom.root));
    await settle(() => dom.root.textContent?.includes("No terminal yet.") ?? false, "the list");
    const start = [...dom.root.querySelectorAll("button")].find((each) => each.textContent === "New terminal")!;
    expect(start.disabled).toBe(!ready);
    const way = [...dom.root.querySelectorAll("button")].find((each) => each.textContent === "Open Native sessions");
    expect(Boolean(way)).toBe(!ready);
    if (way) {
      expect(document.getElementById(start.getAttribute("aria-describedby")!)?.textContent).toContain("turn on Native sessions");
      await act(() => way.click());
      expect(settingsAsked.value).toBe("provider-programs");
    }
  });
});

describe("the sign-in terminal", () => {
  const dom = testDom();
  afterEach(resetSessions);

  test("closed while its program still starts, the program is ended once it has started", async () => {
    let release = () => {};
    const started = { ...session("starting"), id: "a1", projectId: "", projectPath: "/tmp/auth" };
    dom.bridge
      .answer("native-start", () => new Promise((done) => (release = () => done({ ok: true, value: started }))))
      .answer("native-stop", { ...started, status: "stopping" });
    await act(() => render(<SignInTerminal executable="" onClose={() => undefined} />, dom.root));
    await settle(() => dom.bridge.methods().includes("native-start"), "the start");
    await act(() => render(null, dom.root));
    await act(() => release());
    await settle(() => dom.bridge.methods().includes("native-stop"), "the program to be ended");
    expect(dom.bridge.calls.filter((call) => call.method === "native-stop").map((call) => call.args)).toEqual([{ id: "a1" }]);
  });
});
