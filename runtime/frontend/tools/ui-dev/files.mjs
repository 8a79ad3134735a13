// The front end's files as the desktop program's scheme serves them: a path
// below the frontend folder, "/" and "\" both separating; a first component
// that is a drive or ".", a path beginning with "\", or one holding "..",
// even percent-encoded, is not found, nor is a file whose real path leaves
// the folder through a link.
import { realpathSync, statSync } from "node:fs";
import { readFile } from "node:fs/promises";
import { join, sep } from "node:path";

const CONTENT_TYPES = {
  html: "text/html",
  js: "text/javascript",
  mjs: "text/javascript",
  css: "text/css",
  json: "application/json",
  svg: "image/svg+xml",
  png: "image/png",
  webp: "image/webp",
  woff2: "font/woff2",
};
export const OCTET_STREAM = "application/octet-stream";

export function contentType(name) {
  const dot = name.lastIndexOf(".");
  if (dot <= 0 || name === "..") return OCTET_STREAM;
  return CONTENT_TYPES[name.slice(dot + 1)] ?? OCTET_STREAM;
}

/** The path below the folder for the URL path `path`; null when it is refused. */
export function relativePath(path) {
  let decoded;
  try {
    decoded = decodeURIComponent(path);
  } catch {
    return null;
  }
  if (decoded.includes("\0")) return null;
  let rest = decoded.replace(/^\/+/, "");
  if (rest.startsWith("\\")) return null;
  const parts = [];
  const components = rest.split(/[/\\]/);
  for (let index = 0; index < components.length; index++) {
    const component = components[index];
    if (index === 0 && (component === "." || /^[A-Za-z]:/.test(component))) return null;
    if (component === "..") return null;
    if (component === "" || component === ".") continue;
    parts.push(component);
  }
  return parts.join("/");
}

/** The real path of the file `relative` names below `root`, or null. */
export function resolveInside(root, relative) {
  try {
    const folder = realpathSync(root);
    const file = realpathSync(join(folder, relative));
    if (file !== folder && !file.startsWith(folder.endsWith(sep) ? folder : folder + sep)) return null;
    if (!statSync(file).isFile()) return null;
    return file;
  } catch {
    return null;
  }
}

/** {status, type, body} for the URL path `path` below `root`. */
export async function frontendFile(root, path) {
  const relative = relativePath(path);
  const file = relative === null || !root ? null : resolveInside(root, relative);
  if (!file) return { status: 404, type: null, body: Buffer.alloc(0) };
  try {
    return { status: 200, type: contentType(file.slice(file.lastIndexOf("/") + 1)), body: await readFile(file) };
  } catch {
    return { status: 404, type: null, body: Buffer.alloc(0) };
  }
}
