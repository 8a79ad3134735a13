import { render } from "preact";
import { act } from "preact/test-utils";
import { describe, expect, test, vi } from "vitest";
import { testDom } from "../../ui/test-dom";
import type { CostReport, UsageSummary, UsageTally } from "./api";
import { costRow } from "./cost-row.fixture";

// The chart library draws on a canvas, which this DOM has not: a stand-in keeps what it was given.
const plots = vi.hoisted(() => ({ made: 0, data: [] as unknown[] }));
vi.mock("uplot", () => {
  class Plot {
    static paths = { bars: () => () => null, linear: () => () => null };
    width: number;
    ctx = { canvas: null };
    constructor(options: { width: number }, data: unknown) {
      this.width = options.width;
      plots.made += 1;
      plots.data.push(data);
    }
    setData(data: unknown) {
      plots.data.push(data);
    }
    setSize() {}
    destroy() {}
  }
  return { default: Plot };
});

const { UsageView } = await import("./UsageDialog");

const tally = (requests: number, totalTokens: number): UsageTally => ({
  requests,
  inputTokens: totalTokens - requests,
  outputTokens: requests,
  totalTokens,
  cacheReadTokens: 0,
  cacheWriteTokens: 0,
  reasoningTokens: 0,
  partialRequests: 0,
});
const split = (requests: number, tokens: number) => ({ all: tally(requests, tokens), reported: tally(requests, tokens), estimated: tally(0, 0) });
const summary = (requests: number, tokens: number): UsageSummary => ({
  startedAt: "2026-11-01T08:00:00Z",
  firstTrackedAt: "2026-11-01T08:00:00Z",
  earliestRecordedAt: null,
  latestRecordedAt: null,
  totals: split(requests, tokens),
  projects: [
    { projectId: "p1", projectName: "Site", deleted: false, ...split(requests - 1, tokens - 10) },
    { projectId: "p2", projectName: "Old", deleted: true, ...split(1, 10) },
  ],
  historicalBackfill: false,
  notes: ["Totals are not a billing invoice."],
});
const report = (tokens: number): CostReport => ({
  rows: [costRow("2026-11-02", tokens, null)],
  currency: "USD",
  dateBasis: "desktop-local",
  generatedAt: "2026-11-02T10:00:00Z",
  note: "Estimated API value uses input and output separately.",
});

const settle = () => act(() => new Promise((done) => setTimeout(done, 0)));

describe("the usage view", () => {
  const dom = testDom();
  const totals = () => dom.root.querySelector(".usage-totals dd")?.textContent;

  test("reads the summary and the whole report, then one project's report when it is chosen, removed ones named so", async () => {
    dom.bridge
      .answer("usage-summary", summary(5, 500))
      .answer("usage-report", (args: Record<string, unknown>) => ({ ok: true, value: report(args.projectId ? 40 : 490) }));
    await act(() => render(<UsageView />, dom.root));
    await settle();
    expect(dom.bridge.calls).toEqual([
      { method: "usage-report", args: {} },
      { method: "usage-summary", args: {} },
    ]);
    expect(totals()).toBe("5 requests · 500 tokens (495 in, 5 out)");
    expect(dom.root.querySelector('[role="img"]')?.getAttribute("aria-label")).toBe(
      "Tokens and cost by day on 2026-11-02 (1 day): 490 tokens, no priced requests.",
    );
    const select = dom.root.querySelector("select")!;
    expect([...select.options].map((option) => option.textContent)).toEqual(["All projects", "Site", "Old (removed)"]);
    await act(() => {
      select.value = "p1";
      select.dispatchEvent(new Event("change", { bubbles: true }));
    });
    await settle();
    expect(dom.bridge.calls.at(-1)).toEqual({ method: "usage-report", args: { projectId: "p1" } });
    expect(totals()).toBe("4 requests · 490 tokens (486 in, 4 out)");
    expect(dom.root.querySelector('[role="img"]')?.getAttribute("aria-label")).toContain(": 40 tokens");
    // The one chart was given the new figures, not made again.
    expect(plots.made).toBe(1);
    expect((plots.data.at(-1) as number[][])[1]).toEqual([40]);
  });

  test.each([
    ["usage-updated with its summary", { type: "usage-updated", summary: summary(6, 600) }, ["usage-report"]],
    ["response-usage, which carries none", { type: "response-usage", chatId: "c1", messageId: "m", totals: {} }, ["usage-report", "usage-summary"]],
  ])("%s reads what it did not bring", async (_name, event, read) => {
    let requests = 5;
    dom.bridge.answer("usage-summary", () => ({ ok: true, value: summary(requests, requests * 100) })).answer("usage-report", report(490));
    await act(() => render(<UsageView />, dom.root));
    await settle();
    const before = dom.bridge.calls.length;
    requests = 6;
    await act(() => dom.bridge.event(event));
    await settle();
    expect(
      dom.bridge.calls
        .slice(before)
        .map((call) => call.method)
        .sort(),
    ).toEqual(read);
    expect(totals()).toBe("6 requests · 600 tokens (594 in, 6 out)");
  });

  test.each([
    ["answered", { ok: true, value: report(20) }],
    ["refused", { ok: false, error: "The usage ledger is busy." }],
  ])("a report %s after a later one is not shown over it", async (_name, late) => {
    let first: ((value: unknown) => void) | null = null;
    let calls = 0;
    dom.bridge.answer("usage-summary", summary(5, 500)).answer("usage-report", () => {
      calls += 1;
      if (calls === 2) return new Promise((done) => (first = done));
      return { ok: true, value: report(calls === 1 ? 10 : 30) };
    });
    await act(() => render(<UsageView />, dom.root));
    await settle();
    await act(() => dom.bridge.event({ type: "response-usage" }));
    await act(() => dom.bridge.event({ type: "response-usage" }));
    await settle();
    expect(dom.root.querySelector('[role="img"]')?.getAttribute("aria-label")).toContain(": 30 tokens");
    await act(() => first!(late));
    await settle();
    expect(dom.root.querySelector('[role="img"]')?.getAttribute("aria-label")).toContain(": 30 tokens");
    expect(dom.root.querySelector("[role=alert]")).toBeNull();
  });

  test.each([
    ["saved", { ok: true, value: { saved: true, path: "/home/ada/usage.csv" } }, "Saved to /home/ada/usage.csv", ""],
    ["cancelled", { ok: true, value: { cancelled: true } }, null, ""],
    ["refused", { ok: false, error: "Choose an absolute export location." }, null, "Choose an absolute export location."],
  ])("Export CSV %s", async (_name, answer, status, error) => {
    dom.bridge
      .answer("usage-summary", summary(5, 500))
      .answer("usage-report", report(490))
      .answer("usage-export-csv", () => answer);
    await act(() => render(<UsageView />, dom.root));
    await settle();
    const button = [...dom.root.querySelectorAll("button")].find((found) => found.textContent === "Export CSV")!;
    await act(() => button.click());
    await settle();
    expect(dom.bridge.calls.at(-1)).toEqual({ method: "usage-export-csv", args: {} });
    expect(dom.root.querySelector('[role="status"]')?.textContent ?? null).toBe(status);
    expect(dom.root.querySelector(".error-text")?.textContent ?? "").toBe(error);
  });
});
