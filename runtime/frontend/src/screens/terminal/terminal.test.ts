import { afterEach, beforeEach, describe, expect, test } from "vitest";
import { useBridge } from "../../api/engine";
import { FakeBridge } from "../../api/fake-bridge";
import { clampSize, isLive, onSessionEvent, type TerminalSession } from "./api";
import { attach, MOST_KEPT, resetSessions, watchSessions } from "./hub";
import { styleNonce } from "./style-nonce";
import { endText, mergeSession, statusText } from "./TerminalPanel";

const session = (id: string, status: TerminalSession["status"], exitCode: number | null = null): TerminalSession => ({
  id,
  projectId: "p1",
  projectPath: "/tmp/site",
  executable: "/usr/bin/claude",
  version: "2.0.14",
  status,
  startedAt: "2026-11-01T09:00:00.000Z",
  endedAt: status === "exited" || status === "stopped" ? "2026-11-01T09:01:00.000Z" : null,
  exitCode,
});

describe("the policy's style nonce", () => {
  test.each([
    ["default-src 'self'; style-src 'self' 'nonce-abc+/='; object-src 'none'", "abc+/="],
    ["default-src 'self'; STYLE-SRC 'nonce-x1'", "x1"],
    ["default-src 'self' 'nonce-script'; object-src 'none'", null],
    ["style-src 'self'; style-src 'nonce-late'", null],
    ["script-src 'nonce-s'; style-src 'self' 'nonce-bad nonce'", null],
    ["", null],
  ])("%s → %s", (policy, nonce) => {
    expect(styleNonce(policy)).toBe(nonce);
  });
});

describe("terminal sizes and session words", () => {
  test.each([
    [80, 24, 80, 24],
    [1, 1, 2, 2],
    [999, 999, 400, 200],
    [80.9, 24.2, 80, 24],
    [Number.NaN, Number.POSITIVE_INFINITY, 2, 2],
  ])("%s×%s is sent as %s×%s", (cols, rows, wantCols, wantRows) => {
    expect(clampSize(cols, rows)).toEqual({ cols: wantCols, rows: wantRows });
  });

  test("an ended session tells how it ended; a live one its state", () => {
    expect([statusText(session("a", "starting")), statusText(session("a", "running")), statusText(session("a", "stopping"))]).toEqual([
      "Starting",
      "Running",
      "Stopping",
    ]);
    expect(endText(session("a", "exited", 3))).toBe("Exited with code 3");
    expect(endText(session("a", "exited", -9))).toBe("Exited with code -9");
    expect(endText(session("a", "stopped", 143))).toBe("Stopped (exit code 143)");
    expect(endText(session("a", "stopped"))).toBe("Stopped");
    expect(endText(session("a", "running"))).toBe("");
    expect([isLive(session("a", "stopping")), isLive(session("a", "exited", 0))]).toEqual([true, false]);
  });

  test("a newer record replaces its session in place; a new one goes last", () => {
    const merged = [session("a", "running"), session("b", "running")].reduce(mergeSession, [session("b", "starting")]);
    expect(merged.map((each) => [each.id, each.status])).toEqual([
      ["b", "running"],
      ["a", "running"],
    ]);
    expect(mergeSession(merged, session("b", "exited", 0)).map((each) => each.status)).toEqual(["exited", "running"]);
  });
});

describe("the session events", () => {
  let fake: FakeBridge;
  const emit = (value: unknown) => fake.emit("brackmoor:event", value);
  beforeEach(() => {
    fake = new FakeBridge();
    useBridge(fake);
  });
  afterEach(() => {
    resetSessions();
    useBridge(null);
  });

  test("only well-formed terminal events are heard", () => {
    const heard: string[] = [];
    const stop = onSessionEvent((event) => heard.push(`${event.kind}:${event.id}`));
    emit({ type: "claude-native", kind: "data", id: "s1", projectId: "p1", data: "hi" });
    emit({ type: "claude-native", kind: "other", id: "s1", projectId: "p1" });
    emit({ type: "claude-native", kind: "exit", projectId: "p1" });
    emit({ type: "started", kind: "data", id: "s1" });
    emit({ type: "claude-native", kind: "exit", id: "s2", projectId: "p1", session: session("s2", "exited", 0), exitCode: 0 });
    stop();
    emit({ type: "claude-native", kind: "data", id: "s1", projectId: "p1", data: "late" });
    expect(heard).toEqual(["data:s1", "exit:s2"]);
  });

  test("output before a terminal is drawn is kept for it, newest within the bound, then goes straight to it", () => {
    const watched: string[] = [];
    watchSessions((event) => watched.push(event.kind));
    emit({ type: "claude-native", kind: "data", id: "s1", projectId: "p1", data: "early " });
    emit({ type: "claude-native", kind: "data", id: "s2", projectId: "p1", data: "other" });
    const seen: string[] = [];
    const detach = attach("s1", (data) => seen.push(data));
    expect(seen).toEqual(["early "]);
    emit({ type: "claude-native", kind: "data", id: "s1", projectId: "p1", data: "later" });
    expect(seen).toEqual(["early ", "later"]);
    detach();
    // Detached: kept again, and a flood keeps only its newest part.
    const big = "z".repeat(MOST_KEPT / 2);
    for (let i = 0; i < 3; i += 1) emit({ type: "claude-native", kind: "data", id: "s1", projectId: "p1", data: big + i });
    const again: string[] = [];
    attach("s1", (data) => again.push(data));
    expect(again.map((chunk) => chunk.at(-1))).toEqual(["2"]);
    expect(watched.length).toBe(6);
  });
});
