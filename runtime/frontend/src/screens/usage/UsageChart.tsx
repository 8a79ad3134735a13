// Tokens and cost by day, drawn by uPlot on a canvas in the palette's
// colours, as wide as the dialog; the same figures as a sentence and, on
// request, as a table.
import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
import uPlot from "uplot";
import "uplot/dist/uPlot.min.css";
import { seriesSummary, tokensText, usdText, type DailySeries } from "./figures";

const HEIGHT = 220;

interface Colours {
  fg: string;
  muted: string;
  line: string;
  tokens: string;
  tokensFill: string;
  cost: string;
}

/** The palette's colours as the page holds them now (src/ui/base.css). */
function colours(): Colours {
  const style = getComputedStyle(document.documentElement);
  const read = (name: string, fallback: string) => style.getPropertyValue(name).trim() || fallback;
  const tokens = read("--accent", "#b4baff");
  return {
    fg: read("--fg", "#faf7fc"),
    muted: read("--fg-muted", "#aaaab7"),
    line: read("--line", "#34343d"),
    tokens,
    // A see-through fill under the token line: #rrggbb with an alpha.
    tokensFill: /^#[0-9a-f]{6}$/i.test(tokens) ? `${tokens}33` : "transparent",
    cost: read("--ok", "#8fd98a"),
  };
}

const dayText = (seconds: number) => {
  const at = new Date(seconds * 1000);
  return `${at.getFullYear()}-${String(at.getMonth() + 1).padStart(2, "0")}-${String(at.getDate()).padStart(2, "0")}`;
};

const bars = uPlot.paths.bars!({ size: [0.6, 48], gap: 1 });
const line = uPlot.paths.linear!();

/** More days than the plot has pixel columns: the bars would overlap and the line zigzag within a column. */
const crowded = (u: uPlot, idx0: number, idx1: number) => idx1 - idx0 + 1 > u.bbox.width;

/**
 * The bars of crowded days, one a pixel column: [left, top, left, top, ...]
 * in canvas pixels, each as tall as the tallest day drawn in its column
 * (what the overlapping bars of those days would show), above `base`; a
 * column whose days are all zero has none. `toX` and `toY` place a day and
 * a value on the canvas.
 */
export function columnBars(
  days: ArrayLike<number>,
  values: ArrayLike<number | null | undefined>,
  idx0: number,
  idx1: number,
  toX: (day: number) => number,
  toY: (value: number) => number,
  base: number,
): number[] {
  const found: number[] = [];
  let column = Number.NaN;
  let top = base;
  for (let index = idx0; index <= idx1; index++) {
    const value = values[index];
    if (value == null) continue;
    const x = Math.floor(toX(days[index]!));
    const y = Math.round(toY(value));
    if (x !== column) {
      if (top < base) found.push(column, top);
      column = x;
      top = y;
    } else if (y < top) top = y;
  }
  if (top < base) found.push(column, top);
  return found;
}

/**
 * A bar a day; where the days are more than the pixel columns, a bar a
 * column, drawn as one rectangle instead of several overlapping ones.
 */
function dayBars(fill: string): uPlot.Series.PathBuilder {
  return (u, seriesIdx, idx0, idx1) => {
    if (!crowded(u, idx0, idx1)) return bars(u, seriesIdx, idx0, idx1);
    const scale = u.series[seriesIdx]!.scale!;
    const base = Math.round(u.valToPos(0, scale, true));
    const found = columnBars(
      u.data[0],
      u.data[seriesIdx]!,
      idx0,
      idx1,
      (day) => u.valToPos(day, "x", true),
      (value) => u.valToPos(value, scale, true),
      base,
    );
    const path = new Path2D();
    for (let at = 0; at < found.length; at += 2) path.rect(found[at]!, found[at + 1]!, 1, base - found[at + 1]!);
    // Solid, as bars too narrow for their outline are filled in their line's colour.
    return { fill: path, _fill: fill, flags: 0 };
  };
}

/** The cost line, a hairline where the days are crowded: a thick line there only costs drawing time. */
const costLine: uPlot.Series.PathBuilder = (u, seriesIdx, idx0, idx1) => {
  u.series[seriesIdx]!.width = crowded(u, idx0, idx1) ? 1 : 2;
  return line(u, seriesIdx, idx0, idx1);
};

const DAY = 86_400;

/**
 * The days drawn, with half a day beside the first and last bars; a short
 * span is widened to a week. Read from the data: for a single day uPlot
 * hands over a span of its own making.
 */
export function dayRange(u: { data?: uPlot.AlignedData } | null, min: number | null, max: number | null): [number, number] {
  const days = u?.data?.[0];
  const low = days && days.length ? days[0]! : (min ?? Date.now() / 1000);
  const high = days && days.length ? days[days.length - 1]! : (max ?? low);
  const short = Math.max(0, 7 * DAY - (high - low)) / 2;
  return [low - DAY / 2 - short, high + DAY / 2 + short];
}

const compact = new Intl.NumberFormat("en-US", { notation: "compact", maximumFractionDigits: 1 });

export function chartOptions(width: number, colour: Colours): uPlot.Options {
  const axis = { stroke: colour.muted, grid: { stroke: colour.line, width: 1 }, ticks: { stroke: colour.line, width: 1 } };
  return {
    width,
    height: HEIGHT,
    class: "usage-plot",
    scales: {
      x: { time: true, range: dayRange },
      tokens: { auto: true, range: (_u, _min, max) => [0, max > 0 ? max * 1.05 : 1] },
      usd: { auto: true, range: (_u, _min, max) => [0, max > 0 ? max * 1.05 : 1] },
    },
    cursor: { points: { show: false }, drag: { x: false, y: false } },
    legend: { show: true },
    series: [
      { label: "Day", value: (_u, value) => (value == null ? "" : dayText(value)) },
      {
        label: "Tokens",
        scale: "tokens",
        stroke: colour.tokens,
        fill: colour.tokensFill,
        width: 2,
        // A bar a day, however few days there are.
        paths: dayBars(colour.tokens),
        points: { show: false },
        value: (_u, value) => (value == null ? "–" : tokensText(value)),
      },
      {
        label: "Cost",
        scale: "usd",
        stroke: colour.cost,
        width: 2,
        dash: [6, 4],
        paths: costLine,
        // Points only where the days are few enough to tell apart (uPlot decides).
        points: { size: 6, stroke: colour.cost, fill: colour.cost },
        value: (_u, value) => (value == null ? "–" : usdText(value)),
      },
    ],
    axes: [
      { ...axis },
      { ...axis, scale: "tokens", size: 56, values: (_u, splits) => splits.map((value) => compact.format(value)) },
      { ...axis, scale: "usd", side: 1, size: 64, grid: { show: false }, values: (_u, splits) => splits.map((value) => usdText(value)) },
    ],
  };
}

export const chartData = (series: DailySeries): uPlot.AlignedData => [series.times, series.tokens, series.cost];

/** A table's head row, a column header each. */
export function ColumnHeads(props: { titles: string[] }) {
  return (
    <thead>
      <tr>
        {props.titles.map((title) => (
          <th key={title} scope="col">
            {title}
          </th>
        ))}
      </tr>
    </thead>
  );
}

function FiguresTable(props: { series: DailySeries }) {
  const { series } = props;
  return (
    <table class="usage-table">
      <caption class="visually-hidden">Tokens and cost by day</caption>
      <ColumnHeads titles={["Day", "Tokens", "Cost"]} />
      <tbody>
        {series.dates.map((date, index) => (
          <tr key={date}>
            <th scope="row">{date}</th>
            <td>{tokensText(series.tokens[index]!)}</td>
            <td>{usdText(series.cost[index] ?? null)}</td>
          </tr>
        ))}
      </tbody>
    </table>
  );
}

/** The chart; `onPlot` hears of each plot drawn (the PDF export copies its canvas). */
export function UsageChart(props: { series: DailySeries; onPlot?: (plot: uPlot | null) => void }) {
  const holder = useRef<HTMLDivElement>(null);
  const plot = useRef<uPlot | null>(null);
  const drawn = useRef<DailySeries | null>(null);
  const [palette, setPalette] = useState(() => document.documentElement.dataset.palette ?? "");
  const [table, setTable] = useState(false);
  const onPlot = useRef(props.onPlot);
  onPlot.current = props.onPlot;

  // A new palette draws the chart anew in its colours.
  useEffect(() => {
    const watcher = new MutationObserver(() => setPalette(document.documentElement.dataset.palette ?? ""));
    watcher.observe(document.documentElement, { attributes: true, attributeFilter: ["data-palette"] });
    return () => watcher.disconnect();
  }, []);

  // Made as the dialog is laid out, so the chart comes in the same frame as its figures.
  useLayoutEffect(() => {
    const element = holder.current;
    if (!element) return;
    const made = new uPlot(chartOptions(Math.max(element.clientWidth, 200), colours()), chartData(props.series), element);
    plot.current = made;
    drawn.current = props.series;
    onPlot.current?.(made);
    return () => {
      made.destroy();
      plot.current = null;
      onPlot.current?.(null);
    };
  }, [palette]);

  useLayoutEffect(() => {
    if (!plot.current || drawn.current === props.series) return;
    drawn.current = props.series;
    plot.current.setData(chartData(props.series));
  }, [props.series]);

  // As wide as the dialog, whatever size it is given.
  useEffect(() => {
    const element = holder.current;
    if (!element || typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver(() => {
      const width = Math.max(element.clientWidth, 200);
      const current = plot.current;
      if (current && current.width !== width) current.setSize({ width, height: HEIGHT });
    });
    observer.observe(element);
    return () => observer.disconnect();
  }, []);

  const summary = seriesSummary(props.series);
  return (
    <figure class="usage-chart">
      <div ref={holder} class="usage-plot-holder" role="img" aria-label={summary} />
      <figcaption class="muted">{summary}</figcaption>
      {props.series.dates.length > 0 && (
        <details class="usage-figures" onToggle={(event) => setTable((event.currentTarget as HTMLDetailsElement).open)}>
          <summary>Figures by day</summary>
          {table && <FiguresTable series={props.series} />}
        </details>
      )}
    </figure>
  );
}
