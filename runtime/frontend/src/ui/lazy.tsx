// Code that loads the first time it is shown (a screen, a side panel, a
// settings section, a dialog), so that the window's start does not carry
// what only some sessions show. Each is loaded once for the page's life; a
// load that failed says so in its place, offers Try again, and is tried
// again then or the next time it is shown.
import type { ComponentType } from "preact";
import { useEffect, useState } from "preact/hooks";
import { ErrorText } from "./ErrorText";

export interface Loadable<T> {
  /** What loaded, once it has. */
  readonly loaded: T | null;
  /** Starts the load unless it runs or is done; one that failed starts again. */
  load(): Promise<T>;
}

export function loadable<T>(load: () => Promise<T>): Loadable<T> {
  let loaded: T | null = null;
  let loading: Promise<T> | null = null;
  return {
    get loaded() {
      return loaded;
    },
    load() {
      if (loaded !== null) return Promise.resolve(loaded);
      loading ??= load().then(
        (value) => (loaded = value),
        (failure: unknown) => {
          loading = null;
          throw failure;
        },
      );
      return loading;
    },
  };
}

export interface Loading<T> {
  value: T | null;
  /** The last load's failure, while it stands. */
  error: string;
  retry: () => void;
}

/** Loads `code` while `wanted` (from the first render that wants it): what loaded, or why it did not. */
export function useLoadable<T>(code: Loadable<T> | null, wanted = true): Loading<T> {
  const [, drawn] = useState(0);
  // A failure belongs to the code that failed: another shown in its place starts clean.
  const [failed, setFailed] = useState<{ code: Loadable<T>; text: string } | null>(null);
  const [tries, setTries] = useState(0);
  const value = code?.loaded ?? null;
  useEffect(() => {
    if (!code || !wanted) return;
    // Loaded since this render (another place asked for it first): drawn again.
    if (code.loaded !== null) {
      if (value === null) drawn((count) => count + 1);
      return;
    }
    let live = true;
    code.load().then(
      () => live && drawn((count) => count + 1),
      (failure: unknown) => live && setFailed({ code, text: failure instanceof Error ? failure.message : String(failure) }),
    );
    return () => {
      live = false;
    };
  }, [code, wanted, tries]);
  return {
    value,
    error: value === null && failed && failed.code === code ? failed.text : "",
    retry: () => {
      setFailed(null);
      setTries((count) => count + 1);
    },
  };
}

/** In the place of what loads: its failure with Try again, else "Loading…" (or nothing, when `quiet`). */
export function LoadingState(props: { loading: Loading<unknown>; quiet?: boolean }) {
  const { error, retry } = props.loading;
  if (error) {
    return (
      <div class="load-failed">
        <ErrorText text={error} />
        <button type="button" onClick={retry}>
          Try again
        </button>
      </div>
    );
  }
  return props.quiet ? null : <p class="muted">Loading…</p>;
}

/** A screen drawn where it is wanted once its code has loaded. */
export function lazyScreen<P extends object>(load: () => Promise<ComponentType<P>>): ComponentType<P> {
  const code = loadable(load);
  return function LazyScreen(props: P) {
    const loading = useLoadable(code);
    const Loaded = loading.value;
    return Loaded ? <Loaded {...props} /> : <LoadingState loading={loading} quiet />;
  };
}
