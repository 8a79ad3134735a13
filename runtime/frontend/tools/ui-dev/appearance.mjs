// The appearance a window is built with, read from the data folder as the
// desktop program reads it: settings.json when it names a palette and no
// save is under way, else workspace.json. A file that is not a regular
// file, is reached through a link, is larger than 4,194,304 bytes, or does
// not decode strictly (one JSON object, no key twice in one object) is
// passed over.
import { closeSync, constants, fstatSync, lstatSync, openSync, readSync } from "node:fs";
import { join } from "node:path";

const FILE_LIMIT = 4_194_304;
const PALETTES = new Set(["brackmoor", "zune", "kin"]);
const WRONG = Symbol("wrong kind");

function readBounded(path) {
  let fd;
  try {
    fd = openSync(path, constants.O_RDONLY | constants.O_NOFOLLOW | constants.O_NONBLOCK);
    const info = fstatSync(fd);
    if (!info.isFile() || info.size > FILE_LIMIT) return null;
    const buffer = Buffer.alloc(FILE_LIMIT + 1);
    let length = 0;
    for (let got; (got = readSync(fd, buffer, length, buffer.length - length, null)) > 0;) {
      length += got;
      if (length > FILE_LIMIT) return null;
    }
    return buffer.subarray(0, length);
  } catch {
    return null;
  } finally {
    if (fd !== undefined) closeSync(fd);
  }
}

/** Whether the JSON text `text` (already known to parse) names a key twice in one object. */
export function hasDuplicateKeys(text) {
  const stack = []; // per open container: a Set of keys for an object, null for an array
  let expectKey = false;
  for (let at = 0; at < text.length; at++) {
    const c = text[at];
    if (c === '"') {
      let end = at + 1;
      while (text[end] !== '"') end += text[end] === "\\" ? 2 : 1;
      const top = stack[stack.length - 1];
      if (expectKey && top) {
        const key = JSON.parse(text.slice(at, end + 1));
        if (top.has(key)) return true;
        top.add(key);
      }
      expectKey = false;
      at = end;
    } else if (c === "{") {
      stack.push(new Set());
      expectKey = true;
    } else if (c === "[") {
      stack.push(null);
    } else if (c === "}" || c === "]") {
      stack.pop();
    } else if (c === ",") {
      expectKey = stack[stack.length - 1] != null;
    }
  }
  return false;
}

function readObject(path) {
  const bytes = readBounded(path);
  if (!bytes) return null;
  let text;
  try {
    text = new TextDecoder("utf-8", { fatal: true }).decode(bytes);
    const value = JSON.parse(text);
    if (!value || typeof value !== "object" || Array.isArray(value)) return null;
    return hasDuplicateKeys(text) ? null : value;
  } catch {
    return null;
  }
}

const text = (value) => (value == null ? null : typeof value === "string" ? value : WRONG);
const flag = (value) => (value == null ? null : typeof value === "boolean" ? value : WRONG);
const scale = (value) => (value == null ? null : Number.isInteger(value) && value >= 0 && value <= 0xffffffff ? value : WRONG);

function fields(palette, stars, ui, chat) {
  const all = [palette, stars, ui, chat];
  if (all.includes(WRONG)) return null;
  return { palette, animatedStars: stars, uiScale: ui, chatScale: chat };
}

function fromSettings(path) {
  const values = readObject(path)?.values;
  if (!values || typeof values !== "object" || Array.isArray(values)) return null;
  return fields(
    text(values["appearance.palette"]),
    flag(values["appearance.animatedStars"]),
    scale(values["appearance.uiScale"]),
    scale(values["appearance.chatScale"]),
  );
}

function fromWorkspace(path) {
  const workspace = readObject(path);
  if (!workspace) return null;
  if (!("appearance" in workspace)) return fields("", null, null, null);
  const appearance = workspace.appearance;
  if (!appearance || typeof appearance !== "object" || Array.isArray(appearance)) return null;
  // Here a present palette must be text: null is of the wrong kind.
  if ("palette" in appearance && typeof appearance.palette !== "string") return null;
  return fields(text(appearance.palette) ?? "", flag(appearance.animatedStars), scale(appearance.uiScale), scale(appearance.chatScale));
}

function saveUnderWay(data) {
  try {
    lstatSync(join(data, "persist-intent.json"));
    return true;
  } catch (error) {
    return error.code !== "ENOENT";
  }
}

const inRange = (value) => (value != null && value >= 70 && value <= 140 ? value : null);

/** {"animatedStars", "chatScale", "palette", "uiScale"} for the data folder `data`. */
export function readBootAppearance(data) {
  let saved = null;
  if (data && !saveUnderWay(data)) {
    const settings = fromSettings(join(data, "settings.json"));
    if (settings && settings.palette != null) saved = settings;
  }
  if (!saved && data) saved = fromWorkspace(join(data, "workspace.json"));
  saved ??= fields(null, null, null, null);
  return {
    animatedStars: saved.animatedStars,
    chatScale: inRange(saved.chatScale),
    palette: PALETTES.has(saved.palette) ? saved.palette : "",
    uiScale: inRange(saved.uiScale),
  };
}
