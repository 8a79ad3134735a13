import { describe, expect, test } from "vitest";
import { toolTitle } from "./tool-titles";

const TITLES: [string, unknown, string][] = [
  ["write_file", { path: "notes/plan.md", content: "x" }, "Write notes/plan.md"],
  ["read_file", { path: "README.md" }, "Read README.md"],
  ["read_file", { path: "src/a.ts", start_line: 10, end_line: 20 }, "Read src/a.ts, lines 10–20"],
  ["edit_file", { path: "a.c", old_text: "x", new_text: "y" }, "Edit a.c"],
  ["list_files", { path: "." }, "List files"],
  ["list_files", { path: "src" }, "List src"],
  ["search_files", { query: "TODO" }, "Search files for “TODO”"],
  ["run_command", { command: "npm test" }, "Run npm test"],
  ["run_command", { command: "make &&\nmake install" }, "Run make &&…"],
  ["run_command", { command: "x".repeat(100) }, `Run ${"x".repeat(80)}…`],
  ["command_status", { jobId: "j1" }, "Check a command"],
  ["git_project", { action: "commit", message: "Fix the parser\n\nLonger body" }, "Commit “Fix the parser…”"],
  ["git_project", { action: "checkout", branch: "main" }, "Check out main"],
  ["git_project", { action: "stage", paths: ["a.ts", "b.ts", "c.ts"] }, "Stage a.ts and 2 more"],
  ["git_project", { action: "push" }, "Push"],
  ["git_project", { action: "unheard-of" }, "git_project"],
  ["project_history", { action: "log" }, "Local history log"],
  ["browser_navigate", { url: "https://site.example/" }, "Open https://site.example/"],
  ["browser_action", { action: "fill", ref: "e3", text: "ada" }, "Type “ada”"],
  ["browser_snapshot", { kind: "screenshot" }, "Take a screenshot"],
  ["search_project_memory", { query: "deploy" }, "Search memory for “deploy”"],
  ["learn_project_memory", { messageId: "m1", quote: "We use pnpm.", topic: "Packages" }, "Remember “Packages”"],
  ["project_work_get", { ref: "W-12" }, "Read work item W-12"],
  ["project_work_create_report", { title: "Audit" }, "Write report “Audit”"],
  ["mcp_call", { serverId: "files", name: "list", arguments: {} }, "Call list on files"],
  ["mcp_resource", { serverId: "docs", action: "read", uri: "doc://a" }, "Read doc://a from docs"],
  ["agent_spawn", { name: "Tests", prompt: "Run them" }, "Start subagent “Tests”"],
  ["worker_assign", { instructions: "Review the diff" }, "Assign “Review the diff”"],
  ["secret_action", { tag: "deploy", operation: "exec" }, "Use secret deploy: exec"],
  ["write_file", { path: "notes/\u202etxt.exe", content: "x" }, "Write notes/\u202etxt.exe"],
  // A native session's own tools.
  ["Bash", { command: "npm test", description: "Run tests" }, "Run npm test"],
  ["Read", { file_path: "/work/site/README.md" }, "Read /work/site/README.md"],
  ["Grep", { pattern: "TODO" }, "Search files for “TODO”"],
  ["Task", { description: "Review" }, "Start subagent “Review”"],
  // Arguments that say too little, or none known: the tool's name.
  ["write_file", {}, "write_file"],
  ["read_file", null, "read_file"],
  ["run_command", { command: 3 }, "Run 3"],
  ["a_tool_of_a_server", { anything: 1 }, "a_tool_of_a_server"],
  ["toString", {}, "toString"],
  ["", null, "Tool"],
];

describe("a tool call's title", () => {
  test.each(TITLES)("%s %j", (tool, args, title) => {
    expect(toolTitle(tool, args)).toBe(title);
  });
});
