import { render } from "preact";
import { act } from "preact/test-utils";
import { describe, expect, test } from "vitest";
import type { WorkspaceView } from "../../api/types";
import { view } from "../../state/workspace";
import { testDom } from "../../ui/test-dom";
import { AboutPanel, hostRows, memoryRows } from "./About";
import type { Metrics } from "./api";

const figures = (extra: Partial<Metrics> = {}): Metrics => ({
  appBytes: 96 * 1024 ** 2,
  memoryLabel: "host + agent",
  memoryScope: "Native host and agent service; system WebView memory is separate.",
  hostTotal: 16 * 1024 ** 3,
  hostUsed: 4 * 1024 ** 3,
  modelMemory: null,
  usageSummary: {},
  ...extra,
});

describe("the about panel's figures", () => {
  test.each([
    [
      "everything the shell says",
      { architecture: "x64", os: "Linux", shell: "/bin/bash", tools: ["git", "rg"], version: "6.1" },
      [
        ["System", "Linux 6.1"],
        ["Architecture", "x64"],
        ["Shell", "/bin/bash"],
        ["Tools found", "git, rg"],
      ],
    ],
    [
      "no tools, an empty version, odd members left out",
      { os: "Linux", version: "", tools: [], shell: 7 },
      [
        ["System", "Linux"],
        ["Tools found", "None"],
      ],
    ],
    ["nothing", {}, []],
  ])("the host: %s", (_name, host, rows) => {
    expect(hostRows(host as never)).toEqual(rows);
  });

  test.each([
    [
      "no local model",
      figures(),
      [
        ["Wrenhollow (host + agent)", "96 MB"],
        ["This computer", "4.0 GB of 16 GB in use"],
        ["Local model", "None loaded"],
      ],
    ],
    [
      "a local model with its card's share and context, the machine's use unknown",
      figures({ hostUsed: null, appBytes: null, modelMemory: { bytes: 3 * 1024 ** 3, vram: 0, contextWindow: 32768 } }),
      [
        ["Wrenhollow (host + agent)", "Unknown"],
        ["This computer", "16 GB in all"],
        ["Local model", "3.0 GB"],
        ["Local model on the graphics card", "0 bytes"],
        ["Local model's context window", "32,768 tokens"],
      ],
    ],
    [
      "no machine figures, a model without the card's share",
      figures({ hostTotal: null, modelMemory: { bytes: 1024, vram: null, contextWindow: null } }),
      [
        ["Wrenhollow (host + agent)", "96 MB"],
        ["Local model", "1.0 KB"],
      ],
    ],
  ])("memory: %s", (_name, given, rows) => {
    expect(memoryRows(given)).toEqual(rows);
  });
});

describe("the about panel", () => {
  const dom = testDom();
  const settle = () => act(() => new Promise((done) => setTimeout(done, 0)));
  const text = (label: string) => [...dom.root.querySelectorAll(`dl[aria-label="${label}"] dd`)].map((dd) => dd.textContent);

  test("shows the version, reads the host and the memory, and reads them again on Refresh", async () => {
    view.value = { appVersion: "0.9.2" } as WorkspaceView;
    let used = 4;
    dom.bridge
      .answer("host-info", { os: "Linux", architecture: "x64" })
      .answer("metrics", () => ({ ok: true, value: figures({ hostUsed: used * 1024 ** 3 }) }));
    await act(() => render(<AboutPanel />, dom.root));
    await settle();
    expect(text("Version")).toEqual(["0.9.2"]);
    expect(text("Host")).toEqual(["Linux", "x64"]);
    expect(text("Memory")[1]).toBe("4.0 GB of 16 GB in use");
    used = 5;
    const refresh = [...dom.root.querySelectorAll("button")].find((button) => button.textContent === "Refresh figures")!;
    await act(() => refresh.click());
    await settle();
    expect(text("Memory")[1]).toBe("5.0 GB of 16 GB in use");
    expect(dom.bridge.methods()).toEqual(["host-info", "metrics", "host-info", "metrics"]);
    view.value = null;
  });

  test("a refusal is shown as it comes", async () => {
    dom.bridge.answer("host-info", {}).refuse("metrics", "Wrenhollow is locked. Unlock it to continue.");
    await act(() => render(<AboutPanel />, dom.root));
    await settle();
    expect(dom.root.querySelector(".error-text")?.textContent).toBe("Wrenhollow is locked. Unlock it to continue.");
    expect(text("Version")).toEqual(["Unknown"]);
  });
});
