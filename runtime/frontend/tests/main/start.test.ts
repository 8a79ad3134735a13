// The start, the first run, the lock screen and the engine's death, as a
// person meets them in the main window.
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, test } from "vitest";
import { ENGINE_START_MS, FakeModel, openMain, psStep, shot, waitFor, openSettingsAt, type Watched } from "./support";

describe("the first run, the lock and a restart", () => {
  let watched: Watched;
  let folder: string;
  let model: FakeModel;

  beforeAll(async () => {
    folder = mkdtempSync(join(tmpdir(), "main-ui-project-"));
    model = await FakeModel.start([
      psStep,
      {
        expect: { method: "GET", path: "/api/tags" },
        reply: {
          json: {
            models: [
              { name: "m1", model: "m1" },
              { name: "m2", model: "m2" },
            ],
          },
        },
        repeat: "any",
      },
      {
        expect: { method: "POST", path: "/api/show" },
        reply: { json: { model_info: { "general.context_length": 32768 }, capabilities: ["completion", "tools"] } },
        repeat: "any",
      },
    ]);
    watched = await openMain({ dialogAnswers: [folder] });
  });
  afterAll(async () => {
    await watched?.session.close();
    await model?.stop();
    rmSync(folder, { recursive: true, force: true });
  });

  test("the guide names the user and the assistant, takes a provider and a model, and ends the setup", async () => {
    const { session } = watched;
    const page = session.page;
    await page.getByRole("heading", { name: "Welcome to Wrenhollow" }).waitFor();
    await shot(page, "first-run");
    await page.getByLabel("Your name").fill("Ada");
    await page.getByLabel("The assistant's name").fill("Wren");
    await page.getByRole("button", { name: "Save names" }).click();
    await page.getByText("Saved.").waitFor();

    // Finishing before a model is chosen shows the engine's refusal as it comes.
    await page.getByRole("button", { name: "Finish setup" }).click();
    await page.getByRole("alert").filter({ hasText: "Configure a provider and select a model first." }).waitFor();

    // A provider by hand: its models found, the ones to use kept.
    const byHand = page.getByRole("form", { name: "Add a provider by hand" });
    await byHand.getByLabel("Address").fill(model.baseUrl);
    await byHand.getByRole("button", { name: "Find models" }).click();
    await byHand.getByRole("checkbox", { name: "m2" }).uncheck();
    await byHand.getByRole("button", { name: "Save provider" }).click();
    await byHand.getByText("Ollama saved.").waitFor();
    await page.getByText("Ollama (1 model)").waitFor();
    // Saved: the same provider is not offered to save again.
    expect(await byHand.getByRole("button", { name: "Save provider" }).isDisabled()).toBe(true);
    // The model applies as it is chosen, and the picker shows the choice.
    const picker = page.getByLabel("Model", { exact: true });
    await picker.selectOption({ label: "m1" });
    const chosen = async () => ((await session.call("state")).value as { value: { selection: { modelId: string } | null } }).value.selection?.modelId;
    await waitFor(async () => (await chosen()) === "m1", "the model to be chosen");
    expect(await picker.evaluate((element) => (element as HTMLSelectElement).selectedOptions[0]?.textContent)).toBe("m1");
    await shot(page, "first-run-model");
    await page.getByRole("button", { name: "Finish setup" }).click();
    await page.getByRole("button", { name: "Add project" }).waitFor();
    await shot(page, "workspace-empty");
    const state = (await session.call("state")).value as { value: { user: { name: string }; assistant: { name: string }; setupComplete: boolean } };
    expect([state.value.setupComplete, state.value.user.name, state.value.assistant.name]).toEqual([true, "Ada", "Wren"]);
  });

  test("a password typed fast is the one set, locks the window, and the unlock screen opens it; a wrong one is cleared", async () => {
    const { session } = watched;
    const page = session.page;
    const typed = "hollow-pass-1";
    const lockState = async () => ((await session.call("lock-state")).value as { value: { configured: boolean } }).value;
    await openSettingsAt(page, "App lock");
    const dialog = page.getByRole("dialog", { name: "Settings", exact: true });
    // Two entries that differ set nothing.
    await dialog.getByLabel("Password (at least 8 characters)").fill(typed);
    await dialog.getByLabel("Repeat the password").fill("hollow-pass-2");
    await dialog.getByRole("button", { name: "Set password" }).click();
    await dialog.getByRole("alert").filter({ hasText: "The two passwords differ." }).waitFor();
    expect(await lockState()).toMatchObject({ configured: false });
    // Keys 10 ms apart and the button clicked at once: all of it is taken.
    // (The desktop's web view is held to that order by the shell; its own
    // tests type it there.)
    await dialog.getByLabel("Password (at least 8 characters)").fill("");
    await dialog.getByLabel("Repeat the password").fill("");
    await dialog.getByLabel("Password (at least 8 characters)").pressSequentially(typed, { delay: 10 });
    await dialog.getByLabel("Repeat the password").pressSequentially(typed, { delay: 10 });
    const button = (await dialog.getByRole("button", { name: "Set password" }).boundingBox())!;
    await page.mouse.click(button.x + button.width / 2, button.y + button.height / 2);
    await dialog.getByText("Password set.").waitFor();
    await dialog.getByLabel("Show the passwords").check();
    expect(await dialog.getByLabel("Current password").getAttribute("type")).toBe("text");
    await shot(page, "settings");
    await dialog.getByRole("button", { name: "Lock now" }).click();
    await page.getByRole("heading", { name: "Wrenhollow is locked" }).waitFor();
    const field = page.getByLabel("Password");
    const focused = () => field.evaluate((element) => element === document.activeElement);
    await waitFor(focused, "the password field to take the focus after Lock now");
    // A wrong password is cleared, with the engine's own text.
    await page.keyboard.type("wrong password", { delay: 10 });
    await page.keyboard.press("Enter");
    await page.getByRole("alert").filter({ hasText: "Incorrect password." }).waitFor();
    expect([await field.inputValue(), await focused()]).toEqual(["", true]);
    await shot(page, "lock");
    // At the start the field has the focus too.
    await page.reload();
    await page.getByRole("heading", { name: "Wrenhollow is locked" }).waitFor();
    await waitFor(focused, "the password field to take the focus at the start");
    await waitFor(async () => (await page.getByRole("status").filter({ hasText: "Try again" }).count()) === 0, "the back-off to pass", 30_000);
    await field.pressSequentially(typed, { delay: 10 });
    await page.getByRole("button", { name: "Unlock", exact: true }).click();
    await page.getByRole("button", { name: "Add project" }).waitFor();

    // Removing the password leaves the window without a lock.
    await openSettingsAt(page, "App lock");
    await dialog.getByLabel("Current password").fill(typed);
    await dialog.getByRole("button", { name: "Remove password" }).click();
    await dialog.getByText("Password removed.").waitFor();
    await dialog.getByRole("button", { name: "Close" }).click();
    await dialog.waitFor({ state: "detached" });
  });

  test("when the engine dies the window says so, and Restart brings the workspace back", async () => {
    const { session } = watched;
    const page = session.page;
    const [pid] = session.enginePids();
    expect(pid).toBeDefined();
    process.kill(pid!, "SIGKILL");
    await page.getByRole("alertdialog", { name: "The engine stopped" }).waitFor();
    await shot(page, "engine-stopped");
    await page.getByRole("button", { name: "Restart" }).click();
    await page.getByRole("alertdialog").waitFor({ state: "detached", timeout: ENGINE_START_MS });
    await page.getByRole("button", { name: "Add project" }).waitFor({ timeout: ENGINE_START_MS });
    expect(session.enginePids()).not.toContain(pid);
  });

  test("nothing broke the page's policy or threw", () => {
    expect(
      model
        .requests()
        .filter((request) => request.violation)
        .map((request) => `${request.path}: ${request.violation}`),
    ).toEqual([]);
    expect(watched.problems).toEqual([]);
  });
});
