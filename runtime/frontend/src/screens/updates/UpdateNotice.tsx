// The main window's word that a downloaded update waits to be installed.
import { useEffect, useState } from "preact/hooks";
import { ErrorText } from "../../ui/ErrorText";
import { useAction } from "../../ui/action";
import { updateInstall } from "./api";
import { update, watchUpdates } from "./store";
import "./updates.css";

export function UpdateNotice() {
  const [dismissed, setDismissed] = useState<string | null>(null);
  // The version whose install asked for the restart.
  const [restarting, setRestarting] = useState<string | null>(null);
  useEffect(() => watchUpdates(), []);
  const state = update.value;
  const version = state?.availableVersion ?? "";
  const install = useAction(async () => {
    if ((await updateInstall()).relaunch) setRestarting(version);
  });
  if (!state || state.phase !== "ready" || dismissed === version) return null;
  return (
    <div class="update-notice" role="region" aria-label="Update">
      <p>{restarting === version ? "Wrenhollow is starting again…" : `Version ${version} is ready to install.`}</p>
      <button type="button" disabled={install.busy || restarting === version} onClick={() => void install.run()}>
        Install and restart
      </button>
      <button type="button" class="quiet" aria-label="Dismiss the update notice" onClick={() => setDismissed(version)}>
        ×
      </button>
      <ErrorText text={install.error} />
    </div>
  );
}
