// The pet window's one door to the shell: its requests on "brackmoor:pet"
// and the state messages on "brackmoor:pet-state". The pet window's answers
// come without the main window's {ok, value} envelope; a refusal rejects
// with the engine's text.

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

interface PageBridge {
  invoke(name: string, args?: unknown): Promise<unknown>;
  listen(channel: string, fn: (payload: unknown) => void): () => void;
}

declare global {
  interface Window {
    __BRACKMOOR_IPC__?: PageBridge;
  }
}

const PET_CHANNEL = "brackmoor:pet";
const STATE_CHANNEL = "brackmoor:pet-state";

function bridge(): PageBridge {
  const ipc = window.__BRACKMOOR_IPC__;
  if (!ipc) throw new Error("The pet window has no page bridge.");
  return ipc;
}

export function petRequest<M extends PetMethod>(method: M, args: PetRequests[M]["args"]): Promise<PetRequests[M]["value"]> {
  return bridge().invoke("desktop_invoke", { channel: PET_CHANNEL, method, args }) as Promise<PetRequests[M]["value"]>;
}

export function onPetState(fn: (payload: unknown) => void): () => void {
  return bridge().listen(STATE_CHANNEL, fn);
}

/** Hands the drag to the window system, when the engine leaves it to it. */
export function startWindowDrag(): Promise<unknown> {
  return bridge().invoke("window:start_dragging", {});
}
