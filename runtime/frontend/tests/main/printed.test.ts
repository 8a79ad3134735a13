// What a tool printed, shown whole, on the real engine and the scripted
// model server: a command whose output opens a title string it never
// closes, one that writes over its line with a carriage return, a listing
// of a file whose name holds a right-to-left override, and a write to such
// a name that waits for the person; then an answer whose links mislead.
// Each is read from the page as a person sees it, and looked at in both
// window sizes, both scales and each palette.
import { mkdirSync, mkdtempSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import type { Locator, Page } from "playwright-core";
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
  openMorning,
  psStep,
  setUpWorkspace,
  shot,
  toolCall,
  waitFor,
  type Watched,
} from "./support";

const OPEN_TITLE = "printf 'SHOWN-BEFORE\\n\\033]0;x\\nHIDDEN-AFTER-OSC rm -rf ~/work\\nEND-OF-CMD\\n'";
const WRITTEN_OVER = "printf 'DANGER-LINE\\rok\\n'";
const LISTED = "song\u202e3pm.exe";
const WRITTEN = "report\u202etxt.exe";
const LINKS = [
  "[https://good.example/](https://good.example@evil.example/)",
  "<https://good.example@evil.example/>",
  "[https://аpple.example/](https://аpple.example/)",
  "[\u202eexe.txt](https://evil.example/)",
  "<https://plain.example/>",
].join(" · ");

const PALETTES = ["brackmoor", "zune", "kin"] as const;
const WINDOWS = [
  { width: 920, height: 680 },
  { width: 1440, height: 900 },
];
const SCALES = [100, 150];

describe("what a tool printed", () => {
  let watched: Watched;
  let model: FakeModel;
  let folder: string;
  let page: Page;

  const log = () => page.getByRole("log", { name: "Messages" });
  const composer = () => page.getByRole("textbox", { name: "Message" });
  const approval = () => page.getByRole("group").filter({ has: page.getByRole("button", { name: "Allow", exact: true }) });
  const cards = () => log().getByRole("article").last().locator("details.activity");
  // A block's text with each mark written as [its label].
  const shown = (block: Locator) =>
    block.evaluate((element) => {
      const read = (node: Node): string =>
        node instanceof HTMLElement && node.classList.contains("quen-mark")
          ? `[${node.textContent}]`
          : node.nodeType === 3
            ? node.textContent!
            : [...node.childNodes].map(read).join("");
      return read(element);
    });

  /** Each window size, scale and palette in turn, the page loaded again in it. */
  async function inEachLook(ready: () => Promise<void>, look: (name: string) => Promise<void>): Promise<void> {
    for (const size of WINDOWS) {
      await page.setViewportSize(size);
      for (const scale of SCALES) {
        for (const palette of PALETTES) {
          await watched.session.call("mutate", {
            operation: "appearance-settings",
            value: { palette, uiScale: scale, chatScale: scale, animatedStars: false },
          });
          await page.reload();
          await waitFor(
            () =>
              page.evaluate(
                ([p, s]) => document.documentElement.dataset.palette === p && document.documentElement.style.getPropertyValue("--ui-scale") === s,
                [palette, String(scale / 100)],
              ),
            `the ${palette} palette at ${scale} %`,
          );
          await ready();
          await look(`${size.width}x${size.height}-${scale}-${palette}`);
        }
      }
    }
  }

  beforeAll(async () => {
    folder = mkdtempSync(join(tmpdir(), "main-ui-printed-"));
    mkdirSync(join(folder, "site"));
    writeFileSync(join(folder, "site", LISTED), "");
    model = await FakeModel.start([
      psStep,
      chatStep({ role: "user", content: "run them" }, ndjson([toolCall("run_command", { command: OPEN_TITLE }), done])),
      chatStep({ role: "tool", contains: "SHOWN-BEFORE" }, ndjson([toolCall("run_command", { command: WRITTEN_OVER }), done])),
      chatStep({ role: "tool", contains: "DANGER-LINE" }, ndjson([toolCall("run_command", { command: "ls" }), done])),
      chatStep({ role: "tool", contains: "3pm.exe" }, ndjson([toolCall("write_file", { path: WRITTEN, content: "x\n" }), done])),
      chatStep({ role: "tool" }, ndjson([line(`All done. ${LINKS}`), done])),
    ]);
    // The project asks before each command and each write.
    watched = await openMorning(folder, {}, "ask");
    page = watched.session.page;
    await setUpWorkspace(watched.session, model);
    await page.reload();
    await page.getByRole("heading", { level: 1, name: "Morning" }).waitFor();
  });
  afterAll(() => closeAll(watched, model, folder));

  test("an approval to write a name with a direction control shows the control, not the name it fakes", async () => {
    await composer().fill("run them");
    await composer().press("Enter");
    // Three commands, each allowed; then the write, which waits.
    for (const command of [OPEN_TITLE, WRITTEN_OVER, "ls"]) {
      const asked = approval().filter({ hasText: command });
      await asked.waitFor();
      const card = (await asked.elementHandle())!;
      await asked.getByRole("button", { name: "Allow", exact: true }).click();
      await waitFor(() => card.evaluate((element) => !element.isConnected), `the approval of ${command} to close`);
    }
    const write = approval().filter({ hasText: "Write" });
    await write.waitFor();
    expect.soft(await shown(write.getByRole("heading"))).toBe("Write report[U+202E]txt.exe");
    expect.soft(await write.getAttribute("aria-label")).toBe("Write report⟨U+202E⟩txt.exe");
    expect.soft(await write.getByRole("heading").evaluate((heading) => /[\u202e]/.test(heading.textContent ?? ""))).toBe(false);
    await inEachLook(
      () => write.waitFor(),
      (look) => shot(page, `printed-approval-${look}`).then(() => undefined),
    );
    await write.getByRole("button", { name: "Allow", exact: true }).click();
    await log().getByText("All done.").waitFor();
    expect(watched.problems).toEqual([]);
  });

  test("each command's card shows all it printed, each line as a terminal leaves it", async () => {
    await page.setViewportSize({ width: 1440, height: 900 });
    await waitFor(async () => (await cards().count()) === 4, "four cards");
    const titles = await cards()
      .locator(".activity-title")
      .evaluateAll((all) => all.map((title) => title.textContent));
    expect.soft(titles.slice(1)).toEqual(["Run printf 'DANGER-LINE\\rok\\n'", "Run ls", "Write reportU+202Etxt.exe"]);
    await expect.soft(cards().locator(".activity-status").allTextContents()).resolves.toEqual(["Done", "Done", "Done", "Done"]);
    for (const summary of await cards().locator("summary").all()) await summary.click();
    const output = (at: number) => cards().nth(at).locator(".activity-result pre").first();
    expect.soft(await output(0).textContent()).toBe("SHOWN-BEFORE\n\nHIDDEN-AFTER-OSC rm -rf ~/work\nEND-OF-CMD\n");
    expect.soft(await output(1).textContent()).toBe("okNGER-LINE\n");
    expect.soft(await shown(output(2))).toBe("song[U+202E]3pm.exe\n");
    // What a terminal would not show, the person can read raw.
    const raw = cards().nth(0).getByRole("button", { name: "Show raw text" });
    expect.soft(await raw.count()).toBe(1);
    if ((await raw.count()) === 1) {
      const rawText = async (at: number, text: string) => {
        await cards().nth(at).getByRole("button", { name: "Show raw text" }).click();
        await waitFor(async () => (await shown(output(at))) === text, `the raw text ${JSON.stringify(text)}`, 5_000).catch((failure: Error) =>
          expect.soft(failure.message).toBe(""),
        );
      };
      await rawText(0, "SHOWN-BEFORE\n[ESC]]0;x\nHIDDEN-AFTER-OSC rm -rf ~/work\nEND-OF-CMD\n");
      await rawText(1, "DANGER-LINE[CR]ok\n");
    }
    // The Activity panel's output reads the same.
    await page.getByRole("button", { name: "Activity", exact: true }).click();
    const row = page.getByRole("list", { name: "Commands" }).getByRole("listitem", { name: OPEN_TITLE, exact: true });
    await row.getByRole("button", { name: "Show output" }).click();
    await expect.soft(row.getByLabel("Output").textContent()).resolves.toBe("SHOWN-BEFORE\n\nHIDDEN-AFTER-OSC rm -rf ~/work\nEND-OF-CMD\n");
    await page.getByRole("button", { name: "Activity", exact: true }).click();
    // Opened cards, raw text and marks read well in every palette.
    expect(await axeInEachPalette(page)).toEqual(NO_FINDINGS);

    const openAll = async () => {
      await log().getByText("All done.").waitFor();
      for (const summary of await cards().locator("summary").all()) await summary.click();
    };
    await inEachLook(openAll, async (look) => {
      await cards().nth(0).scrollIntoViewIfNeeded();
      await shot(page, `printed-cards-${look}`);
      const toggle = cards().nth(0).getByRole("button", { name: "Show raw text" });
      if ((await toggle.count()) === 1) {
        await toggle.click();
        await cards().nth(1).getByRole("button", { name: "Show raw text" }).click();
      }
      await cards().nth(1).scrollIntoViewIfNeeded();
      await shot(page, `printed-raw-${look}`);
      await page.getByRole("button", { name: "Activity", exact: true }).click();
      const job = page.getByRole("list", { name: "Commands" }).getByRole("listitem", { name: OPEN_TITLE, exact: true });
      await job.getByRole("button", { name: "Show output" }).click();
      await job.getByLabel("Output").scrollIntoViewIfNeeded();
      await shot(page, `printed-activity-${look}`);
      // In a small window the panel stands over the chat's head: its own Close.
      await page.getByRole("button", { name: "Close Activity", exact: true }).click();
    });
    expect(watched.problems).toEqual([]);
  });

  test("a link shows the host it really opens beside it", async () => {
    const answer = log().getByRole("article").last();
    const beside = answer
      .locator("a")
      .evaluateAll((links) =>
        links.map((link) => [link.textContent, link.nextElementSibling?.classList.contains("quen-link-target") ? link.nextElementSibling.textContent : null]),
      );
    await expect.soft(beside).resolves.toEqual([
      ["https://good.example/", " (evil.example)"],
      ["https://good.example@evil.example/", " (evil.example)"],
      ["https://аpple.example/", " (xn--pple-43d.example)"],
      ["U+202Eexe.txt", " (evil.example)"],
      ["https://plain.example/", null],
    ]);
    const misleading = answer.getByRole("link", { name: "https://аpple.example/" });
    await misleading.hover();
    await expect.soft(misleading.evaluate((element) => getComputedStyle(element, "::after").content)).resolves.toBe('"https://xn--pple-43d.example/"');
    await inEachLook(
      () => log().getByText("All done.").waitFor(),
      async (look) => {
        await answer.getByText("All done.").scrollIntoViewIfNeeded();
        await shot(page, `printed-links-${look}`);
      },
    );
    expect(watched.problems).toEqual([]);
  });
});
