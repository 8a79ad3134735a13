// The sidebar's Usage button: the dialog, its chart library with it, loads
// the first time it opens, and is drawn in a root of its own on the body,
// apart from the sidebar's styles.
import { h, render, type FunctionComponent } from "preact";
import { useEffect, useState } from "preact/hooks";
import * as engine from "../../api/engine";
import { loadable, LoadingState, useLoadable } from "../../ui/lazy";

type DialogComponent = FunctionComponent<{ onClose: () => void }>;

const dialogCode = loadable<DialogComponent>(() => import("../usage/UsageDialog").then((module) => module.UsageDialog));

export function UsageButton() {
  const [open, setOpen] = useState(false);
  const loading = useLoadable(dialogCode, open);
  const dialog = loading.value;
  // The pet asked for a chat: it is shown, in front of this dialog too.
  useEffect(() => {
    if (!open || !engine.hasBridge()) return;
    return engine.onEngineEvent((event) => {
      if (event.type === "pet-open-chat") setOpen(false);
    });
  }, [open]);
  useEffect(() => {
    if (!open || !dialog) return;
    const root = document.createElement("div");
    document.body.append(root);
    render(h(dialog, { onClose: () => setOpen(false) }), root);
    return () => {
      render(null, root);
      root.remove();
    };
  }, [open, dialog]);
  return (
    <>
      <button
        type="button"
        aria-busy={open && !dialog && !loading.error ? "true" : undefined}
        onClick={() => (loading.error ? loading.retry() : setOpen(true))}
      >
        Usage
      </button>
      {open && <LoadingState loading={loading} quiet />}
    </>
  );
}
