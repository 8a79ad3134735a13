// Where the pet stands in its window, as the engine places it: the window is
// 360 wide, the sprite box 96 x 104 at size 1, 16 from the pet's side and 8
// from its top or bottom edge. The engine reports the pointer relative to
// this box's centre, so the page must draw it exactly here.
import type { PetPlacement } from "../pet-format.mjs";
import type { PetRect } from "../api/pet";

export const WINDOW_WIDTH = 360;
export const SPRITE_WIDTH = 96;
export const SPRITE_HEIGHT = 104;
const SIDE_MARGIN = 16;
const EDGE_MARGIN = 8;
/** The largest hitbox the engine takes: the window at size 2. */
const MAX_HIT_WIDTH = 360;
const MAX_HIT_HEIGHT = 664;

export function spriteBox(placement: PetPlacement, size: number, windowHeight: number): PetRect {
  const width = SPRITE_WIDTH * size;
  const height = SPRITE_HEIGHT * size;
  const x = placement.side === "left" ? SIDE_MARGIN : WINDOW_WIDTH - SIDE_MARGIN - width;
  const y = placement.vertical === "top" ? EDGE_MARGIN : windowHeight - EDGE_MARGIN - height;
  return { x, y, width, height };
}

/**
 * An element's box as a hitbox: whole pixels enclosing it, inside the window
 * and within the engine's limits; null for a box with no area.
 */
export function hitbox(box: { left: number; top: number; right: number; bottom: number }): PetRect | null {
  const left = Math.max(0, Math.floor(box.left));
  const top = Math.max(0, Math.floor(box.top));
  const right = Math.min(MAX_HIT_WIDTH, Math.ceil(box.right));
  const bottom = Math.min(MAX_HIT_HEIGHT, Math.ceil(box.bottom));
  if (right <= left || bottom <= top) return null;
  return { x: left, y: top, width: Math.min(right - left, MAX_HIT_WIDTH), height: Math.min(bottom - top, MAX_HIT_HEIGHT) };
}
