// For the remote access page tests: a runtime folder whose frontend group is
// the front end built from this worktree, with the remote page and the
// shared rendering laid in as the full build lays them, so the engine's
// remote server serves what this worktree builds. The rest of the runtime
// is linked from the one the tests name.
import { spawnSync } from "node:child_process";
import { cpSync, mkdirSync, readdirSync, statSync, symlinkSync } from "node:fs";
import { createServer } from "node:net";
import { join, relative, resolve } from "node:path";
import { REPOSITORY } from "../support/ui-dev";
import { builtFrontend, FRONTEND } from "./support";

/** What the remote server serves, as files of the frontend group. */
export const SERVED = [
  "lib/quen-ui/fonts/dm-serif-display-italic-latin-ext.woff2",
  "lib/quen-ui/fonts/dm-serif-display-italic-latin.woff2",
  "lib/quen-ui/script.js",
  "lib/quen-ui/styles.css",
  "src/pet-format.mjs",
  "src/remote-ui/index.html",
  "src/remote-ui/script.js",
  "src/remote-ui/styles.css",
];

/** The files under the frontend group's lib/quen-ui, src/remote-ui and src/pet-format.mjs, sorted. */
export function servedFiles(frontend: string): string[] {
  const found: string[] = [];
  const walk = (path: string) => {
    if (statSync(path).isDirectory()) for (const name of readdirSync(path)) walk(join(path, name));
    else found.push(relative(frontend, path));
  };
  for (const part of ["lib/quen-ui", "src/remote-ui", "src/pet-format.mjs"]) walk(join(frontend, part));
  return found.sort();
}

/** FOLDER/runtime: the tests' runtime with this worktree's whole front end as its frontend group. */
export function remoteRuntime(folder: string): { folder: string; frontend: string } {
  const source = resolve(REPOSITORY, process.env.BRACKMOOR_TEST_RUNTIME ?? "build/dev-runtime");
  const runtime = join(folder, "runtime");
  const payload = join(runtime, "payload");
  mkdirSync(payload, { recursive: true });
  // The engine takes the folder's own files only as regular files.
  for (const name of readdirSync(source)) if (name !== "payload") cpSync(join(source, name), join(runtime, name));
  for (const name of readdirSync(join(source, "payload"))) if (name !== "frontend") symlinkSync(join(source, "payload", name), join(payload, name));
  const frontend = join(payload, "frontend");
  cpSync(builtFrontend(), frontend, { recursive: true });
  for (const config of ["vite.quen.config.ts", "vite.remote.config.ts"]) {
    const run = spawnSync("npx", ["vite", "build", "--config", config, "--logLevel", "error"], {
      cwd: FRONTEND,
      env: { ...process.env, BRACKMOOR_FRONTEND_OUT: frontend },
      encoding: "utf8",
    });
    if (run.status !== 0) throw new Error(`${config} did not build:\n${run.stdout}${run.stderr}`);
  }
  return { folder: runtime, frontend };
}

/** A loopback port nothing listens on just now. */
export function freePort(): Promise<number> {
  return new Promise((done, fail) => {
    const server = createServer();
    server.once("error", fail);
    server.listen(0, "127.0.0.1", () => {
      const address = server.address();
      server.close(() => (typeof address === "object" && address ? done(address.port) : fail(new Error("no port"))));
    });
  });
}
