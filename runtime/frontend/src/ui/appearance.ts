// The palette and scales on the document's root, before the first paint and
// whenever the settings change.
import type { AppearanceSettings, Palette } from "../api/types";

const PALETTES: Palette[] = ["brackmoor", "zune", "kin"];

export interface Appearance {
  palette: Palette;
  uiScale: number;
  chatScale: number;
  animatedStars: boolean;
}

export const DEFAULT_APPEARANCE: Appearance = { palette: "brackmoor", uiScale: 100, chatScale: 100, animatedStars: false };

function scale(value: unknown, low: number, high: number, fallback: number): number {
  return typeof value === "number" && Number.isFinite(value) && value >= low && value <= high ? value : fallback;
}

export function readAppearance(from: AppearanceSettings | Record<string, unknown> | null | undefined, base = DEFAULT_APPEARANCE): Appearance {
  const source = (from ?? {}) as Record<string, unknown>;
  return {
    palette: PALETTES.includes(source.palette as Palette) ? (source.palette as Palette) : base.palette,
    uiScale: scale(source.uiScale, 70, 150, base.uiScale),
    chatScale: scale(source.chatScale, 70, 175, base.chatScale),
    animatedStars: typeof source.animatedStars === "boolean" ? source.animatedStars : base.animatedStars,
  };
}

export function applyAppearance(appearance: Appearance, root: HTMLElement = document.documentElement): void {
  // Only what differs is written: every arriving view applies it again.
  const set = (name: "palette" | "stars", value: string) => {
    if (root.dataset[name] !== value) root.dataset[name] = value;
  };
  const property = (name: string, value: string) => {
    if (root.style.getPropertyValue(name) !== value) root.style.setProperty(name, value);
  };
  set("palette", appearance.palette);
  set("stars", String(appearance.animatedStars));
  property("--ui-scale", String(appearance.uiScale / 100));
  property("--chat-scale", String(appearance.chatScale / 100));
}
