// A pet of the tests' own: a folder with its pet.json and a legacy (version 1)
// sheet of 1536 x 1872, each cell a round shape in a colour of its row, so
// the first cell, which the engine previews, is something to see.
import { spawnSync } from "node:child_process";
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { crc32, deflateSync } from "node:zlib";

const CELL_WIDTH = 192;
const CELL_HEIGHT = 208;
const COLUMNS = 8;
const ROWS = 9;

function chunk(kind: string, data: Buffer): Buffer {
  const head = Buffer.alloc(8);
  head.writeUInt32BE(data.length, 0);
  head.write(kind, 4, "ascii");
  const tail = Buffer.alloc(4);
  tail.writeUInt32BE(crc32(Buffer.concat([head.subarray(4), data])) >>> 0, 0);
  return Buffer.concat([head, data, tail]);
}

/** An RGBA PNG of `width` x `height` whose pixels `colour(x, y)` gives. */
export function png(width: number, height: number, colour: (x: number, y: number) => [number, number, number, number]): Buffer {
  const rows = Buffer.alloc((width * 4 + 1) * height);
  for (let y = 0; y < height; y++) {
    const at = y * (width * 4 + 1);
    for (let x = 0; x < width; x++) rows.set(colour(x, y), at + 1 + x * 4);
  }
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header.set([8, 6, 0, 0, 0], 8);
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk("IHDR", header),
    chunk("IDAT", deflateSync(rows)),
    chunk("IEND", Buffer.alloc(0)),
  ]);
}

/** The sheet: in each cell a disc in its row's colour, on a clear ground. */
export function petSheet(): Buffer {
  return png(CELL_WIDTH * COLUMNS, CELL_HEIGHT * ROWS, (x, y) => {
    const row = Math.floor(y / CELL_HEIGHT);
    const dx = (x % CELL_WIDTH) - CELL_WIDTH / 2;
    const dy = (y % CELL_HEIGHT) - CELL_HEIGHT / 2;
    if (dx * dx + dy * dy > 70 * 70) return [0, 0, 0, 0];
    return [200 - row * 15, 120 + row * 10, 60 + row * 20, 255];
  });
}

/** Writes the pet's folder at `folder` and answers it. */
export function writePetFolder(folder: string, manifest: { id: string; displayName: string; description: string }): string {
  mkdirSync(folder, { recursive: true });
  writeFileSync(join(folder, "spritesheet.png"), petSheet());
  writeFileSync(join(folder, "pet.json"), JSON.stringify({ ...manifest, spriteVersionNumber: 1, spritesheetPath: "spritesheet.png" }));
  return folder;
}

/** The pet's folder packed as a ZIP at `path` (python's zipfile), its files inside a folder of their own. */
export function zipPetFolder(folder: string, path: string): string {
  const script = [
    "import os, sys, zipfile",
    "folder, out = sys.argv[1], sys.argv[2]",
    "with zipfile.ZipFile(out, 'w', zipfile.ZIP_DEFLATED) as archive:",
    "    for name in sorted(os.listdir(folder)):",
    "        archive.write(os.path.join(folder, name), os.path.basename(folder) + '/' + name)",
  ].join("\n");
  const made = spawnSync("python3", ["-c", script, folder, path], { encoding: "utf8" });
  if (made.status !== 0) throw new Error(`the pet's ZIP was not written: ${made.stderr}`);
  return path;
}
