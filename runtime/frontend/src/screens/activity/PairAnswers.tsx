// A Multi-Model answer's second half: which two models worked, and what the
// worker answered, under the primary's own answer.
import { memo } from "preact/compat";
import "./pair.css";

interface RoleModel {
  model?: string;
  modelId?: string;
  provider?: string;
  effort?: string;
}

interface Worker {
  id?: string;
  status?: string;
  result?: string | null;
  resultTruncated?: boolean;
  error?: string | null;
  modelName?: string | null;
  modelId?: string | null;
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

export const PairAnswers = memo(function PairAnswers(props: { pair: unknown; live: boolean }) {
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
        <section key={worker.id ?? index} class="pair-answer" aria-label={`Secondary answer ${index + 1}`}>
          <h4 class="pair-head">
            Secondary {worker.modelName || worker.modelId || secondary}
            {worker.status && worker.status !== "completed" && <span class="muted"> · {worker.status}</span>}
          </h4>
          {worker.result ? (
            <p class="pair-text">
              {worker.result}
              {worker.resultTruncated ? "…" : ""}
            </p>
          ) : (
            !worker.error && props.live && <p class="muted">Working…</p>
          )}
          {worker.error && <p class="error-text">{worker.error}</p>}
        </section>
      ))}
    </div>
  );
});
