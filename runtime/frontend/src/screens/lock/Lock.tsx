// The unlock screen, and the app lock's settings (set, change, remove, lock now).
import { useEffect, useState } from "preact/hooks";
import * as engine from "../../api/engine";
import type { LockState } from "../../api/types";
import { waitText } from "../../ui/action";
import { lock } from "../../state/session";
import "./lock.css";

export function UnlockScreen() {
  const [password, setPassword] = useState("");
  const [error, setError] = useState("");
  const [busy, setBusy] = useState(false);
  const [waitUntil, setWaitUntil] = useState(() => Date.now() + (lock.value?.remainingDelayMs ?? 0));
  const [now, setNow] = useState(Date.now());
  const left = Math.max(0, waitUntil - now);

  // The back-off: count down only while there is one.
  useEffect(() => {
    if (left <= 0) return;
    const timer = setInterval(() => setNow(Date.now()), 250);
    return () => clearInterval(timer);
  }, [left > 0]);

  const take = (state: LockState) => {
    lock.value = state;
    setWaitUntil(Date.now() + state.remainingDelayMs);
    setNow(Date.now());
  };

  const submit = async (event: Event) => {
    event.preventDefault();
    if (!password || left > 0) return;
    setBusy(true);
    setError("");
    try {
      const state = await engine.lockUnlock(password);
      take(state);
      if (state.locked) setError("That password did not unlock Wrenhollow.");
      setPassword("");
    } catch (failure) {
      setError((failure as Error).message);
      try {
        take(await engine.lockState());
      } catch {
        // The text above is what there is to say.
      }
    } finally {
      setBusy(false);
    }
  };

  return (
    <main class="lock">
      <form class="lock-box" onSubmit={submit} aria-labelledby="lock-title">
        <h1 id="lock-title">Wrenhollow is locked</h1>
        <label class="field">
          <span>Password</span>
          <input
            type="password"
            autoFocus
            autoComplete="current-password"
            value={password}
            onInput={(event) => setPassword(event.currentTarget.value)}
          />
        </label>
        {left > 0 && (
          <p class="muted" role="status">
            Try again in {waitText(left)}.
          </p>
        )}
        {error && (
          <p class="error-text" role="alert">
            {error}
          </p>
        )}
        <button type="submit" class="primary" disabled={busy || left > 0 || !password}>
          Unlock
        </button>
      </form>
    </main>
  );
}

/** The app lock's part of the settings. */
export function LockSettings() {
  const state = lock.value;
  const [current, setCurrent] = useState("");
  const [next, setNext] = useState("");
  const [onStart, setOnStart] = useState(state?.requireOnStartup ?? true);
  const [error, setError] = useState("");
  const [done, setDone] = useState("");
  const configured = state?.configured ?? false;

  const configure = async (args: engine.LockConfigure, said: string) => {
    setError("");
    setDone("");
    try {
      lock.value = await engine.lockConfigure(args);
      setCurrent("");
      setNext("");
      setDone(said);
    } catch (failure) {
      setError((failure as Error).message);
    }
  };

  return (
    <section class="lock-settings" aria-labelledby="lock-settings-title">
      <h3 id="lock-settings-title">App lock</h3>
      <p class="muted">{configured ? "A password is set." : "No password is set."}</p>
      <form
        onSubmit={(event) => {
          event.preventDefault();
          const args: engine.LockConfigure = { password: next, requireOnStartup: onStart };
          if (configured) args.currentPassword = current;
          void configure(args, configured ? "Password changed." : "Password set.");
        }}
      >
        {configured && (
          <label class="field">
            <span>Current password</span>
            <input type="password" autoComplete="current-password" value={current} onInput={(e) => setCurrent(e.currentTarget.value)} />
          </label>
        )}
        <label class="field">
          <span>{configured ? "New password" : "Password"} (at least 8 characters)</span>
          <input type="password" autoComplete="new-password" value={next} onInput={(e) => setNext(e.currentTarget.value)} />
        </label>
        <label class="row">
          <input type="checkbox" checked={onStart} onChange={(e) => setOnStart(e.currentTarget.checked)} />
          Ask for it when Wrenhollow starts
        </label>
        <div class="row lock-actions">
          <button type="submit" disabled={!next}>
            {configured ? "Change password" : "Set password"}
          </button>
          {configured && (
            <button type="button" class="danger" disabled={!current} onClick={() => void configure({ remove: true, currentPassword: current }, "Password removed.")}>
              Remove password
            </button>
          )}
          {configured && (
            <button
              type="button"
              onClick={async () => {
                setError("");
                try {
                  lock.value = await engine.lockNow();
                } catch (failure) {
                  setError((failure as Error).message);
                }
              }}
            >
              Lock now
            </button>
          )}
        </div>
      </form>
      {error && (
        <p class="error-text" role="alert">
          {error}
        </p>
      )}
      {done && <p role="status">{done}</p>}
    </section>
  );
}
