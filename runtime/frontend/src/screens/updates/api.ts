// The program's own updates: the typed calls and the "update" event.
import { call } from "../../api/bridge";
import { onEngineEvent } from "../../api/engine";

export type UpdatePhase = "idle" | "checking" | "current" | "available" | "downloading" | "ready" | "installing" | "error";

export interface UpdateState {
  phase: UpdatePhase | string;
  installedVersion?: string;
  availableVersion: string | null;
  updateKind?: string;
  automaticInstallAvailable?: boolean;
  /** 0 to 100 while a download runs; null when it cannot be told. */
  progress: number | null;
  bytesDownloaded?: number;
  totalBytes?: number | null;
  notes: string | null;
  error: string | null;
  [key: string]: unknown;
}

export interface InstallReply {
  relaunch: boolean;
  quit: boolean;
}

export const updateState = () => call<UpdateState>("update-state");
export const updateCheck = () => call<UpdateState>("update-check");
/** Answers at once with "downloading"; the download goes on behind it. */
export const updateDownload = () => call<UpdateState>("update-download");
export const updateCancel = () => call<UpdateState>("update-cancel");
/** Installs the downloaded release and has the program start again. */
export const updateInstall = () => call<InstallReply>("update-install");
/** Downloads when that is still to do, then installs and starts again. */
export const updateApply = () => call<InstallReply>("update-apply");
export const updateShowDownload = () => call<{ revealed: boolean }>("update-show-download");

/** The "update" event's state; the event is best effort, so it may never come. */
export function onUpdateEvent(fn: (state: UpdateState) => void): () => void {
  return onEngineEvent((event) => {
    if (event.type !== "update") return;
    const state = (event as { state?: unknown }).state;
    if (state && typeof state === "object" && typeof (state as { phase?: unknown }).phase === "string") {
      fn(state as UpdateState);
    }
  });
}
