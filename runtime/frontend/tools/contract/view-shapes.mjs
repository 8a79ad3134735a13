#!/usr/bin/env node
// Holds the page's types (src/api/types.ts) to what the built engine sends:
// the engine starts on a scratch data folder, a workspace is made in it by
// the page's own operations and one real turn against the scripted model
// server (tests/fakes), and every answer the types describe is checked
// against them. It fails when a member the types name is missing where they
// say it is always there, or is of another JSON type, or when no answer held
// a member the types name at all (the seed must reach every member, so a
// renamed optional one shows too).
//
//   node tools/contract/view-shapes.mjs --engine PATH --runtime DIR
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { startModelServer } from "../../tests/support/fake-model.mjs";
import { EngineLink } from "../ui-dev/engine-link.mjs";
import { readShapes, ShapeCheck } from "./shapes.mjs";
import { seedChatTurns, seedWorkspaceFile } from "./view-seed.mjs";

const frontend = join(dirname(fileURLToPath(import.meta.url)), "..", "..");
const TYPES = join(frontend, "src", "api", "types.ts");
const BOUND_MS = 30_000;

// Each answer the check reads, the type the page reads it as, and how it is asked.
const ANSWERS = [
  { name: "boot-ready", type: "BootReady" },
  { name: "lock-state", type: "LockState" },
  { name: "state", type: "WorkspaceView" },
  { name: "activity-detail", type: "ActivityDetail" },
  { name: "tool-result", type: "ToolResultPage" },
  { name: "change-preview", type: "ChangePreview" },
];

function usage(text) {
  process.stderr.write(`${text}\nusage: view-shapes.mjs --engine PATH --runtime DIR\n`);
  process.exit(2);
}

const options = { engine: null, runtime: null };
const argv = process.argv.slice(2);
for (let i = 0; i < argv.length; i += 1) {
  const key = argv[i].replace(/^--/, "");
  if (!(key in options) || !argv[i + 1]) usage(`unknown or empty argument ${argv[i]}`);
  options[key] = argv[++i];
}
if (!options.engine || !options.runtime) usage("name --engine and --runtime");

/** Resolves once `condition()` holds, or fails naming `what`. */
async function waitFor(condition, what) {
  const end = Date.now() + BOUND_MS;
  for (;;) {
    const found = condition();
    if (found) return found;
    if (Date.now() > end) throw new Error(`no ${what} within ${BOUND_MS / 1000} s`);
    await new Promise((done) => setTimeout(done, 20));
  }
}

/** The engine with the desktop program's side of its link played just enough for the main window's calls. */
function startEngine(data) {
  const link = new EngineLink({ engine: options.engine, runtime: options.runtime, data }).start();
  const events = [];
  link.on("event", (event) => events.push(event.value));
  link.on("host", (request) => {
    const args = request.args ?? {};
    if (request.method === "update-ready") return link.answerHost(request, { value: { ready: true, version: args.version } });
    if (request.method === "memory") return link.answerHost(request, { value: [] });
    link.answerHost(request, { value: true });
  });
  const call = async (method, args = {}) => {
    const answer = await link.call({ type: "invoke", window: "main", channel: "brackmoor:invoke", method, args });
    if (answer.error) throw new Error(`${method}: ${answer.error}`);
    if (answer.value?.ok !== true) throw new Error(`${method}: ${answer.value?.error ?? JSON.stringify(answer.value)}`);
    return answer.value.value;
  };
  return { link, events, call };
}

async function main() {
  const scratch = mkdtempSync(join(tmpdir(), "view-shapes-"));
  const data = join(scratch, "data");
  const project = join(scratch, "project");
  let model = null;
  let engine = null;
  try {
    const shapes = readShapes(
      TYPES,
      ANSWERS.map((answer) => answer.type),
    );
    seedWorkspaceFile(data, project);
    model = await startModelServer(scratch, seedChatTurns.modelSteps, { errors: "inherit" });
    engine = startEngine(data);
    const answers = await seedChatTurns.run({ ...engine, waitFor, baseUrl: model.baseUrl, project });
    const check = new ShapeCheck();
    for (const { name, type } of ANSWERS) {
      if (!(name in answers)) throw new Error(`the seed asked no "${name}"`);
      for (const value of Array.isArray(answers[name]) ? answers[name] : [answers[name]]) check.check(value, shapes[type], name);
    }
    const roots = Object.fromEntries(ANSWERS.map(({ name, type }) => [name, shapes[type]]));
    const unheld = check.unheld(roots);
    for (const fault of check.faults) process.stderr.write(`${fault}\n`);
    for (const member of unheld) process.stderr.write(`no answer of the seeded workspace held ${member}\n`);
    if (check.faults.length || unheld.length) {
      process.stderr.write(
        `The engine's answers differ from src/api/types.ts: mend the engine or the types; a member no answer held needs ` +
          `the seed (tools/contract/view-seed.mjs) to reach it.\n`,
      );
      return 1;
    }
    return 0;
  } finally {
    await engine?.link.stop();
    model?.child.kill("SIGTERM");
    if (process.env.VIEW_SHAPES_KEEP) process.stderr.write(`kept ${scratch}\n`);
    else rmSync(scratch, { recursive: true, force: true });
  }
}

main().then(
  (code) => process.exit(code),
  (error) => {
    process.stderr.write(`view-shapes: ${error.message}\n`);
    process.exit(1);
  },
);
