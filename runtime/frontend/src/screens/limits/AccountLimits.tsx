// The account limits: each account's usage windows, credits and errors, as
// the engine last read them, with a refresh.
import { useEffect, useState } from "preact/hooks";
import * as engine from "../../api/engine";
import type { AccountLimitEntry } from "../../api/types";
import { Dialog } from "../../ui/Dialog";
import { ErrorText } from "../../ui/ErrorText";
import { useAction } from "../../ui/action";
import { entryView, type EntryView } from "./limits";
import "./limits.css";

function Entry(props: { entry: EntryView }) {
  const { entry } = props;
  const titleId = `limits-${entry.key.replace(/[^A-Za-z0-9_-]/g, "_")}`;
  return (
    <section class="limits-entry" aria-labelledby={titleId}>
      <header class="limits-head">
        <h3 id={titleId}>{entry.title}</h3>
        {entry.kind !== entry.title && <span class="muted">{entry.kind}</span>}
      </header>
      <p class="muted limits-checked">{entry.checked}</p>
      {entry.error && <p class="error-text">{entry.error}</p>}
      {entry.windows.length > 0 && (
        <ul class="limits-windows">
          {entry.windows.map((window) => (
            <li key={window.id}>
              <div class="limits-window-head">
                <span>{window.label}</span>
                <span>{window.used === null ? "Use unknown" : `${window.used}% used`}</span>
              </div>
              {window.used !== null && <progress class="limits-bar" max={100} value={window.used} aria-label={`${window.label}: ${window.used}% used`} />}
              <p class="muted limits-reset">{window.resets}</p>
            </li>
          ))}
        </ul>
      )}
      {entry.notes.map((note) => (
        <p key={note} class="limits-note">
          {note}
        </p>
      ))}
      {entry.autoContinue && <p class="muted limits-note">Paused work goes on by itself when a window resets.</p>}
    </section>
  );
}

export function AccountLimits(props: { onClose?: () => void }) {
  const [entries, setEntries] = useState<AccountLimitEntry[] | null>(null);
  const read = useAction(async () => setEntries(await engine.accountLimits()));
  const refresh = useAction(async () => setEntries(await engine.accountLimitsRefresh()));
  useEffect(() => {
    void read.run();
    // A new reading of any account arrives as an event carrying the whole snapshot.
    return engine.onEngineEvent((event) => {
      const limits = (event as { limits?: unknown }).limits;
      if (event.type === "account-limits" && Array.isArray(limits)) setEntries(limits as AccountLimitEntry[]);
    });
  }, []);
  const shown = (entries ?? []).map((entry) => entryView(entry));
  return (
    <div class="account-limits">
      <p class="muted">How much of each account's allowance is used, for the providers that report it.</p>
      <ErrorText text={read.error || refresh.error} />
      {entries === null && !read.error && <p class="muted">Reading…</p>}
      {entries !== null && shown.length === 0 && (
        <p class="muted">No account reports limits. Claude Code, Codex and OpenRouter connections show theirs here.</p>
      )}
      {shown.map((entry) => (
        <Entry key={entry.key} entry={entry} />
      ))}
      <div class="dialog-actions">
        <button type="button" disabled={refresh.busy} onClick={() => void refresh.run()}>
          {refresh.busy ? "Refreshing…" : "Refresh limits"}
        </button>
        {props.onClose && (
          <button type="button" onClick={props.onClose}>
            Close
          </button>
        )}
      </div>
    </div>
  );
}

export function AccountLimitsDialog(props: { onClose: () => void }) {
  return (
    <Dialog title="Account limits" onClose={props.onClose}>
      <AccountLimits onClose={props.onClose} />
    </Dialog>
  );
}
