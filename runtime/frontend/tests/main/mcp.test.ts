// The MCP servers in the settings, against the real engine and npm's
// server-everything (the project's npm peers): a server saved with its
// arguments and environment (kept sealed, never shown back), connected with
// its state and catalogues shown, renamed without sending its secrets again,
// disconnected and deleted.
import { existsSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, test } from "vitest";
import { REPOSITORY } from "../support/ui-dev";
import { axeInEachPalette, NO_FINDINGS, openMorning, shot, openSettingsAt, type Watched } from "./support";

const EVERYTHING = join(REPOSITORY, "tests/peers/node_modules/@modelcontextprotocol/server-everything/dist/index.js");
const TOKEN = "tok-1234";

describe("the MCP servers in the settings", () => {
  let watched: Watched;
  let folder: string;
  let page: Page;

  beforeAll(async () => {
    if (!existsSync(EVERYTHING)) throw new Error("the npm peers are missing: run scripts/setup");
    folder = mkdtempSync(join(tmpdir(), "main-ui-mcp-"));
    watched = await openMorning(folder);
    page = watched.session.page;
  });
  afterAll(async () => {
    await watched?.session.close();
    if (folder) rmSync(folder, { recursive: true, force: true });
  });

  const section = () => page.getByRole("dialog", { name: "Settings" }).getByRole("region", { name: "MCP servers" });
  const server = (name: string) =>
    section()
      .getByRole("listitem")
      .filter({ has: page.getByRole("heading", { level: 4, name, exact: true }) });
  const workspaceText = () => readFileSync(join(watched.session.data, "workspace.json"), "utf8");

  test("a server is saved with its arguments and environment, which the workspace keeps only sealed", async () => {
    await openSettingsAt(page, "MCP servers");
    await section().getByText("No MCP server yet.").waitFor();
    await section().getByRole("button", { name: "Add an MCP server" }).click();
    const form = page.getByRole("dialog", { name: "Add an MCP server" });
    await form.getByLabel("Name", { exact: true }).fill("Everything");
    await form.getByLabel("Program", { exact: true }).fill("node");
    await form.getByLabel("Arguments", { exact: true }).fill(`${EVERYTHING}\nstdio`);
    await form.getByLabel("Environment", { exact: true }).fill(`TOKEN=${TOKEN}`);
    await shot(page, "mcp-add");
    expect(await axeInEachPalette(page)).toEqual(NO_FINDINGS);
    await form.getByRole("button", { name: "Save", exact: true }).click();
    await form.waitFor({ state: "detached" });
    await server("Everything").getByRole("status").filter({ hasText: "Not connected" }).waitFor();
    const text = workspaceText();
    expect(text).not.toContain(TOKEN);
    expect(text).not.toContain(EVERYTHING);
  });

  test("connected, it shows its server, its tools and its prompts", async () => {
    await server("Everything").getByRole("button", { name: "Connect Everything" }).click();
    await server("Everything").getByRole("status").filter({ hasText: "Connected to mcp-servers/everything 2.0.0 · 13 tools" }).waitFor({ timeout: 60_000 });
    await server("Everything").getByRole("button", { name: "Tools", exact: true }).click();
    const tools = server("Everything").getByRole("list", { name: "Tools of Everything" });
    await tools.getByText("echo", { exact: true }).waitFor();
    expect(await tools.locator("code").allTextContents()).toEqual([
      "echo",
      "get-annotated-message",
      "get-env",
      "get-resource-links",
      "get-resource-reference",
      "get-structured-content",
      "get-sum",
      "get-tiny-image",
    ]);
    await server("Everything").getByRole("button", { name: "Prompts", exact: true }).click();
    const prompts = server("Everything").getByRole("list", { name: "Prompts of Everything" }).getByRole("listitem");
    await prompts.nth(3).waitFor();
    expect(await prompts.count()).toBe(4);
    await shot(page, "mcp-connected");
    expect(await axeInEachPalette(page)).toEqual(NO_FINDINGS);
  });

  test("a rename keeps the sealed arguments, so the server connects again; then it is disconnected", async () => {
    await server("Everything").getByRole("button", { name: "Edit Everything" }).click();
    const form = page.getByRole("dialog", { name: "Edit Everything" });
    expect(await form.getByLabel("Arguments", { exact: true }).inputValue()).toBe("");
    expect(await form.getByLabel("Arguments", { exact: true }).getAttribute("placeholder")).toBe("2 saved; leave empty to keep them");
    expect(await form.getByLabel("Environment", { exact: true }).inputValue()).toBe("");
    await form.getByText("Saved variables: TOKEN").waitFor();
    await form.getByLabel("Name", { exact: true }).fill("Renamed");
    await form.getByRole("button", { name: "Save", exact: true }).click();
    await form.waitFor({ state: "detached" });
    await server("Renamed").getByRole("button", { name: "Connect Renamed" }).click();
    await server("Renamed").getByRole("status").filter({ hasText: "Connected to mcp-servers/everything" }).waitFor({ timeout: 60_000 });
    await server("Renamed").getByRole("button", { name: "Disconnect Renamed" }).click();
    await server("Renamed").getByRole("status").filter({ hasText: "Not connected" }).waitFor();
    const status = (await watched.session.call("mcp-status")).value as { value: { name: string; state: string; argumentCount: number }[] };
    expect(status.value.map((entry) => [entry.name, entry.state, entry.argumentCount])).toEqual([["Renamed", "disconnected", 2]]);
  });

  test("turned off, it cannot be connected; deleted, it is gone", async () => {
    await server("Renamed").getByRole("button", { name: "Edit Renamed" }).click();
    const form = page.getByRole("dialog", { name: "Edit Renamed" });
    await form.getByLabel("Enabled", { exact: true }).uncheck();
    await form.getByRole("button", { name: "Save", exact: true }).click();
    await form.waitFor({ state: "detached" });
    await server("Renamed").getByText("turned off", { exact: false }).waitFor();
    expect(await server("Renamed").getByRole("button", { name: "Connect Renamed" }).isDisabled()).toBe(true);
    await server("Renamed").getByRole("button", { name: "Delete Renamed" }).click();
    await page.getByRole("dialog", { name: "Delete Renamed?" }).getByRole("button", { name: "Delete", exact: true }).click();
    await section().getByText("No MCP server yet.").waitFor();
    expect(JSON.parse(workspaceText()).mcpServers).toEqual([]);
  });

  test("nothing broke the page's policy or threw", () => {
    expect(watched.problems).toEqual([]);
  });
});
