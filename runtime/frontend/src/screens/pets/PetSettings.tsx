// The Pet Assistant's settings: on or off, which pet, and its size, with a
// preview of the chosen pet. The pet window itself is src/pet/.
import { useEffect, useRef, useState } from "preact/hooks";
import * as engine from "../../api/engine";
import type { PetsState } from "../../api/types";
import { ErrorText } from "../../ui/ErrorText";
import { useAction } from "../../ui/action";
import "./pets.css";

export const MIN_SIZE = 1;
export const MAX_SIZE = 2;

/** "1.5×": a size as a person reads it. */
export function sizeText(size: number): string {
  return `${Number(size.toFixed(2))}×`;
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
    setSize(null);
  };
  const read = useAction(async () => {
    const ticket = ++asked.current;
    take(ticket, await engine.petsState());
  });
  // What was just chosen shows at once; the engine's answer (or its refusal) then stands.
  const [draft, setDraft] = useState<Change>({});
  const configure = useAction(async (change: Change) => {
    setDraft(change);
    try {
      const ticket = ++asked.current;
      take(ticket, await engine.petsConfigure(change));
    } finally {
      setDraft({});
    }
  });
  const preview = useAction(async (value: number) => engine.petsPreviewSize(value));

  useEffect(() => {
    void read.run();
    // Another window (the pet's own menu) may change the settings.
    return engine.onEngineEvent((event) => {
      if (event.type === "pets-updated") void read.run();
    });
  }, []);

  const error = configure.error || preview.error || read.error;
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
  return (
    <section aria-labelledby="pets-title" class="pet-settings">
      <h3 id="pets-title">Pets</h3>
      <label class="row">
        <input
          type="checkbox"
          checked={settings.enabled}
          disabled={configure.busy}
          onChange={(event) => void configure.run({ enabled: event.currentTarget.checked })}
        />
        Pet Assistant
      </label>
      {pets.length === 0 ? (
        <p class="muted">No pets are installed.</p>
      ) : (
        <fieldset class="pet-choice">
          <legend>Pet</legend>
          {pets.map((pet) => (
            <label key={pet.key} class={pet.key === settings.selectedId ? "pet-option chosen" : "pet-option"} title={pet.description}>
              <input
                type="radio"
                name="pet"
                checked={pet.key === settings.selectedId}
                disabled={pet.unavailable === true || configure.busy}
                onChange={() => void configure.run({ selectedId: pet.key })}
              />
              {pet.preview ? <img src={pet.preview} alt="" width={48} height={52} /> : <span class="pet-thumb-empty" aria-hidden="true" />}
              <span>
                {pet.displayName}
                {pet.unavailable && <span class="muted"> (cannot be loaded)</span>}
              </span>
            </label>
          ))}
        </fieldset>
      )}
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
          onChange={(event) => void configure.run({ size: Number(event.currentTarget.value) })}
        />
      </label>
      {chosen && (
        <figure class="pet-preview">
          {chosen.preview ? (
            <img
              src={chosen.preview}
              alt={`${chosen.displayName}, at ${sizeText(shownSize)}`}
              width={Math.round(64 * shownSize)}
              height={Math.round((64 * shownSize * 104) / 96)}
            />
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
    </section>
  );
}
