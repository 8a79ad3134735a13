// Remote access end to end, against the real engine and its remote server:
// the main window turns the server on and pairs a device; a second browser
// context sized and touched as a phone opens the remote page at the server's
// address, enters the code, reads the project and its chat, sends a message
// that the scripted model answers, and is refused once the desktop revokes
// the device. The remote page's files are the ones the built front end lays
// into the runtime folder, which the engine serves.
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import type { BrowserContext, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, test } from "vitest";
import { remoteRuntime, freePort, SERVED, servedFiles } from "./remote-support";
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
  watch,
  writeMorningWorkspace,
  openSettingsAt,
  type Watched,
} from "./support";

describe("remote access from the settings to a paired phone", () => {
  let watched: Watched;
  let model: FakeModel;
  let folder: string;
  let runtime: { folder: string; frontend: string };
  let page: Page;
  let phoneContext: BrowserContext;
  let phone: Page;
  let port: number;
  let code = "";
  const phoneProblems: string[] = [];
  const phoneRequests: string[] = [];

  beforeAll(async () => {
    folder = mkdtempSync(join(tmpdir(), "main-ui-remote-"));
    runtime = remoteRuntime(folder);
    model = await FakeModel.start([
      psStep,
      chatStep({ role: "user", content: "hello from the phone" }, ndjson([line("Hello from **the desk**."), done])),
      chatStep({ role: "user", content: "take your time" }, { stall: true }),
    ]);
    watched = await openMain({ args: ["--runtime", runtime.folder], prepare: (data) => writeMorningWorkspace(data, folder) });
    page = watched.session.page;
    await setUpWorkspace(watched.session, model);
    await page.reload();
    await page.getByRole("heading", { level: 1, name: "Morning" }).waitFor();
    port = await freePort();
  });
  afterAll(async () => {
    await phoneContext?.close();
    await closeAll(watched, model, folder);
  });

  const section = () => page.getByRole("dialog", { name: "Settings" }).getByRole("region", { name: "Remote access" });
  const origin = () => `http://127.0.0.1:${port}`;

  test("the built front end holds exactly the files the remote server serves", () => {
    expect(servedFiles(runtime.frontend)).toEqual(SERVED);
  });

  test("the settings turn remote access on at a port and pair a device, whose code shows large with its countdown", async () => {
    await openSettingsAt(page, "Remote access");
    await section().getByText("Not running.").waitFor();
    // The port waits for its Save; the box then turns the server on by itself.
    await section().getByLabel("Port", { exact: false }).fill(String(port));
    await section().getByRole("button", { name: "Save", exact: true }).click();
    await section().getByRole("status").filter({ hasText: "Saved." }).waitFor();
    expect(await section().getByText("Not running.").count()).toBe(1);
    await section().getByLabel("Turn on remote access").check();
    await section().getByText(`Running at ${origin()}/`).waitFor();
    await section().getByRole("button", { name: "Pair a device" }).click();
    const shown = section().getByRole("group", { name: "Pairing code" });
    await shown.getByText("Enter it on the device's remote page within", { exact: false }).waitFor();
    code = ((await shown.locator(".remote-code-digits").textContent()) ?? "").replace(/\s/g, "");
    expect(code).toMatch(/^[0-9]{8}$/);
    await section().getByRole("button", { name: "Pair a device" }).scrollIntoViewIfNeeded();
    await shot(page, "remote-settings");
    expect(await axeInEachPalette(page)).toEqual(NO_FINDINGS);
  });

  test("a phone opens the remote page, pairs by the code, reads the project and its chat, and sends a message that is answered", async () => {
    phoneContext = await watched.session.browser!.newContext({ viewport: { width: 360, height: 740 }, hasTouch: true, isMobile: true });
    phone = await phoneContext.newPage();
    await watch(phone, phoneProblems);
    phone.on("request", (request) => phoneRequests.push(new URL(request.url()).pathname));
    await phone.goto(`${origin()}/`);
    await phone.getByLabel("Pairing code").fill(code);
    await phone.getByRole("button", { name: "Pair", exact: true }).tap();
    await phone.getByRole("button", { name: "Site" }).tap();
    await phone.getByRole("button", { name: /^Morning/ }).tap();
    await phone.getByRole("heading", { level: 2, name: "Morning" }).waitFor();
    await phone.getByRole("textbox", { name: "Message" }).fill("hello from the phone");
    await phone.getByRole("button", { name: "Send", exact: true }).tap();
    await phone.getByRole("status").filter({ hasText: "Sent: queued" }).waitFor();
    const messages = phone.getByRole("list", { name: "Messages" });
    await messages.getByText("hello from the phone").waitFor();
    // The answer comes by polling, drawn by the shared rendering.
    const answer = messages.locator(".message.assistant .quen-md");
    await answer.getByText("the desk", { exact: true }).waitFor({ timeout: 30_000 });
    expect(await answer.locator("strong").allTextContents()).toEqual(["the desk"]);
    await phone.locator("#chat-state", { hasText: /finished|idle/ }).waitFor({ timeout: 30_000 });
    await shot(phone, "remote-phone-chat");
    expect(await axeInEachPalette(phone)).toEqual(NO_FINDINGS);

    // Made for a finger on a narrow screen: no sideways scroll, every target 44 px high.
    const small = await phone.evaluate(() =>
      [...document.querySelectorAll("button, input, textarea")]
        .map((element) => ({ name: element.textContent?.trim() || element.id, box: element.getBoundingClientRect() }))
        .filter((entry) => entry.box.height < 44)
        .map((entry) => entry.name),
    );
    expect(small).toEqual([]);
    expect(await phone.evaluate(() => document.documentElement.scrollWidth)).toBeLessThanOrEqual(360);
    // The page asked only for the served files and the API, under the server's policy.
    const pages = new Set(phoneRequests.filter((path) => !path.startsWith("/api/v1/")));
    expect([...pages].sort()).toEqual(["/", "/assets/quen.css", "/assets/quen.js", "/assets/remote.css", "/assets/remote.js"]);
    expect(phoneProblems).toEqual([]);
  });

  test("while the chat runs the phone can steer it (refused for a provider without live steering) and stops it", async () => {
    const composer = phone.getByRole("textbox", { name: "Message" });
    await composer.fill("take your time");
    await phone.getByRole("button", { name: "Send", exact: true }).tap();
    await phone.getByRole("status").filter({ hasText: "Sent: queued" }).waitFor();
    await phone.locator("#chat-state", { hasText: "running" }).waitFor({ timeout: 30_000 });
    await composer.fill("keep it short");
    await phone.getByRole("button", { name: "Steer", exact: true }).tap();
    // The model server speaks Ollama's API, whose chats take queued follow-ups only.
    await phone.getByRole("status").filter({ hasText: "Refused: backend_unavailable" }).waitFor();
    await shot(phone, "remote-phone-running");
    await phone.getByRole("button", { name: "Stop", exact: true }).tap();
    await phone
      .getByRole("status")
      .filter({ hasText: /^Stopped: / })
      .waitFor();
    // A turn stopped before it wrote anything ends as failed.
    await phone.locator("#chat-state", { hasText: /^(idle|finished|failed|cancelled)$/ }).waitFor({ timeout: 30_000 });
    // The browser logs the refused steer's reply; nothing else went wrong.
    expect(phoneProblems).toEqual(["console error: Failed to load resource: the server responded with a status of 503 (Service Unavailable)"]);
  });

  test("once the desktop revokes the device, the phone is refused and asked for a new code", async () => {
    const devices = section().getByRole("list", { name: "Paired devices" });
    await devices.getByRole("button", { name: "Revoke Phone" }).click();
    await section().getByText("Phone was revoked.").waitFor();
    await section().getByText("No device paired from this window.").waitFor();
    // Shown again, the phone reads its chat at once (its own polling may have come first).
    await phone.evaluate(() => document.dispatchEvent(new Event("visibilitychange")));
    await phone.getByRole("status").filter({ hasText: "Refused: authentication_required" }).waitFor();
    await phone.getByLabel("Pairing code").waitFor();
    const direct = await phone.evaluate(async () => (await fetch("/api/v1/projects")).status);
    expect(direct).toBe(401);
    await shot(phone, "remote-phone-refused");
    expect(await axeInEachPalette(phone)).toEqual(NO_FINDINGS);
    await shot(page, "remote-settings-revoked");
    expect(watched.problems).toEqual([]);
  });

  test("a token for scripts is shown once, reads the server with its scopes, and stops working when revoked", async () => {
    const grant = section();
    await grant.getByLabel("Name").fill("nightly");
    await grant.getByRole("button", { name: "Make a token for scripts" }).click();
    const shown = grant.getByRole("group", { name: "New token" });
    const token = await shown.getByLabel("Token").inputValue();
    expect(token).toMatch(/^qmx_[0-9a-f]{64}$/);
    await shot(page, "remote-settings-token");
    const read = async () => (await fetch(`${origin()}/api/v1/projects`, { headers: { authorization: `Bearer ${token}` } })).status;
    expect(await read()).toBe(200);
    await shown.getByRole("button", { name: "Done" }).click();
    expect(await grant.textContent()).not.toContain(token);
    const tokens = grant.getByRole("list", { name: "Tokens" });
    await tokens.getByRole("button", { name: "Revoke nightly" }).click();
    await grant.getByText("nightly was revoked.").waitFor();
    await grant.getByText("No live token.").waitFor();
    expect(await read()).toBe(401);
  });
});
