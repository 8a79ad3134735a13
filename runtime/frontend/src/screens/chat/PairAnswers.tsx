// A Multi-Model answer's second half: which two models worked, and each
// assignment the primary gave the worker, whose answer is read from the
// job registry when asked for (the transcript itself calls nothing).
import { memo } from "preact/compat";
import { useRef, useState } from "preact/hooks";
import { useAction } from "../../ui/action";
import { useFocusReturn } from "../../ui/row-focus";
import { subagentDetail } from "./api";
import "./pair.css";

interface RoleModel {
  model?: string;
  modelId?: string;
  effort?: string;
}

interface Worker {
  id?: string;
  title?: string;
  status?: string;
  model?: string;
  effort?: string;
}

interface Pair {
  primary?: RoleModel;
  secondary?: RoleModel;
  workers?: Worker[] | null;
}

function nameOf(role: RoleModel | undefined): string {
  if (!role) return "";
  return [role.model || role.modelId, role.effort].filter(Boolean).join(" · ");
}

function WorkerAnswer(props: { chatId: string; worker: Worker; index: number; fallback: string }) {
  const { worker } = props;
  const [answer, setAnswer] = useState<{ text: string; error: string } | null>(null);
  const read = useAction(async () => {
    const job = await subagentDetail(props.chatId, String(worker.id));
    setAnswer({ text: job.result ? `${job.result}${job.resultTruncated ? "…" : ""}` : "", error: job.error ?? "" });
  });
  const title = worker.title || `Secondary · ${worker.model || props.fallback}`;
  // The answer takes the button's place: the focus goes to the answer's section.
  const box = useRef<HTMLElement>(null);
  useFocusReturn(answer === null, () => box.current);
  return (
    <section class="pair-answer" aria-label={`Secondary answer ${props.index + 1}`} tabIndex={-1} ref={box}>
      <h4 class="pair-head">
        {title}
        {worker.status && worker.status !== "completed" && <span class="muted"> · {worker.status}</span>}
      </h4>
      {answer ? (
        <>
          {answer.text ? <p class="pair-text">{answer.text}</p> : !answer.error && <p class="muted">No answer yet.</p>}
          {answer.error && <p class="error-text">{answer.error}</p>}
        </>
      ) : (
        worker.id && (
          <button type="button" class="quiet" disabled={read.busy} aria-label={`Show the worker's answer ${props.index + 1}`} onClick={() => void read.run()}>
            Show the worker's answer
          </button>
        )
      )}
      {read.error && <p class="error-text">{read.error}</p>}
    </section>
  );
}

export const PairAnswers = memo(function PairAnswers(props: { chatId: string; pair: unknown }) {
  if (!props.pair || typeof props.pair !== "object") return null;
  const pair = props.pair as Pair;
  const workers = Array.isArray(pair.workers) ? pair.workers.filter((worker) => worker && typeof worker === "object") : [];
  const secondary = nameOf(pair.secondary);
  return (
    <div class="pair">
      <p class="pair-models muted">
        Primary {nameOf(pair.primary)}
        {secondary && ` · Secondary ${secondary}`}
      </p>
      {workers.map((worker, index) => (
        <WorkerAnswer key={worker.id ?? index} chatId={props.chatId} worker={worker} index={index} fallback={secondary} />
      ))}
    </div>
  );
});
