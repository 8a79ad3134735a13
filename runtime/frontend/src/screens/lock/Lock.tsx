// The unlock screen, and the app lock's settings (set, change, remove, lock now).
import { useEffect, useRef, useState } from "preact/hooks";
import * as engine from "../../api/engine";
import type { LockState } from "../../api/types";
import { useAction, waitText } from "../../ui/action";
import { ErrorText } from "../../ui/ErrorText";
import { lock } from "../../state/session";
import "./lock.css";

export function UnlockScreen() {
  const [password, setPassword] = useState("");
  const [waitUntil, setWaitUntil] = useState(() => Date.now() + (lock.value?.remainingDelayMs ?? 0));
  const [now, setNow] = useState(Date.now());
  const field = useRef<HTMLInputElement>(null);
  const left = Math.max(0, waitUntil - now);

  // The screen comes at the start and after "Lock now", when the page's
  // autofocus has long been spent: the field takes the focus itself.
  useEffect(() => field.current?.focus(), []);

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

  const unlock = useAction(async (typed: string) => {
    try {
      take(await engine.lockUnlock(typed));
    } catch (failure) {
      // A refused password goes, and the field is ready for the next one.
      setPassword("");
      field.current?.focus();
      try {
        take(await engine.lockState());
      } catch {
        // The refusal is what there is to say.
      }
      throw failure;
    }
  });

  return (
    <main class="lock">
      <form
        class="lock-box"
        aria-labelledby="lock-title"
        onSubmit={(event) => {
          event.preventDefault();
          if (password && left <= 0) void unlock.run(password);
        }}
      >
        <h1 id="lock-title">Wrenhollow is locked</h1>
        <label class="field">
          <span>Password</span>
          <input ref={field} type="password" autoComplete="current-password" value={password} onInput={(event) => setPassword(event.currentTarget.value)} />
        </label>
        {left > 0 && (
          <p class="muted" role="status">
            Try again in {waitText(left)}.
          </p>
        )}
        <ErrorText text={unlock.error} />
        <button type="submit" class="primary" disabled={unlock.busy || left > 0 || !password}>
          Unlock
        </button>
      </form>
    </main>
  );
}

/** The app lock's part of the settings: a new password is typed twice. */
export function LockSettings() {
  const state = lock.value;
  const configured = state?.configured ?? false;
  const [current, setCurrent] = useState("");
  const [next, setNext] = useState("");
  const [again, setAgain] = useState("");
  const [show, setShow] = useState(false);
  // The engine asks for the password before this changes once one is set,
  // so it is saved with the form rather than on its own.
  const [onStart, setOnStart] = useState<boolean | null>(null);
  const asksOnStart = onStart ?? (configured ? (state?.requireOnStartup ?? true) : true);
  const [done, setDone] = useState("");
  const repeat = useRef<HTMLInputElement>(null);

  const configure = useAction(async (args: engine.LockConfigure, said: string) => {
    setDone("");
    lock.value = await engine.lockConfigure(args);
    setCurrent("");
    setNext("");
    setAgain("");
    setOnStart(null);
    setDone(said);
  });
  const lockNow = useAction(async () => {
    lock.value = await engine.lockNow();
  });

  const submit = (event: Event) => {
    event.preventDefault();
    if (next !== again) {
      configure.setError("The two passwords differ.");
      setDone("");
      repeat.current?.focus();
      return;
    }
    const args: engine.LockConfigure = { requireOnStartup: asksOnStart };
    if (next) args.password = next;
    if (configured) args.currentPassword = current;
    void configure.run(args, !configured ? "Password set." : next ? "Password changed." : "Saved.");
  };

  const kind = show ? "text" : "password";
  const busy = configure.busy || lockNow.busy;
  return (
    <section class="lock-settings" aria-labelledby="lock-settings-title">
      <h3 id="lock-settings-title">App lock</h3>
      <p class="muted">{configured ? "A password is set." : "No password is set."}</p>
      <form onSubmit={submit} onInput={() => setDone("")}>
        {configured && (
          <label class="field">
            <span>Current password</span>
            <input type={kind} autoComplete="current-password" value={current} onInput={(e) => setCurrent(e.currentTarget.value)} />
          </label>
        )}
        <label class="field">
          <span>{configured ? "New password (empty to keep it)" : "Password (at least 8 characters)"}</span>
          <input type={kind} autoComplete="new-password" value={next} onInput={(e) => setNext(e.currentTarget.value)} />
        </label>
        <label class="field">
          <span>{configured ? "Repeat the new password" : "Repeat the password"}</span>
          <input ref={repeat} type={kind} autoComplete="new-password" value={again} onInput={(e) => setAgain(e.currentTarget.value)} />
        </label>
        <label class="row">
          <input type="checkbox" checked={show} onChange={(e) => setShow(e.currentTarget.checked)} />
          Show the passwords
        </label>
        <label class="row">
          <input type="checkbox" checked={asksOnStart} onChange={(e) => setOnStart(e.currentTarget.checked)} />
          Ask for it when Wrenhollow starts
        </label>
        <div class="row lock-actions">
          <button type="submit" disabled={busy || (configured ? !current : !next)}>
            {configured ? (next ? "Change password" : "Save") : "Set password"}
          </button>
          {configured && (
            <button
              type="button"
              class="danger"
              disabled={busy || !current}
              onClick={() => void configure.run({ remove: true, currentPassword: current }, "Password removed.")}
            >
              Remove password
            </button>
          )}
          {configured && (
            <button type="button" disabled={busy} onClick={() => void lockNow.run()}>
              Lock now
            </button>
          )}
        </div>
      </form>
      <ErrorText text={configure.error || lockNow.error} />
      {done && <p role="status">{done}</p>}
    </section>
  );
}
