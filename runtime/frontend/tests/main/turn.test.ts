// A project, a chat and its turns as a person works them in the main window,
// against the real engine and the scripted model server: the answer streams,
// a tool card opens its result, a prompt queued meanwhile runs next, an
// approval outlives a reload and its file change shows a diff and restores,
// and Esc stops a turn.
import { existsSync, mkdtempSync, readFileSync, writeFileSync } from "node:fs";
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
  NO_FINDINGS,
  openMain,
  psStep,
  setUpWorkspace,
  shot,
  toolCall,
  waitFor,
  type Watched,
} from "./support";

const README = "# Site\nHello from the readme.\n";
const thought = (text: string) => ({ model: "m1", message: { role: "assistant", content: "", thinking: text }, done: false });

describe("a turn in the main window", () => {
  let watched: Watched;
  let model: FakeModel;
  let folder: string;
  let page: Page;

  beforeAll(async () => {
    folder = mkdtempSync(join(tmpdir(), "main-ui-site-"));
    writeFileSync(join(folder, "README.md"), README);
    model = await FakeModel.start([
      psStep,
      chatStep({ role: "user", content: "read README.md" }, ndjson([toolCall("read_file", { path: "README.md" }), done])),
      chatStep(
        { role: "tool", contains: "Hello from the readme" },
        ndjson([thought("Looking at what the file says."), line("The readme "), line("says **hello**."), done], [0, 0, 1500, 0]),
      ),
      chatStep({ role: "user", content: "and then this" }, ndjson([line("Second answer."), done])),
      chatStep({ role: "user", content: "write a note" }, ndjson([toolCall("write_file", { path: "note.txt", content: "A note.\n" }), done])),
      chatStep({ role: "tool" }, ndjson([line("Wrote the note."), done])),
      chatStep({ role: "user", content: "take your time" }, { stall: true }),
      chatStep({ role: "user", content: "wait a moment" }, { stall: true }),
      chatStep(
        { role: "user", content: "a long story" },
        ndjson(
          [...Array.from({ length: 80 }, (_, index) => line(`Paragraph ${index + 1} of the story.\n\n`)), done],
          Array.from({ length: 81 }, () => 40),
        ),
      ),
    ]);
    watched = await openMain({ dialogAnswers: [folder] });
    page = watched.session.page;
    const { session } = watched;
    await setUpWorkspace(session, model);
    await session.call("mutate", { operation: "assistant", value: { name: "Wren", user: { name: "Ada" } } });
    await page.reload();
  });
  afterAll(() => closeAll(watched, model, folder));

  const log = () => page.getByRole("log", { name: "Messages" });
  const composer = () => page.getByRole("textbox", { name: "Message" });

  test("Add project takes the chosen folder, a name and an access level; New chat opens a chat", async () => {
    await page.getByRole("button", { name: "Add project" }).click();
    const form = page.getByRole("dialog", { name: "Add project" });
    await form.getByLabel("Name").fill("Site");
    // Each of the four levels says what it lets the assistant do.
    const levels = form.getByRole("radiogroup", { name: "Access" }).getByRole("radio");
    const told = await levels.evaluateAll((radios) =>
      radios.map((radio) => [radio.closest("label")?.textContent?.trim(), document.getElementById(radio.getAttribute("aria-describedby") ?? "")?.textContent]),
    );
    expect(told.map(([label]) => label)).toEqual(["Read only", "Ask before changes", "Change files in the folder", "Full access"]);
    for (const [, line] of told) expect(line?.length).toBeGreaterThan(10);
    expect(new Set(told.map(([, line]) => line)).size).toBe(4);
    await shot(page, "project-access");
    expect(await axeInEachPalette(page)).toEqual(NO_FINDINGS);
    await form.getByRole("radio", { name: "Ask before changes" }).check();
    await form.getByRole("button", { name: "Save", exact: true }).click();
    await page.getByRole("button", { name: "Site", exact: true }).waitFor();
    // Edit renames it.
    await page.getByRole("button", { name: "Actions for Site" }).click();
    await page.getByRole("menuitem", { name: "Edit…" }).click();
    const edit = page.getByRole("dialog", { name: "Edit project" });
    await edit.getByLabel("Name").fill("The site");
    await edit.getByRole("button", { name: "Save", exact: true }).click();
    await page.getByRole("button", { name: "The site", exact: true }).waitFor();
    await page.getByRole("button", { name: "New chat" }).click();
    await composer().waitFor();
    await expect(page.getByRole("heading", { level: 1 }).textContent()).resolves.toBe("New chat");
    await shot(page, "chat-new");
  });

  test("Enter sends; the answer streams in with the tool's card, and a prompt sent meanwhile is queued and runs next", async () => {
    await composer().fill("read README.md");
    await composer().press("Enter");
    await waitFor(async () => (await composer().inputValue()) === "", "the composer to empty on Send");
    await log().getByRole("article", { name: "You" }).filter({ hasText: "read README.md" }).waitFor();
    const answer = log().getByRole("article", { name: "Wren" }).first();
    await answer.getByText(/^The readme/).waitFor();
    await page.getByRole("button", { name: "Stop", exact: true }).waitFor();

    // Send while it runs: the queue.
    await composer().fill("and then this");
    await page.getByRole("button", { name: "Send", exact: true }).click();
    const queue = page.getByRole("region", { name: "Queued messages" });
    await queue.getByText("and then this").waitFor();
    await shot(page, "chat-streaming-queue");

    await answer.locator("strong", { hasText: "hello" }).waitFor();
    // Under the reply, its tokens; under the composer, how full the context is.
    await answer.getByText(/^\d[\d,]* in · \d[\d,]* out tokens$/).waitFor();
    await page.getByRole("meter", { name: "Context used" }).waitFor();
    await log().getByRole("article", { name: "Wren" }).nth(1).getByText("Second answer.").waitFor();
    await queue.waitFor({ state: "detached" });
    await page.getByRole("button", { name: "Stop", exact: true }).waitFor({ state: "detached" });

    // Thinking is folded until opened.
    const thinking = answer.locator("details.thinking");
    await expect(thinking.evaluate((element) => (element as HTMLDetailsElement).open)).resolves.toBe(false);
    await thinking.getByText("Thinking", { exact: true }).click();
    await thinking.getByText("Looking at what the file says.").waitFor();

    // The tool's card, titled by what the call did, opens on the file's text.
    const card = answer.locator("details.activity").filter({ hasText: "read_file" }).first();
    await expect(card.locator(".activity-title").textContent()).resolves.toBe("Read README.md");
    await card.locator("summary").click();
    await card.locator(".activity-result").getByText("Hello from the readme.").waitFor();
    await shot(page, "chat-answered");
  });

  test("an approval shows Allow and Deny, outlives a reload, and its file change shows a diff and restores", async () => {
    await composer().fill("write a note");
    await composer().press("Enter");
    const approval = page.getByRole("group").filter({ has: page.getByRole("button", { name: "Allow", exact: true }) });
    await approval.waitFor();
    await shot(page, "chat-approval");
    await page.reload();
    await approval.getByRole("button", { name: "Deny", exact: true }).waitFor();
    // Answered by keyboard: the focus goes on to the composer, not to the page.
    await approval.getByRole("button", { name: "Allow", exact: true }).focus();
    await page.keyboard.press("Enter");
    await approval.waitFor({ state: "detached" });
    await waitFor(() => page.evaluate(() => document.activeElement?.getAttribute("aria-label") === "Message"), "the focus in the composer");
    const answer = log().getByRole("article", { name: "Wren" }).filter({ hasText: "Wrote the note." });
    await answer.waitFor();
    expect(readFileSync(join(folder, "note.txt"), "utf8")).toBe("A note.\n");

    const change = answer.locator(".change").filter({ hasText: "note.txt" });
    await change.getByRole("button", { name: "Show diff" }).click();
    await change.locator(".diff-add", { hasText: "A note." }).waitFor();
    await shot(page, "chat-diff");
    await change.getByRole("button", { name: "Restore", exact: true }).click();
    await page.getByRole("dialog", { name: "Restore file" }).getByRole("button", { name: "Restore", exact: true }).click();
    await change.getByRole("button", { name: "Restored" }).or(change.getByRole("alert")).waitFor();
    await expect(change.getByRole("alert").allTextContents()).resolves.toEqual([]);
    await log().getByRole("article", { name: "Wren" }).last().getByText("Restored note.txt after your confirmation.").waitFor();
    expect(existsSync(join(folder, "note.txt"))).toBe(false);
  });

  test("the view follows a streaming answer only while it is at the end, and Send jumps back there", async () => {
    await composer().fill("a long story");
    await composer().press("Enter");
    const story = log().getByRole("article", { name: "Wren" }).last();
    await story.getByText("Paragraph 20 of the story.").waitFor();
    const gap = () => log().evaluate((element) => element.scrollHeight - element.scrollTop - element.clientHeight);
    expect(await gap()).toBeLessThanOrEqual(24);
    // Scrolled up, it stays where the person put it while the text grows.
    await log().evaluate((element) => {
      element.scrollTop = 0;
      element.dispatchEvent(new Event("scroll"));
    });
    await story.getByText("Paragraph 40 of the story.").waitFor();
    expect(await log().evaluate((element) => element.scrollTop)).toBe(0);
    await story.getByText("Paragraph 80 of the story.").waitFor();
    await page.getByRole("button", { name: "Stop", exact: true }).waitFor({ state: "detached" });
    expect(await log().evaluate((element) => element.scrollTop)).toBe(0);
    // Send brings the end back into view.
    await composer().fill("wait a moment");
    await composer().press("Enter");
    await page.getByRole("button", { name: "Stop", exact: true }).waitFor();
    await waitFor(async () => (await gap()) <= 24, "the view at the end after Send");
    await page.getByRole("button", { name: "Stop", exact: true }).click();
    await page.getByRole("button", { name: "Stop", exact: true }).waitFor({ state: "detached" });
  });

  test("Esc stops a running turn, and an earlier prompt comes back to the composer to edit", async () => {
    await composer().fill("take your time");
    await composer().press("Enter");
    await page.getByRole("button", { name: "Stop", exact: true }).waitFor();
    // Nothing has come from the model yet: the answer says what it waits for.
    await log().getByRole("article", { name: "Wren" }).last().getByText("Waiting for the model…", { exact: true }).waitFor();
    await page.keyboard.press("Escape");
    await page.getByRole("button", { name: "Stop", exact: true }).waitFor({ state: "detached" });
    await log().getByRole("article", { name: "Wren" }).last().getByText("Stopped").waitFor();

    // The first prompt is far above the end, and the transcript draws only the rows near the view: Home goes up to it.
    await log().focus();
    await page.keyboard.press("Home");
    await log().getByRole("article", { name: "You" }).filter({ hasText: "read README.md" }).getByRole("button", { name: "Edit", exact: true }).click();
    await waitFor(async () => (await composer().inputValue()) === "read README.md", "the prompt back in the composer");
    await expect(page.evaluate(() => document.activeElement?.getAttribute("aria-label"))).resolves.toBe("Message");

    // Keys: Alt+Up in the transcript goes from prompt to prompt, Ctrl+L back to the composer.
    const focused = () => page.evaluate(() => `${document.activeElement?.tagName} ${document.activeElement?.getAttribute("aria-label")}`);
    await log().focus();
    await page.keyboard.press("End");
    await page.keyboard.press("Alt+ArrowUp");
    await expect(focused()).resolves.toBe("ARTICLE You");
    const last = await page.evaluate(() => document.activeElement?.textContent);
    await page.keyboard.press("Alt+ArrowUp");
    await expect(focused()).resolves.toBe("ARTICLE You");
    expect(await page.evaluate(() => document.activeElement?.textContent)).not.toBe(last);
    await page.keyboard.press("Control+L");
    await expect(focused()).resolves.toBe("TEXTAREA Message");
  });

  test("the chat is renamed and, after a confirmation, deleted", async () => {
    await page.getByRole("button", { name: "Chat actions" }).click();
    await page.getByRole("menuitem", { name: "Chat settings" }).click();
    const dialog = page.getByRole("dialog", { name: "Chat settings" });
    await dialog.getByLabel("Title").fill("Readme work");
    await dialog.getByRole("button", { name: "Save", exact: true }).click();
    await page.getByRole("heading", { name: "Readme work" }).waitFor();
    await page.getByRole("button", { name: "Readme work" }).waitFor();
    await page.getByRole("button", { name: "Chat actions" }).click();
    await page.getByRole("menuitem", { name: "Delete chat" }).click();
    await page.getByRole("dialog", { name: "Delete chat" }).getByRole("button", { name: "Delete", exact: true }).click();
    await page.getByRole("button", { name: "Readme work" }).waitFor({ state: "detached" });
  });

  test("the model server saw only what the script announced, and the page broke no policy", async () => {
    await waitFor(() => model.requests().length >= 6, "the model's requests");
    expect(model.requests().filter((request) => request.violation)).toEqual([]);
    expect(watched.problems).toEqual([]);
  });
});
