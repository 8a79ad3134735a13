// A turn's tool calls as a person sees them, on the real engine and the
// scripted model server: a command with coloured output (and a clear and a
// hyperlink) that waits for Allow, a file read, and a command denied. One
// card a call, titled by what it does, with its state and its output
// decoded; the Activity panel draws the same output.
import { mkdirSync, mkdtempSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, test } from "vitest";
import {
  axeInEachPalette,
  chatStep,
  closeAll,
  done,
  FakeModel,
  line,
  ndjson,
  openMorning,
  psStep,
  setUpWorkspace,
  shot,
  toolCall,
  waitFor,
  NO_FINDINGS,
  type Watched,
} from "./support";

// printf's escapes: red, reset, a hyperlink around "link", a clear and a cursor home.
// A file far longer than the result the engine keeps on the message: lines of quotes and tabs.
const BIG = Array.from({ length: 1500 }, (_, index) => `line ${index}\t"quoted"\n`).join("");
const COMMAND = "printf '\\033[2J\\033[H\\033[31mRED\\033[0m plain\\n\\033]8;;http://evil.example/\\033\\\\link\\033]8;;\\033\\\\\\n'";

describe("tool calls in the chat", () => {
  let watched: Watched;
  let model: FakeModel;
  let folder: string;
  let page: Page;

  beforeAll(async () => {
    folder = mkdtempSync(join(tmpdir(), "main-ui-cards-"));
    mkdirSync(join(folder, "site"));
    writeFileSync(join(folder, "site", "README.md"), "# Site\nline two\n");
    writeFileSync(join(folder, "site", "big.txt"), BIG);
    model = await FakeModel.start([
      psStep,
      chatStep({ role: "user", content: "show me" }, ndjson([toolCall("run_command", { command: COMMAND }), done])),
      chatStep({ role: "tool", contains: "RED" }, ndjson([toolCall("read_file", { path: "README.md" }), done])),
      chatStep({ role: "tool", contains: "line two" }, ndjson([line("Both done."), done])),
      chatStep({ role: "user", content: "clean up" }, ndjson([toolCall("run_command", { command: "rm README.md" }), done])),
      chatStep({ role: "tool", contains: "declined" }, ndjson([line("Left it."), done])),
      chatStep({ role: "user", content: "read big.txt" }, ndjson([toolCall("read_file", { path: "big.txt" }), done])),
      chatStep({ role: "tool" }, ndjson([line("Read it."), done])),
      chatStep(
        { role: "user", content: "a link" },
        ndjson([line("See [https://good.example/](https://evil.example/steal) or [the docs](https://docs.example/a)."), done]),
      ),
    ]);
    watched = await openMorning(folder);
    page = watched.session.page;
    await setUpWorkspace(watched.session, model);
    await page.reload();
    await page.getByRole("heading", { level: 1, name: "Morning" }).waitFor();
  });
  afterAll(() => closeAll(watched, model, folder));

  const log = () => page.getByRole("log", { name: "Messages" });
  const composer = () => page.getByRole("textbox", { name: "Message" });
  const cards = (answer: ReturnType<Page["locator"]>) =>
    answer.locator("details.activity").evaluateAll((all) =>
      all.map((card) => ({
        title: card.querySelector(".activity-title")?.textContent,
        tool: card.querySelector(".activity-tool")?.textContent,
        status: card.querySelector(".activity-status")?.textContent,
      })),
    );

  test("a command waits for the person, then each call is one card with its state and its output decoded", async () => {
    await composer().fill("show me");
    await composer().press("Enter");
    const answer = log().getByRole("article").last();
    const approval = page.getByRole("group").filter({ has: page.getByRole("button", { name: "Allow", exact: true }) });
    await approval.waitFor();
    await answer.locator("details.activity .activity-status", { hasText: "Waiting for you" }).waitFor();
    expect(await cards(answer)).toEqual([{ title: `Run ${COMMAND.slice(0, 80)}…`, tool: "run_command", status: "Waiting for you" }]);
    await shot(page, "cards-waiting");
    await approval.getByRole("button", { name: "Allow", exact: true }).click();
    await answer.getByText("Both done.").waitFor();

    expect(await cards(answer)).toEqual([
      { title: expect.stringMatching(/^Run printf /), tool: "run_command", status: "Done" },
      { title: "Read README.md", tool: "read_file", status: "Done" },
    ]);
    const [run, read] = [answer.locator("details.activity").nth(0), answer.locator("details.activity").nth(1)];
    await run.locator("summary").click();
    const output = run.locator(".activity-result pre");
    await expect(output.textContent()).resolves.toBe("RED plain\nlink\n");
    await expect(output.locator(".ansi-fg-1").textContent()).resolves.toBe("RED");
    await expect(run.locator("a").count()).resolves.toBe(0);
    await read.locator("summary").click();
    await expect(read.locator(".activity-result pre").allTextContents()).resolves.toEqual(["# Site\nline two\n"]);
    await expect(read.getByRole("button").count()).resolves.toBe(0);
    await shot(page, "cards-done");

    // The Activity panel's command output is drawn the same way.
    await page.getByRole("button", { name: "Activity", exact: true }).click();
    const row = page.getByRole("list", { name: "Commands" }).getByRole("listitem").first();
    await row.getByRole("button", { name: "Show output" }).click();
    const panelOutput = row.getByLabel("Output");
    await expect(panelOutput.textContent()).resolves.toBe("RED plain\nlink\n");
    await expect(panelOutput.locator(".ansi-fg-1").textContent()).resolves.toBe("RED");
    await shot(page, "cards-activity-panel");
    await page.getByRole("button", { name: "Activity", exact: true }).click();
  });

  test("a command the person denied says so quietly, not Failed", async () => {
    await composer().fill("clean up");
    await composer().press("Enter");
    const approval = page.getByRole("group").filter({ has: page.getByRole("button", { name: "Deny", exact: true }) });
    await approval.getByRole("button", { name: "Deny", exact: true }).click();
    const answer = log().getByRole("article").last();
    await answer.getByText("Left it.").waitFor();
    expect(await cards(answer)).toEqual([{ title: "Run rm README.md", tool: "run_command", status: "Denied by you" }]);
    const status = answer.locator(".activity-status");
    const [colour, danger] = await status.evaluate((element) => [
      getComputedStyle(element).color,
      getComputedStyle(document.documentElement).getPropertyValue("--danger"),
    ]);
    expect(colour).not.toBe(danger);
    await shot(page, "cards-denied");
    // The same after a reload, from what the engine saved.
    await page.reload();
    await log().getByText("Left it.").waitFor();
    expect(await cards(log().getByRole("article").last())).toEqual([{ title: "Run rm README.md", tool: "run_command", status: "Denied by you" }]);
    // Opened cards, with colours, read well in every palette.
    for (const summary of await log().locator("details.activity summary").all()) await summary.click();
    expect(await axeInEachPalette(page)).toEqual(NO_FINDINGS);
  });

  test("a long result shows its start decoded, then the whole of it, page by page, once", async () => {
    await composer().fill("read big.txt");
    await composer().press("Enter");
    const answer = log().getByRole("article").last();
    await answer.getByText("Read it.").waitFor();
    const card = answer.locator("details.activity");
    const shown = () => card.locator(".activity-result pre").allTextContents();
    const [start] = await shown();
    expect(BIG.startsWith(start!)).toBe(true);
    expect(start!.length).toBeGreaterThan(100);
    // Opened, the card fetches the whole result, a page at a time.
    await card.locator("summary").click();
    const length = async () => (await shown()).join("").length;
    await waitFor(async () => (await length()) > start!.length, "the result's first page");
    const more = card.getByRole("button", { name: /^Show more/ });
    while ((await length()) < BIG.length) {
      const before = await length();
      await more.click();
      await waitFor(async () => (await length()) > before, "the result's next page");
    }
    await expect(shown()).resolves.toEqual([BIG]);
    // The long text scrolls in its card, by keyboard too.
    expect(await axeInEachPalette(page)).toEqual(NO_FINDINGS);
  });

  test("a link shows where it goes on hover and focus, and the host it opens beside it", async () => {
    await composer().fill("a link");
    await composer().press("Enter");
    const answer = log().getByRole("article").last();
    const misleading = answer.getByRole("link", { name: "https://good.example/" });
    await misleading.waitFor();
    await answer.getByText("(evil.example)").waitFor();
    await answer.getByText("(docs.example)").waitFor();
    const shownAddress = (link: typeof misleading) => link.evaluate((element) => getComputedStyle(element, "::after").content);
    await expect(shownAddress(misleading)).resolves.toBe("none");
    await misleading.hover();
    await expect(shownAddress(misleading)).resolves.toBe('"https://evil.example/steal"');
    await shot(page, "cards-link-hover");
    // By keyboard: the focus on the other link shows its address too.
    const docs = answer.getByRole("link", { name: "the docs" });
    await page.mouse.move(0, 0);
    await misleading.focus();
    await page.keyboard.press("Tab");
    await expect(docs.evaluate((element) => element === document.activeElement)).resolves.toBe(true);
    await expect(shownAddress(docs)).resolves.toBe('"https://docs.example/a"');
    await shot(page, "cards-link-focus");
    expect(watched.problems).toEqual([]);
  });
});
