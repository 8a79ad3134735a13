// The queue of a running chat by pointer and keyboard, Stop pausing it and
// Continue resuming it; then the palettes, the smallest window and the
// accessibility check of the screens in the states that matter.
import { mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, test } from "vitest";
import { axeFindings, chatStep, closeAll, done, FakeModel, line, ndjson, openMain, psStep, setUpWorkspace, shot, waitFor, type Watched } from "./support";

describe("the queue, the palettes and accessibility", () => {
  let watched: Watched;
  let model: FakeModel;
  let folder: string;
  let page: Page;
  let chatId = "";

  beforeAll(async () => {
    folder = mkdtempSync(join(tmpdir(), "main-ui-queue-"));
    model = await FakeModel.start([
      psStep,
      chatStep({ role: "user", content: "hold on" }, { stall: true }),
      chatStep({ role: "user", content: "second" }, ndjson([line("Done with the **second**."), done])),
      chatStep({ role: "user", content: "third, edited" }, ndjson([line("Done with the third."), done])),
      chatStep({ role: "user", content: "before the pause" }, { stall: true }),
      // Long enough for three prompts to be queued behind it.
      chatStep({ role: "user", content: "after the pause" }, ndjson([line("Done after the pause."), done], [0, 5000])),
      chatStep({ role: "user", content: "later one" }, ndjson([line("Done with later one."), done])),
      chatStep({ role: "user", content: "later two" }, ndjson([line("Done with later two."), done])),
      chatStep({ role: "user", content: "later three" }, ndjson([line("Done with later three."), done])),
    ]);
    watched = await openMain({ dialogAnswers: [folder] });
    page = watched.session.page;
    const { session } = watched;
    await setUpWorkspace(session, model);
    await session.call("mutate", { operation: "project", value: { path: folder, name: "Queue site", access: "workspace" } });
    const created = await session.call("mutate", { operation: "chat-create", value: { title: "Queue work" } });
    chatId = (created.value as { value: { activeChatId: string } }).value.activeChatId;
    await page.reload();
  });
  afterAll(() => closeAll(watched, model, folder));

  const composer = () => page.getByRole("textbox", { name: "Message" });
  const queue = () => page.getByRole("region", { name: "Queued messages" });
  const queued = () => queue().locator(".queue-text").allTextContents();

  test("prompts sent while a turn runs queue up, and are reordered, edited and removed", async () => {
    await composer().fill("hold on");
    await composer().press("Enter");
    await page.getByRole("button", { name: "Stop", exact: true }).waitFor();
    // The engine refuses to remove a project while its chat runs; the page says so as it comes.
    await page.getByRole("button", { name: "Actions for Queue site" }).click();
    await page.getByRole("menuitem", { name: "Remove…" }).click();
    await page.getByRole("dialog", { name: "Remove project" }).getByRole("button", { name: "Remove", exact: true }).click();
    const refusal = page.getByRole("navigation").getByRole("alert");
    await refusal.waitFor();
    expect((await refusal.textContent())?.length).toBeGreaterThan(0);
    await page.getByRole("button", { name: "Queue site", exact: true }).waitFor();
    for (const prompt of ["first", "second", "third"]) {
      await composer().fill(prompt);
      await page.getByRole("button", { name: "Send", exact: true }).click();
      await queue().getByText(prompt, { exact: true }).waitFor();
    }
    expect(await queued()).toEqual(["first", "second", "third"]);

    // Keyboard: Alt+Down moves the focused prompt one down; it keeps the focus, so the next press moves it again, and each move is said.
    const focused = () => page.evaluate(() => document.activeElement?.getAttribute("aria-label") ?? document.activeElement?.tagName);
    const said = () => page.evaluate(() => document.querySelector("[role=status][aria-live=polite]")?.textContent);
    await queue().getByText("first", { exact: true }).focus();
    await page.keyboard.press("Alt+ArrowDown");
    await waitFor(async () => (await queued()).join() === "second,first,third", "the keyboard reorder");
    await waitFor(async () => (await focused()) === "Queued 2 of 3: first", "the focus on the moved prompt");
    await page.keyboard.press("Alt+ArrowDown");
    await waitFor(async () => (await queued()).join() === "second,third,first", "a second Alt+Down");
    await waitFor(async () => (await said()) === "Moved to 3 of 3: first", "the move said");
    await page.keyboard.press("Alt+ArrowUp");
    await waitFor(async () => (await queued()).join() === "second,first,third", "Alt+Up");
    expect(await focused()).toBe("Queued 2 of 3: first");
    // Pointer: drag the third onto the second.
    await queue()
      .getByText("third", { exact: true })
      .dragTo(queue().getByText("second", { exact: true }));
    await waitFor(async () => (await queued()).join() === "third,second,first", "the pointer reorder");
    await queue().getByRole("button", { name: "Move down: third" }).click();
    await waitFor(async () => (await queued()).join() === "second,third,first", "the button reorder");
    // The button keeps the focus while it can move the prompt; at the end the prompt takes it.
    await waitFor(async () => (await focused()) === "Move down: third", "the focus on the button");
    await page.keyboard.press("Enter");
    await waitFor(async () => (await queued()).join() === "second,first,third", "the button reorder by keyboard");
    await waitFor(async () => (await focused()) === "Queued 3 of 3: third", "the focus on the prompt moved to the end");
    await shot(page, "queue");

    const third = queue().locator("li").filter({ hasText: "third" });
    await third.getByRole("button", { name: "Edit", exact: true }).click();
    // The box opened for the edit takes the focus.
    await waitFor(async () => (await page.evaluate(() => document.activeElement?.getAttribute("aria-label"))) === "Queued message", "the edit box focused");
    await queue().getByLabel("Queued message").fill("third, edited");
    await queue().getByRole("button", { name: "Save", exact: true }).click();
    await queue().getByRole("button", { name: "Remove: first" }).click();
    await waitFor(async () => (await queued()).join("|") === "second|third, edited", "the edit and the removal");
    expect(await axeFindings(page)).toEqual([]);
  });

  test("Stop pauses the queue, and Continue sends what waits in order", async () => {
    await page.getByRole("button", { name: "Stop", exact: true }).click();
    await queue().getByRole("button", { name: "Continue" }).waitFor();
    await queue().getByText("Paused").waitFor();
    await queue().getByRole("button", { name: "Continue" }).click();
    const log = page.getByRole("log", { name: "Messages" });
    await log.getByRole("article").filter({ hasText: "Done with the third." }).waitFor();
    await queue().waitFor({ state: "detached" });
    const prompts = await log.getByRole("article", { name: "You" }).allTextContents();
    expect(prompts.map((text) => text.replace(/^YouEdit/, ""))).toEqual(["hold on", "second", "third, edited"]);
  });

  test("prompts queued into a paused queue say so where they were added, and offer Continue there", async () => {
    const log = page.getByRole("log", { name: "Messages" });
    // Stop pauses the queue, empty as it is; the engine keeps the pause.
    await composer().fill("before the pause");
    await composer().press("Enter");
    await page.getByRole("button", { name: "Stop", exact: true }).click();
    await page.getByRole("button", { name: "Stop", exact: true }).waitFor({ state: "detached" });
    // A prompt sent now runs all the same; three queued behind it wait.
    await composer().fill("after the pause");
    await composer().press("Enter");
    await page.getByRole("button", { name: "Stop", exact: true }).waitFor();
    for (const prompt of ["later one", "later two", "later three"]) {
      await composer().fill(prompt);
      await composer().press("Enter");
      await queue().getByText(prompt, { exact: true }).waitFor();
    }
    await log.getByRole("article").filter({ hasText: "Done after the pause." }).waitFor();
    await page.getByRole("button", { name: "Stop", exact: true }).waitFor({ state: "detached" });
    // The turn ended and the three wait: right after the newest of them the
    // queue says it is paused, and Continue stands there, its one offer.
    const continues = queue().getByRole("button", { name: "Continue" });
    await continues.waitFor();
    expect(await continues.count()).toBe(1);
    const last = (await queue().locator(".queue-item").last().boundingBox())!;
    const offer = (await continues.boundingBox())!;
    const said = queue().getByRole("status");
    expect(await said.textContent()).toMatch(/paused/i);
    const saidBox = (await said.boundingBox())!;
    const rem = await page.evaluate(() => parseFloat(getComputedStyle(document.documentElement).fontSize));
    expect(offer.y).toBeGreaterThanOrEqual(last.y + last.height - 1);
    expect(offer.y - (last.y + last.height)).toBeLessThan(2 * rem);
    expect(Math.abs(saidBox.y + saidBox.height / 2 - (offer.y + offer.height / 2))).toBeLessThan(rem);
    await shot(page, "queue-paused-after-stop");
    await continues.click();
    await log.getByRole("article").filter({ hasText: "Done with later three." }).waitFor();
    await queue().waitFor({ state: "detached" });
  });

  test.each(["brackmoor", "zune", "kin"])("the %s palette is applied, saved and passes the accessibility check at the smallest window", async (palette) => {
    await page.setViewportSize({ width: 920, height: 680 });
    await page.getByRole("button", { name: "Settings", exact: true }).click();
    const dialog = page.getByRole("dialog", { name: "Settings", exact: true });
    await dialog.getByRole("radio", { name: palette[0]!.toUpperCase() + palette.slice(1) }).check();
    await waitFor(() => page.evaluate(() => document.documentElement.dataset.palette), "the palette on the page");
    expect(await page.evaluate(() => document.documentElement.dataset.palette)).toBe(palette);
    expect(await axeFindings(page)).toEqual([]);
    await dialog.getByRole("button", { name: "Close" }).click();
    await dialog.waitFor({ state: "detached" });
    expect(await axeFindings(page)).toEqual([]);
    const overflow = await page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
    expect(overflow).toBe(0);
    await shot(page, `palette-${palette}-920x680`);
    await waitFor(async () => {
      const state = await watched.session.call("state");
      return (state.value as { value: { settings: { appearance?: { palette?: string } } } }).value.settings.appearance?.palette === palette;
    }, "the saved palette");
  });

  test("the lock screen passes the accessibility check", async () => {
    await watched.session.call("lock-configure", { password: "correct horse", requireOnStartup: false });
    await watched.session.call("lock-now");
    await page.getByRole("heading", { name: "Wrenhollow is locked" }).waitFor();
    expect(await axeFindings(page)).toEqual([]);
    await page.getByLabel("Password").fill("correct horse");
    await page.getByRole("button", { name: "Unlock", exact: true }).click();
    await page.getByRole("log", { name: "Messages" }).waitFor();
  });

  test("nothing broke the page's policy or threw", () => {
    expect(chatId).not.toBe("");
    expect(
      model
        .requests()
        .filter((request) => request.violation)
        .map((request) => `${request.path}: ${request.violation}`),
    ).toEqual([]);
    expect(watched.problems).toEqual([]);
  });
});
