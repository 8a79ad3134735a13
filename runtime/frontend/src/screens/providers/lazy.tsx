// A settings section loaded when it is first shown, so its code stays out of
// the window's first script.
import type { ComponentType } from "preact";
import { useEffect, useState } from "preact/hooks";
import { ErrorText } from "../../ui/ErrorText";

export function LazySection(props: { load: () => Promise<ComponentType> }) {
  const [Section, setSection] = useState<ComponentType | null>(null);
  const [error, setError] = useState("");
  useEffect(() => {
    let live = true;
    props.load().then(
      (loaded) => live && setSection(() => loaded),
      (failure: unknown) => live && setError(failure instanceof Error ? failure.message : String(failure)),
    );
    return () => {
      live = false;
    };
  }, []);
  if (error) return <ErrorText text={`This section could not be loaded: ${error}`} />;
  return Section ? <Section /> : <p class="muted">Loading…</p>;
}
