// What the model was given at the chat's last round, as the token budget of
// each layer, and compacting the chat by hand with its progress.
import { useState } from "preact/hooks";
import type { Chat } from "../../api/types";
import { ErrorText } from "../../ui/ErrorText";
import { useAction } from "../../ui/action";
import { compact } from "./api";
import { budgetOf, latestReport } from "./shape";

export interface Compaction {
  /** "compacting" with its detail, "compacted" with the engine's message, or "failed" with its error. */
  phase: "idle" | "compacting" | "compacted" | "failed";
  text: string;
}

const tokens = (value: number) => value.toLocaleString();

export function ContextSection(props: { chat: Chat; running: boolean; compaction: Compaction }) {
  const budget = budgetOf(latestReport(props.chat));
  const start = useAction(() => compact(props.chat.id));
  const [asked, setAsked] = useState(false);
  const { phase, text } = props.compaction;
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
        <button
          type="button"
          disabled={start.busy || phase === "compacting"}
          onClick={() => {
            setAsked(true);
            void start.run();
          }}
        >
          Compact now
        </button>
      </div>
      {phase !== "idle" && (
        <p class={phase === "failed" ? "error-text" : "muted"} role={phase === "failed" ? "alert" : "status"}>
          {text}
        </p>
      )}
      {asked && <ErrorText text={start.error} />}
    </section>
  );
}
