import { describe, expect, test } from "vitest";
import { costRow } from "./cost-row.fixture";
import { bytesText, dailySeries, dayTime, seriesSummary, tallyText, usdText } from "./figures";
import { listedContent, pageRows, PAGE_HEIGHT, PDF_ROW_LIMIT } from "./pdf";
import { chartData, columnBars, dayRange } from "./UsageChart";

const row = costRow;

describe("the report's rows as a series by day", () => {
  test("rows of one day add up, days come oldest first whatever the report's order, and unpriced days have no cost", () => {
    // The report puts the later day first and splits a day by model.
    const series = dailySeries([
      row("2026-11-03", 100, 0.5),
      row("2026-11-01", 40, null),
      row("2026-11-03", 20, null, { modelId: "m2" }),
      row("2026-11-02", 7, 0.25),
    ]);
    expect(series.dates).toEqual(["2026-11-01", "2026-11-02", "2026-11-03"]);
    expect(series.tokens).toEqual([40, 7, 120]);
    expect(series.cost).toEqual([null, 0.25, 0.5]);
    expect(series.totalTokens).toBe(167);
    expect(series.totalCost).toBe(0.75);
    expect(series.times).toEqual([new Date(2026, 10, 1).getTime() / 1000, new Date(2026, 10, 2).getTime() / 1000, new Date(2026, 10, 3).getTime() / 1000]);
    expect(chartData(series)).toEqual([series.times, series.tokens, series.cost]);
  });

  // The same rows in the orders a report may hold them: each gives the same days.
  const days = [
    row("2026-10-30", 1, 0.5),
    row("2026-10-30", 2, null, { modelId: "m2" }),
    row("2026-10-31", 4, null),
    row("2026-11-01", 8, 0.25),
    row("2026-11-01", 16, 0.25, { modelId: "m2" }),
  ];
  test.each([
    ["oldest first", days],
    ["newest first", [...days].reverse()],
    ["a day's rows apart", [days[3]!, days[0]!, days[2]!, days[4]!, days[1]!]],
    ["a day met again after later days", [days[0]!, days[2]!, days[3]!, days[1]!, days[4]!]],
    ["one day alone", [days[2]!]],
  ])("rows %s add up to the same days, oldest first", (order, rows) => {
    const series = dailySeries(rows);
    if (order === "one day alone") {
      expect([series.dates, series.tokens, series.cost]).toEqual([["2026-10-31"], [4], [null]]);
      return;
    }
    expect(series.dates).toEqual(["2026-10-30", "2026-10-31", "2026-11-01"]);
    expect(series.times).toEqual(series.dates.map((date) => dayTime(date)));
    expect(series.tokens).toEqual([3, 4, 24]);
    expect(series.cost).toEqual([0.5, null, 0.5]);
    expect([series.totalTokens, series.totalCost]).toEqual([31, 1]);
  });

  test("a row whose date is no day is left out; no priced row leaves the total cost unknown", () => {
    const series = dailySeries([row("yesterday", 5, 1), row("2026-02-30", 5, 1), row("2026-11-01", 3, null)]);
    expect(series.dates).toEqual(["2026-11-01"]);
    expect(series.totalCost).toBeNull();
    expect(dayTime("2026-13-01")).toBeNull();
    expect(dayTime("2026-1-01")).toBeNull();
    expect(dayTime("2026-1a-01")).toBeNull();
    expect(dayTime("2026/11/01")).toBeNull();
  });

  test.each([
    [[], "No usage recorded yet."],
    [[row("2026-11-01", 1200, null)], "Tokens and cost by day on 2026-11-01 (1 day): 1,200 tokens, no priced requests."],
    [[row("2026-11-01", 1, 0.004), row("2026-11-09", 2, 1.5)], "Tokens and cost by day from 2026-11-01 to 2026-11-09 (2 days): 3 tokens, $1.50 priced."],
  ])("the chart's summary of %j", (rows, text) => {
    expect(seriesSummary(dailySeries(rows))).toBe(text);
  });
});

test("the summary counts many days as a person reads them", () => {
  const day = (offset: number) => {
    const at = new Date(2000, 0, 1 + offset);
    return `${at.getFullYear()}-${String(at.getMonth() + 1).padStart(2, "0")}-${String(at.getDate()).padStart(2, "0")}`;
  };
  const rows = Array.from({ length: 1500 }, (_, offset) => row(day(offset), 1, null));
  expect(seriesSummary(dailySeries(rows))).toBe("Tokens and cost by day from 2000-01-01 to 2004-02-08 (1,500 days): 1,500 tokens, no priced requests.");
});

describe("figures as read", () => {
  test.each([
    [null, "Not priced"],
    [0, "$0.00"],
    [0.004, "$0.0040"],
    [12345.678, "$12,345.68"],
  ])("US dollars %s", (amount, text) => expect(usdText(amount)).toBe(text));

  test.each([
    [null, "Unknown"],
    [-1, "Unknown"],
    [512, "512 bytes"],
    [1536, "1.5 KB"],
    [3 * 1024 ** 3, "3.0 GB"],
    [96 * 1024 ** 2, "96 MB"],
  ])("memory %s", (bytes, text) => expect(bytesText(bytes)).toBe(text));

  test("a tally in one line, with one request said as one", () => {
    const tally = {
      requests: 1,
      inputTokens: 40,
      outputTokens: 4,
      totalTokens: 44,
      cacheReadTokens: 0,
      cacheWriteTokens: 0,
      reasoningTokens: 0,
      partialRequests: 0,
    };
    expect(tallyText(tally)).toBe("1 request · 44 tokens (40 in, 4 out)");
    expect(tallyText({ ...tally, requests: 1200, totalTokens: 1_000_000 })).toBe("1,200 requests · 1,000,000 tokens (40 in, 4 out)");
  });
});

describe("the chart's days", () => {
  test("crowded days are drawn as a bar a pixel column, as tall as its tallest day; columns of nothing have none", () => {
    // Three days a column; a value's top is 100 less it, the base at 100.
    const values = [5, 9, 0, 0, 0, 0, null, 4, 2, 7];
    const bars = (idx0: number, idx1: number) =>
      columnBars(
        values.map((_, day) => day),
        values,
        idx0,
        idx1,
        (day) => day / 3,
        (value) => 100 - value,
        100,
      );
    expect(bars(0, 9)).toEqual([0, 91, 2, 96, 3, 93]);
    // Only the days shown are drawn.
    expect(bars(3, 8)).toEqual([2, 96]);
    expect(bars(3, 5)).toEqual([]);
  });

  const DAY = 86_400;
  test("one day is drawn in the middle of a week, whatever span the chart offers; a long span gets half a day beside its ends", () => {
    // For one point uPlot offers its own span (a thousand days for seconds).
    expect(dayRange({ data: [[10 * DAY], [5]] }, 10 * DAY, 1010 * DAY)).toEqual([6 * DAY, 14 * DAY]);
    expect(
      dayRange(
        {
          data: [
            [0, 30 * DAY],
            [1, 2],
          ],
        },
        0,
        30 * DAY,
      ),
    ).toEqual([-DAY / 2, 30.5 * DAY]);
    expect(dayRange(null, 0, 30 * DAY)).toEqual([-DAY / 2, 30.5 * DAY]);
  });
});

describe("the PDF's pages", () => {
  test("the rows are shared out over pages, the first holding fewer, none lost, and the note given room", () => {
    const counts = pageRows(200, 6, true);
    expect(counts.reduce((sum, count) => sum + count, 0)).toBe(200);
    expect(counts[0]!).toBeLessThan(counts[1]!);
    // Every page between the first and the last is full.
    const filled = counts.filter((count) => count > 0);
    expect(filled.slice(1, -1).every((count) => count === counts[1])).toBe(true);
    expect(pageRows(0, 6, true)).toEqual([0]);
    expect(pageRows(3, 6, true)).toEqual([3]);
  });

  test("a last page filled to its foot leaves the note a page of its own", () => {
    const full = pageRows(10_000, 6, true);
    const perPage = full[1]!;
    const first = full[0]!;
    const exact = pageRows(first + perPage, 6, true);
    expect(exact).toEqual([first, perPage, 0]);
    expect(PAGE_HEIGHT).toBeGreaterThan(0);
  });

  test("a report longer than a PDF lists keeps its newest rows and says where the rest are", () => {
    const content = { title: "Wrenhollow usage", lines: ["All projects"], note: "", chart: null, chartBackground: "#000" };
    const rows = Array.from({ length: PDF_ROW_LIMIT + 5 }, (_, index) => row(`2026-11-0${1 + (index % 9)}`, index, null));
    const listed = listedContent({ ...content, rows });
    expect(listed.rows).toEqual(rows.slice(0, PDF_ROW_LIMIT));
    expect(listed.lines).toEqual(["All projects", "The newest 1,000 of 1,005 rows are listed here; Export CSV holds every row."]);
    const short = { ...content, rows: rows.slice(0, PDF_ROW_LIMIT) };
    expect(listedContent(short)).toBe(short);
  });
});
