// The usage dialog: what the recorded model requests came to, for every
// project or one, as totals, a chart by day and the cost report's rows;
// exported as CSV or PDF; and, beside it, the about panel.
import { useEffect, useMemo, useRef, useState } from "preact/hooks";
import type uPlot from "uplot";
import { Dialog } from "../../ui/Dialog";
import { ErrorText } from "../../ui/ErrorText";
import { useAction } from "../../ui/action";
import { AboutPanel } from "./About";
import {
  onUsage,
  usageExportCsv,
  usageExportPdf,
  usageReport,
  usageSummary,
  type CostReport,
  type ExportAnswer,
  type UsageSummary,
  type UsageTally,
} from "./api";
import { dailySeries, tallyText, tokensText, usdText } from "./figures";
import { renderPdfPages } from "./pdf";
import { ColumnHeads, UsageChart } from "./UsageChart";
import "./usage.css";

const ROWS_SHOWN = 30;

/** The tally for the chosen project, or the whole ledger's. */
function scopeTally(summary: UsageSummary, projectId: string): { all: UsageTally; reported: UsageTally; estimated: UsageTally } | null {
  if (!projectId) return summary.totals;
  return summary.projects.find((project) => project.projectId === projectId) ?? null;
}

function scopeName(summary: UsageSummary | null, projectId: string): string {
  if (!projectId) return "All projects";
  return summary?.projects.find((project) => project.projectId === projectId)?.projectName ?? "This project";
}

const savedText = (answer: ExportAnswer) => ("saved" in answer && answer.saved ? `Saved to ${answer.path}` : "");

function ReportRows(props: { report: CostReport }) {
  const [shown, setShown] = useState(ROWS_SHOWN);
  const rows = props.report.rows;
  if (rows.length === 0) return <p class="muted">No requests recorded yet.</p>;
  return (
    <>
      <div class="usage-rows">
        <table class="usage-table">
          <caption class="visually-hidden">Cost report</caption>
          <ColumnHeads titles={["Day", "Project", "Model", "Provider", "Requests", "Tokens", "Cost", "Basis"]} />
          <tbody>
            {rows.slice(0, shown).map((row, index) => (
              <tr key={index}>
                <td>{row.date}</td>
                <td>{row.projectName}</td>
                <td>{row.modelName || row.modelId}</td>
                <td>{row.providerName}</td>
                <td>{tokensText(row.requests)}</td>
                <td>{tokensText(row.totalTokens)}</td>
                <td>{usdText(row.amountUsd)}</td>
                <td>{row.basis}</td>
              </tr>
            ))}
          </tbody>
        </table>
      </div>
      {rows.length > shown && (
        <button type="button" class="usage-more" onClick={() => setShown(shown + ROWS_SHOWN)}>
          Show more rows ({tokensText(rows.length - shown)} left)
        </button>
      )}
    </>
  );
}

export function UsageView() {
  const [summary, setSummary] = useState<UsageSummary | null>(null);
  const [report, setReport] = useState<CostReport | null>(null);
  const [projectId, setProjectId] = useState("");
  // How often new usage was heard of; the summary is read again with the report when the news did not bring it.
  const [fresh, setFresh] = useState(0);
  const summaryStale = useRef(true);
  const [saved, setSaved] = useState("");
  const plot = useRef<uPlot | null>(null);
  const latest = useRef(0);

  const read = useAction(
    async (project: string, withSummary: boolean) => {
      const ticket = ++latest.current;
      let answers: [CostReport, UsageSummary | null];
      try {
        answers = await Promise.all([usageReport(project || undefined), withSummary ? usageSummary() : Promise.resolve(null)]);
      } catch (failure) {
        // A later read's answer or refusal is the one to show; the summary this one owed is still owed.
        if (ticket === latest.current) throw failure;
        if (withSummary) summaryStale.current = true;
        return;
      }
      const [nextReport, nextSummary] = answers;
      // A later read has started: its answer is the one to show.
      if (ticket !== latest.current) return;
      setReport(nextReport);
      if (nextSummary) setSummary(nextSummary);
    },
    { overlap: true },
  );

  useEffect(() => {
    // New usage: the event's summary when it carries one, and the report read again.
    return onUsage((next) => {
      if (next) setSummary(next);
      else summaryStale.current = true;
      setFresh((count) => count + 1);
    });
  }, []);

  useEffect(() => {
    const withSummary = summaryStale.current;
    summaryStale.current = false;
    void read.run(projectId, withSummary).then((done) => {
      if (!done && withSummary) summaryStale.current = true;
    });
  }, [projectId, fresh]);

  const series = useMemo(() => dailySeries(report?.rows ?? []), [report]);
  const csv = useAction(async () => setSaved(savedText(await usageExportCsv(projectId || undefined))));
  const pdf = useAction(async () => {
    if (!report || !summary) return;
    const tally = scopeTally(summary, projectId);
    const canvas = plot.current?.ctx.canvas ?? null;
    const pages = renderPdfPages({
      title: "Wrenhollow usage",
      lines: [
        scopeName(summary, projectId),
        `Report made ${new Date(report.generatedAt).toLocaleString()}; days are ${report.dateBasis === "desktop-local" ? "this computer's" : report.dateBasis}.`,
        tally ? `All requests: ${tallyText(tally.all)}` : "No requests recorded yet.",
        tally ? `Reported: ${tallyText(tally.reported)}` : "",
        tally ? `Estimated: ${tallyText(tally.estimated)}` : "",
        `Cost: ${usdText(series.totalCost)}`,
      ].filter(Boolean),
      rows: report.rows,
      note: report.note,
      chart: canvas,
      chartBackground: getComputedStyle(document.documentElement).getPropertyValue("--bg-raised").trim() || "#19191e",
    });
    setSaved(savedText(await usageExportPdf(pages)));
  });

  const tally = summary ? scopeTally(summary, projectId) : null;
  return (
    <div class="usage-view">
      <div class="usage-scope">
        <label class="field">
          <span>Project</span>
          <select value={projectId} onChange={(event) => setProjectId((event.currentTarget as HTMLSelectElement).value)}>
            <option value="">All projects</option>
            {(summary?.projects ?? []).map((project) => (
              <option key={project.projectId} value={project.projectId}>
                {project.deleted ? `${project.projectName} (removed)` : project.projectName}
              </option>
            ))}
          </select>
        </label>
        {summary && <p class="muted">Recorded on this computer since {summary.firstTrackedAt.slice(0, 10)}.</p>}
      </div>
      <ErrorText text={read.error} />
      {!report && !read.error && <p class="muted">Reading…</p>}
      {tally && (
        <dl class="usage-totals" aria-label="Totals">
          <div>
            <dt>All requests</dt>
            <dd>{tallyText(tally.all)}</dd>
          </div>
          <div>
            <dt>Reported by the provider</dt>
            <dd>{tallyText(tally.reported)}</dd>
          </div>
          <div>
            <dt>Estimated</dt>
            <dd>{tallyText(tally.estimated)}</dd>
          </div>
          <div>
            <dt>Cost</dt>
            <dd>{usdText(series.totalCost)}</dd>
          </div>
        </dl>
      )}
      {report && (
        <>
          <UsageChart series={series} onPlot={(made) => (plot.current = made)} />
          <ReportRows key={projectId} report={report} />
          <p class="muted usage-note">{report.note}</p>
        </>
      )}
      {summary && summary.notes.length > 0 && (
        <details class="usage-notes">
          <summary>How usage is counted</summary>
          <ul>
            {summary.notes.map((note) => (
              <li key={note}>{note}</li>
            ))}
          </ul>
        </details>
      )}
      <ErrorText text={csv.error || pdf.error} />
      {saved && (
        <p class="usage-saved" role="status">
          {saved}
        </p>
      )}
      <div class="dialog-actions">
        <button type="button" disabled={!report || csv.busy} onClick={() => void csv.run()}>
          {csv.busy ? "Exporting…" : "Export CSV"}
        </button>
        <button type="button" disabled={!report || !summary || pdf.busy} onClick={() => void pdf.run()}>
          {pdf.busy ? "Exporting…" : "Export PDF"}
        </button>
      </div>
    </div>
  );
}

export function UsageDialog(props: { onClose: () => void }) {
  const [panel, setPanel] = useState<"usage" | "about">("usage");
  return (
    <Dialog title="Usage" class="usage-dialog" onClose={props.onClose}>
      <div class="usage-switch" role="group" aria-label="Show">
        <button type="button" aria-pressed={panel === "usage"} onClick={() => setPanel("usage")}>
          Usage
        </button>
        <button type="button" aria-pressed={panel === "about"} onClick={() => setPanel("about")}>
          About
        </button>
      </div>
      {panel === "usage" ? <UsageView /> : <AboutPanel />}
      <div class="dialog-actions">
        <button type="button" onClick={props.onClose}>
          Close
        </button>
      </div>
    </Dialog>
  );
}
