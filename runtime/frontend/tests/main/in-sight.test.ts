// What a person must act on stays in sight: an approval of a five-line
// write waits with three prompts queued behind it, and at every window size
// from the smallest, at every interface and chat scale, its Allow and Deny
// stand inside the window, drawn over by nothing, with nothing scrolled;
// the card's content scrolls, its answer row does not.
import { mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, test } from "vitest";
import { chatStep, closeAll, FakeModel, openMain, psStep, setUpWorkspace, shot, toolCall, ndjson, done, waitFor, type Watched } from "./support";
import { answerRowFaults, appearanceReloaded } from "./layout-support";

const NOTE = ["# Notes", "", "The first line of the note.", "The second line of the note.", "The last line of the note."].join("\n");
const LONG = "Check how the queue's rows wrap beside the approval at the largest scale it takes";
const WINDOWS = [
  { width: 920, height: 680 },
  { width: 1024, height: 720 },
  { width: 1280, height: 860 },
  { width: 1440, height: 900 },
];
// The engine takes 80 to 150 for the interface and 80 to 175 for the chat.
const SCALES = [
  { ui: 80, chat: 80 },
  { ui: 100, chat: 100 },
  { ui: 100, chat: 175 },
  { ui: 150, chat: 80 },
  { ui: 150, chat: 175 },
];
const PALETTES = ["brackmoor", "zune", "kin"] as const;

describe("what a person must act on stays in sight", () => {
  let watched: Watched;
  let model: FakeModel;
  let folder: string;
  let page: Page;

  const composer = () => page.getByRole("textbox", { name: "Message" });
  const queue = () => page.getByRole("region", { name: "Queued messages" });
  const approval = () => page.getByRole("group").filter({ has: page.getByRole("button", { name: "Allow", exact: true }) });

  // The open approval outlives the reload (the page keeps it), and so does the queue.
  const appearance = (palette: string, ui: number, chat: number) =>
    appearanceReloaded(watched, palette, ui, chat, async () => {
      await approval().waitFor();
      await queue()
        .getByText(/^Third/)
        .waitFor();
    });

  beforeAll(async () => {
    folder = mkdtempSync(join(tmpdir(), "main-ui-in-sight-"));
    model = await FakeModel.start([
      psStep,
      chatStep({ role: "user", content: "write the note" }, ndjson([toolCall("write_file", { path: "notes.md", content: NOTE }), done])),
    ]);
    watched = await openMain();
    page = watched.session.page;
    const { session } = watched;
    await setUpWorkspace(session, model);
    await session.call("mutate", { operation: "project", value: { path: folder, name: "Notes", access: "ask" } });
    await session.call("mutate", { operation: "chat-create", value: { title: "Approvals in sight", activate: true } });
    await page.setViewportSize({ width: 1280, height: 860 });
    await page.reload();
    await composer().fill("write the note");
    await composer().press("Enter");
    await approval().waitFor();
    for (const prompt of [`First: ${LONG}`, `Second: ${LONG}`, `Third: ${LONG}`]) {
      await composer().fill(prompt);
      await composer().press("Enter");
      await queue().getByText(prompt, { exact: true }).waitFor();
    }
  });
  afterAll(() => closeAll(watched, model, folder));

  test("an approval's Allow and Deny are in sight at every size and scale, with three prompts queued", async () => {
    const faults: string[] = [];
    for (const scale of SCALES) {
      // The palette changes nothing of the geometry: each scale is seen in one of them.
      const palette = PALETTES[SCALES.indexOf(scale) % PALETTES.length]!;
      await appearance(palette, scale.ui, scale.chat);
      for (const size of WINDOWS) {
        await page.setViewportSize(size);
        const found = await answerRowFaults(page, ["Allow", "Deny"]);
        faults.push(...found.map((fault) => `${size.width}×${size.height} at ${scale.ui} % and chat ${scale.chat} %: ${fault}`));
        await shot(page, `in-sight-${size.width}x${size.height}-${scale.ui}-${scale.chat}`);
      }
    }
    expect(faults).toEqual([]);
  });

  test("the card's content scrolls under its answer row, which stays where it is", async () => {
    await page.setViewportSize({ width: 920, height: 680 });
    await appearance("brackmoor", 150, 175);
    const content = approval().locator(".ask-content");
    const rowTop = async () => (await approval().getByRole("button", { name: "Allow", exact: true }).boundingBox())!.y;
    const before = await rowTop();
    const scrolls = await content.evaluate((box) => box.scrollHeight > box.clientHeight);
    expect(scrolls).toBe(true);
    await content.hover();
    await page.mouse.wheel(0, 400);
    await waitFor(() => content.evaluate((box) => box.scrollTop > 0), "the card's content to scroll");
    expect(await rowTop()).toBe(before);
    expect(await answerRowFaults(page, ["Allow", "Deny"], [".ask-content"])).toEqual([]);
    await content.evaluate((box) => (box.scrollTop = 0));
  });

  test("nothing broke the page's policy or threw", () => {
    expect(model.requests().filter((request) => request.violation)).toEqual([]);
    expect(watched.problems).toEqual([]);
  });
});
