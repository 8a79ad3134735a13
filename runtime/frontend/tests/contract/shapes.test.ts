// The check of the engine's answers against the page's types
// (tools/contract/shapes.mjs), over a small types module of its own.
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { readShapes, ShapeCheck } from "../../tools/contract/shapes.mjs";

const TYPES = `
export type Mode = "read" | "write";
export interface Item {
  id: string;
  size?: number;
  /** @seedless */
  legacy?: string;
  [key: string]: unknown;
}
export interface Box {
  name: string;
  mode: Mode;
  items: Item[];
  owner: Item | null;
  note?: string | null;
  tags?: (Item | string)[];
  extra: unknown;
  flags: { on: boolean };
}
`;

let folder: string;
let shapes: Record<string, object>;

beforeAll(() => {
  folder = mkdtempSync(join(tmpdir(), "shapes-test-"));
  writeFileSync(join(folder, "types.ts"), TYPES);
  shapes = readShapes(join(folder, "types.ts"), ["Box"]);
});
afterAll(() => rmSync(folder, { recursive: true, force: true }));

const good = { name: "b", mode: "read", items: [{ id: "i1", size: 2, more: true }], owner: null, note: "n", tags: ["t"], extra: [1], flags: { on: true } };

/** The value as JSON gives it (members set to undefined gone), checked. */
function checked(value: unknown, check = new ShapeCheck()) {
  check.check(JSON.parse(JSON.stringify(value)), shapes.Box, "box");
  return check;
}

describe("the page's types held to an answer", () => {
  it.each([
    ["an answer as the types say, with members they do not name", good, []],
    ["a required member missing", { ...good, name: undefined }, ["box.name is missing (Box names it)"]],
    ["a member of another JSON type", { ...good, items: [{ id: 7 }] }, ["box.items[0].id is a number; the types say a string"]],
    ["a text outside the literal texts named", { ...good, mode: "delete" }, ['box.mode is "delete"; the types say "read" | "write"']],
    ["an optional member present and wrong", { ...good, note: 3 }, ["box.note is a number; the types say a null | a string"]],
    ["an object where X | null is named says what it lacks", { ...good, owner: { size: 1 } }, ["box.owner.id is missing (Item names it)"]],
    ["a member named anonymously", { ...good, flags: { on: "yes" } }, ["box.flags.on is a string; the types say a boolean"]],
    [
      "a tagged member is still checked where present",
      { ...good, items: [{ id: "i", legacy: 1 }] },
      ["box.items[0].legacy is a number; the types say a string"],
    ],
  ])("%s", (_label, value, faults) => {
    expect(checked(value).faults).toEqual(faults);
  });

  it("names each member no answer held, but the tagged ones and the alternatives of a union", () => {
    const check = checked({ ...good, items: [{ id: "i1" }], note: undefined, tags: ["t"] });
    checked({ ...good, items: [], note: undefined }, check);
    // Item is reached through items (and owner's "Item | null"); the Item in tags' union is not required.
    expect(check.unheld({ box: shapes.Box }).sort()).toEqual(["Box.note", "Item.size"]);
  });

  it("does not name again a required member it found missing", () => {
    const check = checked({ ...good, name: undefined });
    expect(check.unheld({ box: shapes.Box })).toEqual([]);
  });
});
