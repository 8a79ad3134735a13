// The saved connections in the settings, against the real engine and the
// real OpenSSH server the project's tests run: an SFTP entry saved, its
// first test showing the server's host key fingerprint before anything can
// trust it, trusted, tested again, its password changed and refused by the
// server, and deleted.
import { mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, test } from "vitest";
import { startSshd, stopSshd, type Sshd } from "./sshd-support";
import { axeInEachPalette, NO_FINDINGS, openMorning, shot, waitFor, openSettingsAt, type Watched } from "./support";

describe("the saved connections in the settings", () => {
  let watched: Watched;
  let folder: string;
  let sshd: Sshd;
  let page: Page;

  beforeAll(async () => {
    folder = mkdtempSync(join(tmpdir(), "main-ui-vault-"));
    mkdirSync(join(folder, "sshd"));
    sshd = await startSshd(join(folder, "sshd"), "brackmoor-vault-ui");
    watched = await openMorning(folder);
    page = watched.session.page;
  });
  afterAll(async () => {
    await watched?.session.close();
    await stopSshd(sshd);
    if (folder) rmSync(folder, { recursive: true, force: true });
  });

  const section = () => page.getByRole("dialog", { name: "Settings" }).getByRole("region", { name: "Saved connections" });
  const entry = () =>
    section()
      .getByRole("listitem")
      .filter({ has: page.getByRole("heading", { level: 4, name: "files", exact: true }) });

  test("an SFTP entry is saved with a password that is never shown back", async () => {
    await openSettingsAt(page, "Saved connections");
    await section().getByText("No saved connection yet.").waitFor();
    await section().getByText("For the project Site.", { exact: false }).waitFor();
    await section().getByRole("button", { name: "Add a connection" }).click();
    const form = page.getByRole("dialog", { name: "Add a connection" });
    await form.getByLabel("Tag").fill("files");
    await form.getByLabel("Host").fill("127.0.0.1");
    await form.getByLabel("Port").fill(String(sshd.port));
    await form.getByLabel("User name").fill(sshd.user);
    await form.getByLabel("Password", { exact: true }).fill(sshd.password);
    await form.getByLabel("What it is for").fill("The site's files.");
    await shot(page, "vault-add");
    expect(await axeInEachPalette(page)).toEqual(NO_FINDINGS);
    await form.getByRole("button", { name: "Save", exact: true }).click();
    await form.waitFor({ state: "detached" });
    await entry().getByText(`SFTP · 127.0.0.1:${sshd.port} · ${sshd.user} · password saved`).waitFor();
    expect(await section().textContent()).not.toContain(sshd.password);
  });

  test("the first test shows the server's host key before it can be trusted; trusted, the next test connects", async () => {
    expect(await entry().getByRole("button", { name: "Trust this host key" }).count()).toBe(0);
    await entry().getByRole("button", { name: "Test files" }).click();
    const trust = entry().getByRole("group", { name: "Host key of files" });
    await trust.getByText("No password was sent.", { exact: false }).waitFor();
    expect(await trust.locator(".fingerprint").allTextContents()).toEqual([sshd.fingerprint]);
    await shot(page, "vault-fingerprint");
    expect(await axeInEachPalette(page)).toEqual(NO_FINDINGS);
    await trust.getByRole("button", { name: "Trust this host key" }).click();
    await entry().getByText("Host key trusted. Test again to connect.").waitFor();
    await entry().getByText(`Trusted host key: ${sshd.fingerprint}`).waitFor();

    await entry().getByRole("button", { name: "Test files" }).click();
    await entry().getByRole("status").filter({ hasText: "The connection works." }).waitFor();
    await shot(page, "vault-tested");
  });

  test("an edit leaves the password field empty; a wrong password typed there is refused by the server", async () => {
    await entry().getByRole("button", { name: "Edit files" }).click();
    const form = page.getByRole("dialog", { name: "Edit files" });
    expect(await form.getByLabel("Password", { exact: true }).inputValue()).toBe("");
    expect(await form.getByLabel("Password", { exact: true }).getAttribute("placeholder")).toBe("Saved; type a new one to replace it");
    await form.getByLabel("Password", { exact: true }).fill("not the password");
    await form.getByRole("button", { name: "Save", exact: true }).click();
    await form.waitFor({ state: "detached" });
    await entry().getByRole("button", { name: "Test files" }).click();
    await entry().getByRole("alert").filter({ hasText: "SFTP connection failed. Check credentials and host key." }).waitFor();
    await shot(page, "vault-refused");
  });

  test("an entry is deleted once asked", async () => {
    await entry().getByRole("button", { name: "Delete files" }).click();
    await page.getByRole("dialog", { name: "Delete files?" }).getByRole("button", { name: "Delete", exact: true }).click();
    await section().getByText("No saved connection yet.").waitFor();
    const listed = (await watched.session.call("vault-list", { projectId: "p1" })).value as { value: { entries: unknown[] } };
    expect(listed.value.entries).toEqual([]);
  });

  test("nothing broke the page's policy or threw", () => {
    expect(watched.problems).toEqual([]);
  });
});
