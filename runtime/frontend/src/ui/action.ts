// A call started by a person: busy while it runs, the refusal's text kept to show.
import { useCallback, useState } from "preact/hooks";

export function useAction<A extends unknown[]>(run: (...args: A) => Promise<unknown>) {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");
  const start = useCallback(
    async (...args: A): Promise<boolean> => {
      setBusy(true);
      setError("");
      try {
        await run(...args);
        return true;
      } catch (failure) {
        setError(failure instanceof Error ? failure.message : String(failure));
        return false;
      } finally {
        setBusy(false);
      }
    },
    [run],
  );
  return { run: start, busy, error, setError };
}

/** "3 s", "1 min 5 s": a wait as a person reads it. */
export function waitText(ms: number): string {
  const seconds = Math.ceil(ms / 1000);
  if (seconds < 60) return `${seconds} s`;
  const minutes = Math.floor(seconds / 60);
  const rest = seconds % 60;
  return rest ? `${minutes} min ${rest} s` : `${minutes} min`;
}
