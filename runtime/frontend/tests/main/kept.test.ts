// What keeps a person's words as they leave a place, as it looks: the
// composer's note that a paste beside them is too large to keep (the words
// are kept), and the question before the settings close on a typed field not
// saved, at 920×680 and 1440×900, at 100 % and 150 %, in each palette: the
// note and the question's text and buttons in the window, nothing drawn over
// them; a picture of each kept with the run.
import { mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, test } from "vitest";
import { appearanceReloaded, PALETTES } from "./layout-support";
import { closeAll, openMorning, shot, waitFor, type Watched } from "./support";

const WINDOWS = [
  { width: 920, height: 680 },
  { width: 1440, height: 900 },
];
const SCALES = [100, 150];
const NOTE = /^A paste over 400,000 characters is not kept once the window closes/;

/** Where `selector`'s elements are not wholly in the window, or are drawn over by another element. */
function outOfSight(page: Page, selector: string): Promise<string[]> {
  return page.evaluate((selector) => {
    const found: string[] = [];
    for (const element of document.querySelectorAll<HTMLElement>(selector)) {
      const box = element.getBoundingClientRect();
      const name = (element.textContent ?? "").trim().slice(0, 40);
      if (box.width === 0 || box.top < 0 || box.left < 0 || box.bottom > innerHeight || box.right > innerWidth) found.push(`"${name}" is not in the window`);
      else if (!element.contains(document.elementFromPoint(box.x + box.width / 2, box.y + box.height / 2))) found.push(`"${name}" is drawn over`);
    }
    return found;
  }, selector);
}

describe("what keeps a person's words, at the window's sizes and scales", () => {
  let watched: Watched;
  let folder: string;
  let page: Page;

  beforeAll(async () => {
    folder = mkdtempSync(join(tmpdir(), "main-ui-kept-"));
    watched = await openMorning(folder);
    page = watched.session.page;
  });
  afterAll(() => closeAll(watched, undefined, folder));

  const composer = () => page.getByRole("textbox", { name: "Message" });
  /**
   * In each window, scale and palette: `show` brings the place up, its
   * picture is kept as `name`, then `done` takes it away; answers where
   * `selector`'s elements were out of sight.
   */
  const inEachLook = async (name: string, selector: string, show: () => Promise<void>, done: () => Promise<void>) => {
    const found: string[] = [];
    for (const size of WINDOWS) {
      await page.setViewportSize(size);
      for (const ui of SCALES) {
        for (const palette of PALETTES) {
          await appearanceReloaded(watched, palette, ui, 100, () => composer().waitFor());
          await show();
          const where = `${size.width}×${size.height} at ${ui} % in ${palette}`;
          found.push(...(await outOfSight(page, selector)).map((fault) => `${where}: ${fault}`));
          await shot(page, `kept-${name}-${size.width}x${size.height}-${ui}-${palette}`);
          await done();
        }
      }
    }
    return found;
  };

  test("the composer's note of a paste too large to keep, beside the words kept", async () => {
    // The note itself; the composer's room in the window is the chat's layout's (layout.test.ts).
    const found = await inEachLook(
      "composer",
      ".composer-limit",
      async () => {
        await composer().fill("words typed beside it");
        await composer().evaluate((box) => {
          const data = new DataTransfer();
          data.setData("text/plain", "p".repeat(500_000));
          box.dispatchEvent(new ClipboardEvent("paste", { clipboardData: data, bubbles: true, cancelable: true }));
        });
        await page.getByText(NOTE).waitFor();
      },
      async () => {
        await page.getByRole("button", { name: /^Remove pasted text/ }).click();
        await waitFor(async () => (await page.getByText(NOTE).count()) === 0, "the note to go with the paste");
        await composer().fill("");
      },
    );
    expect(found).toEqual([]);
  });

  test("the question before the settings close on a typed field not saved", async () => {
    const settings = page.getByRole("dialog", { name: "Settings", exact: true });
    const question = page.getByRole("dialog", { name: "Close without saving?" });
    const found = await inEachLook(
      "settings-question",
      "dialog[aria-label='Close without saving?'] :is(h2, p, button)",
      async () => {
        await page.getByRole("button", { name: "Settings", exact: true }).click();
        await settings.getByRole("navigation", { name: "Settings sections" }).getByRole("button", { name: "Profiles" }).click();
        await settings.getByRole("form", { name: "Profiles" }).getByLabel("Your name").fill("A name not saved");
        await page.keyboard.press("Escape");
        await question.getByText("What you typed in Profiles is not saved.").waitFor();
      },
      async () => {
        await question.getByRole("button", { name: "Close without saving" }).click();
        await settings.waitFor({ state: "detached" });
      },
    );
    expect(found).toEqual([]);
  });

  test("nothing broke the page's policy or threw", () => {
    expect(watched.problems).toEqual([]);
  });
});
