// The start: waiting for the engine, its failure text, or its end with a restart.
import { useState } from "preact/hooks";
import { restart, start } from "../../state/app";
import { phase, startError } from "../../state/session";
import { running } from "../../state/workspace";
import "./start.css";

export function StartScreen() {
  const failed = phase.value === "failed";
  return (
    <main class="start" aria-busy={!failed}>
      <h1 class="start-name">Wrenhollow</h1>
      {failed ? (
        <div class="start-failure" role="alert">
          <p>Wrenhollow could not start.</p>
          <p class="error-text">{startError.value}</p>
          <button type="button" class="primary" onClick={() => void start()}>
            Try again
          </button>
        </div>
      ) : (
        <p class="muted" role="status">
          Starting…
        </p>
      )}
    </main>
  );
}

/** Laid over the window once the engine has stopped. */
export function StoppedNotice() {
  const [busy, setBusy] = useState(false);
  return (
    <div class="stopped" role="alertdialog" aria-labelledby="stopped-title" aria-describedby="stopped-text">
      <div class="stopped-box">
        <h2 id="stopped-title">The engine stopped</h2>
        <p id="stopped-text">
          {running.value.size > 0
            ? "The answer that was running ends where it was last saved. Restart it to go on."
            : "Saved work is kept. Restart it to go on."}
        </p>
        {startError.value && <p class="error-text">{startError.value}</p>}
        <button
          type="button"
          class="primary"
          disabled={busy}
          autoFocus
          onClick={async () => {
            setBusy(true);
            await restart();
            setBusy(false);
          }}
        >
          {busy ? "Restarting…" : "Restart"}
        </button>
      </div>
    </div>
  );
}
