// The screens a person acts on, each in the state that fills it, at the
// window's smallest size and a large one, at 100 % and 150 %, in each
// palette: none scrolls the page, draws a control over another or cuts a
// text past reading (layoutFaults), and each keeps a screenshot with the
// run. An approval waiting behind three queued prompts; the queue paused by
// Stop; the History panel opened on a checkpoint of many files; a new
// project's access levels; remote access refused its start; the sidebar
// with no chat left.
import { mkdirSync, mkdtempSync, writeFileSync } from "node:fs";
import { createServer, type Server } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, test } from "vitest";
import { layoutFaults } from "./layout-support";
import { chatStep, closeAll, done, FakeModel, ndjson, openMain, openSettingsAt, psStep, setUpWorkspace, shot, toolCall, type Watched } from "./support";

const SIZES = [
  { width: 920, height: 680 },
  { width: 1440, height: 900 },
];
const SCALES = [100, 150];
const PALETTES = ["brackmoor", "zune", "kin"] as const;
const NOTE = ["# Notes", "", "The first line of the note.", "The second line of the note.", "The last line of the note."].join("\n");
const LONG = "Check how the queue's rows wrap beside the approval at the largest scale it takes";

describe("the screens a person acts on, at both sizes and scales, in each palette", () => {
  let watched: Watched;
  let model: FakeModel;
  let folder: string;
  let page: Page;
  let busy: Server;

  const composer = () => page.getByRole("textbox", { name: "Message" });
  const queue = () => page.getByRole("region", { name: "Queued messages" });

  /**
   * The palette and scales applied as the page applies a saved appearance,
   * at each size: the faults found in each, by where they were seen.
   */
  async function everywhere(name: string): Promise<string[]> {
    const faults: string[] = [];
    for (const size of SIZES) {
      await page.setViewportSize(size);
      for (const scale of SCALES) {
        for (const palette of PALETTES) {
          await page.evaluate(
            ([p, s]) => {
              const root = document.documentElement;
              root.dataset.palette = p;
              root.style.setProperty("--ui-scale", String(s / 100));
              root.style.setProperty("--chat-scale", String(s / 100));
            },
            [palette, scale] as const,
          );
          // Drawn with the new scale before it is read.
          await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
          faults.push(...(await layoutFaults(page)).map((fault) => `${size.width}×${size.height} at ${scale} % in ${palette}: ${fault}`));
          await shot(page, `screens-${name}-${size.width}x${size.height}-${scale}-${palette}`);
        }
      }
    }
    await page.setViewportSize({ width: 1280, height: 860 });
    return faults;
  }

  beforeAll(async () => {
    folder = mkdtempSync(join(tmpdir(), "main-ui-screens-"));
    mkdirSync(join(folder, "notes"));
    mkdirSync(join(folder, "second"));
    model = await FakeModel.start([
      psStep,
      chatStep({ role: "user", content: "write the note" }, ndjson([toolCall("write_file", { path: "notes.md", content: NOTE }), done])),
    ]);
    watched = await openMain({ dialogAnswers: [join(folder, "second")] });
    page = watched.session.page;
    const { session } = watched;
    await setUpWorkspace(session, model);
    await session.call("mutate", { operation: "project", value: { path: join(folder, "notes"), name: "Notes", access: "ask" } });
    await session.call("mutate", { operation: "chat-create", value: { title: "The screens at every scale", activate: true } });
    await page.setViewportSize({ width: 1280, height: 860 });
    await page.reload();
    await composer().waitFor();
    busy = createServer();
    await new Promise<void>((done) => busy.listen(0, "127.0.0.1", done));
  });
  afterAll(async () => {
    await new Promise((done) => busy?.close(done));
    await closeAll(watched, model, folder);
  });

  test("an approval waiting with three prompts queued behind it", async () => {
    await composer().fill("write the note");
    await composer().press("Enter");
    await page.getByRole("button", { name: "Allow", exact: true }).waitFor();
    for (const prompt of [`First: ${LONG}`, `Second: ${LONG}`, `Third: ${LONG}`]) {
      await composer().fill(prompt);
      await composer().press("Enter");
      await queue().getByText(prompt, { exact: true }).waitFor();
    }
    expect(await everywhere("approval")).toEqual([]);
  });

  test("the queue paused by Stop, its prompts waiting for Continue", async () => {
    await page.getByRole("button", { name: "Stop", exact: true }).click();
    await queue().getByRole("button", { name: "Continue" }).waitFor();
    expect(await everywhere("paused-queue")).toEqual([]);
  });

  test("the History panel opened on a checkpoint of many files", async () => {
    // Files the turn's own checkpoint has not seen.
    for (let n = 0; n < 30; n += 1) writeFileSync(join(folder, "notes", `page-${String(n).padStart(2, "0")}.txt`), `page ${n}\n`);
    const made = await watched.session.call("history-operation", { projectId: await projectId("Notes"), action: "checkpoint", message: "Many pages" });
    expect((made.value as { ok: boolean }).ok).toBe(true);
    await page.getByRole("toolbar", { name: "Panels" }).getByRole("button", { name: "History" }).click();
    const panel = page.getByRole("complementary", { name: /^History/ });
    await panel.getByRole("button", { name: "Many pages", exact: true }).click();
    await panel.getByRole("button", { name: "Diff of page-29.txt" }).waitFor();
    expect(await everywhere("history")).toEqual([]);
    await panel.getByRole("button", { name: /^Close/ }).click();
  });

  test("a new project's access levels", async () => {
    await page.getByRole("button", { name: "Add project" }).click();
    const form = page.getByRole("dialog", { name: "Add project" });
    await form.getByLabel("Name").waitFor();
    expect(await everywhere("add-project")).toEqual([]);
    await form.getByRole("button", { name: "Cancel" }).click();
    await form.waitFor({ state: "detached" });
  });

  test("remote access refused its start on a port another program holds", async () => {
    const section = await openSettingsAt(page, "Remote access");
    await section.getByRole("checkbox", { name: "Turn on remote access" }).check();
    await section.getByText(/^Running at/).waitFor();
    // Moved to a port that another program holds: the server cannot start there.
    await section.getByLabel(/^Port/).fill(String((busy.address() as { port: number }).port));
    await section.getByRole("button", { name: "Save", exact: true }).click();
    await section.getByText("Not running.").waitFor();
    await section.getByRole("alert").first().waitFor();
    const faults = await everywhere("remote-refused");
    // The engine's refusal is said once, though the server's state holds it too.
    const said = await section.getByRole("alert").allTextContents();
    expect(said.length).toBe(new Set(said).size);
    expect(faults).toEqual([]);
    await page.getByRole("dialog", { name: "Settings", exact: true }).getByRole("button", { name: "Close", exact: true }).click();
    await page.getByRole("dialog", { name: "Settings", exact: true }).waitFor({ state: "detached" });
  });

  test("the sidebar with no chat left", async () => {
    await page.getByRole("button", { name: "Chat actions" }).click();
    await page.getByRole("menuitem", { name: "Delete chat" }).click();
    await page.getByRole("dialog", { name: "Delete chat" }).getByRole("button", { name: "Delete", exact: true }).click();
    await page.getByText("No chats yet.").waitFor();
    expect(await everywhere("no-chats")).toEqual([]);
  });

  test("nothing broke the page's policy or threw", () => {
    expect(model.requests().filter((request) => request.violation)).toEqual([]);
    expect(watched.problems).toEqual([]);
  });

  async function projectId(name: string): Promise<string> {
    const state = (await watched.session.call("state")).value as { value: { projects: { id: string; name: string }[] } };
    return state.value.projects.find((project) => project.name === name)!.id;
  }
});
