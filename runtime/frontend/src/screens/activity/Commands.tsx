// The chat's command jobs: each with its state, its output as it comes (the
// newest part of it, its colours drawn and other terminal escapes dropped)
// and a stop while it runs.
import { memo } from "preact/compat";
import { useRef, useState } from "preact/hooks";
import { AnsiText, Name, withControlsShown } from "../../render";
import { ErrorText } from "../../ui/ErrorText";
import { useAction } from "../../ui/action";
import { commandList, commandStop, type CommandJob } from "./api";
import { JobSection, type RowProps } from "./JobSection";
import type { JobTable } from "./jobs";
import { outputTail } from "./shape";
import { focusDropped } from "../../ui/row-focus";

function stateOf(job: CommandJob): string {
  if (job.status === "completed" || job.status === "failed") return job.code !== null ? `${job.status} · exit ${job.code}` : job.status;
  return job.status;
}

function Output(props: { job: CommandJob }) {
  const tail = outputTail(props.job);
  return (
    <div class="activity-output">
      {tail.note && <p class="muted activity-sub">{tail.note}</p>}
      <AnsiText label="Output" text={tail.text || (props.job.status === "running" ? "No output yet." : "No output.")} />
    </div>
  );
}

const CommandRow = memo(function CommandRow(props: RowProps<CommandJob>) {
  const job = props.table.rows.get(props.id)!.value;
  const [open, setOpen] = useState(false);
  const toggle = useRef<HTMLButtonElement>(null);
  const stop = useAction(async () => {
    props.table.put(await commandStop(props.chatId, job.id));
    // Stop goes with the job's run; the focus it dropped stays in its row,
    // unless the person has gone elsewhere meanwhile.
    if (focusDropped()) toggle.current?.focus();
  });
  return (
    <li class="activity-row" aria-label={withControlsShown(job.command)}>
      <div class="activity-row-head">
        <code class="activity-name">
          <Name text={job.command} lines />
        </code>
        <span class={`activity-state state-${job.status}`}>{stateOf(job)}</span>
      </div>
      {job.error && <p class="error-text">{job.error}</p>}
      <div class="row">
        <button type="button" ref={toggle} aria-expanded={open} onClick={() => setOpen(!open)}>
          {open ? "Hide output" : "Show output"}
        </button>
        {job.status === "running" && (
          <button type="button" class="danger" disabled={stop.busy} onClick={() => void stop.run()}>
            Stop
          </button>
        )}
      </div>
      <ErrorText text={stop.error} />
      {open && <Output job={job} />}
    </li>
  );
});

export function Commands(props: { chatId: string; table: JobTable<CommandJob> }) {
  return <JobSection chatId={props.chatId} table={props.table} title="Commands" empty="No commands in this chat." list={commandList} Row={CommandRow} />;
}
