// The address of a picture only the engine has ("brackmoor-image://…"). In
// the desktop program the page loads that address itself, through the
// shell's scheme; in a browser under scripts/ui-dev it cannot, and loads
// the same picture through the bridge's path, which the bridge's script
// names in `__BRACKMOOR_UI_DEV__.imageBase` before the page's own scripts.
export const IMAGE_SCHEME = "brackmoor-image://";

interface UiDevGlobals {
  __BRACKMOOR_UI_DEV__?: { imageBase?: unknown };
}

/** The URL for an `<img src>` of the engine's picture `reference`. */
export function imageUrl(reference: string, scope: UiDevGlobals = globalThis as UiDevGlobals): string {
  const base = scope.__BRACKMOOR_UI_DEV__?.imageBase;
  if (typeof base !== "string" || !reference.startsWith(IMAGE_SCHEME)) return reference;
  return base + reference.slice(IMAGE_SCHEME.length);
}
