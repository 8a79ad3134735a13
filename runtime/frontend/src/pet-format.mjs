// @ts-check
// The pet format: what a pet's manifest, its sprite sheet ("atlas") and the
// pet window's state messages hold, read strictly, and which cell of the
// sheet shows for an animation at a given time. Shared by the pet window's
// page and the remote page; a plain module with no dependency, so either can
// load it as it is.
//
// A sheet is a grid of 192 x 208 pixel cells, 8 columns wide: version 2 has
// 11 rows (1536 x 2288), the legacy version 1 has 9 (1536 x 1872). Each row
// is one animation, its frames from the left; the rows are in the order of
// ANIMATIONS below. A legacy sheet lacks the last two rows; the animations
// drawn there fall back to "idle".

/** @typedef {"running" | "waiting" | "done" | "failed"} PetPhase */
/** @typedef {"left" | "right"} PetSide */
/** @typedef {"top" | "bottom"} PetVertical */

/**
 * @typedef {object} PetManifest
 * @property {string} id
 * @property {string} displayName
 * @property {string} description
 * @property {1 | 2} spriteVersionNumber
 * @property {string} spritesheetPath
 */

/**
 * @typedef {object} SheetLayout
 * @property {1 | 2} version
 * @property {number} columns
 * @property {number} rows
 * @property {number} cellWidth
 * @property {number} cellHeight
 * @property {number} width
 * @property {number} height
 */

/**
 * @typedef {object} PetAtlas
 * @property {"image/png" | "image/webp"} type
 * @property {string} url the whole data: URL
 */

/**
 * @typedef {object} PetNotification
 * @property {string} chatId
 * @property {string} messageId
 * @property {PetPhase} phase
 * @property {string} excerpt
 * @property {string} name
 * @property {string} projectName
 * @property {string} chatName
 * @property {boolean} [seen]
 */

/**
 * @typedef {object} PetPlacement
 * @property {PetSide} side
 * @property {PetVertical} vertical
 */

/**
 * @typedef {object} LoadedPet
 * @property {PetManifest} manifest
 * @property {PetAtlas} atlas
 * @property {SheetLayout} layout
 */

/**
 * A full or light state. Keys a message left out are absent here too: the
 * light message sent when the window closes while the app is locked holds
 * only the two notification keys.
 * @typedef {object} PetStateMessage
 * @property {"state"} kind
 * @property {PetNotification | null} notification
 * @property {PetNotification[]} notifications
 * @property {boolean} [nativeDrag]
 * @property {PetPlacement} [placement]
 * @property {number} [size]
 * @property {LoadedPet} [pet] only in a full state
 */

/**
 * @typedef {PetStateMessage
 *   | { kind: "cursor", cursor: { x: number, y: number } }
 *   | { kind: "size", size: number }
 *   | { kind: "placement", placement: PetPlacement }} PetMessage
 */

/**
 * One animation: a row of the sheet played left to right.
 * @typedef {object} PetAnimation
 * @property {string} name
 * @property {number} row
 * @property {number} frames how many cells of the row it uses
 * @property {number} frameMs how long each frame shows
 * @property {number} loops how often it plays; 0 plays until replaced
 * @property {number} restFrame the frame it stays on once played
 */

/** Refuses input that does not follow the format, saying where and why. */
export class PetFormatError extends Error {
  /** @param {string} message */
  constructor(message) {
    super(message);
    this.name = "PetFormatError";
  }
}

export const CELL_WIDTH = 192;
export const CELL_HEIGHT = 208;
export const SHEET_COLUMNS = 8;

/** @type {Readonly<Record<1 | 2, SheetLayout>>} */
export const SHEET_LAYOUTS = Object.freeze({
  1: Object.freeze({ version: 1, columns: 8, rows: 9, cellWidth: 192, cellHeight: 208, width: 1536, height: 1872 }),
  2: Object.freeze({ version: 2, columns: 8, rows: 11, cellWidth: 192, cellHeight: 208, width: 1536, height: 2288 }),
});

/** @type {readonly PetAnimation[]} */
export const ANIMATIONS = Object.freeze(
  [
    { name: "idle", row: 0, frames: 6, frameMs: 220, loops: 2, restFrame: 0 },
    { name: "running-right", row: 1, frames: 8, frameMs: 90, loops: 0, restFrame: 0 },
    { name: "running-left", row: 2, frames: 8, frameMs: 90, loops: 0, restFrame: 0 },
    { name: "waving", row: 3, frames: 4, frameMs: 160, loops: 2, restFrame: 0 },
    { name: "jumping", row: 4, frames: 5, frameMs: 130, loops: 1, restFrame: 0 },
    { name: "failed", row: 5, frames: 8, frameMs: 150, loops: 1, restFrame: 7 },
    { name: "waiting", row: 6, frames: 6, frameMs: 180, loops: 3, restFrame: 0 },
    { name: "running", row: 7, frames: 6, frameMs: 120, loops: 0, restFrame: 0 },
    { name: "review", row: 8, frames: 6, frameMs: 160, loops: 2, restFrame: 5 },
    { name: "sleeping", row: 9, frames: 6, frameMs: 400, loops: 1, restFrame: 5 },
    { name: "held", row: 10, frames: 4, frameMs: 140, loops: 0, restFrame: 0 },
  ].map((animation) => Object.freeze(animation)),
);

/** @type {Readonly<Record<PetPhase, string>>} */
const PHASE_ANIMATIONS = Object.freeze({ running: "running", waiting: "waiting", done: "review", failed: "failed" });

const PHASES = Object.keys(PHASE_ANIMATIONS);
const ATLAS_PREFIXES = /** @type {const} */ (["data:image/png;base64,", "data:image/webp;base64,"]);
const BASE64_BODY = /^[A-Za-z0-9+/]+={0,2}$/;
const PET_ID = /^[A-Za-z0-9][A-Za-z0-9_-]{0,79}$/;
const utf8 = new TextEncoder();

/**
 * @param {unknown} value
 * @returns {value is Record<string, unknown>}
 */
function isObject(value) {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

/**
 * @param {unknown} value
 * @param {string} what
 * @returns {Record<string, unknown>}
 */
function objectOf(value, what) {
  if (!isObject(value)) throw new PetFormatError(`${what} must be an object.`);
  return value;
}

/**
 * @param {Record<string, unknown>} record
 * @param {string} key
 * @param {string} what
 * @returns {string}
 */
function stringOf(record, key, what) {
  const value = record[key];
  if (typeof value !== "string") throw new PetFormatError(`${what} needs a string "${key}".`);
  return value;
}

/**
 * A manifest as pet.json holds it, or as the engine sends it in a full state
 * or to the remote page, checked by the library's own rules.
 * @param {unknown} value
 * @returns {PetManifest}
 */
export function readManifest(value) {
  const record = objectOf(value, "A pet manifest");
  const id = stringOf(record, "id", "A pet manifest");
  if (!PET_ID.test(id)) throw new PetFormatError(`Pet id "${id}" must be 1 to 80 letters, digits, "-" or "_", starting with a letter or digit.`);
  const displayName = stringOf(record, "displayName", "A pet manifest");
  if (displayName.trim() === "" || utf8.encode(displayName).length > 80) {
    throw new PetFormatError("A pet's displayName must be 1 to 80 bytes and not only spaces.");
  }
  const description = record.description === undefined ? "" : stringOf(record, "description", "A pet manifest");
  if (utf8.encode(description).length > 1000) throw new PetFormatError("A pet's description must be at most 1,000 bytes.");
  const version = record.spriteVersionNumber === undefined ? 1 : record.spriteVersionNumber;
  if (version !== 1 && version !== 2) {
    throw new PetFormatError(`A pet's spriteVersionNumber must be 1 or 2, not ${JSON.stringify(version)}.`);
  }
  const spritesheetPath = stringOf(record, "spritesheetPath", "A pet manifest");
  if (!/\.(png|webp)$/i.test(spritesheetPath)) {
    throw new PetFormatError(`A pet's spritesheetPath must name a PNG or WebP file, not "${spritesheetPath}".`);
  }
  return { id, displayName, description, spriteVersionNumber: version, spritesheetPath };
}

/**
 * The sheet's image type as the engine chooses it: PNG when the path ends in
 * ".png" in any letter case, WebP otherwise.
 * @param {string} spritesheetPath
 * @returns {"image/png" | "image/webp"}
 */
export function sheetType(spritesheetPath) {
  return spritesheetPath.toLowerCase().endsWith(".png") ? "image/png" : "image/webp";
}

/**
 * @param {1 | 2} version
 * @returns {SheetLayout}
 */
export function sheetLayout(version) {
  const layout = SHEET_LAYOUTS[version];
  if (!layout) throw new PetFormatError(`There is no sheet of version ${JSON.stringify(version)}.`);
  return layout;
}

/**
 * The atlas of a full state: a Base64 data: URL of a PNG or WebP image. With
 * a manifest, its type must be the one the manifest's path gives.
 * @param {unknown} value
 * @param {PetManifest} [manifest]
 * @returns {PetAtlas}
 */
export function readAtlas(value, manifest) {
  if (typeof value !== "string") throw new PetFormatError("A pet atlas must be a data: URL string.");
  const prefix = ATLAS_PREFIXES.find((candidate) => value.startsWith(candidate));
  if (!prefix) throw new PetFormatError("A pet atlas must be a Base64 data: URL of a PNG or WebP image.");
  const body = value.slice(prefix.length);
  if (body.length === 0 || body.length % 4 !== 0 || !BASE64_BODY.test(body)) {
    throw new PetFormatError("A pet atlas holds text that is not Base64.");
  }
  const type = prefix === ATLAS_PREFIXES[0] ? "image/png" : "image/webp";
  if (manifest && sheetType(manifest.spritesheetPath) !== type) {
    throw new PetFormatError(`A pet atlas of type ${type} does not match the sheet "${manifest.spritesheetPath}".`);
  }
  return { type, url: value };
}

/**
 * @param {unknown} value
 * @returns {PetNotification}
 */
export function readNotification(value) {
  const record = objectOf(value, "A pet notification");
  const what = "A pet notification";
  const phase = stringOf(record, "phase", what);
  if (!PHASES.includes(phase)) throw new PetFormatError(`A pet notification's phase "${phase}" is not one of ${PHASES.join(", ")}.`);
  /** @type {PetNotification} */
  const notification = {
    chatId: stringOf(record, "chatId", what),
    messageId: stringOf(record, "messageId", what),
    phase: /** @type {PetPhase} */ (phase),
    excerpt: stringOf(record, "excerpt", what),
    name: stringOf(record, "name", what),
    projectName: stringOf(record, "projectName", what),
    chatName: stringOf(record, "chatName", what),
  };
  if (record.seen !== undefined) {
    if (typeof record.seen !== "boolean") throw new PetFormatError('A pet notification\'s "seen" must be true or false.');
    notification.seen = record.seen;
  }
  return notification;
}

/**
 * @param {unknown} value
 * @returns {PetPlacement}
 */
export function readPlacement(value) {
  const record = objectOf(value, "A pet placement");
  const side = record.side;
  const vertical = record.vertical;
  if (side !== "left" && side !== "right") throw new PetFormatError('A pet placement\'s "side" must be "left" or "right".');
  if (vertical !== "top" && vertical !== "bottom") throw new PetFormatError('A pet placement\'s "vertical" must be "top" or "bottom".');
  return { side, vertical };
}

/**
 * @param {unknown} value
 * @returns {number}
 */
export function readSize(value) {
  if (typeof value !== "number" || !Number.isFinite(value) || value < 1 || value > 2) {
    throw new PetFormatError(`A pet size must be a number from 1 to 2, not ${JSON.stringify(value)}.`);
  }
  return value;
}

/**
 * @param {Record<string, unknown>} record
 * @returns {PetStateMessage}
 */
function readState(record) {
  if (!Array.isArray(record.notifications)) throw new PetFormatError('A pet state needs a "notifications" array.');
  if (!("notification" in record)) throw new PetFormatError('A pet state needs a "notification", null when there is none.');
  /** @type {PetStateMessage} */
  const state = {
    kind: "state",
    notification: record.notification === null ? null : readNotification(record.notification),
    notifications: record.notifications.map(readNotification),
  };
  if (record.nativeDrag !== undefined) {
    if (typeof record.nativeDrag !== "boolean") throw new PetFormatError('A pet state\'s "nativeDrag" must be true or false.');
    state.nativeDrag = record.nativeDrag;
  }
  if (record.placement !== undefined) state.placement = readPlacement(record.placement);
  if (record.size !== undefined) state.size = readSize(record.size);
  if ((record.pet === undefined) !== (record.atlas === undefined)) {
    throw new PetFormatError('A full pet state carries "pet" and "atlas" together.');
  }
  if (record.pet !== undefined) {
    const manifest = readManifest(record.pet);
    state.pet = { manifest, atlas: readAtlas(record.atlas, manifest), layout: sheetLayout(manifest.spriteVersionNumber) };
  }
  return state;
}

/**
 * One message of the pet window's "brackmoor:pet-state" channel, or the
 * answer to its "state" request: a full or light state, the pointer
 * relative to the sprite's centre, a previewed size or a new placement.
 * @param {unknown} value
 * @returns {PetMessage}
 */
export function readPetMessage(value) {
  const record = objectOf(value, "A pet message");
  if ("notifications" in record || "notification" in record) return readState(record);
  const keys = Object.keys(record);
  if (keys.length === 1 && keys[0] === "cursor") {
    const cursor = objectOf(record.cursor, "A pet cursor");
    const { x, y } = cursor;
    if (typeof x !== "number" || typeof y !== "number" || !Number.isFinite(x) || !Number.isFinite(y)) {
      throw new PetFormatError('A pet cursor needs finite numbers "x" and "y".');
    }
    return { kind: "cursor", cursor: { x, y } };
  }
  if (keys.length === 1 && keys[0] === "size") return { kind: "size", size: readSize(record.size) };
  if (keys.length === 1 && keys[0] === "placement") return { kind: "placement", placement: readPlacement(record.placement) };
  throw new PetFormatError(`A pet message with the keys ${JSON.stringify(keys)} is none of state, cursor, size or placement.`);
}

/**
 * The animation by that name as the sheet can draw it: a row the sheet does
 * not have (the legacy sheet's last two) gives "idle".
 * @param {SheetLayout} layout
 * @param {string} name
 * @returns {PetAnimation}
 */
export function animationFor(layout, name) {
  const animation = ANIMATIONS.find((candidate) => candidate.name === name);
  if (!animation) throw new PetFormatError(`There is no pet animation "${name}".`);
  if (animation.row < layout.rows && animation.frames <= layout.columns) return animation;
  return /** @type {PetAnimation} */ (ANIMATIONS[0]);
}

/**
 * The animation that tells a notification's phase; "idle" without one.
 * @param {PetPhase | null | undefined} phase
 * @returns {string}
 */
export function animationForPhase(phase) {
  return phase ? PHASE_ANIMATIONS[phase] : "idle";
}

/**
 * The frame an animation shows `elapsedMs` after it began, whether it has
 * finished, and how long until the frame changes (null once nothing will).
 * @param {PetAnimation} animation
 * @param {number} elapsedMs
 * @returns {{ frame: number, done: boolean, nextInMs: number | null }}
 */
export function frameAt(animation, elapsedMs) {
  const elapsed = Math.max(0, elapsedMs);
  if (animation.frames <= 1) return { frame: 0, done: true, nextInMs: null };
  const step = Math.floor(elapsed / animation.frameMs);
  if (animation.loops > 0 && step >= animation.frames * animation.loops) {
    return { frame: animation.restFrame, done: true, nextInMs: null };
  }
  const frame = step % animation.frames;
  const lastStep = animation.loops > 0 && step === animation.frames * animation.loops - 1;
  // The last frame of the last loop is followed by the rest frame; when that
  // is the same cell nothing more changes.
  if (lastStep && frame === animation.restFrame) return { frame, done: true, nextInMs: null };
  return { frame, done: false, nextInMs: (step + 1) * animation.frameMs - elapsed };
}

/**
 * The sheet's pixels of one frame of an animation.
 * @param {SheetLayout} layout
 * @param {PetAnimation} animation
 * @param {number} frame
 * @returns {{ x: number, y: number, width: number, height: number }}
 */
export function cellRect(layout, animation, frame) {
  if (!Number.isInteger(frame) || frame < 0 || frame >= animation.frames) {
    throw new PetFormatError(`Frame ${frame} is outside the ${animation.frames} frames of "${animation.name}".`);
  }
  return { x: frame * layout.cellWidth, y: animation.row * layout.cellHeight, width: layout.cellWidth, height: layout.cellHeight };
}
