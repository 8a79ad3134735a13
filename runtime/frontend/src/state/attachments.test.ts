import { describe, expect, it } from "vitest";
import { attachedOf, isFileRecord, limitText, recordImageSource, toPending, type Pending } from "./attachments";

const image = (id: string, name = `${id}.png`): Pending => ({ kind: "image", id, name });
const file = (id: string, name = `${id}.md`): Pending => ({ kind: "file", id, name });

describe("the composer's attachments", () => {
  it.each([
    [{ id: "f", kind: "file", name: "a.md", content: "x" }, true],
    [{ id: "f", kind: "file" }, true],
    [{ id: "f", name: "b.md", content: "" }, true],
    [{ id: "i", name: "c.png", width: 2, height: 2 }, false],
    [{ id: "i" }, false],
  ])("tells a text file from a picture (%#)", (record, expected) => {
    expect(isFileRecord(record)).toBe(expected);
  });

  it.each([
    [
      { id: "i", name: "" },
      { kind: "image", id: "i", name: "Image" },
    ],
    [
      { id: "f", kind: "file", name: "", bytes: 12 },
      { kind: "file", id: "f", name: "Attached file", bytes: 12 },
    ],
    [
      { id: "f", kind: "file", name: "n.md", content: "abc" },
      { kind: "file", id: "f", name: "n.md" },
    ],
  ])("names what the composer shows (%#)", (record, expected) => {
    expect(toPending(record)).toEqual(expected);
  });

  it("sends pictures first, then texts, each with its name, and counts them against the limits", () => {
    const list = [file("f1"), image("i1"), file("f2"), image("i2")];
    expect(attachedOf(list)).toEqual({
      imageIds: ["i1", "i2"],
      fileIds: ["f1", "f2"],
      attachmentNames: [
        { id: "i1", name: "i1.png" },
        { id: "i2", name: "i2.png" },
        { id: "f1", name: "f1.md" },
        { id: "f2", name: "f2.md" },
      ],
    });
    expect(limitText(list)).toBe("Images 2 of 4 · Text files 2 of 8");
    expect(limitText([])).toBe("Images 0 of 4 · Text files 0 of 8");
  });

  it.each([
    ["data:image/png;base64,iVBOR", "data:image/png;base64,iVBOR"],
    ["iVBOR", "data:image/png;base64,iVBOR"],
    ["", undefined],
    [undefined, undefined],
  ])("shows the stored rendition %j as %j", (stored, expected) => {
    expect(recordImageSource(stored === undefined ? { id: "i" } : { id: "i", image: stored })).toBe(expected);
  });
});
