// Files and programs against the real engine and the shell's side of
// scripts/ui-dev: an output the assistant wrote, opened with an editor
// installed on this computer (a desktop entry of a fake home folder whose
// program writes down what it was given) and shown in the file manager (the
// shell asks the file manager over D-Bus; a gdbus of the test's own takes
// the call); an attached text opened from its private copy; and the first
// run's install page of a provider, which the shell hands to xdg-open.
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, writeFileSync } from "node:fs";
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
  openMorning,
  psStep,
  setUpWorkspace,
  shot,
  toolCall,
  waitFor,
  type Watched,
} from "./support";

/** A program of the test's own: it appends its arguments, one line each run, to RECORD. */
function recorder(path: string, record: string): string {
  writeFileSync(path, `#!/bin/sh\nprintf '%s\\n' "$*" >> '${record}'\n`);
  chmodSync(path, 0o755);
  return path;
}

const lines = (path: string) => (existsSync(path) ? readFileSync(path, "utf8").split("\n").filter(Boolean) : []);

describe("files and the programs on this computer", () => {
  let watched: Watched;
  let model: FakeModel;
  let folder: string;
  let env: Record<string, string>;
  let page: Page;

  beforeAll(async () => {
    folder = mkdtempSync(join(tmpdir(), "main-ui-files-"));
    const bin = join(folder, "bin");
    const home = join(folder, "home");
    mkdirSync(bin);
    mkdirSync(join(home, ".local/share/applications"), { recursive: true });
    const editor = recorder(join(bin, "wren-edit"), join(folder, "opened.log"));
    recorder(join(bin, "gdbus"), join(folder, "revealed.log"));
    recorder(join(bin, "xdg-open"), join(folder, "external.log"));
    writeFileSync(join(home, ".local/share/applications/wren-gedit.desktop"), `[Desktop Entry]\nType=Application\nName=Wren gedit\nExec=${editor} %f\n`);
    writeFileSync(join(folder, "notes.md"), "# Notes\nKept for later.\n");
    env = { HOME: home, PATH: `${bin}:${process.env.PATH}` };
    model = await FakeModel.start([
      psStep,
      chatStep({ role: "user", content: "write the report" }, ndjson([toolCall("write_file", { path: "report.txt", content: "The report.\n" }), done])),
      chatStep({ role: "tool" }, ndjson([line("Wrote the report."), done])),
      chatStep({ role: "user", contains: "keep the notes" }, ndjson([line("Kept."), done])),
    ]);
    watched = await openMorning(folder, { dialogAnswers: [join(folder, "notes.md")], env });
    page = watched.session.page;
    await setUpWorkspace(watched.session, model);
    await page.reload();
    await page.getByRole("heading", { level: 1, name: "Morning" }).waitFor();
  });
  afterAll(() => closeAll(watched, model, folder));

  const log = () => page.getByRole("log", { name: "Messages" });
  const composer = () => page.getByRole("textbox", { name: "Message" });
  const report = () => join(folder, "site", "report.txt");

  test("an output the assistant wrote opens with an installed editor", async () => {
    await composer().fill("write the report");
    await composer().press("Enter");
    const answer = log().getByRole("article", { name: "Assistant" }).filter({ hasText: "Wrote the report." });
    const allow = page.getByRole("button", { name: "Allow", exact: true });
    await answer.or(allow).first().waitFor();
    if (await allow.isVisible()) await allow.click();
    await answer.waitFor();
    const change = answer.locator(".change").filter({ hasText: "report.txt" });
    await change.getByRole("button", { name: "Open with… (report.txt)" }).click();
    const menu = change.getByRole("group", { name: "Open report.txt with" });
    await menu.getByRole("button", { name: "Wren gedit" }).waitFor();
    await shot(page, "files-open-with");
    expect(await axeInEachPalette(page)).toEqual(NO_FINDINGS);
    await menu.getByRole("button", { name: "Wren gedit" }).click();
    await change.getByRole("status").filter({ hasText: "report.txt opened in Wren gedit." }).waitFor();
    await waitFor(() => lines(join(folder, "opened.log")).length > 0, "the editor to be started");
    expect(lines(join(folder, "opened.log"))).toEqual([report()]);
  });

  test("Show in folder asks the file manager to show that output", async () => {
    const change = log().locator(".change").filter({ hasText: "report.txt" });
    await change.getByRole("button", { name: "Show in folder (report.txt)" }).click();
    await change.getByRole("status").filter({ hasText: "report.txt is shown in the file manager." }).waitFor();
    const [call] = lines(join(folder, "revealed.log"));
    expect(call).toContain("org.freedesktop.FileManager1.ShowItems");
    expect(call).toContain(`['file://${report()}']`);
  });

  test("an attached text opens from its private copy", async () => {
    await page.getByRole("button", { name: "Attach files" }).click();
    await page.getByRole("list", { name: "Attachments" }).getByText("notes.md").waitFor();
    await composer().fill("keep the notes");
    await composer().press("Enter");
    await log().getByText("Kept.").waitFor();
    const attached = log().getByRole("article", { name: "You" }).last().getByRole("list", { name: "Attached files" });
    await attached.getByRole("button", { name: "Open with… (notes.md)" }).click();
    await attached.getByRole("group", { name: "Open notes.md with" }).getByRole("button", { name: "Wren gedit" }).click();
    await attached.getByRole("status").filter({ hasText: "notes.md opened in Wren gedit." }).waitFor();
    await waitFor(() => lines(join(folder, "opened.log")).length > 1, "the editor to be started again");
    const copy = lines(join(folder, "opened.log"))[1]!;
    expect(copy).toMatch(new RegExp(`^${watched.session.data}/open-with-copies/[0-9a-f-]{36}/notes\\.md$`));
    expect(readFileSync(copy, "utf8")).toBe("# Notes\nKept for later.\n");
    await shot(page, "files-attachment-opened");
  });

  test("the first run offers a provider's install page, which opens in the browser", async () => {
    const first = await openMain({ env });
    try {
      const setup = first.session.page;
      await setup.getByRole("button", { name: "Find what this machine offers" }).click();
      await setup.getByRole("button", { name: "How to install Ollama" }).click();
      await waitFor(() => lines(join(folder, "external.log")).length > 0, "the browser to be asked");
      expect(lines(join(folder, "external.log"))).toEqual(["https://ollama.com/download"]);
      await shot(setup, "files-setup-help");
      expect(await axeInEachPalette(setup)).toEqual(NO_FINDINGS);
      expect(first.problems).toEqual([]);
    } finally {
      await first.session.close();
    }
  });

  test("nothing broke the page's policy or threw", () => {
    expect(watched.problems).toEqual([]);
  });
});
