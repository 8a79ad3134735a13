// A tool call's card (ToolCard.tsx), a file change with its diff, and the plan's steps.
import { useState } from "preact/hooks";
import * as engine from "../../api/engine";
import { Name, withControlsShown } from "../../render";
import type { FileChange, PlanStep } from "../../api/types";
import { takeAnswer } from "../../state/answer";
import { useAction } from "../../ui/action";
import { Confirm } from "../../ui/Dialog";
import { OutputTools } from "../../ui/files/FileTools";

export { ToolCard as ActivityCard } from "./ToolCard";

interface DiffRow {
  kind: "add" | "del" | "same" | "hunk";
  text: string;
}

async function diffRows(patch: string): Promise<DiffRow[]> {
  const { parsePatch } = await import("diff");
  const rows: DiffRow[] = [];
  for (const file of parsePatch(patch)) {
    for (const hunk of file.hunks) {
      rows.push({ kind: "hunk", text: `@@ -${hunk.oldStart},${hunk.oldLines} +${hunk.newStart},${hunk.newLines} @@` });
      for (const line of hunk.lines) {
        const mark = line[0];
        rows.push({ kind: mark === "+" ? "add" : mark === "-" ? "del" : "same", text: line });
      }
    }
  }
  return rows;
}

export function ChangeCard(props: { chatId: string; change: FileChange }) {
  const { change } = props;
  const [rows, setRows] = useState<DiffRow[] | null>(null);
  const [cut, setCut] = useState(false);
  const preview = useAction(async () => {
    const answer = await engine.changePreview(props.chatId, String(change.id));
    setCut(answer.previewTruncated);
    setRows(await diffRows(answer.patch ?? ""));
  });
  const [restoredHere, setRestoredHere] = useState(false);
  const restore = useAction(async () => {
    takeAnswer(await engine.restoreChange(props.chatId, String(change.id)));
    setRestoredHere(true);
  });
  const [confirming, setConfirming] = useState(false);
  const restored = restoredHere || change.restoredAt != null;
  return (
    <div class="change">
      <div class="change-head">
        <span class="change-path">{change.path ? <Name text={change.path} /> : "A file"}</span>
        {change.status && <span class="muted">{change.status}</span>}
        <span class="change-count add">+{change.additions ?? 0}</span>
        <span class="change-count del">−{change.deletions ?? 0}</span>
        <OutputTools chatId={props.chatId} change={change} />
        {change.id != null && (
          <>
            <button type="button" class="quiet" aria-expanded={rows !== null} onClick={() => (rows ? setRows(null) : void preview.run())}>
              {rows ? "Hide diff" : "Show diff"}
            </button>
            <button type="button" disabled={restore.busy || restored} onClick={() => setConfirming(true)}>
              {restored ? "Restored" : "Restore"}
            </button>
          </>
        )}
      </div>
      {confirming && (
        <Confirm
          title="Restore file"
          text={`Put ${change.path ? withControlsShown(change.path) : "the file"} back as it was before this change?`}
          action="Restore"
          onClose={() => setConfirming(false)}
          onConfirm={() => {
            setConfirming(false);
            void restore.run();
          }}
        />
      )}
      {(preview.error || restore.error) && (
        <p class="error-text" role="alert">
          {preview.error || restore.error}
        </p>
      )}
      {rows && (
        <pre class="diff" aria-label={`Changes to ${change.path ? withControlsShown(change.path) : "the file"}`}>
          {rows.map((row, index) => (
            <div key={index} class={`diff-${row.kind}`}>
              {row.text ? <Name text={row.text} lines /> : " "}
            </div>
          ))}
          {rows.length === 0 && <div class="muted">No line changed.</div>}
          {cut && <div class="muted">The diff is cut short.</div>}
        </pre>
      )}
    </div>
  );
}

function stepText(step: PlanStep | string): string {
  if (typeof step === "string") return step;
  return String(step.step ?? step.title ?? step.text ?? "");
}

export function Plan(props: { steps: (PlanStep | string)[] }) {
  return (
    <div class="plan">
      <h4>Plan</h4>
      <ol>
        {props.steps.map((step, index) => {
          const status = typeof step === "string" ? "" : String(step.status ?? "");
          return (
            <li key={index} class={`plan-step plan-${status.replace(/[^a-z_-]/gi, "")}`}>
              <span>{stepText(step)}</span>
              {status && <span class="muted"> ({status.replace(/_/g, " ")})</span>}
            </li>
          );
        })}
      </ol>
    </div>
  );
}
