// The pet library in the main window: a pet of the tests' own installed from
// its folder, and another from its ZIP file, through the open dialog (one
// engine each, since the bridge answers every dialog with one path),
// previewed as the engine draws it, chosen, and removed again, with the
// engine's pet folder following.
import { existsSync, mkdtempSync, readdirSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, test } from "vitest";
import { writePetFolder, zipPetFolder } from "./pets-support";
import { axeInEachPalette, NO_FINDINGS, openMorning, shot, waitFor, openSettingsAt, type Watched } from "./support";

interface Listed {
  key: string;
  displayName: string;
  builtin: boolean;
}

const CASES = [
  { from: "a folder", button: "Install a pet from a folder…", name: "Moth", pack: (folder: string) => folder },
  { from: "a ZIP file", button: "Install a pet from a file…", name: "Tabby", pack: (folder: string) => zipPetFolder(folder, `${folder}.zip`) },
];

describe.each(CASES)("a pet from $from", ({ button, name, pack }) => {
  let watched: Watched;
  let folder: string;
  let page: Page;

  beforeAll(async () => {
    folder = mkdtempSync(join(tmpdir(), "main-ui-pets-"));
    const pet = writePetFolder(join(folder, name.toLowerCase()), { id: name.toLowerCase(), displayName: name, description: "Drawn for the tests" });
    watched = await openMorning(folder, { dialogAnswers: [pack(pet)] });
    page = watched.session.page;
  });
  afterAll(async () => {
    await watched?.session.close();
    rmSync(folder, { recursive: true, force: true });
  });

  const listed = async () => ((await watched.session.call("pets-state")).value as { value: { pets: Listed[] } }).value.pets;
  const installedFolders = () => {
    const library = join(watched.session.data, "pets");
    return existsSync(library) ? readdirSync(library).filter((entry) => entry !== "index.json") : [];
  };

  test("installs, shows its preview, is chosen, and is removed once asked again", async () => {
    const before = await listed();
    await openSettingsAt(page, "Pets");
    const pets = page.getByRole("dialog", { name: "Settings" }).getByRole("region", { name: "Pets" });
    const choice = pets.getByRole("group", { name: "Pet" });
    await choice.getByRole("radio").first().waitFor();
    // The built-in pets can be chosen but not removed.
    expect(await choice.getByRole("radio").count()).toBe(before.length);
    expect(await choice.getByRole("button", { name: /^Remove/ }).count()).toBe(0);

    await pets.getByRole("button", { name: button }).click();
    const added = choice.getByRole("radio", { name });
    await added.waitFor();
    expect((await listed()).filter((entry) => !entry.builtin).map((entry) => entry.displayName)).toEqual([name]);
    expect(installedFolders()).toHaveLength(1);

    // The engine's preview, the sheet's first cell, decodes in the page at half a cell.
    await added.check();
    const preview = pets.getByRole("img", { name: `${name}, at 1×` });
    await preview.waitFor();
    const drawn = await preview.evaluate(async (image: HTMLImageElement) => {
      await image.decode();
      return { natural: [image.naturalWidth, image.naturalHeight], shown: [image.width, image.height] };
    });
    expect(drawn).toEqual({ natural: [96, 104], shown: [96, 104] });
    expect(await pets.locator("figcaption").textContent()).toBe(`${name} — Drawn for the tests`);
    expect(await pets.getByRole("alert").count()).toBe(0);
    await pets.getByRole("button", { name: `Remove ${name}…` }).scrollIntoViewIfNeeded();
    await shot(page, `settings-pets-library-${name.toLowerCase()}`);
    expect(await axeInEachPalette(page)).toEqual(NO_FINDINGS);

    // Removing asks by name; "Keep" keeps it.
    await pets.getByRole("button", { name: `Remove ${name}…` }).click();
    await pets.getByRole("button", { name: "Keep" }).click();
    expect(await added.count()).toBe(1);
    await pets.getByRole("button", { name: `Remove ${name}…` }).click();
    await pets.getByRole("button", { name: `Remove ${name}`, exact: true }).focus();
    await page.keyboard.press("Enter");
    await waitFor(async () => (await added.count()) === 0, "the removed pet to leave the list");
    expect((await listed()).map((entry) => entry.key)).toEqual(before.map((entry) => entry.key));
    expect(installedFolders()).toEqual([]);
    // The removed pet was the chosen one: the engine chose a built-in pet again.
    expect(await choice.getByRole("radio", { checked: true }).count()).toBe(1);
    expect(await pets.getByRole("alert").count()).toBe(0);
    expect(watched.problems).toEqual([]);
  });
});
