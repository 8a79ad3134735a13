// Signing in to Claude Code: the program run by itself on a terminal in a
// private folder, where its own sign-in asks what it needs. Closing the
// window ends the program.
import { useEffect, useRef, useState } from "preact/hooks";
import { Dialog } from "../../ui/Dialog";
import { CloseActions } from "../../ui/form/FormDialog";
import { ErrorText } from "../../ui/ErrorText";
import { useAction } from "../../ui/action";
import { isLive, startSession, stopSession, type TerminalSession } from "./api";
import { watchSessions } from "./hub";
import { endText } from "./TerminalPanel";
import { TerminalView } from "./TerminalView";

export function SignInTerminal(props: { executable: string; onClose: () => void }) {
  const [session, setSession] = useState<TerminalSession | null>(null);
  const [viewError, setViewError] = useState("");
  const current = useRef<TerminalSession | null>(null);
  current.current = session;
  const closed = useRef(false);
  const start = useAction(async () => {
    const executable = props.executable.trim();
    const started = await startSession({ authOnly: true, ...(executable ? { executable } : {}) });
    // Closed while it started: the program is ended as the window promised.
    if (closed.current) {
      if (isLive(started)) void stopSession(started.id).catch(() => undefined);
      return;
    }
    setSession(started);
  });
  useEffect(() => {
    void start.run();
    const unwatch = watchSessions((event) => {
      if (event.kind === "data" || event.id !== current.current?.id) return;
      setSession(event.session);
    });
    return () => {
      closed.current = true;
      unwatch();
      const open = current.current;
      if (open && isLive(open)) void stopSession(open.id).catch(() => undefined);
    };
  }, []);
  const stop = useAction(async () => {
    if (session) setSession(await stopSession(session.id));
  });
  return (
    <Dialog title="Sign in to Claude Code" class="sign-in-terminal" onClose={props.onClose}>
      <p class="muted">Claude Code runs here by itself: follow its own sign-in. Closing this window ends it.</p>
      {session ? (
        <>
          <p class="muted" role="status">
            {isLive(session) ? `Running · ${session.executable}${session.version ? ` ${session.version}` : ""}` : endText(session)}
          </p>
          <TerminalView sessionId={session.id} live={isLive(session)} shown label="Sign-in terminal" onError={setViewError} />
        </>
      ) : (
        <p class="muted">{start.busy ? "Starting…" : ""}</p>
      )}
      <ErrorText text={start.error || stop.error || viewError} />
      <div class="row">
        {session && isLive(session) ? (
          <button type="button" class="danger" disabled={stop.busy} onClick={() => void stop.run()}>
            Stop
          </button>
        ) : (
          <button type="button" disabled={start.busy} onClick={() => void start.run()}>
            Start again
          </button>
        )}
      </div>
      <CloseActions onClose={props.onClose} />
    </Dialog>
  );
}
