// The pet library's calls and the pets' own events, beside the settings'
// calls in the shared bridge.
import { call } from "../../api/bridge";
import { onEngineEvent } from "../../api/engine";
import type { PetsState } from "../../api/types";

/** The open dialog asks for a pet's ZIP file, or with `folder` for its folder; cancelled, the state is as it was. */
export const petsInstall = (folder: boolean) => call<PetsState>("pets-install", folder ? { folder: true } : {});
export const petsRemove = (key: string) => call<PetsState>("pets-remove", { key });

/** A "pet-error" event's text: the engine's own, or a plain word when it sent none. */
export function petErrorText(event: { [key: string]: unknown }): string {
  return typeof event.message === "string" && event.message ? event.message : "The pet could not do its work.";
}

/** The text of each "pet-error": background pet work that failed. */
export function onPetError(fn: (message: string) => void): () => void {
  return onEngineEvent((event) => {
    if (event.type === "pet-error") fn(petErrorText(event as { [key: string]: unknown }));
  });
}
