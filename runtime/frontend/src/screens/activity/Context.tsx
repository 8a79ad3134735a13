// What the model was given at the chat's last round, as the token budget of
// each layer, and compacting the chat by hand with its progress.
import { ErrorText } from "../../ui/ErrorText";
import { useAction } from "../../ui/action";
import { compact } from "./api";
import { budgetOf } from "./shape";

/** The last compaction of the chat: the steps it reported and how it ended. */
export interface Compaction {
  phase: "idle" | "compacting" | "compacted" | "failed";
  steps: string[];
  /** The engine's message at the end, or its error. */
  outcome: string;
}

export const NO_COMPACTION: Compaction = { phase: "idle", steps: [], outcome: "" };

/** The compaction after one of its events: a step of a new or running one, or its end. */
export function nextCompaction(
  held: Compaction,
  event: { type: "compacting"; detail?: unknown } | { type: "compacted" | "compact-error"; message?: string },
): Compaction {
  if (event.type === "compacting") {
    const step = typeof event.detail === "string" && event.detail ? event.detail : "Compacting…";
    const steps = held.phase === "compacting" ? held.steps : [];
    return { phase: "compacting", steps: steps[steps.length - 1] === step ? steps : [...steps, step], outcome: "" };
  }
  return { phase: event.type === "compacted" ? "compacted" : "failed", steps: held.phase === "compacting" ? held.steps : [], outcome: event.message ?? "" };
}

const tokens = (value: number) => value.toLocaleString();

/** `report`: the packet's report of the chat's latest round. */
export function ContextSection(props: { chatId: string; report: unknown; compaction: Compaction }) {
  const budget = budgetOf(props.report);
  const start = useAction(() => compact(props.chatId));
  const { phase, steps, outcome } = props.compaction;
  return (
    <section class="side-section" aria-labelledby="activity-context">
      <h3 id="activity-context">Context</h3>
      {!budget ? (
        <p class="muted">No context report yet: it comes with the next answer.</p>
      ) : (
        <>
          {budget.total !== null && budget.capacity !== null && (
            <p class="activity-sub">
              {tokens(budget.total)} of {tokens(budget.capacity)} tokens used
              {budget.available !== null ? ` · ${tokens(budget.available)} available to the layers` : ""}
              {budget.omittedMessages > 0 ? ` · ${budget.omittedMessages} older messages left out` : ""}
            </p>
          )}
          <table class="activity-budget" aria-label="Token budget per layer">
            <thead>
              <tr>
                <th scope="col">Layer</th>
                <th scope="col">Used of budget</th>
              </tr>
            </thead>
            <tbody>
              {budget.rows.map((row) => (
                <tr key={row.key}>
                  <th scope="row">{row.label}</th>
                  <td>
                    <meter aria-label={`${row.label} tokens used`} min={0} max={Math.max(row.budget, row.used, 1)} value={row.used} />
                    <span>
                      {tokens(row.used)} / {tokens(row.budget)}
                      {row.clipped ? " · clipped" : ""}
                    </span>
                  </td>
                </tr>
              ))}
            </tbody>
          </table>
        </>
      )}
      <div class="row">
        <button type="button" disabled={start.busy || phase === "compacting"} onClick={() => void start.run()}>
          Compact now
        </button>
      </div>
      {steps.length > 0 && (
        <ol class="activity-steps muted" aria-label="Compaction steps">
          {steps.map((step, index) => (
            <li key={index}>{step}</li>
          ))}
        </ol>
      )}
      {phase === "compacting" && (
        <p class="muted" role="status">
          Compacting…
        </p>
      )}
      {phase === "compacted" && <p role="status">{outcome}</p>}
      {phase === "failed" && (
        <p class="error-text" role="alert">
          {outcome}
        </p>
      )}
      <ErrorText text={start.error} />
    </section>
  );
}
