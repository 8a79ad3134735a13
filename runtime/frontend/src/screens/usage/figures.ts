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

/** The number of `length` decimal digits at `at`, or -1 when any is no digit. */
function digits(text: string, at: number, length: number): number {
  let value = 0;
  for (let index = at; index < at + length; index++) {
    const digit = text.charCodeAt(index) - 48;
    if (digit < 0 || digit > 9) return -1;
    value = value * 10 + digit;
  }
  return value;
}

/** Local midnight of a "YYYY-MM-DD" day in seconds, or null when the text is no such day. */
export function dayTime(date: string): number | null {
  if (date.length !== 10 || date.charCodeAt(4) !== 45 || date.charCodeAt(7) !== 45) return null;
  const year = digits(date, 0, 4);
  const month = digits(date, 5, 2) - 1;
  const day = digits(date, 8, 2);
  if (year < 0 || month < 0 || day < 0) return null;
  const at = new Date(year, month, day);
  // Date rolls a 30 February over into March: such a text is no day.
  if (at.getFullYear() !== year || at.getMonth() !== month || at.getDate() !== day) return null;
  return at.getTime() / 1000;
}

/**
 * The rows added up by day in one pass. The report lists a day's rows
 * together (one per project, model and rate) and its days in order, so a
 * row of the day before's needs no look-up, and while the days keep their
 * order a new date is a new day; only a report that breaks the order is
 * looked up by date. The days come oldest first: turned round when the
 * report runs newest first, sorted only when it keeps no order.
 */
export function dailySeries(rows: readonly CostRow[]): DailySeries {
  // The days by date, made only once the report's order breaks.
  let slots: Map<string, number> | null = null;
  const dates: string[] = [];
  const times: number[] = [];
  const tokens: number[] = [];
  const cost: (number | null)[] = [];
  let lastDate: string | null = null;
  let last = -1;
  let rising = true;
  let falling = true;
  for (const row of rows) {
    let slot = last;
    if (row.date !== lastDate) {
      const found = slots?.get(row.date);
      if (found !== undefined) {
        slot = found;
      } else {
        const time = dayTime(row.date);
        if (time === null) continue;
        const before = dates.length > 0 ? times[dates.length - 1]! : time;
        if ((time < before && !falling) || (time > before && !rising) || (time === before && dates.length > 0)) {
          // Out of order: the date may be a day met before.
          rising = falling = false;
          if (!slots) slots = new Map(dates.map((date, index) => [date, index]));
          slot = slots.get(row.date) ?? -1;
        } else {
          if (time < before) rising = false;
          if (time > before) falling = false;
          slot = -1;
        }
        if (slot < 0) {
          slot = dates.length;
          slots?.set(row.date, slot);
          dates.push(row.date);
          times.push(time);
          tokens.push(0);
          cost.push(null);
        }
      }
      lastDate = row.date;
      last = slot;
    }
    if (Number.isFinite(row.totalTokens)) tokens[slot]! += row.totalTokens;
    const amount = row.amountUsd;
    if (typeof amount === "number" && Number.isFinite(amount)) cost[slot] = (cost[slot] ?? 0) + amount;
  }
  let order: number[] | null = null;
  if (!rising) {
    order = dates.map((_, index) => index);
    if (falling) order.reverse();
    else order.sort((a, b) => times[a]! - times[b]!);
  }
  const series: DailySeries = order
    ? {
        dates: order.map((index) => dates[index]!),
        times: order.map((index) => times[index]!),
        tokens: order.map((index) => tokens[index]!),
        cost: order.map((index) => cost[index]!),
        totalTokens: 0,
        totalCost: null,
      }
    : { dates, times, tokens, cost, totalTokens: 0, totalCost: null };
  for (let index = 0; index < series.tokens.length; index++) {
    series.totalTokens += series.tokens[index]!;
    const amount = series.cost[index]!;
    if (amount !== null) series.totalCost = (series.totalCost ?? 0) + amount;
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
