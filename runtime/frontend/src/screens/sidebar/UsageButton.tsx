// The sidebar's Usage button: the dialog, its chart library with it, loads
// the first time it opens, and is drawn in a root of its own on the body,
// apart from the sidebar's styles.
import { h, render, type FunctionComponent } from "preact";
import { useEffect, useState } from "preact/hooks";
import * as engine from "../../api/engine";

type DialogComponent = FunctionComponent<{ onClose: () => void }>;

let loaded: DialogComponent | null = null;

export function UsageButton() {
  const [open, setOpen] = useState(false);
  const [dialog, setDialog] = useState<DialogComponent | null>(() => loaded);
  const [failed, setFailed] = useState("");
  useEffect(() => {
    if (!open || dialog) return;
    import("../usage/UsageDialog")
      .then((module) => {
        loaded = module.UsageDialog;
        setDialog(() => module.UsageDialog);
      })
      .catch((error: unknown) => setFailed(error instanceof Error ? error.message : String(error)));
  }, [open, dialog]);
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
        aria-busy={open && !dialog && !failed ? "true" : undefined}
        onClick={() => {
          setFailed("");
          setOpen(true);
        }}
      >
        Usage
      </button>
      {failed && open && (
        <p class="error-text" role="alert">
          The usage view could not load: {failed}
        </p>
      )}
    </>
  );
}
