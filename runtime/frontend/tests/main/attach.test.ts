// Attachments as a person adds them in the main window, against the real
// engine: a picture and a text file through the pickers (answered in the
// bridge's own path prompt), a picture pasted and a file dropped onto the
// composer; all four show on the composer with the limits, go with Send and
// show in the sent message; a text file over the picker's limit shows the
// engine's refusal.
import { mkdtempSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { deflateSync } from "node:zlib";
import { afterAll, beforeAll, describe, expect, test } from "vitest";
import type { Locator, Page } from "playwright-core";
import { chatStep, closeAll, done, FakeModel, line, ndjson, openMain, psStep, setUpWorkspace, shot, waitFor, type Watched } from "./support";

// A plain RGB PNG of one colour, made here so the test needs no picture file.
function crc32(bytes: Buffer): number {
  let crc = ~0;
  for (const byte of bytes) {
    crc ^= byte;
    for (let bit = 0; bit < 8; bit += 1) crc = (crc >>> 1) ^ (0xedb88320 & -(crc & 1));
  }
  return ~crc >>> 0;
}

function chunk(type: string, data: Buffer): Buffer {
  const head = Buffer.alloc(4);
  head.writeUInt32BE(data.length);
  const body = Buffer.concat([Buffer.from(type, "ascii"), data]);
  const tail = Buffer.alloc(4);
  tail.writeUInt32BE(crc32(body));
  return Buffer.concat([head, body, tail]);
}

export function solidPng(size: number, [r, g, b]: [number, number, number]): Buffer {
  const header = Buffer.alloc(13);
  header.writeUInt32BE(size, 0);
  header.writeUInt32BE(size, 4);
  header.set([8, 2, 0, 0, 0], 8);
  const row = Buffer.concat([Buffer.from([0]), Buffer.alloc(size * 3).map((_, index) => [r, g, b][index % 3]!)]);
  const pixels = Buffer.concat(Array.from({ length: size }, () => row));
  return Buffer.concat([
    Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]),
    chunk("IHDR", header),
    chunk("IDAT", deflateSync(pixels)),
    chunk("IEND", Buffer.alloc(0)),
  ]);
}

const BLUE: [number, number, number] = [40, 120, 230];

describe("attachments in the composer", () => {
  let watched: Watched;
  let model: FakeModel;
  let folder: string;
  let page: Page;

  beforeAll(async () => {
    folder = mkdtempSync(join(tmpdir(), "main-ui-attach-"));
    writeFileSync(join(folder, "cat.png"), solidPng(48, [230, 120, 40]));
    writeFileSync(join(folder, "notes.md"), "# Notes\nBring the cat.\n");
    writeFileSync(join(folder, "big.txt"), "x".repeat(2_000_001));
    model = await FakeModel.start([psStep, chatStep({ role: "user", contains: "look at these" }, ndjson([line("I see a cat and your notes."), done]))]);
    // No --dialog-answer: each picker is answered in the bridge's path prompt.
    watched = await openMain();
    page = watched.session.page;
    const { session } = watched;
    await setUpWorkspace(session, model);
    await session.call("mutate", { operation: "project", value: { path: folder, name: "Pictures", access: "workspace" } });
    await session.call("mutate", { operation: "chat-create", value: { title: "Look at this" } });
    await page.reload();
  });
  afterAll(() => closeAll(watched, model, folder));

  const composer = () => page.getByRole("textbox", { name: "Message" });
  const attachments = () => page.getByRole("list", { name: "Attachments" });

  /** The natural widths of the pictures in `where`, once all `count` have loaded. */
  async function loadedWidths(where: Locator, count: number): Promise<number[]> {
    const widths = () =>
      where
        .locator("img")
        .evaluateAll((images) => images.map((image) => ((image as HTMLImageElement).complete ? (image as HTMLImageElement).naturalWidth : 0)));
    return waitFor(async () => {
      const seen = await widths();
      return seen.length === count && seen.every((width) => width > 0) ? seen : undefined;
    }, `${count} pictures to load`);
  }

  /** The colour at the middle of each picture in `where`, as [r, g, b]. */
  function colours(where: Locator): Promise<number[][]> {
    return where.locator("img").evaluateAll((images) =>
      images.map((node) => {
        const image = node as HTMLImageElement;
        const canvas = document.createElement("canvas");
        canvas.width = image.naturalWidth;
        canvas.height = image.naturalHeight;
        const context = canvas.getContext("2d")!;
        context.drawImage(image, 0, 0);
        return [...context.getImageData(canvas.width >> 1, canvas.height >> 1, 1, 1).data.slice(0, 3)];
      }),
    );
  }

  async function pick(button: "Attach images" | "Attach files", paths: string[]) {
    await page.getByRole("button", { name: button }).click();
    const prompt = page.getByRole("dialog", { name: "Open files" });
    await prompt.getByLabel("Paths, one a line").fill(paths.join("\n"));
    await prompt.getByRole("button", { name: "Open" }).click();
  }

  test("a picker's picture and file, a pasted picture and a dropped file show on the composer and then in the message", async () => {
    await composer().waitFor();
    await pick("Attach images", [join(folder, "cat.png")]);
    await attachments().getByRole("img", { name: "cat.png" }).waitFor();
    await pick("Attach files", [join(folder, "notes.md")]);
    await attachments().getByText("notes.md").waitFor();

    const pasted = solidPng(32, BLUE).toString("base64");
    await composer().evaluate((box, base64) => {
      const bytes = Uint8Array.from(atob(base64), (char) => char.charCodeAt(0));
      const data = new DataTransfer();
      data.items.add(new File([bytes], "pasted.png", { type: "image/png" }));
      box.dispatchEvent(new ClipboardEvent("paste", { clipboardData: data, bubbles: true, cancelable: true }));
    }, pasted);
    await attachments().getByRole("img", { name: "pasted.png" }).waitFor();

    await composer().evaluate((box) => {
      const data = new DataTransfer();
      data.items.add(new File(["Dropped on the composer.\n"], "dropped.txt", { type: "text/plain" }));
      box.dispatchEvent(new DragEvent("dragover", { dataTransfer: data, bubbles: true, cancelable: true }));
      box.dispatchEvent(new DragEvent("drop", { dataTransfer: data, bubbles: true, cancelable: true }));
    });
    await attachments().getByText("dropped.txt").waitFor();

    await expect(attachments().locator(".attachment-name").allTextContents()).resolves.toEqual(["cat.png", "notes.md", "pasted.png", "dropped.txt"]);
    await expect(page.locator(".attachment-limits").textContent()).resolves.toContain("Images 2 of 4 · Text files 2 of 8");
    // The composer's thumbnails are the pictures, loaded.
    await expect(loadedWidths(attachments(), 2)).resolves.toEqual([48, 32]);
    // The pasted picture is its own colours (on the composer, from its data URL).
    await expect(colours(attachments()).then((seen) => seen[1])).resolves.toEqual(BLUE);
    await shot(page, "attach-composer");

    await composer().fill("look at these");
    await composer().press("Enter");
    const sent = page.getByRole("log", { name: "Messages" }).getByRole("article", { name: "You" }).filter({ hasText: "look at these" });
    await sent.waitFor();
    await expect(page.locator(".composer-attachments").count()).resolves.toBe(0);
    await sent.getByRole("img", { name: "cat.png" }).waitFor();
    await sent.getByRole("img", { name: "pasted.png" }).waitFor();
    const files = sent.getByRole("list", { name: "Attached files" });
    await files.getByText("notes.md").waitFor();
    await files.getByText("dropped.txt").waitFor();
    await page.getByText("I see a cat and your notes.").waitFor();
    await expect(loadedWidths(sent, 2)).resolves.toEqual([48, 32]);
    await shot(page, "attach-message");
    expect(watched.problems).toEqual([]);
  });

  test("a text file over the picker's limit shows the engine's text and attaches nothing", async () => {
    await pick("Attach files", [join(folder, "big.txt")]);
    await expect(page.locator(".composer-error").textContent()).resolves.toBe("Private storage file exceeds its limit.");
    await expect(page.locator(".composer-attachments").count()).resolves.toBe(0);
    await shot(page, "attach-too-large");
  });
});
