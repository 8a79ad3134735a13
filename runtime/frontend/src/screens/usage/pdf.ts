// The usage view as A4 page images for the PDF export: the engine wraps
// each JPEG into a page of its own, so the page draws them here on a canvas.
import type { CostRow } from "./api";
import { tokensText, usdText } from "./figures";

/** A4 at 150 dots an inch. */
export const PAGE_WIDTH = 1240;
export const PAGE_HEIGHT = 1754;
const MARGIN = 90;
const ROW_HEIGHT = 34;
const HEAD_HEIGHT = 150;
const CHART_HEIGHT = 420;
const NOTE_LINE = 26;
/**
 * The rows a PDF lists at most (the report's newest first), about 25 pages:
 * every page is a JPEG in the one message to the engine, which must stay
 * well within the bridge's limit. The CSV export holds every row.
 */
export const PDF_ROW_LIMIT = 1000;
const NOTE_SPACE = ROW_HEIGHT + 5 * NOTE_LINE;

export interface PdfContent {
  title: string;
  lines: string[];
  rows: readonly CostRow[];
  note: string;
  /** The drawn chart, copied onto the first page. */
  chart: HTMLCanvasElement | null;
  chartBackground: string;
}

/** How many report rows each page holds: fewer on the first, which also carries the chart and the totals. */
export function pageRows(rows: number, firstPageLines: number, withChart: boolean): number[] {
  const body = PAGE_HEIGHT - 2 * MARGIN - ROW_HEIGHT;
  const firstTaken = HEAD_HEIGHT + firstPageLines * ROW_HEIGHT + (withChart ? CHART_HEIGHT + ROW_HEIGHT : 0);
  const first = Math.max(0, Math.floor((body - firstTaken) / ROW_HEIGHT));
  const rest = Math.floor(body / ROW_HEIGHT);
  const counts = [Math.min(rows, first)];
  for (let left = rows - counts[0]!; left > 0; left -= rest) counts.push(Math.min(left, rest));
  // The note goes under the last row: a page of its own when the last is full.
  const last = counts[counts.length - 1]!;
  const used = (counts.length === 1 ? firstTaken : 0) + (last + 1) * ROW_HEIGHT;
  if (body - used < NOTE_SPACE) counts.push(0);
  return counts;
}

const COLUMNS: { title: string; width: number; cell: (row: CostRow) => string; right?: boolean }[] = [
  { title: "Date", width: 150, cell: (row) => row.date },
  { title: "Project", width: 210, cell: (row) => row.projectName },
  { title: "Model", width: 250, cell: (row) => row.modelName || row.modelId },
  { title: "Requests", width: 150, cell: (row) => tokensText(row.requests), right: true },
  { title: "Tokens", width: 140, cell: (row) => tokensText(row.totalTokens), right: true },
  { title: "Cost", width: 160, cell: (row) => usdText(row.amountUsd), right: true },
];

function fit(context: CanvasRenderingContext2D, text: string, width: number): string {
  if (context.measureText(text).width <= width) return text;
  let cut = text;
  while (cut.length > 1 && context.measureText(`${cut}…`).width > width) cut = cut.slice(0, -1);
  return `${cut}…`;
}

function drawRow(context: CanvasRenderingContext2D, cells: string[], y: number, bold: boolean) {
  context.font = `${bold ? "bold " : ""}22px sans-serif`;
  let x = MARGIN;
  COLUMNS.forEach((column, index) => {
    const text = fit(context, cells[index] ?? "", column.width - 14);
    context.textAlign = column.right ? "right" : "left";
    context.fillText(text, column.right ? x + column.width - 14 : x, y);
    x += column.width;
  });
  context.textAlign = "left";
}

/** The content with at most PDF_ROW_LIMIT rows, saying so when rows are left out. */
export function listedContent(content: PdfContent): PdfContent {
  if (content.rows.length <= PDF_ROW_LIMIT) return content;
  const all = content.rows.length.toLocaleString("en-US");
  return {
    ...content,
    rows: content.rows.slice(0, PDF_ROW_LIMIT),
    lines: [...content.lines, `The newest ${PDF_ROW_LIMIT.toLocaleString("en-US")} of ${all} rows are listed here; Export CSV holds every row.`],
  };
}

/** Draws the pages; each answers its JPEG in Base64 (no data: prefix) and its size. */
export function renderPdfPages(given: PdfContent): { jpeg: string; width: number; height: number }[] {
  const content = listedContent(given);
  const counts = pageRows(content.rows.length, content.lines.length + 1, content.chart !== null);
  const pages: { jpeg: string; width: number; height: number }[] = [];
  let next = 0;
  counts.forEach((count, pageIndex) => {
    const canvas = document.createElement("canvas");
    canvas.width = PAGE_WIDTH;
    canvas.height = PAGE_HEIGHT;
    const context = canvas.getContext("2d");
    if (!context) throw new Error("The page could not draw the PDF.");
    context.fillStyle = "#ffffff";
    context.fillRect(0, 0, PAGE_WIDTH, PAGE_HEIGHT);
    context.fillStyle = "#16161a";
    context.textBaseline = "alphabetic";
    let y = MARGIN + 40;
    context.font = "bold 44px sans-serif";
    context.fillText(content.title, MARGIN, y);
    context.font = "20px sans-serif";
    context.fillStyle = "#55555f";
    context.textAlign = "right";
    context.fillText(`Page ${pageIndex + 1} of ${counts.length}`, PAGE_WIDTH - MARGIN, y);
    context.textAlign = "left";
    context.fillStyle = "#16161a";
    y = MARGIN + HEAD_HEIGHT - 40;
    if (pageIndex === 0) {
      context.font = "24px sans-serif";
      for (const line of content.lines) {
        context.fillText(fit(context, line, PAGE_WIDTH - 2 * MARGIN), MARGIN, y);
        y += ROW_HEIGHT;
      }
      y += ROW_HEIGHT / 2;
      if (content.chart) {
        context.fillStyle = content.chartBackground;
        context.fillRect(MARGIN, y, PAGE_WIDTH - 2 * MARGIN, CHART_HEIGHT);
        const source = content.chart;
        const scale = Math.min((PAGE_WIDTH - 2 * MARGIN - 20) / source.width, (CHART_HEIGHT - 20) / source.height);
        const width = source.width * scale;
        const height = source.height * scale;
        context.drawImage(source, MARGIN + (PAGE_WIDTH - 2 * MARGIN - width) / 2, y + (CHART_HEIGHT - height) / 2, width, height);
        context.fillStyle = "#16161a";
        y += CHART_HEIGHT + ROW_HEIGHT;
      }
    }
    if (content.rows.length > 0) {
      drawRow(
        context,
        COLUMNS.map((column) => column.title),
        y,
        true,
      );
      y += ROW_HEIGHT;
      for (const row of content.rows.slice(next, next + count)) {
        drawRow(
          context,
          COLUMNS.map((column) => column.cell(row)),
          y,
          false,
        );
        y += ROW_HEIGHT;
      }
      next += count;
    }
    if (pageIndex === counts.length - 1 && content.note) {
      context.font = "18px sans-serif";
      context.fillStyle = "#55555f";
      const words = content.note.split(" ");
      let line = "";
      let at = y + ROW_HEIGHT;
      for (const word of words) {
        const tried = line ? `${line} ${word}` : word;
        if (context.measureText(tried).width > PAGE_WIDTH - 2 * MARGIN && line) {
          context.fillText(line, MARGIN, at);
          at += NOTE_LINE;
          line = word;
        } else line = tried;
      }
      if (line) context.fillText(line, MARGIN, at);
    }
    const url = canvas.toDataURL("image/jpeg", 0.86);
    pages.push({ jpeg: url.slice(url.indexOf(",") + 1), width: PAGE_WIDTH, height: PAGE_HEIGHT });
  });
  return pages;
}
