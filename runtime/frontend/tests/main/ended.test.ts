// How a turn's end reads in the main window, on the real engine: a stop by
// the person is said quietly in their own words, a failure in red, and an
// engine killed mid-answer is shown as such after Restart: what ran reads as
// cut off, no approval of the old engine is offered, and the queue it left
// offers Continue. Open approvals show on every page of the program, as the
// engine lists them; nothing a page's storage holds is offered as one.
import { mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import type { Locator, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, test } from "vitest";
import {
  chatStep,
  closeAll,
  done,
  ENGINE_START_MS,
  FakeModel,
  line,
  ndjson,
  openMain,
  psStep,
  setUpWorkspace,
  shot,
  toolCall,
  waitFor,
  type Watched,
} from "./support";

const CUT = "The engine ended before this answer finished.";

describe("the end of a turn, and of the engine", () => {
  let watched: Watched;
  let model: FakeModel;
  let folder: string;
  let page: Page;

  beforeAll(async () => {
    folder = mkdtempSync(join(tmpdir(), "main-ui-ended-"));
    model = await FakeModel.start([
      psStep,
      chatStep({ role: "user", content: "take your time" }, { stall: true }),
      chatStep({ role: "user", content: "this one fails" }, { status: 400, json: { error: "The model refused." } }),
      chatStep({ role: "user", content: "write a note" }, ndjson([toolCall("write_file", { path: "note.txt", content: "A note.\n" }), done])),
      chatStep(
        { role: "user", content: "a long story" },
        { ...ndjson(Array.from({ length: 6 }, (_, index) => line(`Line ${index + 1} of the story.\n\n`))), stallAfterChunks: 6 },
      ),
      chatStep({ role: "user", content: "after the story" }, ndjson([line("After the story."), done])),
    ]);
    watched = await openMain();
    page = watched.session.page;
    const { session } = watched;
    await setUpWorkspace(session, model);
    await session.call("mutate", { operation: "assistant", value: { name: "Wren", user: { name: "Ada" } } });
    await session.call("mutate", { operation: "project", value: { path: folder, name: "Site", access: "ask" } });
    await session.call("mutate", { operation: "chat-create", value: { title: "Endings" } });
    await page.reload();
    await page.getByRole("heading", { level: 1, name: "Endings" }).waitFor();
  });
  afterAll(() => closeAll(watched, model, folder));

  const log = (on: Page = page) => on.getByRole("log", { name: "Messages" });
  const composer = () => page.getByRole("textbox", { name: "Message" });
  const stopButton = () => page.getByRole("button", { name: "Stop", exact: true });
  const allow = (on: Page = page) => on.getByRole("button", { name: "Allow", exact: true });
  const queue = () => page.getByRole("region", { name: "Queued messages" });

  /** The answer after the prompt `prompt`: the next article of the log. */
  const after = (prompt: string): Locator =>
    log()
      .getByRole("article", { name: "You" })
      .filter({ has: page.getByText(prompt, { exact: true }) })
      .locator("xpath=following::article[1]");

  /** The palette's colour for what went wrong, as the page computes it. */
  const danger = () =>
    page.evaluate(() => {
      const probe = document.createElement("span");
      probe.style.color = "var(--danger)";
      document.body.append(probe);
      const colour = getComputedStyle(probe).color;
      probe.remove();
      return colour;
    });
  /** The colours of the texts in `where` that say `text`. */
  const coloursOf = (where: Locator, text: string) => where.getByText(text).evaluateAll((found) => found.map((element) => getComputedStyle(element).color));

  async function send(prompt: string): Promise<void> {
    await composer().fill(prompt);
    await composer().press("Enter");
    await log().getByRole("article", { name: "You" }).filter({ hasText: prompt }).waitFor();
  }

  /** Kills the engine, restarts it from the window, and waits for the page the new engine loads. */
  async function killAndRestart(said: string, meanwhile?: () => Promise<void>): Promise<void> {
    const title = (await page.getByRole("heading", { level: 1 }).textContent()) ?? "";
    const [pid] = watched.session.enginePids();
    expect(pid).toBeDefined();
    process.kill(pid!, "SIGKILL");
    const stopped = page.getByRole("alertdialog", { name: "The engine stopped" });
    await stopped.getByText(said).waitFor();
    // It lies over the whole window, not somewhere below its end.
    expect(await stopped.boundingBox()).toEqual({ x: 0, y: 0, ...page.viewportSize() });
    await shot(page, "ended-engine-stopped");
    await meanwhile?.();
    const reloaded = page.waitForEvent("load", { timeout: ENGINE_START_MS });
    await page.getByRole("button", { name: "Restart" }).click();
    await reloaded;
    await page.getByRole("heading", { level: 1, name: title }).waitFor({ timeout: ENGINE_START_MS });
    await waitFor(() => watched.session.enginePids().length === 1 && watched.session.enginePids()[0] !== pid, "the new engine");
  }

  test("a turn stopped by Esc says so quietly, not as a failure, and leaves no empty queue", async () => {
    await send("take your time");
    await stopButton().waitFor();
    await page.keyboard.press("Escape");
    await stopButton().waitFor({ state: "detached" });
    const stopped = after("take your time");
    await stopped.getByText("Stopped by you.").waitFor();
    expect(await stopped.getByText("Failed", { exact: true }).count()).toBe(0);
    expect(await coloursOf(stopped, "Stopped by you.")).not.toContain(await danger());
    // The stop paused an empty queue: nothing is shown for it.
    expect(await queue().count()).toBe(0);
    await shot(page, "ended-stopped-by-you");
  });

  test("a failed turn is shown in red, and no empty queue stays after it", async () => {
    await send("this one fails");
    const failed = after("this one fails");
    await failed.getByText("Failed", { exact: true }).waitFor();
    expect(await coloursOf(failed, "Failed")).toEqual([await danger()]);
    await stopButton().waitFor({ state: "detached" });
    expect(await queue().count()).toBe(0);
    await shot(page, "ended-failed");
  });

  test("an open approval shows on a page opened anew, and after the engine died none is offered", async () => {
    await send("write a note");
    await allow().waitFor();
    const other = await watched.session.open("/");
    await other.getByRole("heading", { level: 1, name: "Endings" }).waitFor();
    await allow(other).waitFor();
    await other.close();
    watched.session.pages.splice(watched.session.pages.indexOf(other), 1);

    // An entry written into the page's storage, as an older page kept them or as anyone could by hand, is never offered.
    const state = (await watched.session.call("state")).value as { value: { activeChatId: string } };
    const held = () =>
      page.evaluate((chatId) => {
        localStorage.setItem("wrenhollow.approvals", JSON.stringify([{ id: "old", chatId, title: "Write old.txt", detail: "", path: "" }]));
      }, state.value.activeChatId);
    await killAndRestart("The answer that was running ends where it was last saved.", held);
    const cut = after("write a note");
    await cut.getByText(CUT).waitFor();
    expect(await allow().count()).toBe(0);
    expect(await page.getByRole("button", { name: "A chat waits for your answer" }).count()).toBe(0);
    expect(await stopButton().count()).toBe(0);
    // The person's stop reads the same after the restart.
    expect(await after("take your time").getByText("Failed", { exact: true }).count()).toBe(0);
    await after("take your time").getByText("Stopped by you.").waitFor();
    await shot(page, "ended-approval-after-restart");
  });

  test("an answer cut by the engine's end says so, and the queue it left offers Continue", async () => {
    // A chat of its own: the stops above paused the first chat's queue.
    await page.getByRole("button", { name: "New chat" }).click();
    await page.getByRole("heading", { level: 1, name: "New chat" }).waitFor();
    await send("a long story");
    await log().getByText("Line 6 of the story.").waitFor();
    await composer().fill("after the story");
    await page.getByRole("button", { name: "Send", exact: true }).click();
    await queue().getByText("after the story").waitFor();

    expect(await queue().getByText("Paused").count()).toBe(0);
    await killAndRestart("The answer that was running ends where it was last saved.");
    const story = after("a long story");
    await story.getByText(CUT).waitFor();
    expect(await story.getAttribute("aria-busy")).not.toBe("true");
    expect(await stopButton().count()).toBe(0);
    await queue().getByText("after the story").waitFor();
    await shot(page, "ended-queue-after-restart");
    await queue().getByRole("button", { name: "Continue" }).click();
    await after("after the story").getByText("After the story.").waitFor();
    await queue().waitFor({ state: "detached" });
    // The cut answer still says so once a later turn has run.
    await story.getByText(CUT).waitFor();
    expect(await story.getByText("Working…").count()).toBe(0);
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
