import { describe, expect, it } from "vitest";
import {
  ANIMATIONS,
  PetFormatError,
  animationFor,
  animationForPhase,
  cellRect,
  frameAt,
  readAtlas,
  readManifest,
  readPetMessage,
  sheetLayout,
  sheetType,
} from "./pet-format.mjs";

const manifest = {
  id: "violet-rabbit",
  displayName: "Violet Rabbit",
  description: "A quick violet rabbit.",
  spriteVersionNumber: 2,
  spritesheetPath: "spritesheet.png",
};
const png = "data:image/png;base64,iVBORw0KGgo=";
const notification = {
  chatId: "c1",
  messageId: "m1",
  phase: "running",
  excerpt: "Reading the file",
  name: "Assistant",
  projectName: "Site",
  chatName: "Work",
};

describe("readManifest", () => {
  it("reads the library's manifests, with the defaults of absent keys", () => {
    expect(readManifest({ ...manifest, extra: [1] })).toEqual(manifest);
    expect(readManifest({ id: "a_b-1", displayName: "A", spritesheetPath: "sheets/A.WEBP" })).toEqual({
      id: "a_b-1",
      displayName: "A",
      description: "",
      spriteVersionNumber: 1,
      spritesheetPath: "sheets/A.WEBP",
    });
    expect(readManifest({ ...manifest, displayName: "é".repeat(40) }).displayName).toHaveLength(40);
  });

  it.each([
    ["not an object", [manifest], /must be an object/],
    ["null", null, /must be an object/],
    ["no id", { ...manifest, id: undefined }, /string "id"/],
    ["a numeric id", { ...manifest, id: 7 }, /string "id"/],
    ["an id starting with a hyphen", { ...manifest, id: "-rabbit" }, /Pet id "-rabbit"/],
    ["an id of 81 characters", { ...manifest, id: "a".repeat(81) }, /Pet id/],
    ["an id with a space", { ...manifest, id: "violet rabbit" }, /Pet id/],
    ["no displayName", { ...manifest, displayName: undefined }, /string "displayName"/],
    ["a displayName of spaces", { ...manifest, displayName: "   " }, /displayName must be 1 to 80 bytes/],
    ["a displayName of 81 bytes", { ...manifest, displayName: "€".repeat(27) }, /displayName/],
    ["a numeric description", { ...manifest, description: 3 }, /string "description"/],
    ["a description of 1,001 bytes", { ...manifest, description: "d".repeat(1001) }, /description must be at most/],
    ["sprite version 3", { ...manifest, spriteVersionNumber: 3 }, /spriteVersionNumber must be 1 or 2, not 3/],
    ["sprite version as text", { ...manifest, spriteVersionNumber: "2" }, /not "2"/],
    ["sprite version 1.5", { ...manifest, spriteVersionNumber: 1.5 }, /not 1.5/],
    ["no spritesheetPath", { ...manifest, spritesheetPath: undefined }, /string "spritesheetPath"/],
    ["a GIF sheet", { ...manifest, spritesheetPath: "sheet.gif" }, /PNG or WebP file, not "sheet.gif"/],
  ])("refuses a manifest with %s", (_case, value, message) => {
    expect(() => readManifest(value)).toThrowError(PetFormatError);
    expect(() => readManifest(value)).toThrowError(message);
  });
});

describe("readAtlas and the sheet's type", () => {
  it.each([
    ["spritesheet.png", "image/png"],
    ["SHEET.PNG", "image/png"],
    ["sheet.webp", "image/webp"],
    ["sheet.gif", "image/webp"],
    ["png", "image/webp"],
  ])("the sheet %s is of type %s", (path, type) => {
    expect(sheetType(path)).toBe(type);
  });

  it("reads a PNG or WebP data: URL, matching the manifest's sheet", () => {
    expect(readAtlas(png)).toEqual({ type: "image/png", url: png });
    expect(readAtlas(png, readManifest(manifest)).type).toBe("image/png");
    const webp = "data:image/webp;base64,UklGRg==";
    expect(readAtlas(webp, readManifest({ ...manifest, spritesheetPath: "a.webp" }))).toEqual({ type: "image/webp", url: webp });
  });

  it.each([
    ["a number", 5, /data: URL string/],
    ["another type", "data:image/gif;base64,R0lGOD==", /PNG or WebP/],
    ["a URL that is not data:", "https://example.com/a.png", /PNG or WebP/],
    ["an empty body", "data:image/png;base64,", /not Base64/],
    ["a body with spaces", "data:image/png;base64,iVBO Rw0K", /not Base64/],
    ["a body of the wrong length", "data:image/png;base64,iVBORw0", /not Base64/],
  ])("refuses an atlas that is %s", (_case, value, message) => {
    expect(() => readAtlas(value)).toThrowError(message);
  });

  it("refuses an atlas whose type the manifest's sheet contradicts", () => {
    expect(() => readAtlas(png, readManifest({ ...manifest, spritesheetPath: "a.webp" }))).toThrowError(/does not match the sheet "a.webp"/);
  });
});

describe("readPetMessage", () => {
  const full = {
    notification,
    notifications: [notification, { ...notification, chatId: "c2", phase: "failed", seen: false }],
    nativeDrag: false,
    placement: { side: "right", vertical: "bottom" },
    size: 1.5,
    pet: manifest,
    atlas: png,
  };

  it("reads the full state with its pet, sheet layout and atlas", () => {
    const state = readPetMessage(full);
    expect(state).toEqual({
      kind: "state",
      notification,
      notifications: [notification, { ...notification, chatId: "c2", phase: "failed", seen: false }],
      nativeDrag: false,
      placement: { side: "right", vertical: "bottom" },
      size: 1.5,
      pet: { manifest, atlas: { type: "image/png", url: png }, layout: sheetLayout(2) },
    });
  });

  it.each([
    [
      "a light state",
      { notification: null, notifications: [], nativeDrag: false, placement: { side: "left", vertical: "top" }, size: 1 },
      { kind: "state", notification: null, notifications: [], nativeDrag: false, placement: { side: "left", vertical: "top" }, size: 1 },
    ],
    ["the locked window's notice", { notifications: [], notification: null }, { kind: "state", notification: null, notifications: [] }],
    ["a pointer", { cursor: { x: -12.5, y: 40 } }, { kind: "cursor", cursor: { x: -12.5, y: 40 } }],
    ["a size", { size: 2 }, { kind: "size", size: 2 }],
    ["a placement", { placement: { side: "left", vertical: "bottom" } }, { kind: "placement", placement: { side: "left", vertical: "bottom" } }],
  ])("reads %s", (_case, value, expected) => {
    expect(readPetMessage(value)).toEqual(expected);
  });

  it.each([
    ["not an object", "state", /must be an object/],
    ["an unknown shape", { hello: 1 }, /keys \["hello"\] is none of/],
    ["a pointer beside another key", { cursor: { x: 1, y: 2 }, size: 1 }, /is none of/],
    ["a pointer without y", { cursor: { x: 1 } }, /finite numbers "x" and "y"/],
    ["a size of 2.5", { size: 2.5 }, /from 1 to 2, not 2.5/],
    ["a size as text", { size: "1.5" }, /not "1.5"/],
    ["a placement in the middle", { placement: { side: "middle", vertical: "top" } }, /"side" must be/],
    ["a placement upside down", { placement: { side: "left", vertical: "under" } }, /"vertical" must be/],
    ["a state without notifications", { notification: null }, /"notifications" array/],
    ["a state without its active notification", { notifications: [] }, /needs a "notification"/],
    ["a notification of an unknown phase", { ...full, notification: { ...notification, phase: "sleeping" } }, /phase "sleeping"/],
    ["a notification without its chat", { ...full, notifications: [{ ...notification, chatId: 1 }] }, /string "chatId"/],
    ["a notification seen as text", { ...full, notifications: [{ ...notification, seen: "no" }] }, /"seen" must be/],
    ["a nativeDrag of 1", { ...full, nativeDrag: 1 }, /"nativeDrag" must be/],
    ["a pet without its atlas", { ...full, atlas: undefined }, /"pet" and "atlas" together/],
    ["an atlas without its pet", { ...full, pet: undefined }, /"pet" and "atlas" together/],
    ["a malformed pet", { ...full, pet: { ...manifest, spriteVersionNumber: 0 } }, /spriteVersionNumber/],
    ["an atlas of the wrong type", { ...full, atlas: "data:image/webp;base64,UklGRg==" }, /does not match/],
  ])("refuses %s", (_case, value, message) => {
    expect(() => readPetMessage(value)).toThrowError(PetFormatError);
    expect(() => readPetMessage(value)).toThrowError(message);
  });
});

describe("animations", () => {
  it("gives each animation a row of its own inside the current sheet", () => {
    const rows = ANIMATIONS.map((animation) => animation.row);
    expect(new Set(rows).size).toBe(rows.length);
    for (const animation of ANIMATIONS) {
      expect(animation.row).toBeLessThan(sheetLayout(2).rows);
      expect(animation.frames).toBeLessThanOrEqual(sheetLayout(2).columns);
      expect(animation.restFrame).toBeLessThan(animation.frames);
    }
  });

  it.each([
    [2, "held", "held"],
    [1, "held", "idle"],
    [1, "sleeping", "idle"],
    [1, "review", "review"],
    [2, "running-left", "running-left"],
  ])("a version %i sheet draws %s as %s", (version, name, drawn) => {
    expect(animationFor(sheetLayout(version as 1 | 2), name).name).toBe(drawn);
  });

  it("refuses an animation or a sheet that does not exist", () => {
    expect(() => animationFor(sheetLayout(2), "flying")).toThrowError(/no pet animation "flying"/);
    expect(() => sheetLayout(3 as 1)).toThrowError(/no sheet of version 3/);
  });

  it.each([
    [null, "idle"],
    ["running", "running"],
    ["waiting", "waiting"],
    ["done", "review"],
    ["failed", "failed"],
  ] as const)("the phase %s plays %s", (phase, name) => {
    expect(animationForPhase(phase)).toBe(name);
  });

  const idle = animationFor(sheetLayout(2), "idle"); // 6 frames of 220 ms, twice, resting on 0
  const running = animationFor(sheetLayout(2), "running"); // 6 frames of 120 ms, without end
  const review = animationFor(sheetLayout(2), "review"); // 6 frames of 160 ms, twice, resting on 5
  it.each([
    [idle, 0, { frame: 0, done: false, nextInMs: 220 }],
    [idle, 230, { frame: 1, done: false, nextInMs: 210 }],
    [idle, 220 * 6, { frame: 0, done: false, nextInMs: 220 }],
    [idle, 220 * 11, { frame: 5, done: false, nextInMs: 220 }],
    [idle, 220 * 12, { frame: 0, done: true, nextInMs: null }],
    [idle, -50, { frame: 0, done: false, nextInMs: 220 }],
    [running, 120 * 6000 + 130, { frame: 1, done: false, nextInMs: 110 }],
    [review, 160 * 11, { frame: 5, done: true, nextInMs: null }],
    [review, 160 * 10 + 1, { frame: 4, done: false, nextInMs: 159 }],
  ])("frame of %o at %i ms", (animation, elapsed, expected) => {
    expect(frameAt(animation, elapsed)).toEqual(expected);
  });

  it("maps a frame to its cell of the sheet and refuses frames outside the row", () => {
    expect(cellRect(sheetLayout(2), running, 3)).toEqual({ x: 576, y: 7 * 208, width: 192, height: 208 });
    expect(() => cellRect(sheetLayout(2), running, 6)).toThrowError(/outside the 6 frames of "running"/);
    expect(() => cellRect(sheetLayout(2), running, 1.5)).toThrowError(PetFormatError);
  });
});
