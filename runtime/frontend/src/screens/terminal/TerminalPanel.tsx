// The Terminal panel beside the chat: the project's sessions as tabs, a new
// one started at the press of a button, the shown one stopped, and an ended
// one's exit told.
import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
import { view } from "../../state/workspace";
import { ErrorText } from "../../ui/ErrorText";
import { useAction } from "../../ui/action";
import { focusDropped } from "../../ui/row-focus";
import type { PanelProps } from "../../ui/panel/props";
import { isLive, listSessions, startSession, stopSession, type TerminalSession } from "./api";
import { watchSessions } from "./hub";
import { TerminalView } from "./TerminalView";
import { openSettingsAt } from "../../ui/open-settings";

/**
 * Whether the engine starts a native session: Claude Code's native sessions
 * on, or a Claude Code provider set up. The page knows it from the view, so
 * "New terminal" says what is missing instead of being refused.
 */
export function canStartNative(state: typeof view.value): boolean {
  if (state?.settings.nativeClaude.enabled) return true;
  return (state?.providers ?? []).some((provider) => provider.kind === "claude-code" || provider.protocol === "claude-native");
}

/** What an ended session's tab and status line say. */
export function endText(session: TerminalSession): string {
  if (session.status === "stopped") return session.exitCode === null ? "Stopped" : `Stopped (exit code ${session.exitCode})`;
  if (session.status === "exited") return session.exitCode === null ? "Ended" : `Exited with code ${session.exitCode}`;
  return "";
}

export function statusText(session: TerminalSession): string {
  if (session.status === "starting") return "Starting";
  if (session.status === "running") return "Running";
  if (session.status === "stopping") return "Stopping";
  return endText(session);
}

/** Sessions in the order they started; a newer record of a session replaces the older. */
export function mergeSession(sessions: TerminalSession[], session: TerminalSession): TerminalSession[] {
  const at = sessions.findIndex((each) => each.id === session.id);
  if (at < 0) return [...sessions, session];
  const next = sessions.slice();
  next[at] = session;
  return next;
}

export function TerminalPanel(props: PanelProps) {
  const projectId = props.project.id;
  const [sessions, setSessions] = useState<TerminalSession[]>([]);
  const [shown, setShown] = useState<string | null>(null);
  const [viewError, setViewError] = useState("");
  const load = useAction(async () => {
    const listed = await listSessions(projectId);
    setSessions((known) =>
      listed.reduce(
        mergeSession,
        known.filter((each) => listed.some((one) => one.id === each.id)),
      ),
    );
    setShown((current) => current ?? [...listed].reverse().find(isLive)?.id ?? listed.at(-1)?.id ?? null);
  });
  useEffect(() => {
    void load.run();
    return watchSessions((event) => {
      if (event.projectId !== projectId || event.kind === "data") return;
      setSessions((known) => mergeSession(known, event.session));
    });
  }, [projectId]);
  const start = useAction(async () => {
    const state = view.value;
    const chat = state?.chats.find((each) => each.id === state.activeChatId && each.projectId === projectId);
    const session = await startSession(chat ? { projectId, chatId: chat.id } : { projectId });
    setSessions((known) => mergeSession(known, session));
    setShown(session.id);
  });
  const stop = useAction(async (id: string) => {
    const session = await stopSession(id);
    setSessions((known) => mergeSession(known, session));
  });

  const ready = canStartNative(view.value);
  const current = sessions.find((each) => each.id === shown) ?? null;
  // Stop leaves with the session's program: the focus it held goes to the session's tab.
  const stopHeld = useRef(false);
  const showsStop = current !== null && isLive(current);
  useLayoutEffect(() => {
    if (showsStop || !stopHeld.current) return;
    stopHeld.current = false;
    if (current && focusDropped()) document.getElementById(`terminal-tab-${current.id}`)?.focus();
  }, [showsStop]);
  const names = new Map(sessions.map((session, at) => [session.id, `Terminal ${at + 1}`]));
  const pick = (id: string) => {
    setShown(id);
    setViewError("");
  };
  const onTabKey = (event: KeyboardEvent, at: number) => {
    const step = event.key === "ArrowRight" ? 1 : event.key === "ArrowLeft" ? -1 : 0;
    if (!step || sessions.length === 0) return;
    event.preventDefault();
    const next = sessions[(at + step + sessions.length) % sessions.length];
    if (!next) return;
    pick(next.id);
    document.getElementById(`terminal-tab-${next.id}`)?.focus();
  };
  return (
    <div class="terminal-panel">
      <div class="row terminal-bar">
        <button
          type="button"
          class="primary"
          disabled={start.busy || !ready}
          aria-describedby={ready ? undefined : "terminal-needs"}
          onClick={() => void start.run()}
        >
          {start.busy ? "Starting…" : "New terminal"}
        </button>
        {current && showsStop && (
          <button
            type="button"
            class="danger"
            disabled={stop.busy}
            aria-label={`Stop ${names.get(current.id)}`}
            onClick={() => void stop.run(current.id)}
            onFocus={() => (stopHeld.current = true)}
            onBlur={(event) => {
              if (event.relatedTarget) stopHeld.current = false;
            }}
          >
            {stop.busy ? "Stopping…" : "Stop"}
          </button>
        )}
      </div>
      {!ready && (
        <p class="muted" id="terminal-needs">
          A terminal runs Claude Code: turn on Native sessions in the settings first.{" "}
          <button type="button" class="quiet" onClick={() => openSettingsAt("provider-programs")}>
            Open Native sessions
          </button>
        </p>
      )}
      <ErrorText text={start.error || stop.error || load.error || viewError} />
      {sessions.length === 0 ? (
        <p class="muted">{load.busy ? "Loading…" : "No terminal yet."}</p>
      ) : (
        <>
          <div class="terminal-tabs" role="tablist" aria-label="Terminals">
            {sessions.map((session, at) => (
              <button
                key={session.id}
                id={`terminal-tab-${session.id}`}
                type="button"
                role="tab"
                class="terminal-tab"
                aria-selected={session.id === shown}
                aria-controls={`terminal-page-${session.id}`}
                tabIndex={session.id === shown ? 0 : -1}
                onClick={() => pick(session.id)}
                onKeyDown={(event) => onTabKey(event, at)}
              >
                {names.get(session.id)}
                <span class={isLive(session) ? "terminal-tab-state" : "terminal-tab-state muted"}> · {statusText(session)}</span>
              </button>
            ))}
          </div>
          {sessions.map((session) => (
            <div
              key={session.id}
              id={`terminal-page-${session.id}`}
              role="tabpanel"
              class="terminal-page"
              aria-labelledby={`terminal-tab-${session.id}`}
              hidden={session.id !== shown}
            >
              <p class="muted terminal-status" role="status">
                {isLive(session) ? `${statusText(session)} · ${session.executable}${session.version ? ` ${session.version}` : ""}` : endText(session)}
              </p>
              <TerminalView
                sessionId={session.id}
                live={isLive(session)}
                shown={session.id === shown}
                label={names.get(session.id) ?? "Terminal"}
                onError={setViewError}
              />
            </div>
          ))}
        </>
      )}
    </div>
  );
}
