import { render } from "preact";
import { act } from "preact/test-utils";
import { describe, expect, test } from "vitest";
import type { AccountLimitEntry } from "../../api/types";
import { testDom } from "../../ui/test-dom";
import { AccountLimits } from "./AccountLimits";
import { entryView } from "./limits";

const time = (ms: number) => `T${ms}`;

function entry(extra: Partial<AccountLimitEntry>): AccountLimitEntry {
  return {
    provider: "p1",
    name: "Work",
    protocol: "claude-native",
    checkedAt: 1000,
    windows: [],
    credits: null,
    error: null,
    canAutoContinue: false,
    ...extra,
  };
}

describe("an account's limits as lines", () => {
  test.each([
    [
      "Claude Code windows, with use and reset",
      entry({
        canAutoContinue: true,
        windows: [
          { id: "five_hour", remaining: 58, minutes: 300, label: "5 hours", resetsAt: 5000, scope: "" },
          { id: "seven_day_opus", remaining: 100, minutes: 10080, label: "", resetsAt: null, scope: "opus" },
        ],
      }),
      {
        title: "Work",
        kind: "Claude Code",
        checked: "Checked T1000",
        windows: [
          { id: "five_hour", label: "5 hours", used: 42, resets: "Resets T5000" },
          { id: "seven_day_opus", label: "Weekly (opus)", used: 0, resets: "No reset time given" },
        ],
        notes: [],
        error: null,
        autoContinue: true,
      },
    ],
    [
      "a window whose share is unknown, and the engine's error as it comes",
      entry({ checkedAt: 0, protocol: "codex", windows: [{ id: "w", remaining: null, minutes: null, resetsAt: 7 }], error: "Codex is not signed in." }),
      {
        kind: "Codex",
        checked: "Not read yet",
        windows: [{ id: "w", label: "w", used: null, resets: "Resets T7" }],
        error: "Codex is not signed in.",
        autoContinue: false,
      },
    ],
    ["windows that are not a list", entry({ windows: { odd: true } }), { windows: [] }],
    [
      "Codex credits",
      entry({ protocol: "codex", credits: { kind: "codex-credits", hasCredits: true, unlimited: false, balance: "120", limitReached: "primary" } }),
      { notes: ["Credits: 120", "Limit reached: primary"] },
    ],
    [
      "Claude Code extra usage with a cap",
      entry({
        credits: {
          kind: "claude-extra-usage",
          enabled: true,
          monthlyLimit: 50,
          uncapped: false,
          used: 12.5,
          utilization: 25,
          currency: "EUR",
          disabledReason: null,
        },
      }),
      { notes: ["Extra usage: 12.50 EUR of 50.00 EUR this month"] },
    ],
    [
      "Claude Code extra usage turned off",
      entry({
        credits: {
          kind: "claude-extra-usage",
          enabled: false,
          monthlyLimit: null,
          uncapped: false,
          used: null,
          utilization: null,
          currency: null,
          disabledReason: "Not on this plan",
        },
      }),
      { notes: ["Extra usage: off (Not on this plan)"] },
    ],
    [
      "OpenRouter: a stale balance and a finite key budget",
      entry({
        protocol: "openrouter",
        kind: "openrouter-credits",
        name: "OR",
        balance: { status: "known", usd: 7.5, checkedAt: 1, stale: true, error: "OpenRouter is limiting credit checks (HTTP 429). The next check will retry." },
        keyBudget: { status: "finite", remainingUsd: 7.5, limitUsd: 20, reset: "monthly", checkedAt: 1, stale: false, error: null },
        error: "OpenRouter is limiting credit checks (HTTP 429). The next check will retry.",
      }),
      {
        title: "OR",
        kind: "OpenRouter",
        notes: ["Balance: 7.50 USD (last known)", "Key budget: 7.50 USD left of 20.00 USD, monthly"],
        error: "OpenRouter is limiting credit checks (HTTP 429). The next check will retry.",
      },
    ],
    [
      "OpenRouter without a Management Key and with no key limit",
      entry({
        protocol: "openrouter",
        kind: "openrouter-credits",
        balance: { status: "unconfigured" },
        keyBudget: { status: "none", checkedAt: 1, stale: false, error: null },
      }),
      { notes: ["Balance: add a Management Key to the connection to see it", "Key budget: no limit"] },
    ],
    [
      "OpenRouter parts that failed show the engine's texts",
      entry({
        protocol: "openrouter",
        kind: "openrouter-credits",
        balance: {
          status: "error",
          error: "OpenRouter rejected the Management Key (HTTP 401). Replace it in the connection settings.",
          errorKind: "unauthorized",
        },
        keyBudget: { status: "pending" },
      }),
      { notes: ["Balance: OpenRouter rejected the Management Key (HTTP 401). Replace it in the connection settings.", "Key budget: not read yet"] },
    ],
  ])("%s", (_name, given, expected) => {
    expect(entryView(given, time)).toMatchObject(expected);
  });
});

describe("the account limits panel", () => {
  const dom = testDom();
  const settle = () =>
    act(async () => {
      for (let turn = 0; turn < 5; turn++) await new Promise((done) => setTimeout(done, 0));
    });
  const windowOf = (remaining: number) => [{ id: "five_hour", remaining, minutes: 300, label: "5 hours", resetsAt: 1 }];

  test("says when no account reports limits, takes the snapshot an event brings, and refreshes", async () => {
    dom.bridge.answer("account-limits", []).answer("account-limits-refresh", [entry({ name: "Home", windows: windowOf(75) })]);
    render(<AccountLimits />, dom.root);
    await settle();
    expect(dom.root.textContent).toContain("No account reports limits.");
    await act(() => dom.bridge.event({ type: "account-limits", limits: [entry({ name: "Home", windows: windowOf(10) })] }));
    expect(dom.root.textContent).toContain("Home");
    expect(dom.root.querySelector("progress")?.getAttribute("aria-label")).toBe("5 hours: 90% used");
    const refresh = [...dom.root.querySelectorAll("button")].find((button) => button.textContent === "Refresh limits")!;
    await act(() => refresh.click());
    await settle();
    expect(dom.root.querySelector("progress")?.getAttribute("aria-label")).toBe("5 hours: 25% used");
    expect(dom.bridge.methods()).toEqual(["account-limits", "account-limits-refresh"]);
  });

  test("shows the engine's refusal as it comes", async () => {
    dom.bridge.refuse("account-limits", "Wrenhollow is locked.");
    render(<AccountLimits />, dom.root);
    await settle();
    expect(dom.root.querySelector("[role=alert]")?.textContent).toBe("Wrenhollow is locked.");
  });
});
