// The appearance of the window, and the way from the settings to the account limits.
import { useState } from "preact/hooks";
import type { Palette } from "../../api/types";
import { operate } from "../../state/answer";
import { view } from "../../state/workspace";
import { applyAppearance, readAppearance, type Appearance } from "../../ui/appearance";
import { useAction } from "../../ui/action";
import { ErrorText } from "../../ui/ErrorText";
import type { SectionProps } from "./section-props";

const PALETTES: { id: Palette; label: string }[] = [
  { id: "brackmoor", label: "Brackmoor" },
  { id: "zune", label: "Zune" },
  { id: "kin", label: "Kin" },
];

export function currentAppearance(): Appearance {
  return readAppearance(view.value?.settings?.appearance, readAppearance(window.__BRACKMOOR_BOOT_APPEARANCE__));
}

export function AppearanceSettings() {
  const [shown, setShown] = useState(currentAppearance);
  const save = useAction(async (next: Appearance) => {
    await operate("appearance-settings", next);
  });
  const set = (patch: Partial<Appearance>) => {
    const next = { ...shown, ...patch };
    setShown(next);
    applyAppearance(next);
    void save.run(next).then((done) => {
      if (!done) applyAppearance(currentAppearance());
    });
  };
  return (
    <section aria-labelledby="appearance-title">
      <h3 id="appearance-title">Appearance</h3>
      <fieldset class="palette-choice">
        <legend>Palette</legend>
        {PALETTES.map((palette) => (
          <label key={palette.id} class={`palette-swatch swatch-${palette.id}`}>
            <input type="radio" name="palette" checked={shown.palette === palette.id} onChange={() => set({ palette: palette.id })} />
            {palette.label}
          </label>
        ))}
      </fieldset>
      <label class="field">
        <span>Interface size: {shown.uiScale}%</span>
        <input type="range" min={80} max={150} step={5} value={shown.uiScale} onChange={(event) => set({ uiScale: Number(event.currentTarget.value) })} />
      </label>
      <label class="field">
        <span>Chat text size: {shown.chatScale}%</span>
        <input type="range" min={80} max={175} step={5} value={shown.chatScale} onChange={(event) => set({ chatScale: Number(event.currentTarget.value) })} />
      </label>
      <label class="row">
        <input type="checkbox" checked={shown.animatedStars} onChange={(event) => set({ animatedStars: event.currentTarget.checked })} />
        Animated stars
      </label>
      <ErrorText text={save.error} />
    </section>
  );
}

export function AccountLimitsLink(props: SectionProps) {
  if (!props.onLimits) return null;
  return (
    <section aria-labelledby="limits-title">
      <h3 id="limits-title">Account limits</h3>
      <p class="muted">How much of each account's allowance is used, where the provider reports it.</p>
      <button type="button" onClick={props.onLimits}>
        Show account limits
      </button>
    </section>
  );
}
