// What the account-limits snapshot says, as lines a person reads: each
// account's windows (how much is used, when it resets), its credits and its
// error text as the engine gives it.
import type { AccountCredits, AccountLimitEntry, CreditPart, LimitWindow } from "../../api/types";

export interface WindowLine {
  id: string;
  label: string;
  /** Percent used, 0 to 100; null when the provider gave no number. */
  used: number | null;
  resets: string;
}

export interface EntryView {
  key: string;
  title: string;
  kind: string;
  checked: string;
  windows: WindowLine[];
  /** Credits, balance and key budget, one line each. */
  notes: string[];
  error: string | null;
  autoContinue: boolean;
}

const PROTOCOLS: Record<string, string> = {
  "claude-native": "Claude Code",
  codex: "Codex",
  openrouter: "OpenRouter",
};

export type TimeText = (ms: number) => string;

export const localTime: TimeText = (ms) => new Date(ms).toLocaleString(undefined, { dateStyle: "medium", timeStyle: "short" });

const isNumber = (value: unknown): value is number => typeof value === "number" && Number.isFinite(value);

function windowLength(minutes: number | null): string {
  if (!isNumber(minutes) || minutes <= 0) return "";
  if (minutes % 10080 === 0) return minutes === 10080 ? "Weekly" : `${minutes / 10080} weeks`;
  if (minutes % 1440 === 0) return minutes === 1440 ? "Daily" : `${minutes / 1440} days`;
  if (minutes % 60 === 0) return `${minutes / 60} hours`;
  return `${minutes} minutes`;
}

export function windowLine(window: LimitWindow, time: TimeText): WindowLine {
  const base = (typeof window.label === "string" && window.label) || windowLength(window.minutes) || window.id;
  const label = window.scope ? `${base} (${window.scope})` : base;
  const used = isNumber(window.remaining) ? Math.round(Math.min(100, Math.max(0, 100 - window.remaining))) : null;
  const resets = isNumber(window.resetsAt) ? `Resets ${time(window.resetsAt)}` : "No reset time given";
  return { id: window.id, label, used, resets };
}

function money(amount: number, currency = "USD"): string {
  return `${amount.toFixed(2)} ${currency}`;
}

function creditsLines(credits: AccountCredits | null | undefined): string[] {
  if (!credits || typeof credits !== "object") return [];
  if (credits.kind === "codex-credits") {
    const c = credits as Extract<AccountCredits, { kind: "codex-credits" }>;
    const lines = [c.unlimited ? "Credits: unlimited" : c.hasCredits ? `Credits: ${c.balance ?? "available"}` : "Credits: none"];
    if (c.limitReached) lines.push(`Limit reached: ${c.limitReached}`);
    return lines;
  }
  if (credits.kind === "claude-extra-usage") {
    const c = credits as Extract<AccountCredits, { kind: "claude-extra-usage" }>;
    if (!c.enabled) return [c.disabledReason ? `Extra usage: off (${c.disabledReason})` : "Extra usage: off"];
    const currency = c.currency ?? "USD";
    const used = isNumber(c.used) ? money(c.used, currency) : null;
    if (c.uncapped) return [used ? `Extra usage: on, no monthly cap, ${used} used` : "Extra usage: on, no monthly cap"];
    if (isNumber(c.monthlyLimit)) return [`Extra usage: ${used ?? money(0, currency)} of ${money(c.monthlyLimit, currency)} this month`];
    return [used ? `Extra usage: on, ${used} used` : "Extra usage: on"];
  }
  return [];
}

function stale(part: CreditPart): string {
  return part.stale ? " (last known)" : "";
}

function balanceLine(part: CreditPart | undefined): string | null {
  if (!part) return null;
  switch (part.status) {
    case "unconfigured":
      return "Balance: add a Management Key to the connection to see it";
    case "pending":
      return "Balance: not read yet";
    case "known":
      return isNumber(part.usd) ? `Balance: ${money(part.usd)}${stale(part)}` : null;
    case "error":
      return part.error ? `Balance: ${part.error}` : null;
    default:
      return null;
  }
}

function budgetLine(part: CreditPart | undefined): string | null {
  if (!part) return null;
  switch (part.status) {
    case "pending":
      return "Key budget: not read yet";
    case "none":
      return `Key budget: no limit${stale(part)}`;
    case "finite": {
      const left = isNumber(part.remainingUsd) ? money(part.remainingUsd) : "?";
      const of = isNumber(part.limitUsd) ? ` of ${money(part.limitUsd)}` : "";
      const reset = part.reset ? `, ${part.reset}` : "";
      return `Key budget: ${left} left${of}${reset}${stale(part)}`;
    }
    case "error":
      return part.error ? `Key budget: ${part.error}` : null;
    default:
      return null;
  }
}

export function entryView(entry: AccountLimitEntry, time: TimeText = localTime): EntryView {
  const kind = PROTOCOLS[entry.protocol] ?? entry.protocol;
  const windows = Array.isArray(entry.windows)
    ? (entry.windows as LimitWindow[])
        .filter((window) => window && typeof window === "object" && typeof window.id === "string")
        .map((window) => windowLine(window, time))
    : [];
  const notes = creditsLines(entry.credits ?? null);
  for (const line of [balanceLine(entry.balance), budgetLine(entry.keyBudget)]) if (line) notes.push(line);
  return {
    key: `${entry.provider}:${entry.kind ?? entry.protocol}`,
    title: entry.name || kind,
    kind,
    checked: isNumber(entry.checkedAt) && entry.checkedAt > 0 ? `Checked ${time(entry.checkedAt)}` : "Not read yet",
    windows,
    notes,
    error: typeof entry.error === "string" && entry.error ? entry.error : null,
    autoContinue: entry.canAutoContinue === true,
  };
}
