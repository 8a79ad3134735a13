#!/usr/bin/env node
// The browser bridge for development and tests (scripts/ui-dev): the real
// engine behind a stand-in for the desktop program, with the front end
// served on 127.0.0.1 to any browser and the page API carried over a
// WebSocket. Once the engine has shown its main window it prints one line,
// "Open http://127.0.0.1:PORT/?token=TOKEN", on standard output; its own
// notes go to standard error. Ctrl+C or SIGTERM ends the engine and the
// bridge.
import { resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { parseArgs } from "node:util";
import { Desktop } from "./desktop.mjs";
import { BridgeServer } from "./server.mjs";

const USAGE = `usage: main.mjs --engine PATH --runtime DIR --data DIR [options]
  --engine PATH          the brackmoor_engine to start
  --runtime DIR          its runtime folder (the development runtime)
  --data DIR             the data folder
  --frontend DIR         serve this folder instead of the runtime's frontend group
  --dev                  serve Vite's development server for runtime/frontend (or for
                         the --frontend folder), so a change shows at once
  --port N               the port on 127.0.0.1 (0, the default, takes a free one)
  --dialog-answer PATH   answer every file dialog with PATH (given again: the paths of a
                         multiple choice), confirm error dialogs and cancel Open With
  --end-with-input       end, as on SIGTERM, once standard input ends (a test that
                         started it on a pipe ended, however it ended)`;

function fail(text) {
  process.stderr.write(`ui-dev: ${text}\n${USAGE}\n`);
  process.exit(2);
}

function options() {
  let parsed;
  try {
    parsed = parseArgs({
      options: {
        engine: { type: "string" },
        runtime: { type: "string" },
        data: { type: "string" },
        frontend: { type: "string" },
        dev: { type: "boolean", default: false },
        port: { type: "string", default: "0" },
        "dialog-answer": { type: "string", multiple: true },
        "end-with-input": { type: "boolean", default: false },
        help: { type: "boolean", default: false },
      },
    }).values;
  } catch (error) {
    fail(error.message);
  }
  if (parsed.help) {
    process.stdout.write(USAGE + "\n");
    process.exit(0);
  }
  for (const name of ["engine", "runtime", "data"]) if (!parsed[name]) fail(`--${name} is needed`);
  const port = Number(parsed.port);
  if (!/^\d+$/.test(parsed.port) || port > 65535) fail(`--port takes 0 to 65535, not ${parsed.port}`);
  const frontend = parsed.frontend ? resolve(parsed.frontend) : null;
  const devRoot = parsed.dev ? (frontend ?? fileURLToPath(new URL("../..", import.meta.url))) : null;
  return {
    engine: resolve(parsed.engine),
    runtime: resolve(parsed.runtime),
    data: resolve(parsed.data),
    frontendRoot: frontend ?? devRoot,
    fixedFrontend: Boolean(parsed.frontend || parsed.dev),
    dialogAnswers: parsed["dialog-answer"] ? parsed["dialog-answer"].map((path) => resolve(path)) : null,
    port,
    devRoot,
    endWithInput: parsed["end-with-input"],
  };
}

async function main() {
  const given = options();
  const desktop = new Desktop({ ...given, env: process.env });
  const server = new BridgeServer({ desktop, port: given.port, dev: given.devRoot });
  try {
    await server.listen();
  } catch (error) {
    process.stderr.write(`ui-dev: cannot listen on 127.0.0.1:${given.port}: ${error.message}\n`);
    process.exit(1);
  }

  let ending = null;
  const end = (code, ask) => {
    ending ??= (async () => {
      await desktop.shutdown({ ask });
      await server.close();
      process.exit(code);
    })();
    return ending;
  };
  desktop.on("exit", (code) => end(code, false));
  desktop.once("ready", () => {
    process.stderr.write(
      `ui-dev: the engine runs (${given.engine}); data folder ${given.data}; serving ` +
        `${given.devRoot ? "Vite's development server for " + given.devRoot : desktop.frontendRoot}\n`,
    );
    process.stdout.write(`Open ${server.address}\n`);
  });
  for (const signal of ["SIGINT", "SIGTERM", "SIGHUP"]) process.on(signal, () => end(0, true));
  if (given.endWithInput) {
    process.stdin.on("end", () => end(0, true));
    process.stdin.on("error", () => end(0, true));
    process.stdin.resume();
  }
  desktop.startEngine();
}

main();
