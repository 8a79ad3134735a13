// What a tool call does, in words, from the call's own arguments: "Write
// notes/plan.md", "Run npm test". A tool not named here, or a call whose
// arguments say too little, is titled by the tool's name.

type Args = Record<string, unknown>;
type Titler = (args: Args) => string | null;

const LONGEST = 80;

/**
 * A value as one short line: the first line, cut to a width. Its direction
 * controls stay, for the card to show as marks ("txt.exe" must not read as
 * "exe.txt", nor hide that something was there).
 */
export function short(value: unknown, longest = LONGEST): string {
  if (typeof value !== "string" && typeof value !== "number") return "";
  const line = String(value).trim().split(/\r?\n/)[0]!.replace(/\s+/g, " ");
  const cut = line.length > longest || String(value).trim().includes("\n");
  return cut ? `${line.slice(0, longest).trimEnd()}…` : line;
}

const quoted = (value: unknown) => (short(value) ? `“${short(value)}”` : "");

/** "Verb thing", or null when the thing is missing. */
const on =
  (verb: string, key: string): Titler =>
  (args) =>
    short(args[key]) ? `${verb} ${short(args[key])}` : null;
/** "Verb “query”", or the fallback when there is no query. */
const searching =
  (verb: string, key: string, fallback: string): Titler =>
  (args) =>
    quoted(args[key]) ? `${verb} ${quoted(args[key])}` : fallback;
const fixed =
  (title: string): Titler =>
  () =>
    title;

function lines(args: Args): string {
  const start = typeof args.start_line === "number" ? args.start_line : null;
  const end = typeof args.end_line === "number" ? args.end_line : null;
  if (start !== null && end !== null) return `, lines ${start}–${end}`;
  if (start !== null) return `, from line ${start}`;
  if (end !== null) return `, to line ${end}`;
  return "";
}

function paths(args: Args): string {
  const list = Array.isArray(args.paths) ? args.paths.filter((path): path is string => typeof path === "string") : [];
  if (list.length === 0) return "";
  return list.length === 1 ? short(list[0]) : `${short(list[0], 40)} and ${list.length - 1} more`;
}

const GIT: Record<string, Titler> = {
  status: fixed("Git status"),
  diff: (args) => (short(args.path) ? `Git diff of ${short(args.path)}` : "Git diff"),
  log: (args) => (short(args.path) ? `Git log of ${short(args.path)}` : "Git log"),
  show: (args) => (short(args.commit) ? `Show commit ${short(args.commit, 12)}` : "Show a commit"),
  checkpoint: (args) => (quoted(args.message) ? `Checkpoint ${quoted(args.message)}` : "Make a checkpoint"),
  branches: fixed("List branches"),
  remote: fixed("Show the remote"),
  init: fixed("Make a Git repository"),
  set_remote: (args) => (short(args.url) ? `Set the remote to ${short(args.url)}` : "Set the remote"),
  branch: (args) => (short(args.branch) || short(args.name) ? `Create branch ${short(args.branch) || short(args.name)}` : "Create a branch"),
  checkout: (args) => (short(args.branch) ? `Check out ${short(args.branch)}` : "Check out a branch"),
  stage: (args) => (paths(args) ? `Stage ${paths(args)}` : "Stage changes"),
  unstage: (args) => (paths(args) ? `Unstage ${paths(args)}` : "Unstage changes"),
  commit: (args) => (quoted(args.message) ? `Commit ${quoted(args.message)}` : "Commit"),
  fetch: fixed("Fetch"),
  pull: fixed("Pull"),
  push: fixed("Push"),
  worktrees: fixed("List worktrees"),
  "worktree-create": (args) => (short(args.name) ? `Create worktree ${short(args.name)}` : "Create a worktree"),
  "worktree-review": fixed("Review a worktree"),
  "worktree-open": fixed("Open a worktree"),
  "worktree-archive": fixed("Archive a worktree"),
};

const HISTORY: Record<string, Titler> = {
  status: fixed("Local history status"),
  log: fixed("Local history log"),
  diff: (args) => (short(args.path) ? `Local history diff of ${short(args.path)}` : "Local history diff"),
  show: fixed("Show a checkpoint"),
  checkpoint: GIT.checkpoint!,
};

const BROWSER_READS: Record<string, string> = {
  snapshot: "Read the page",
  text: "Read the page's text",
  screenshot: "Take a screenshot",
  console: "Read the console",
  errors: "Read the page's errors",
  requests: "Read the page's requests",
};

function browserAction(args: Args): string {
  switch (args.action) {
    case "click":
      return "Click on the page";
    case "fill":
      return quoted(args.text) ? `Type ${quoted(args.text)}` : "Fill in a field";
    case "press":
      return short(args.key) ? `Press ${short(args.key)}` : "Press a key";
    case "scroll":
      return "Scroll the page";
    default:
      return "Use the page";
  }
}

function mcpResource(args: Args): string {
  const server = short(args.serverId);
  const from = server ? ` from ${server}` : "";
  if (short(args.uri)) return `Read ${short(args.uri)}${from}`;
  if (short(args.name)) return `Get ${short(args.name)}${from}`;
  return server ? `List resources of ${server}` : "List resources";
}

function secretAction(args: Args): string {
  const tag = short(args.tag);
  const operation = short(args.operation);
  if (tag && operation) return `Use secret ${tag}: ${operation}`;
  return tag ? `Use secret ${tag}` : "Use a secret";
}

const item =
  (verb: string, what: string): Titler =>
  (args) =>
    short(args.ref) ? `${verb} ${what} ${short(args.ref)}` : `${verb} a ${what}`;

const TITLES: Record<string, Titler> = {
  // Files
  read_file: (args) => (short(args.path) ? `Read ${short(args.path)}${lines(args)}` : null),
  write_file: on("Write", "path"),
  edit_file: on("Edit", "path"),
  list_files: (args) => (short(args.path) && args.path !== "." ? `List ${short(args.path)}` : "List files"),
  search_files: (args) => {
    const query = quoted(args.query);
    if (!query) return null;
    return short(args.path) && args.path !== "." ? `Search ${short(args.path)} for ${query}` : `Search files for ${query}`;
  },
  list_file_changes: (args) => (short(args.path) ? `List changes to ${short(args.path)}` : "List file changes"),
  read_attachment: fixed("Read an attached file"),
  // Commands
  run_command: on("Run", "command"),
  command_status: fixed("Check a command"),
  command_stop: fixed("Stop a command"),
  // Git and local history
  git_project: (args) => (typeof args.action === "string" ? (GIT[args.action]?.(args) ?? null) : null),
  project_history: (args) => (typeof args.action === "string" ? (HISTORY[args.action]?.(args) ?? null) : null),
  // Browser
  browser_navigate: on("Open", "url"),
  browse_page: on("Open", "url"),
  browser_snapshot: (args) => BROWSER_READS[String(args.kind ?? "snapshot")] ?? "Read the page",
  browser_inspect: (args) => BROWSER_READS[String(args.method ?? "snapshot")] ?? "Inspect the page",
  browser_action: browserAction,
  // Memory and chats
  search_project_memory: searching("Search memory for", "query", "Search memory"),
  learn_project_memory: (args) => (quoted(args.topic) ? `Remember ${quoted(args.topic)}` : quoted(args.quote) ? `Remember ${quoted(args.quote)}` : "Remember"),
  project_memory_handoff: fixed("Read the memory handoff"),
  record_project_outcome: (args) => (short(args.verdict) ? `Record the outcome: ${short(args.verdict).replace(/_/g, " ")}` : "Record the outcome"),
  recommend_project_worker: fixed("Recommend a worker"),
  search_project_chats: searching("Search chats for", "query", "Search chats"),
  search_current_chat: searching("Search this chat for", "query", "Search this chat"),
  read_chat_handoff: fixed("Read the chat handoff"),
  list_tool_results: searching("Find saved results for", "query", "List saved results"),
  read_tool_result: fixed("Read a saved result"),
  update_plan: fixed("Update the plan"),
  // Work board
  project_work_list: searching("Find work items for", "query", "List work items"),
  project_work_get: item("Read", "work item"),
  project_work_update: item("Update", "work item"),
  project_work_delete_item: item("Delete", "work item"),
  project_work_create_report: (args) => (quoted(args.title) ? `Write report ${quoted(args.title)}` : "Write a report"),
  project_work_report: (args) => (short(args.ref) ? `Read report ${short(args.ref)}` : "List reports"),
  project_work_close_report: item("Close", "report"),
  project_work_reopen_report: item("Reopen", "report"),
  project_work_delete_report: item("Delete", "report"),
  project_work_run_check: on("Run check", "command"),
  project_work_check_status: fixed("Check a check's run"),
  // MCP
  mcp_call: (args) => {
    const name = short(args.name);
    if (!name) return null;
    return short(args.serverId) ? `Call ${name} on ${short(args.serverId)}` : `Call ${name}`;
  },
  mcp_resource: mcpResource,
  mcp_search: searching("Find MCP tools for", "query", "Find MCP tools"),
  // Subagents and workers
  agent_spawn: (args) => (quoted(args.name) ? `Start subagent ${quoted(args.name)}` : "Start a subagent"),
  agent_list: fixed("List subagents"),
  agent_wait: fixed("Wait for a subagent"),
  agent_stop: fixed("Stop a subagent"),
  worker_assign: (args) =>
    quoted(args.title) ? `Assign ${quoted(args.title)}` : quoted(args.instructions) ? `Assign ${quoted(args.instructions)}` : "Assign a worker",
  worker_wait: fixed("Wait for a worker"),
  worker_stop: fixed("Stop a worker"),
  // Secrets
  secret_list: fixed("List secrets"),
  secret_action: secretAction,
};

// The tools of a native session (Claude Code's), reported by their own names.
const NATIVE: Record<string, Titler> = {
  Bash: on("Run", "command"),
  PowerShell: on("Run", "command"),
  Read: on("Read", "file_path"),
  Write: on("Write", "file_path"),
  Edit: on("Edit", "file_path"),
  MultiEdit: on("Edit", "file_path"),
  NotebookEdit: on("Edit", "notebook_path"),
  Glob: searching("Find files matching", "pattern", "Find files"),
  Grep: searching("Search files for", "pattern", "Search files"),
  LS: on("List", "path"),
  WebFetch: on("Open", "url"),
  WebSearch: searching("Search the web for", "query", "Search the web"),
  Task: (args) => (quoted(args.description) ? `Start subagent ${quoted(args.description)}` : "Start a subagent"),
  TodoWrite: fixed("Update the plan"),
};

/** Whether `tool` is a native session's tool this table names. */
export function isNativeTool(tool: string): boolean {
  return Object.hasOwn(NATIVE, tool);
}

/**
 * The title of a call of `tool` with `args` (null when the arguments are not
 * known): what it does and to what, else the tool's name.
 */
export function toolTitle(tool: string, args: unknown): string {
  const titler = Object.hasOwn(TITLES, tool) ? TITLES[tool] : Object.hasOwn(NATIVE, tool) ? NATIVE[tool] : undefined;
  const given = args !== null && typeof args === "object" && !Array.isArray(args) ? (args as Args) : {};
  return (titler && titler(given)) || tool || "Tool";
}
