// For unit tests: wait for what a test checks, bounded by time. A count of
// turns is no bound: how many a module's first load or a busy machine takes
// is not the test's to know.
import { act } from "preact/test-utils";

/** How long a unit test waits for the state it checks before it fails. */
export const WAIT_MS = 5_000;

/**
 * Lets timers, promises and renders run until `check()` holds; fails naming
 * `what` once `ms` have passed without it.
 */
export async function waitFor(check: () => boolean, what: string, ms = WAIT_MS): Promise<void> {
  const deadline = Date.now() + ms;
  while (!check()) {
    if (Date.now() > deadline) throw new Error(`${what} did not happen within ${ms} ms`);
    await act(() => new Promise<void>((done) => setTimeout(done, 5)));
  }
}
