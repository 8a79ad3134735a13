import { render } from "preact";
import { afterEach, describe, expect, test } from "vitest";
import type { WorkspaceView } from "../../api/types";
import { workspace } from "../../state/test-views";
import { resetWorkspace, view } from "../../state/workspace";
import { testDom } from "../../ui/test-dom";
import { alerts, check, click, field, fill, hasButton, settle, submit } from "../../ui/form/test-helpers";
import type { McpStatus } from "./api";
import { McpSection, readPairs } from "./McpSection";

function status(extra: Partial<McpStatus> = {}): McpStatus {
  return {
    id: "s1",
    name: "Everything",
    enabled: true,
    transport: "stdio",
    timeoutMs: 30000,
    state: "disconnected",
    tools: 0,
    resources: false,
    prompts: false,
    serverName: null,
    serverVersion: null,
    toolCatalogTruncated: false,
    error: "",
    endpoint: null,
    command: "node",
    argumentCount: 2,
    envKeys: ["TOKEN"],
    envAllowlist: ["X_OK"],
    headerKeys: [],
    ...extra,
  };
}
const connected = (extra: Partial<McpStatus> = {}) =>
  status({ state: "connected", tools: 13, resources: true, prompts: true, serverName: "mcp-servers/everything", serverVersion: "2.0.0", ...extra });

const dialog = (title: string) => document.querySelector<HTMLDialogElement>(`dialog[aria-label="${title}"]`)!;

describe("the MCP servers", () => {
  const dom = testDom();
  afterEach(resetWorkspace);

  async function shown(servers: McpStatus[], stored: Record<string, unknown>[] = []) {
    view.value = workspace([], { mcpServers: stored });
    let current = servers;
    dom.bridge.answer("mcp-status", () => ({ ok: true, value: current }));
    render(<McpSection />, dom.root);
    await settle();
    return (next: McpStatus[]) => (current = next);
  }

  function saves(answer: (value: Record<string, unknown>) => WorkspaceView | string) {
    const seen: unknown[] = [];
    dom.bridge.answer("mutate", (args: Record<string, unknown>) => {
      seen.push([args.operation, args.value]);
      const reply = answer(args.value as Record<string, unknown>);
      return typeof reply === "string" ? { ok: false, error: reply } : { ok: true, value: reply };
    });
    return seen;
  }

  test("connects a server, shows its state and catalogues, and disconnects it", async () => {
    const restate = await shown([status()]);
    dom.bridge
      .answer("mcp-connect", () => {
        restate([connected()]);
        return { ok: true, value: connected() };
      })
      .answer("mcp-catalog", (args: Record<string, unknown>) => ({
        ok: true,
        value:
          args.kind === "tools"
            ? [{ name: "echo", description: "Echoes back." }]
            : { [String(args.kind)]: [{ uri: "demo://one", name: "one" }], truncated: args.kind === "resources" },
      }))
      .answer("mcp-disconnect", () => {
        restate([status()]);
        return { ok: true, value: true };
      });
    expect(dom.root.querySelector(".mcp-state")?.textContent).toBe("Not connected");
    await click(dom.root, "Connect Everything");
    expect(dom.root.querySelector(".mcp-state")?.textContent).toBe("Connected to mcp-servers/everything 2.0.0 · 13 tools");
    await click(dom.root, "Tools");
    expect(dom.root.querySelector('[aria-label="Tools of Everything"]')?.textContent).toBe("echo Echoes back.");
    await click(dom.root, "Resources");
    expect(dom.root.querySelector('[aria-label="Resources of Everything"]')?.textContent).toBe("oneThe server has more than these.");
    await click(dom.root, "Disconnect Everything");
    expect(hasButton(dom.root, "Tools")).toBe(false);
    expect(dom.bridge.calls.filter((call) => call.method !== "mcp-status").map((call) => [call.method, call.args])).toEqual([
      ["mcp-connect", { id: "s1" }],
      ["mcp-catalog", { id: "s1", kind: "tools" }],
      ["mcp-catalog", { id: "s1", kind: "resources" }],
      ["mcp-disconnect", { id: "s1" }],
    ]);
  });

  test.each<[string, { refuse?: string; state?: McpStatus }, string[]]>([
    ["a connection's refusal", { refuse: "Enable this MCP server first." }, ["Enable this MCP server first."]],
    ["a server's last error", { state: status({ state: "error", error: "spawn failed" }) }, ["spawn failed"]],
  ])("shows %s", async (_name, given, expected) => {
    await shown([given.state ?? status()]);
    if (given.refuse) {
      dom.bridge.refuse("mcp-connect", given.refuse);
      await click(dom.root, "Connect Everything");
    }
    expect(alerts(dom.root)).toEqual(expected);
  });

  test("adds a program server with its arguments and environment", async () => {
    const restate = await shown([]);
    const seen = saves(() => {
      restate([status()]);
      return workspace([]);
    });
    await click(dom.root, "Add an MCP server");
    const form = dialog("Add an MCP server");
    await fill(form, "Name", "Everything");
    await fill(form, "Program", "node");
    await fill(form, "Arguments", "/srv/everything.js\nstdio");
    await fill(form, "Environment", "TOKEN=tok 1234\nEMPTY=");
    await fill(form, "Variables passed on", "X_OK, Y_OK");
    await submit(form.querySelector("form")!);
    expect(seen).toEqual([
      [
        "mcp-save",
        {
          name: "Everything",
          enabled: true,
          transport: "stdio",
          timeoutMs: 30000,
          redactArguments: true,
          scope: "global",
          command: "node",
          envAllowlist: ["X_OK", "Y_OK"],
          args: ["/srv/everything.js", "stdio"],
          env: { TOKEN: "tok 1234", EMPTY: "" },
        },
      ],
    ]);
    expect(dom.root.querySelector(".mcp-server h4")?.textContent).toBe("Everything");
  });

  test("two fields typed before the form draws again both count", async () => {
    await shown([]);
    const seen = saves(() => workspace([]));
    await click(dom.root, "Add an MCP server");
    const form = dialog("Add an MCP server");
    // Both inputs land in one task, as a fast paste or an autofill does,
    // with no render between them.
    for (const [label, value] of [
      ["Name", "Everything"],
      ["Program", "node"],
    ] as const) {
      const control = field(form, label);
      control.value = value;
      control.dispatchEvent(new Event("input", { bubbles: true }));
    }
    await settle();
    await submit(form.querySelector("form")!);
    expect(seen).toEqual([["mcp-save", expect.objectContaining({ name: "Everything", command: "node" })]]);
  });

  test("adds an HTTP server for this project only, its headers written but never shown", async () => {
    await shown([]);
    const seen = saves(() => workspace([]));
    await click(dom.root, "Add an MCP server");
    const form = dialog("Add an MCP server");
    await fill(form, "Name", "Remote");
    await fill(form, "How it is reached", "http");
    expect(() => field(form, "Program")).toThrow();
    await fill(form, "Address", "http://127.0.0.1:3001/mcp");
    await fill(form, "Headers", "Authorization: Bearer x");
    await check(form, "Only for the project Site");
    await submit(form.querySelector("form")!);
    expect(seen).toEqual([
      [
        "mcp-save",
        {
          name: "Remote",
          enabled: true,
          transport: "http",
          timeoutMs: 30000,
          redactArguments: true,
          scope: "project",
          projectId: "p1",
          url: "http://127.0.0.1:3001/mcp",
          headers: { Authorization: "Bearer x" },
        },
      ],
    ]);
  });

  test.each<[string, { args?: string; clearEnv?: boolean }, Record<string, unknown>]>([
    ["keeps the saved arguments and environment when left empty", {}, {}],
    ["replaces the arguments typed anew", { args: "other.js" }, { args: ["other.js"] }],
    ["removes the saved environment when asked", { clearEnv: true }, { env: {} }],
  ])("an edit %s", async (_name, change, expected) => {
    await shown([status()], [{ id: "s1", redactArguments: false, scope: "global", projectId: null, cwd: "/srv" }]);
    const seen = saves(() => workspace([]));
    await click(dom.root, "Edit Everything");
    const form = dialog("Edit Everything");
    expect(field<HTMLTextAreaElement>(form, "Arguments").placeholder).toBe("2 saved; leave empty to keep them");
    expect(field<HTMLTextAreaElement>(form, "Environment").value).toBe("");
    expect(form.textContent).toContain("Saved variables: TOKEN");
    if (change.args) await fill(form, "Arguments", change.args);
    if (change.clearEnv) await check(form, "Remove the saved environment");
    await submit(form.querySelector("form")!);
    expect(seen).toEqual([
      [
        "mcp-save",
        {
          id: "s1",
          name: "Everything",
          enabled: true,
          transport: "stdio",
          timeoutMs: 30000,
          redactArguments: false,
          scope: "global",
          command: "node",
          cwd: "/srv",
          envAllowlist: ["X_OK"],
          ...expected,
        },
      ],
    ]);
  });

  test("keeps the form open with a fault of its own or the engine's refusal", async () => {
    await shown([]);
    saves(() => "A local MCP executable is required.");
    await click(dom.root, "Add an MCP server");
    const form = dialog("Add an MCP server");
    await fill(form, "Name", "Broken");
    await fill(form, "Program", " ");
    await fill(form, "Environment", "no separator");
    await submit(form.querySelector("form")!);
    expect(alerts(form)).toEqual(['Write each variable as a name, "=", then its value.']);
    await fill(form, "Environment", "");
    await submit(form.querySelector("form")!);
    expect(alerts(form)).toEqual(["A local MCP executable is required."]);
  });

  test("deletes a server once asked", async () => {
    const restate = await shown([connected()]);
    const seen = saves(() => {
      restate([]);
      return workspace([]);
    });
    await click(dom.root, "Delete Everything");
    await click(dialog("Delete Everything?"), "Delete");
    expect(seen).toEqual([["mcp-delete", { id: "s1" }]]);
    expect(dom.root.textContent).toContain("No MCP server yet.");
  });

  test.each([
    ["NAME=value lines", "A=1\n\nB = two=2", "=", { ok: true, value: { A: "1", B: "two=2" } }],
    ["header lines", "X-Key: v", ":", { ok: true, value: { "X-Key": "v" } }],
    ["a line without a name", "=1", "=", { ok: false, error: 'Write each variable as a name, "=", then its value.' }],
  ] as const)("reads %s", (_name, text, separator, expected) => {
    expect(readPairs(text, separator, separator === "=" ? "variable" : "header")).toEqual(expected);
  });
});
