// A screen whose code loads the first time it is drawn, so that the window's
// start does not carry what only some sessions show (the first-run guide,
// the settings). Loaded once for the page's life; a load that failed says so
// in its place and is tried again the next time the screen is drawn.
import type { ComponentType } from "preact";
import { useEffect, useState } from "preact/hooks";
import { ErrorText } from "./ErrorText";

export function lazyScreen<P extends object>(load: () => Promise<ComponentType<P>>): ComponentType<P> {
  let loaded: ComponentType<P> | null = null;
  let loading: Promise<ComponentType<P>> | null = null;
  return function LazyScreen(props: P) {
    const [, drawn] = useState(0);
    const [failed, setFailed] = useState("");
    useEffect(() => {
      if (loaded) return;
      let live = true;
      loading ??= load().then((component) => (loaded = component));
      loading.then(
        () => live && drawn((count) => count + 1),
        (failure: unknown) => {
          loading = null;
          if (live) setFailed(failure instanceof Error ? failure.message : String(failure));
        },
      );
      return () => {
        live = false;
      };
    }, []);
    if (loaded) {
      const Loaded = loaded;
      return <Loaded {...props} />;
    }
    return failed ? <ErrorText text={failed} /> : null;
  };
}
