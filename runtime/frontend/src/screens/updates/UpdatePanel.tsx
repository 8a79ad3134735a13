// The program's own update: check, download with its progress, cancel,
// install and start again, and the release's notes.
import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
import { highlightWithin, markdownToSafeHtml } from "../../render";
import { ErrorText } from "../../ui/ErrorText";
import { useAction } from "../../ui/action";
import { focusDropped, useFocusPlace } from "../../ui/row-focus";
import { updateApply, updateCancel, updateCheck, updateDownload, updateInstall, updateShowDownload, type UpdateState } from "./api";
import { takeUpdate, update, watchUpdates } from "./store";
import "./updates.css";

/** "1.5 MB": a size in bytes as a person reads it. */
export function bytesText(bytes: number): string {
  if (bytes < 1000) return `${bytes} B`;
  if (bytes < 1_000_000) return `${Number((bytes / 1000).toFixed(1))} kB`;
  if (bytes < 1_000_000_000) return `${Number((bytes / 1_000_000).toFixed(1))} MB`;
  return `${Number((bytes / 1_000_000_000).toFixed(2))} GB`;
}

/** The line that says where the update stands. */
export function phaseText(state: UpdateState): string {
  const installed = state.installedVersion ? `Wrenhollow ${state.installedVersion}` : "Wrenhollow";
  const next = state.availableVersion ?? "";
  switch (state.phase) {
    case "checking":
      return "Looking for an update…";
    case "current":
      return `${installed} is up to date.`;
    case "available":
      return `Version ${next} is available.`;
    case "downloading":
      return `Downloading version ${next}…`;
    case "ready":
      return `Version ${next} is downloaded and ready to install.`;
    case "installing":
      return `Installing version ${next}…`;
    case "error":
      return "The update stopped.";
    default:
      return `${installed}.`;
  }
}

/** "42 %, 1.2 MB of 3 MB": how far a download is. */
export function progressText(state: UpdateState): string {
  const percent = typeof state.progress === "number" ? `${Math.floor(state.progress)} %` : "";
  const done = state.bytesDownloaded ?? 0;
  const of = typeof state.totalBytes === "number" ? `${bytesText(done)} of ${bytesText(state.totalBytes)}` : bytesText(done);
  return percent ? `${percent}, ${of}` : of;
}

/** The release's notes: Markdown through the shared rendering, sanitized. */
export function ReleaseNotes(props: { text: string }) {
  const box = useRef<HTMLDivElement>(null);
  const html = markdownToSafeHtml(props.text);
  useLayoutEffect(() => {
    if (box.current) void highlightWithin(box.current);
  }, [html]);
  return (
    <section class="update-notes" aria-label="Release notes">
      <h4>Release notes</h4>
      <div ref={box} class="quen-md" dangerouslySetInnerHTML={{ __html: html }} />
    </section>
  );
}

export function UpdatePanel() {
  const state = update.value;
  const [restarting, setRestarting] = useState(false);
  useEffect(() => watchUpdates(), []);
  const check = useAction(async () => takeUpdate(await updateCheck()));
  const download = useAction(async () => takeUpdate(await updateDownload()));
  const cancel = useAction(async () => takeUpdate(await updateCancel()));
  const show = useAction(() => updateShowDownload());
  const install = useAction(async (both: boolean) => {
    setRestarting(false);
    const reply = both ? await updateApply() : await updateInstall();
    setRestarting(reply.relaunch);
  });
  // Each step offers other buttons than the one pressed: a focus dropped with it goes to the first one offered.
  const actions = useRef<HTMLDivElement>(null);
  const held = useFocusPlace(actions, () => true);
  useLayoutEffect(() => {
    const first = actions.current?.querySelector("button");
    if (!held.current || !first || !focusDropped()) return;
    held.current = null;
    first.focus();
  }, [state?.phase]);
  const busy = check.busy || download.busy || cancel.busy || install.busy;
  const error = check.error || download.error || cancel.error || install.error || show.error;

  if (!state) {
    return <div class="update-panel">{error ? <ErrorText text={error} /> : <p class="muted">Reading…</p>}</div>;
  }
  const phase = state.phase;
  const canCheck = phase === "idle" || phase === "current" || phase === "error" || phase === "available";
  return (
    <div class="update-panel">
      <p class="update-phase" role="status">
        {restarting ? "Wrenhollow is starting again…" : phaseText(state)}
      </p>
      {phase === "downloading" && (
        <div class="update-progress">
          <progress aria-label="Download progress" max={100} value={typeof state.progress === "number" ? state.progress : undefined} />
          <span class="muted">{progressText(state)}</span>
        </div>
      )}
      {/* The state's own error stands until the next step; an action's refusal below is said at once. */}
      {state.error && <p class="error-text update-error">{state.error}</p>}
      <div class="settings-actions" ref={actions}>
        {canCheck && (
          <button type="button" disabled={busy} onClick={() => void check.run()}>
            {phase === "idle" ? "Check for updates" : "Check again"}
          </button>
        )}
        {phase === "available" && (
          <>
            <button type="button" disabled={busy} onClick={() => void download.run()}>
              Download
            </button>
            <button type="button" disabled={busy} onClick={() => void install.run(true)}>
              Download and install
            </button>
          </>
        )}
        {phase === "downloading" && (
          <button type="button" disabled={cancel.busy} onClick={() => void cancel.run()}>
            Cancel download
          </button>
        )}
        {phase === "ready" && (
          <>
            <button type="button" disabled={busy || restarting} onClick={() => void install.run(false)}>
              Install and restart
            </button>
            <button type="button" disabled={show.busy} onClick={() => void show.run()}>
              Show the download
            </button>
          </>
        )}
      </div>
      <ErrorText text={error} />
      {state.notes && state.availableVersion && <ReleaseNotes text={state.notes} />}
    </div>
  );
}
