// The pet library in the main window: a pet of the tests' own installed from
// its folder through the open dialog, previewed as the engine draws it,
// chosen, and removed again, with the engine's pet folder following.
import { existsSync, mkdtempSync, readdirSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, test } from "vitest";
import { writePetFolder } from "./pets-support";
import { axeInEachPalette, NO_FINDINGS, openMorning, shot, waitFor, type Watched } from "./support";

interface Listed {
  key: string;
  displayName: string;
  builtin: boolean;
}

describe("the pet library", () => {
  let watched: Watched;
  let folder: string;
  let page: Page;

  beforeAll(async () => {
    folder = mkdtempSync(join(tmpdir(), "main-ui-pets-"));
    const pet = writePetFolder(join(folder, "moth"), { id: "moth", displayName: "Moth", description: "Drawn for the tests" });
    watched = await openMorning(folder, { dialogAnswers: [pet] });
    page = watched.session.page;
  });
  afterAll(async () => {
    await watched?.session.close();
    rmSync(folder, { recursive: true, force: true });
  });

  const listed = async () => ((await watched.session.call("pets-state")).value as { value: { pets: Listed[] } }).value.pets;
  const installedFolders = () => {
    const library = join(watched.session.data, "pets");
    return existsSync(library) ? readdirSync(library).filter((name) => name !== "index.json") : [];
  };

  test("a pet installs from a folder, shows its preview, is chosen, and is removed once asked again", async () => {
    const before = await listed();
    await page.getByRole("button", { name: "Settings", exact: true }).click();
    const pets = page.getByRole("dialog", { name: "Settings" }).getByRole("region", { name: "Pets" });
    const choice = pets.getByRole("group", { name: "Pet" });
    await choice.getByRole("radio").first().waitFor();
    // The built-in pets can be chosen but not removed.
    expect(await choice.getByRole("radio").count()).toBe(before.length);
    expect(await choice.getByRole("button", { name: /^Remove/ }).count()).toBe(0);

    await pets.getByRole("button", { name: "Install a pet from a folder…" }).click();
    const moth = choice.getByRole("radio", { name: "Moth" });
    await moth.waitFor();
    const added = (await listed()).find((entry) => entry.displayName === "Moth");
    expect(added).toMatchObject({ builtin: false });
    expect(installedFolders()).toHaveLength(1);

    // The engine's preview, the sheet's first cell, decodes in the page at half a cell.
    await moth.check();
    const preview = pets.getByRole("img", { name: "Moth, at 1×" });
    await preview.waitFor();
    const drawn = await preview.evaluate(async (image: HTMLImageElement) => {
      await image.decode();
      return { natural: [image.naturalWidth, image.naturalHeight], shown: [image.width, image.height] };
    });
    expect(drawn).toEqual({ natural: [96, 104], shown: [96, 104] });
    expect(await pets.locator("figcaption").textContent()).toBe("Moth — Drawn for the tests");
    expect(await pets.getByRole("alert").count()).toBe(0);
    await pets.getByRole("button", { name: "Remove Moth…" }).scrollIntoViewIfNeeded();
    await shot(page, "settings-pets-library");
    expect(await axeInEachPalette(page)).toEqual(NO_FINDINGS);

    // Removing asks by name; "Keep" keeps it.
    await pets.getByRole("button", { name: "Remove Moth…" }).click();
    await pets.getByRole("button", { name: "Keep" }).click();
    expect(await moth.count()).toBe(1);
    await pets.getByRole("button", { name: "Remove Moth…" }).click();
    await pets.getByRole("button", { name: "Remove Moth", exact: true }).focus();
    await page.keyboard.press("Enter");
    await waitFor(async () => (await moth.count()) === 0, "the removed pet to leave the list");
    expect((await listed()).map((entry) => entry.key)).toEqual(before.map((entry) => entry.key));
    expect(installedFolders()).toEqual([]);
    // The removed pet was the chosen one: the engine chose a built-in pet again.
    expect(await choice.getByRole("radio", { checked: true }).count()).toBe(1);
    expect(await pets.getByRole("alert").count()).toBe(0);
    expect(watched.problems).toEqual([]);
  });
});
