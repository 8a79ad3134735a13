// Cloud storage against the real engine and the real OpenSSH server the
// project's tests run: an SFTP connection added in the settings, its host
// key's fingerprint shown before it is trusted, its folders browsed, a file
// uploaded and another deleted once its plan was confirmed; then in the
// chat a file attached from the server for Edit, sent, changed in its
// working copy and published back onto the server.
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, test } from "vitest";
import { startSshd, stopSshd, type Sshd } from "./sshd-support";
import {
  axeInEachPalette,
  chatStep,
  done,
  FakeModel,
  line,
  ndjson,
  NO_FINDINGS,
  openMorning,
  psStep,
  setUpWorkspace,
  shot,
  waitFor,
  openSettingsAt,
  type Watched,
} from "./support";

/** A folder the server's own user may read and write (the test runs as another user). */
function shared(path: string, files: Record<string, string> = {}): string {
  mkdirSync(path, { recursive: true });
  chmodSync(path, 0o777);
  for (const [name, text] of Object.entries(files)) {
    writeFileSync(join(path, name), text);
    chmodSync(join(path, name), 0o666);
  }
  return path;
}

describe("cloud storage in the settings and in the chat", () => {
  let watched: Watched;
  let model: FakeModel;
  let folder: string;
  let served: string;
  let sshd: Sshd;
  let page: Page;

  beforeAll(async () => {
    folder = mkdtempSync(join(tmpdir(), "main-ui-cloud-"));
    chmodSync(folder, 0o755);
    mkdirSync(join(folder, "sshd"));
    served = shared(join(folder, "files"), { "notes.txt": "First notes.\n", "old.txt": "Out of date.\n" });
    shared(join(served, "docs"), { "inner.txt": "Inside docs.\n" });
    writeFileSync(join(folder, "upload.txt"), "Sent from this computer.\n");
    sshd = await startSshd(join(folder, "sshd"), "brackmoor-cloud-ui");
    model = await FakeModel.start([psStep, chatStep({ role: "user", contains: "tidy the notes" }, ndjson([line("The notes are tidy."), done]))]);
    watched = await openMorning(folder, { dialogAnswers: [join(folder, "upload.txt")] });
    page = watched.session.page;
    await setUpWorkspace(watched.session, model);
    await page.reload();
    await page.getByRole("heading", { level: 1, name: "Morning" }).waitFor();
  });
  afterAll(async () => {
    await watched?.session.close();
    await model?.stop();
    await stopSshd(sshd);
    if (folder) rmSync(folder, { recursive: true, force: true });
  });

  const settings = () => page.getByRole("dialog", { name: "Settings" });
  const section = () => settings().getByRole("region", { name: "Cloud storage" });
  const connection = () =>
    section()
      .getByRole("listitem")
      .filter({ has: page.getByRole("heading", { level: 4, name: "Files", exact: true }) });
  const browser = () => connection().getByRole("group", { name: "Files of Files" });

  test("a connection is added; its first test shows the host key's fingerprint, and once trusted the next test connects", async () => {
    await openSettingsAt(page, "Cloud storage");
    await section().getByText("No cloud connection yet.").waitFor();
    await section().getByRole("button", { name: "Add a cloud connection" }).click();
    const form = page.getByRole("dialog", { name: "Add a cloud connection" });
    await form.getByLabel("Name", { exact: true }).fill("Files");
    await form.getByLabel("Host").fill("127.0.0.1");
    await form.getByLabel("Port").fill(String(sshd.port));
    await form.getByLabel("User name").fill(sshd.user);
    await form.getByLabel("Password").fill(sshd.password);
    await form.getByLabel("Root folder").fill(served);
    await shot(page, "cloud-add");
    expect(await axeInEachPalette(page)).toEqual(NO_FINDINGS);
    await form.getByRole("button", { name: "Save", exact: true }).click();
    await form.waitFor({ state: "detached" });
    await connection().getByText(`SFTP · 127.0.0.1:${sshd.port} · ${sshd.user} · root ${served} · credential saved`).waitFor();
    expect(await section().textContent()).not.toContain(sshd.password);

    await connection().getByRole("button", { name: "Test Files" }).click();
    const trust = connection().getByRole("group", { name: "Host key of Files" });
    await trust.getByText("The server's host key is not trusted yet", { exact: false }).waitFor();
    expect(await trust.locator(".fingerprint").allTextContents()).toEqual([sshd.fingerprint]);
    await shot(page, "cloud-fingerprint");
    expect(await axeInEachPalette(page)).toEqual(NO_FINDINGS);
    await trust.getByRole("button", { name: "Trust this host key" }).click();
    await connection().getByText("Host key trusted. Test again to connect.").waitFor();
    await connection().getByText(`Trusted host key: ${sshd.fingerprint}`).waitFor();
    await connection().getByRole("button", { name: "Test Files" }).click();
    await connection().getByRole("status").filter({ hasText: "The connection works." }).waitFor();
  });

  test("browsing lists the root and opens a folder; a file is uploaded into the folder shown", async () => {
    await connection().getByRole("button", { name: "Browse Files" }).click();
    const root = browser().getByRole("list", { name: "In Files" });
    await root.getByText("notes.txt").waitFor();
    expect(await root.locator(".cloud-name").allTextContents()).toEqual(expect.arrayContaining(["notes.txt", "old.txt"]));
    await browser().getByRole("button", { name: "Open docs" }).click();
    await browser().getByRole("list", { name: "In docs" }).getByText("inner.txt").waitFor();
    await browser().getByRole("navigation", { name: "Folders opened" }).getByRole("button", { name: "Files" }).click();
    await root.getByText("notes.txt").waitFor();

    await browser().getByRole("button", { name: "Upload files here" }).click();
    await browser().getByRole("list", { name: "What was done" }).getByText("upload.txt: uploaded").waitFor();
    expect(readFileSync(join(served, "upload.txt"), "utf8")).toBe("Sent from this computer.\n");
    await root.getByText("upload.txt").waitFor();
    expect(await axeInEachPalette(page)).toEqual(NO_FINDINGS);
  });

  test("a chosen file is deleted only after its plan was shown and confirmed", async () => {
    await browser()
      .getByRole("checkbox", { name: /old\.txt/ })
      .check();
    await browser().getByRole("button", { name: "Delete 1 chosen" }).click();
    const plan = page.getByRole("dialog", { name: "Delete from Files?" });
    await plan.getByRole("list", { name: "Files to delete" }).waitFor();
    expect(await plan.getByRole("list", { name: "Files to delete" }).getByRole("listitem").allTextContents()).toEqual(["old.txt"]);
    await shot(page, "cloud-delete-plan");
    expect(await axeInEachPalette(page)).toEqual(NO_FINDINGS);
    // Nothing goes before the person confirms.
    expect(existsSync(join(served, "old.txt"))).toBe(true);
    await plan.getByRole("button", { name: "Delete the file" }).click();
    await browser().getByRole("list", { name: "What was done" }).getByText("old.txt: deleted").waitFor();
    expect(existsSync(join(served, "old.txt"))).toBe(false);
    // Listed again once the deletion is done: the file is gone, the others stay.
    const names = () => browser().getByRole("list", { name: "In Files" }).locator(".cloud-name").allTextContents();
    await waitFor(async () => !(await names()).includes("old.txt"), "the listing without old.txt");
    expect(await names()).toEqual(expect.arrayContaining(["notes.txt", "upload.txt"]));
    await shot(page, "cloud-browse");
  });

  test("a file attached from the server for Edit is sent, changed in its working copy and published back", async () => {
    await page.keyboard.press("Escape");
    await settings().waitFor({ state: "detached" });
    await page.getByRole("button", { name: "Attach from cloud" }).click();
    const picker = page.getByRole("dialog", { name: "Attach from cloud" });
    await picker.getByRole("checkbox", { name: /notes\.txt/ }).check();
    await picker.getByRole("radio", { name: /^Edit/ }).check();
    await shot(page, "cloud-picker");
    expect(await axeInEachPalette(page)).toEqual(NO_FINDINGS);
    await picker.getByRole("button", { name: "Attach", exact: true }).click();
    await picker.waitFor({ state: "detached" });
    await page.getByRole("list", { name: "Attachments" }).getByText("notes.txt").waitFor();

    await page.getByRole("textbox", { name: "Message" }).fill("tidy the notes");
    await page.getByRole("textbox", { name: "Message" }).press("Enter");
    const log = page.getByRole("log", { name: "Messages" });
    await log.getByText("The notes are tidy.").waitFor();
    const attached = log.getByRole("article", { name: "You" }).getByRole("list", { name: "Attached files" });
    await attached.getByText("notes.txt", { exact: true }).waitFor();

    // The assistant's edit, made in the working copy inside the project.
    const copies = join(folder, "site", ".brackmoor-cloud");
    const [link] = readdirSync(copies);
    writeFileSync(join(copies, link!, "notes.txt"), "Tidy notes.\n");
    await attached.getByRole("button", { name: "Publish (notes.txt)" }).click();
    await attached.getByRole("status").filter({ hasText: "notes.txt published." }).waitFor();
    expect(readFileSync(join(served, "notes.txt"), "utf8")).toBe("Tidy notes.\n");
    await shot(page, "cloud-published");
    expect(await axeInEachPalette(page)).toEqual(NO_FINDINGS);
  });

  test("the connection is removed once asked", async () => {
    await openSettingsAt(page, "Cloud storage");
    await connection().getByRole("button", { name: "Remove Files" }).click();
    await page.getByRole("dialog", { name: "Remove Files?" }).getByRole("button", { name: "Remove", exact: true }).click();
    await section().getByText("No cloud connection yet.").waitFor();
    const status = (await watched.session.call("cloud-status")).value as { value: { providers: unknown[] } };
    expect(status.value.providers).toEqual([]);
  });

  test("nothing broke the page's policy or threw", () => {
    expect(watched.problems).toEqual([]);
  });
});
