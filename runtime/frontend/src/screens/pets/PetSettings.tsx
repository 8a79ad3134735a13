// The Pet Assistant's settings and the pet library: on or off, which pet,
// and its size, with a preview of each pet; pets installed from a file or a
// folder and removed. The pet window itself is src/pet/.
import { useEffect, useRef, useState } from "preact/hooks";
import * as engine from "../../api/engine";
import type { InstalledPet, PetsState } from "../../api/types";
import { CELL_HEIGHT, CELL_WIDTH, readAtlas } from "../../pet-format.mjs";
import { ErrorText } from "../../ui/ErrorText";
import { useAction } from "../../ui/action";
import { petsInstall, petsRemove, onPetError } from "./api";
import "./pets.css";

export const MIN_SIZE = 1;
export const MAX_SIZE = 2;

/** "1.5×": a size as a person reads it. */
export function sizeText(size: number): string {
  return `${Number(size.toFixed(2))}×`;
}

/**
 * A pet's preview as an image address: the engine draws the first cell of
 * the pet's sheet, at the half scale the pet window draws the sheet in, as
 * a PNG data: URL; anything else is no preview.
 */
export function previewUrl(pet: InstalledPet): string | null {
  if (!pet.preview) return null;
  try {
    const atlas = readAtlas(pet.preview);
    return atlas.type === "image/png" ? atlas.url : null;
  } catch {
    return null;
  }
}

/** The pet's box at `size`, as the pet window draws it: half a cell at size 1. */
export function previewBox(size: number): { width: number; height: number } {
  return { width: Math.round((CELL_WIDTH / 2) * size), height: Math.round((CELL_HEIGHT / 2) * size) };
}

type Change = { enabled?: boolean; selectedId?: string; size?: number };

export function PetSettings() {
  const [state, setState] = useState<PetsState | null>(null);
  const [size, setSize] = useState<number | null>(null);
  // Answers may come out of order (a read that a change elsewhere started, beside a change made
  // here): only an answer to a later request than the one shown replaces it.
  const asked = useRef(0);
  const shown = useRef(0);
  const take = (ticket: number, next: PetsState) => {
    if (ticket < shown.current) return;
    shown.current = ticket;
    setState(next);
    // The slider keeps the size still being sent until the last one asked is answered.
    if (ticket === asked.current) setSize(null);
  };
  const read = useAction(
    async () => {
      const ticket = ++asked.current;
      take(ticket, await engine.petsState());
    },
    { overlap: true },
  );
  // What was just chosen shows at once; the engine's answer (or its refusal) then stands.
  const [draft, setDraft] = useState<Change>({});
  const apply = async (change: Change) => {
    setDraft(change);
    try {
      const ticket = ++asked.current;
      take(ticket, await engine.petsConfigure(change));
    } finally {
      setDraft({});
    }
  };
  const configure = useAction(apply);
  // The slider moves on while a size is sent: each size is sent, the last one asked stands.
  const resize = useAction(apply, { overlap: true });
  const preview = useAction(async (value: number) => engine.petsPreviewSize(value), { overlap: true });
  const install = useAction(async (folder: boolean) => {
    const ticket = ++asked.current;
    take(ticket, await petsInstall(folder));
  });
  // Removing asks once more, by the pet's name, before the engine is told.
  const [removing, setRemoving] = useState<string | null>(null);
  // The focus follows the question: to its answer when asked, back to the pet's button when kept.
  const list = useRef<HTMLFieldSetElement>(null);
  const asking = useRef<string | null>(null);
  useEffect(() => {
    const box = list.current;
    const key = removing ?? asking.current;
    asking.current = removing;
    if (!box || key === null) return;
    const target = removing ? "confirm" : "ask";
    const button = [...box.querySelectorAll<HTMLButtonElement>("button[data-remove]")].find(
      (each) => each.dataset.pet === key && each.dataset.remove === target,
    );
    // A removed pet's button is gone: the chosen pet takes the focus.
    (button ?? box.querySelector<HTMLInputElement>("input:checked"))?.focus();
  }, [removing]);
  const remove = useAction(async (key: string) => {
    const ticket = ++asked.current;
    take(ticket, await petsRemove(key));
    setRemoving(null);
  });
  const [petError, setPetError] = useState("");

  useEffect(() => {
    void read.run();
    // Another window (the pet's own menu) may change the settings.
    const offUpdated = engine.onEngineEvent((event) => {
      if (event.type === "pets-updated") void read.run();
    });
    const offError = onPetError(setPetError);
    return () => {
      offUpdated();
      offError();
    };
  }, []);

  const error = configure.error || resize.error || preview.error || read.error || install.error || remove.error;
  const busy = configure.busy || install.busy || remove.busy;
  if (!state) {
    return (
      <section aria-labelledby="pets-title">
        <h3 id="pets-title">Pets</h3>
        {error ? <ErrorText text={error} /> : <p class="muted">Reading…</p>}
      </section>
    );
  }
  const { pets } = state;
  const settings = { ...state.settings, ...draft };
  const chosen = pets.find((pet) => pet.key === settings.selectedId) ?? null;
  const shownSize = size ?? settings.size;
  const chosenUrl = chosen ? previewUrl(chosen) : null;
  return (
    <section aria-labelledby="pets-title" class="pet-settings">
      <h3 id="pets-title">Pets</h3>
      <label class="row">
        <input type="checkbox" checked={settings.enabled} disabled={busy} onChange={(event) => void configure.run({ enabled: event.currentTarget.checked })} />
        Pet Assistant
      </label>
      {pets.length === 0 ? (
        <p class="muted">No pets are installed.</p>
      ) : (
        <fieldset class="pet-choice" ref={list}>
          <legend>Pet</legend>
          {pets.map((pet) => {
            const url = previewUrl(pet);
            return (
              <div key={pet.key} class={pet.key === settings.selectedId ? "pet-option chosen" : "pet-option"}>
                <label title={pet.description}>
                  <input
                    type="radio"
                    name="pet"
                    checked={pet.key === settings.selectedId}
                    disabled={pet.unavailable === true || busy}
                    onChange={() => void configure.run({ selectedId: pet.key })}
                  />
                  {url ? <img src={url} alt="" width={48} height={52} /> : <span class="pet-thumb-empty" aria-hidden="true" />}
                  <span>
                    {pet.displayName}
                    {pet.unavailable && <span class="muted"> (cannot be loaded)</span>}
                  </span>
                </label>
                {pet.builtin && <span class="muted">Built in</span>}
                {!pet.builtin &&
                  (removing === pet.key ? (
                    <span class="pet-remove-ask">
                      <button type="button" class="danger" data-pet={pet.key} data-remove="confirm" disabled={busy} onClick={() => void remove.run(pet.key)}>
                        Remove {pet.displayName}
                      </button>
                      <button type="button" class="quiet" onClick={() => setRemoving(null)}>
                        Keep
                      </button>
                    </span>
                  ) : (
                    <button
                      type="button"
                      class="quiet"
                      aria-label={`Remove ${pet.displayName}…`}
                      data-pet={pet.key}
                      data-remove="ask"
                      disabled={busy}
                      onClick={() => setRemoving(pet.key)}
                    >
                      Remove…
                    </button>
                  ))}
              </div>
            );
          })}
        </fieldset>
      )}
      <div class="settings-actions">
        <button type="button" disabled={busy} onClick={() => void install.run(false)}>
          Install a pet from a file…
        </button>
        <button type="button" disabled={busy} onClick={() => void install.run(true)}>
          Install a pet from a folder…
        </button>
      </div>
      <label class="field">
        <span>Size: {sizeText(shownSize)}</span>
        <input
          type="range"
          min={MIN_SIZE}
          max={MAX_SIZE}
          step={0.1}
          value={shownSize}
          onInput={(event) => {
            const value = Number(event.currentTarget.value);
            setSize(value);
            void preview.run(value);
          }}
          onChange={(event) => void resize.run({ size: Number(event.currentTarget.value) })}
        />
      </label>
      {chosen && (
        <figure class="pet-preview">
          {chosenUrl ? (
            <img src={chosenUrl} alt={`${chosen.displayName}, at ${sizeText(shownSize)}`} {...previewBox(shownSize)} />
          ) : (
            <p class="muted">No preview for this pet.</p>
          )}
          <figcaption>
            {chosen.displayName}
            {chosen.description && <span class="muted"> — {chosen.description}</span>}
          </figcaption>
        </figure>
      )}
      <ErrorText text={error} />
      {petError && (
        <div class="pet-error">
          <ErrorText text={petError} />
          <button type="button" class="quiet" onClick={() => setPetError("")}>
            Dismiss
          </button>
        </div>
      )}
    </section>
  );
}
