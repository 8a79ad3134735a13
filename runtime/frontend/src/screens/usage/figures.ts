// The figures the usage view shows, worked out from the engine's report and
// summary: the day-by-day series the chart draws, and numbers as read.
import type { CostRow, UsageTally } from "./api";

/** Tokens and cost per local day, oldest first; a day with no priced request has no cost. */
export interface DailySeries {
  dates: string[];
  /** Each day's local midnight, in seconds (the chart's x values). */
  times: number[];
  tokens: number[];
  cost: (number | null)[];
  totalTokens: number;
  totalCost: number | null;
}

const DATE = /^(\d{4})-(\d{2})-(\d{2})$/;

/** Local midnight of a "YYYY-MM-DD" day in seconds, or null when the text is no such day. */
export function dayTime(date: string): number | null {
  const found = DATE.exec(date);
  if (!found) return null;
  const [year, month, day] = [Number(found[1]), Number(found[2]) - 1, Number(found[3])];
  const at = new Date(year, month, day);
  // Date rolls a 30 February over into March: such a text is no day.
  if (at.getFullYear() !== year || at.getMonth() !== month || at.getDate() !== day) return null;
  return at.getTime() / 1000;
}

export function dailySeries(rows: readonly CostRow[]): DailySeries {
  const days = new Map<string, { time: number; tokens: number; cost: number | null }>();
  for (const row of rows) {
    let day = days.get(row.date);
    if (!day) {
      const time = dayTime(row.date);
      if (time === null) continue;
      day = { time, tokens: 0, cost: null };
      days.set(row.date, day);
    }
    day.tokens += Number.isFinite(row.totalTokens) ? row.totalTokens : 0;
    if (typeof row.amountUsd === "number" && Number.isFinite(row.amountUsd)) day.cost = (day.cost ?? 0) + row.amountUsd;
  }
  const ordered = [...days.entries()].sort((a, b) => a[1].time - b[1].time);
  const series: DailySeries = { dates: [], times: [], tokens: [], cost: [], totalTokens: 0, totalCost: null };
  for (const [date, day] of ordered) {
    series.dates.push(date);
    series.times.push(day.time);
    series.tokens.push(day.tokens);
    series.cost.push(day.cost);
    series.totalTokens += day.tokens;
    if (day.cost !== null) series.totalCost = (series.totalCost ?? 0) + day.cost;
  }
  return series;
}

const whole = new Intl.NumberFormat("en-US", { maximumFractionDigits: 0 });

export function tokensText(count: number): string {
  return whole.format(count);
}

const cents = new Intl.NumberFormat("en-US", { minimumFractionDigits: 2, maximumFractionDigits: 2 });
const small = new Intl.NumberFormat("en-US", { minimumFractionDigits: 4, maximumFractionDigits: 4 });

/** US dollars: cents, or four places below one cent so that small sums still show. */
export function usdText(amount: number | null): string {
  if (amount === null) return "Not priced";
  return `$${(amount !== 0 && Math.abs(amount) < 0.01 ? small : cents).format(amount)}`;
}

/** "1.5 GB": bytes as a person reads them (1024-based, as memory is counted). */
export function bytesText(bytes: number | null | undefined): string {
  if (typeof bytes !== "number" || !Number.isFinite(bytes) || bytes < 0) return "Unknown";
  const units = ["bytes", "KB", "MB", "GB", "TB"];
  let value = bytes;
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    unit += 1;
  }
  return unit === 0 ? `${value} bytes` : `${value.toFixed(value < 10 ? 1 : 0)} ${units[unit]}`;
}

/** The chart's figures in one sentence, for those who cannot see it. */
export function seriesSummary(series: DailySeries): string {
  if (series.dates.length === 0) return "No usage recorded yet.";
  const first = series.dates[0];
  const last = series.dates[series.dates.length - 1];
  const span = first === last ? `on ${first}` : `from ${first} to ${last}`;
  const days = series.dates.length === 1 ? "1 day" : `${whole.format(series.dates.length)} days`;
  const cost = series.totalCost === null ? "no priced requests" : `${usdText(series.totalCost)} priced`;
  return `Tokens and cost by day ${span} (${days}): ${tokensText(series.totalTokens)} tokens, ${cost}.`;
}

/** "1,200 requests · 45,000 tokens (30,000 in, 15,000 out)". */
export function tallyText(tally: UsageTally): string {
  const requests = tally.requests === 1 ? "1 request" : `${tokensText(tally.requests)} requests`;
  return `${requests} · ${tokensText(tally.totalTokens)} tokens (${tokensText(tally.inputTokens)} in, ${tokensText(tally.outputTokens)} out)`;
}
