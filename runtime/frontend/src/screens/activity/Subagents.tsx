// The chat's subagent jobs: each listed with its state, opened to read its
// task and what it did, and stopped while it works.
import { memo } from "preact/compat";
import { useEffect, useRef, useState } from "preact/hooks";
import { ErrorText } from "../../ui/ErrorText";
import { Name, withControlsShown } from "../../render";
import { useAction, useLoader } from "../../ui/action";
import { subagentDetail, subagentList, subagentStop, type SubagentDetail, type SubagentJob } from "./api";
import { JobSection, type RowProps } from "./JobSection";
import type { JobTable } from "./jobs";
import { focusDropped } from "../../ui/row-focus";

const WORKING = new Set(["running", "stopping"]);

function modelOf(job: SubagentJob): string {
  return [job.modelName || job.modelId, job.effort].filter(Boolean).join(" · ");
}

function Detail(props: { detail: SubagentDetail }) {
  const { detail } = props;
  return (
    <div class="activity-detail">
      {detail.task && (
        <>
          <h5>Task</h5>
          <p class="activity-text">{detail.task}</p>
        </>
      )}
      {detail.activities.length > 0 && (
        <>
          <h5>Steps</h5>
          <ul class="activity-steps">
            {detail.activities.map((step, index) => (
              <li key={index}>
                {step.title || "Tool"}
                {step.status ? <span class="muted"> · {step.status}</span> : null}
              </li>
            ))}
          </ul>
        </>
      )}
      {detail.changes.length > 0 && (
        <>
          <h5>Changed files</h5>
          <ul class="activity-steps">
            {detail.changes.map((change, index) => (
              <li key={index}>
                <Name text={change.path ?? ""} />
              </li>
            ))}
          </ul>
        </>
      )}
      {detail.result && (
        <>
          <h5>Result</h5>
          <p class="activity-text">
            {detail.result}
            {detail.resultTruncated ? "…" : ""}
          </p>
        </>
      )}
    </div>
  );
}

const SubagentRow = memo(function SubagentRow(props: RowProps<SubagentJob>) {
  const job = props.table.rows.get(props.id)!.value;
  const [detail, setDetail] = useState<SubagentDetail | null>(null);
  // Read on opening and again on each change of the job: the newest read's answer stands.
  const open = useLoader(() => subagentDetail(props.chatId, job.id), setDetail);
  const toggle = useRef<HTMLButtonElement>(null);
  const stop = useAction(async () => {
    const stopped = await subagentStop(props.chatId, job.id);
    if (stopped) props.table.put(stopped);
    // The focus Stop dropped goes to the row, unless the person has gone elsewhere meanwhile.
    if (focusDropped()) toggle.current?.focus();
  });
  // An open job reads its detail again when its state changes.
  useEffect(() => {
    if (detail) void open.run();
  }, [job.status]);
  return (
    <li class="activity-row" aria-label={withControlsShown(job.name)}>
      <div class="activity-row-head">
        <span class="activity-name">
          <Name text={job.name} />
        </span>
        <span class={`activity-state state-${job.status}`}>{job.status}</span>
      </div>
      {modelOf(job) && <p class="muted activity-sub">{modelOf(job)}</p>}
      {job.error && <p class="error-text">{job.error}</p>}
      <div class="row">
        <button
          type="button"
          ref={toggle}
          aria-expanded={detail !== null}
          aria-label={`${detail ? "Close" : "Open"} ${withControlsShown(job.name)}`}
          disabled={open.busy}
          onClick={() => (detail ? setDetail(null) : void open.run())}
        >
          {detail ? "Close" : "Open"}
        </button>
        {WORKING.has(job.status) && (
          <button
            type="button"
            class="danger"
            aria-label={`Stop ${withControlsShown(job.name)}`}
            disabled={stop.busy || job.status === "stopping"}
            onClick={() => void stop.run()}
          >
            Stop
          </button>
        )}
      </div>
      <ErrorText text={open.error || stop.error} />
      {detail && <Detail detail={detail} />}
    </li>
  );
});

export function Subagents(props: { chatId: string; table: JobTable<SubagentJob> }) {
  return <JobSection chatId={props.chatId} table={props.table} title="Subagents" empty="No subagents in this chat." list={subagentList} Row={SubagentRow} />;
}
