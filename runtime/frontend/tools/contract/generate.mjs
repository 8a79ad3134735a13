#!/usr/bin/env node
// Writes the page's copy of its contract with the engine and the shell from
// what the built programs print, or checks the committed copy against them:
//   src/api/served.ts          from `brackmoor_engine --methods`
//   src/api/shell-access.json  from `brackmoor_live_native --page-access`
//
//   node tools/contract/generate.mjs [--check] [--engine PATH] [--shell PATH]
//
// Each program given is read; with --check nothing is written and the exit
// status is 1 when a committed file differs from what it would be.
import { execFileSync } from "node:child_process";
import { readFileSync, writeFileSync } from "node:fs";
import { dirname, join, relative } from "node:path";
import { fileURLToPath } from "node:url";
import { parseEngineList, parsePageAccess, servedModule, shellAccessJson } from "./contract.mjs";

const frontend = join(dirname(fileURLToPath(import.meta.url)), "..", "..");
const SERVED = join(frontend, "src", "api", "served.ts");
const SHELL_ACCESS = join(frontend, "src", "api", "shell-access.json");

function usage(text) {
  process.stderr.write(`${text}\nusage: generate.mjs [--check] [--engine PATH] [--shell PATH]\n`);
  process.exit(2);
}

const options = { check: false, engine: null, shell: null };
const argv = process.argv.slice(2);
for (let i = 0; i < argv.length; i += 1) {
  const arg = argv[i];
  if (arg === "--check") options.check = true;
  else if (arg === "--engine" || arg === "--shell") {
    const value = argv[++i];
    if (!value) usage(`${arg} needs a path`);
    options[arg.slice(2)] = value;
  } else usage(`unknown argument ${arg}`);
}
if (!options.engine && !options.shell) usage("name --engine, --shell or both");

// The programs print and end at once; no display, data folder or network.
function printed(program, flag) {
  try {
    return execFileSync(program, [flag], { encoding: "utf8", timeout: 60_000, stdio: ["ignore", "pipe", "pipe"] });
  } catch (error) {
    const said = error.stderr ? String(error.stderr).trim() : "";
    process.stderr.write(`${program} ${flag} failed: ${said || error.message}\n`);
    process.exit(1);
  }
}

const outputs = [];
if (options.engine) outputs.push([SERVED, servedModule(parseEngineList(printed(options.engine, "--methods")))]);
if (options.shell) outputs.push([SHELL_ACCESS, shellAccessJson(parsePageAccess(printed(options.shell, "--page-access")))]);

let stale = 0;
for (const [file, text] of outputs) {
  const name = relative(frontend, file);
  if (!options.check) {
    writeFileSync(file, text);
    process.stderr.write(`wrote ${name}\n`);
    continue;
  }
  let committed = null;
  try {
    committed = readFileSync(file, "utf8");
  } catch {}
  if (committed === text) continue;
  stale += 1;
  // The lines each side alone has: a name served or taken away shows at once.
  const now = new Set(text.split("\n"));
  const before = new Set((committed ?? "").split("\n"));
  const only = (a, b) => [...a].filter((line) => !b.has(line) && line.trim());
  for (const line of only(before, now)) process.stderr.write(`- ${line}\n`);
  for (const line of only(now, before)) process.stderr.write(`+ ${line}\n`);
  process.stderr.write(
    `${name} is not what the built program prints; write it again with\n` +
      `  node tools/contract/generate.mjs ${options.engine && file === SERVED ? `--engine ${options.engine}` : `--shell ${options.shell}`}\n` +
      `and commit it with the change that made it differ.\n`,
  );
}
process.exit(stale ? 1 : 0);
