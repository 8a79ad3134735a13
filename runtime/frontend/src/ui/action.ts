// A call started by a person: busy while it runs, the refusal's text kept to show.
import { useCallback, useRef, useState } from "preact/hooks";

/**
 * An action a control starts, with its busy mark and its error. One run at a
 * time: a second start while one runs (a double click, or Enter pressed
 * twice before the busy control is drawn) does nothing and answers false.
 * `overlap` lets runs overlap, for one action shared by many rows whose
 * controls stay live while it runs.
 */
export function useAction<A extends unknown[]>(run: (...args: A) => Promise<unknown>, options: { overlap?: boolean } = {}) {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");
  const runs = useRef(0);
  const overlap = options.overlap === true;
  const start = useCallback(
    async (...args: A): Promise<boolean> => {
      if (runs.current > 0 && !overlap) return false;
      runs.current += 1;
      setBusy(true);
      setError("");
      try {
        await run(...args);
        return true;
      } catch (failure) {
        setError(failure instanceof Error ? failure.message : String(failure));
        return false;
      } finally {
        runs.current -= 1;
        if (runs.current === 0) setBusy(false);
      }
    },
    [run, overlap],
  );
  return { run: start, busy, error, setError };
}

/**
 * A stored setting that a box or a choice applies as soon as the person
 * changes it, with no Save: the value asked for shows while its call runs
 * (`busy`), then the stored one, which is the new value once the engine
 * took it and the old one, with the refusal's text, when it did not.
 * `apply` resolves once the stored value the page holds is the engine's.
 * A change made while a call runs is applied once it ends, the last such
 * change only, and shows meanwhile: a box clicked on and off again quickly
 * ends as the person left it.
 */
export function useApplied<T>(stored: T, apply: (value: T) => Promise<unknown>) {
  const [asked, setAsked] = useState<{ value: T } | null>(null);
  const [error, setError] = useState("");
  const running = useRef(false);
  const next = useRef<{ value: T } | null>(null);
  // A change waiting behind a call goes with the newest render's `apply`,
  // which knows what the other controls have sent meanwhile.
  const latest = useRef(apply);
  latest.current = apply;
  const run = (value: T) => {
    running.current = true;
    setAsked({ value });
    setError("");
    let call: Promise<unknown>;
    try {
      call = latest.current(value);
    } catch (failure) {
      // A call that throws before it has begun ends the run all the same.
      call = Promise.reject(failure);
    }
    call
      .catch((failure: unknown) => setError(failure instanceof Error ? failure.message : String(failure)))
      .finally(() => {
        const waiting = next.current;
        next.current = null;
        if (waiting) {
          run(waiting.value);
          return;
        }
        running.current = false;
        setAsked(null);
      });
  };
  const set = (value: T) => {
    if (!running.current) {
      run(value);
      return;
    }
    next.current = { value };
    setAsked({ value });
  };
  return { shown: asked ? asked.value : stored, set, busy: asked !== null, error };
}

/**
 * A read that code starts again whenever what it shows may have changed (an
 * event, a save): reads may overlap, and only the newest one's answer or
 * refusal is kept, so an older answer that comes late never replaces a newer.
 */
export function useLoader<T>(read: () => Promise<T>, keep: (value: T) => void) {
  const latest = useRef(0);
  return useAction(
    async () => {
      const mine = ++latest.current;
      try {
        const value = await read();
        if (mine === latest.current) keep(value);
      } catch (failure) {
        if (mine === latest.current) throw failure;
      }
    },
    { overlap: true },
  );
}

/** "3 s", "1 min 5 s": a wait as a person reads it. */
export function waitText(ms: number): string {
  const seconds = Math.ceil(ms / 1000);
  if (seconds < 60) return `${seconds} s`;
  const minutes = Math.floor(seconds / 60);
  const rest = seconds % 60;
  return rest ? `${minutes} min ${rest} s` : `${minutes} min`;
}

/**
 * Sends a whole group of stored values changed in one member, for the
 * controls of one operation: what the others sent and the engine has not
 * answered yet goes along in place of its stored value, so a box changed
 * while another's call runs does not send that one back as it was.
 */
export function useGroupSend<T extends object>(stored: T, send: (whole: T) => Promise<unknown>) {
  const sent = useRef<Partial<T>>({});
  return async (patch: Partial<T>): Promise<unknown> => {
    sent.current = { ...sent.current, ...patch };
    try {
      return await send({ ...stored, ...sent.current });
    } finally {
      const left = { ...sent.current };
      for (const key of Object.keys(patch) as (keyof T)[]) if (left[key] === patch[key]) delete left[key];
      sent.current = left;
    }
  };
}
