// Builds the front end once for all page test files into a scratch folder,
// names it to them in BRACKMOOR_TEST_FRONTEND, and removes it at the end.
// A BRACKMOOR_TEST_FRONTEND given from outside is used as it is.
import { spawnSync } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";

export default function setup(): () => void {
  if (process.env.BRACKMOOR_TEST_FRONTEND) return () => undefined;
  const out = mkdtempSync(join(tmpdir(), "main-ui-dist-"));
  const run = spawnSync("npx", ["vite", "build", "--logLevel", "error"], {
    cwd: resolve(__dirname, "../.."),
    env: { ...process.env, BRACKMOOR_FRONTEND_OUT: out },
    encoding: "utf8",
  });
  if (run.status !== 0) throw new Error(`the front end did not build:\n${run.stdout}${run.stderr}`);
  process.env.BRACKMOOR_TEST_FRONTEND = out;
  return () => rmSync(out, { recursive: true, force: true });
}
