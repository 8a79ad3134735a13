// A chat of 10,000 messages in the main window, written into the data folder
// before the engine starts: chosen, it shows its end with a small DOM; the
// transcript's keys reach its first message and walk one's own prompts
// across rows that are not drawn; Ctrl+F finds and marks a word only an
// early message holds; "chat-search" ranks passages that open their message;
// a turn streams into it and the view follows only at the end.
import { mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, test } from "vitest";
import { EARLY_WORD, FIRST_WORDS, LAST_WORDS, THRICE_WORD, writeLongWorkspace } from "./long-workspace";
import { chatStep, closeAll, done, FakeModel, line, ndjson, openMain, psStep, shot, waitFor, type Watched } from "./support";

const STORY = 60;

describe("a chat of 10,000 messages", () => {
  let watched: Watched;
  let model: FakeModel;
  let folder: string;
  let page: Page;
  // What the page could not load, named beside a console error about it.
  const failed: string[] = [];

  beforeAll(async () => {
    folder = mkdtempSync(join(tmpdir(), "main-ui-long-"));
    model = await FakeModel.start([
      psStep,
      // A chat this long is summarized, a segment a request, before the turn's own round.
      { ...chatStep({ role: "user", contains: "Previous summary:" }, ndjson([line("Summary of earlier parts."), done])), repeat: "any" },
      chatStep(
        { role: "user", content: "one more story" },
        ndjson(
          [...Array.from({ length: STORY }, (_, index) => line(`Story line ${index + 1}.\n\n`)), done],
          Array.from({ length: STORY + 1 }, () => 40),
        ),
      ),
    ]);
    watched = await openMain({ prepare: (data) => writeLongWorkspace(data, join(folder, "project"), model.baseUrl) });
    page = watched.session.page;
    page.on("response", (response) => {
      if (response.status() >= 400) failed.push(`${response.status()} ${response.url()}`);
    });
    await page.setViewportSize({ width: 1100, height: 760 });
  });
  afterAll(() => closeAll(watched, model, folder));

  const log = () => page.getByRole("log", { name: "Messages" });
  const composer = () => page.getByRole("textbox", { name: "Message" });
  const findBox = () => page.getByRole("searchbox", { name: "Find in chat" });
  const nodes = () => page.evaluate(() => document.getElementsByTagName("*").length);
  const gap = () => log().evaluate((element) => element.scrollHeight - element.scrollTop - element.clientHeight);
  const focused = () => page.evaluate(() => `${document.activeElement?.tagName} ${document.activeElement?.getAttribute("aria-label")}`);
  const focusedText = () => page.evaluate(() => document.activeElement?.textContent ?? "");
  /** Whether the article holding `text` stands inside the log's box. */
  const inView = (text: string) =>
    log().evaluate((element, text) => {
      const box = element.getBoundingClientRect();
      const article = [...element.querySelectorAll("article")].find((entry) => entry.textContent?.includes(text));
      if (!article) return false;
      const rect = article.getBoundingClientRect();
      return rect.bottom > box.top && rect.top < box.bottom;
    }, text);

  test("chosen, it shows its last messages at once and keeps well under 3,000 DOM nodes", async () => {
    await page.getByRole("button", { name: "Long chat", exact: true }).click();
    await waitFor(() => inView(LAST_WORDS), "the last answer in view");
    expect(await gap()).toBeLessThanOrEqual(24);
    expect(await nodes()).toBeLessThan(3000);
    expect(await log().locator("article").count()).toBeLessThan(80);
    await shot(page, "longchat-end");
  });

  test("Home reaches the very first message, Page Up and Page Down move a page, End comes back", async () => {
    await log().focus();
    await page.keyboard.press("Home");
    await waitFor(() => inView(FIRST_WORDS), "the first message after Home");
    await waitFor(async () => (await log().evaluate((element) => element.scrollTop)) === 0, "the view at the very top");
    await shot(page, "longchat-top");
    await page.keyboard.press("PageDown");
    await waitFor(async () => (await log().evaluate((element) => element.scrollTop)) > 300, "a page down");
    await page.keyboard.press("PageUp");
    await waitFor(async () => (await log().evaluate((element) => element.scrollTop)) === 0, "a page back up");
    await page.keyboard.press("End");
    await waitFor(() => inView(LAST_WORDS), "the last answer after End");
    await waitFor(async () => (await gap()) <= 24, "the view at the end after End");
    expect(await nodes()).toBeLessThan(3000);
  });

  test("Alt+Down and Alt+Up go from prompt to prompt, also to prompts whose rows were not drawn", async () => {
    await log().focus();
    await page.keyboard.press("Home");
    await waitFor(() => inView(FIRST_WORDS), "the first message");
    await page.keyboard.press("Alt+ArrowDown");
    await waitFor(async () => (await focusedText()).includes(FIRST_WORDS), "the first prompt focused");
    expect(await focused()).toBe("ARTICLE You");
    for (let prompt = 2; prompt <= 60; prompt += 2) {
      await page.keyboard.press("Alt+ArrowDown");
      await waitFor(
        async () => (await focusedText()).includes(`Prompt ${prompt} `) || (await focusedText()).includes(`Prompt ${prompt}:`),
        `prompt ${prompt} focused`,
      );
    }
    expect(await inView("Prompt 60:")).toBe(true);
    await page.keyboard.press("Alt+ArrowUp");
    await waitFor(async () => (await focusedText()).includes("Prompt 58:"), "prompt 58 focused");
    // End pressed while the view still moves to a prompt ends that move: the
    // prompt does not take the focus back once the list gives the move up.
    await page.keyboard.press("Alt+ArrowUp");
    await page.keyboard.press("End");
    await waitFor(() => inView(LAST_WORDS), "the end");
    await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(done, 100)))));
    expect(await focused()).toBe("DIV Messages");
    // From the end, Alt+Up goes to the last prompt.
    await page.keyboard.press("Alt+ArrowUp");
    await waitFor(async () => (await focusedText()).includes("Prompt 9998:"), "the last prompt focused");
    await expect(page.evaluate(() => getComputedStyle(document.activeElement!).outlineStyle)).resolves.not.toBe("none");
  });

  test("Ctrl+F finds a word only an early message holds, brings it into view and marks it; Enter and Shift+Enter step; Esc closes", async () => {
    await log().focus();
    await page.keyboard.press("End");
    await page.keyboard.press("Control+F");
    await waitFor(async () => (await focused()) === "INPUT Find in chat", "the find box focused");
    await findBox().fill(EARLY_WORD);
    const count = page.getByRole("search", { name: "Find in chat" }).getByRole("status");
    await waitFor(async () => (await count.textContent()) === "1 of 1", "1 of 1");
    const current = log().locator("mark.find-current");
    await waitFor(async () => (await current.count()) === 1 && (await current.textContent()) === EARLY_WORD, "the word marked");
    expect(await inView(`the ${EARLY_WORD} by the pond`)).toBe(true);
    expect(await nodes()).toBeLessThan(3000);
    await shot(page, "longchat-find");

    await findBox().fill(THRICE_WORD);
    await waitFor(async () => (await count.textContent())?.endsWith(" of 3"), "three hits");
    const markedPrompt = () => current.evaluate((mark) => mark.closest("article")?.textContent ?? "");
    const at = async (row: number) =>
      waitFor(async () => (await current.count()) === 1 && (await markedPrompt()).includes(`Prompt ${row} names`), `the hit in prompt ${row} marked`);
    const first = Number((await count.textContent())!.split(" ")[0]);
    await at([10, 20, 30][first - 1]!);
    // Enter goes on, round the end; Shift+Enter goes back.
    const expected = (n: number) => [10, 20, 30][(n - 1 + 3) % 3]!;
    await findBox().press("Enter");
    await waitFor(async () => (await count.textContent()) === `${(first % 3) + 1} of 3`, "the next hit");
    await at(expected((first % 3) + 1));
    await findBox().press("Shift+Enter");
    await waitFor(async () => (await count.textContent()) === `${first} of 3`, "the hit before");
    await at(expected(first));
    // Focus stays in the box while stepping.
    expect(await focused()).toBe("INPUT Find in chat");

    await findBox().fill("no such words anywhere");
    await waitFor(async () => (await count.textContent()) === "No results", "no results");
    await findBox().press("Escape");
    await page.getByRole("search", { name: "Find in chat" }).waitFor({ state: "detached" });
    expect(await log().locator("mark").count()).toBe(0);
  });

  test('"chat-search" ranks the chat\'s passages beside the find bar; choosing one shows, marks and focuses its message', async () => {
    await log().focus();
    await page.keyboard.press("End");
    await page.keyboard.press("Control+F");
    await findBox().fill(THRICE_WORD);
    const passages = page.getByRole("region", { name: "Ranked passages" });
    const choices = passages.getByRole("button");
    await waitFor(async () => (await choices.count()) === 3, "three ranked passages");
    const texts = await choices.allTextContents();
    expect(texts.every((text) => text.startsWith("You") && text.includes(THRICE_WORD))).toBe(true);
    await shot(page, "longchat-passages");
    await choices.filter({ hasText: "Prompt 30 names" }).click();
    // The clicked passage holds the same words: wait for the message itself to take the focus.
    await waitFor(async () => (await focused()) === "ARTICLE You" && (await focusedText()).includes("Prompt 30 names"), "the passage's message focused");
    expect(await inView("Prompt 30 names")).toBe(true);
    await waitFor(
      async () => (await page.evaluate(() => document.activeElement?.querySelector("mark")?.textContent)) === THRICE_WORD,
      "the words marked in it",
    );
    await page.keyboard.press("Control+F");
    await findBox().press("Escape");
  });

  test("Ctrl+L puts the cursor in Message from the transcript and from the find bar, and the box names its key", async () => {
    await log().focus();
    await page.keyboard.press("Control+L");
    await waitFor(async () => (await focused()) === "TEXTAREA Message", "the composer focused");
    await page.keyboard.press("Control+F");
    await waitFor(async () => (await focused()) === "INPUT Find in chat", "the find box focused");
    await page.keyboard.press("Control+L");
    await waitFor(async () => (await focused()) === "TEXTAREA Message", "the composer focused");
    expect(await composer().getAttribute("aria-keyshortcuts")).toContain("Control+L");
    await page.keyboard.press("Escape");
  });

  test("a turn streams into the long chat and the view follows it at the end; Esc in the find bar closes it and does not stop the turn", async () => {
    const close = page.getByRole("button", { name: "Close find" });
    if (await close.count()) await close.click();
    // Scrolled away, Send brings the view back to the end.
    await log().focus();
    await page.keyboard.press("Home");
    await composer().fill("one more story");
    await composer().press("Enter");
    await page.getByRole("button", { name: "Stop", exact: true }).waitFor();
    const story = log().getByRole("article", { name: "Assistant" }).last();
    await story.getByText("Story line 10.").waitFor();
    await waitFor(async () => (await gap()) <= 24, "the view at the end while it streams");
    await page.keyboard.press("Control+F");
    await findBox().press("Escape");
    await page.getByRole("search", { name: "Find in chat" }).waitFor({ state: "detached" });
    await story.getByText("Story line 20.").waitFor();
    await waitFor(async () => (await gap()) <= 24, "the view still at the end after the find bar closed");
    // The turn goes on: Stop still offered, or on a slow machine the story already whole.
    const going = (await page.getByRole("button", { name: "Stop", exact: true }).count()) === 1;
    expect(going || (await story.textContent())!.includes(`Story line ${STORY}.`)).toBe(true);
    // Scrolled up a little, it stays where the person put it while the text grows.
    const top = await log().evaluate((element) => {
      element.scrollTop -= 600;
      return element.scrollTop;
    });
    await story.getByText("Story line 40.").waitFor({ state: "attached" });
    expect(await log().evaluate((element) => element.scrollTop)).toBe(top);
    await page.getByRole("button", { name: "Stop", exact: true }).waitFor({ state: "detached" });
    expect(await story.textContent()).toContain(`Story line ${STORY}.`);
    expect(await story.textContent()).not.toContain("Stopped by you.");
    expect(await log().evaluate((element) => element.scrollTop)).toBe(top);
    expect(await nodes()).toBeLessThan(3000);
  });

  test("the page broke no policy and threw nothing, and the model saw only what it was told", async () => {
    expect(watched.problems, failed.join("\n")).toEqual([]);
    expect(model.requests().filter((request) => request.violation)).toEqual([]);
  });
});
