// The pet window's calls: its requests on "brackmoor:pet" and the state
// messages on "brackmoor:pet-state". The pet window's answers come without
// the main window's {ok, value} envelope; a refusal rejects with the
// engine's text.
import { invokeShell, listen } from "./bridge";

export interface PetRect {
  x: number;
  y: number;
  width: number;
  height: number;
}

/** The pet window's requests, their arguments and what they answer. */
export interface PetRequests {
  state: { args: Record<string, never>; value: unknown };
  open: { args: { chatId?: string }; value: boolean };
  disable: { args: Record<string, never>; value: boolean };
  hitboxes: { args: { rects: PetRect[] }; value: boolean };
  "drag-start": { args: Record<string, never>; value: boolean };
  "drag-move": { args: Record<string, never>; value: boolean };
  "drag-end": { args: Record<string, never>; value: boolean };
  interactive: { args: { active: boolean }; value: boolean };
}

export type PetMethod = keyof PetRequests;

const PET_CHANNEL = "brackmoor:pet";
const STATE_CHANNEL = "brackmoor:pet-state";

export function petRequest<M extends PetMethod>(method: M, args: PetRequests[M]["args"]): Promise<PetRequests[M]["value"]> {
  return invokeShell("desktop_invoke", { channel: PET_CHANNEL, method, args }) as Promise<PetRequests[M]["value"]>;
}

export function onPetState(fn: (payload: unknown) => void): () => void {
  return listen(STATE_CHANNEL, fn);
}

/** Hands the drag to the window system, when the engine leaves it to it. */
export function startWindowDrag(): Promise<unknown> {
  return invokeShell("window:start_dragging", {});
}
