// The real OpenSSH server of tests/fakes/sshd_server.py for the page tests
// that reach an SFTP server through the engine.
import { spawn, type ChildProcess } from "node:child_process";
import { join } from "node:path";
import { REPOSITORY } from "../support/ui-dev";
import { waitFor } from "./support";

export interface Sshd {
  process: ChildProcess;
  port: number;
  user: string;
  password: string;
  fingerprint: string;
}

/** The server on a free port, serving FOLDER's configuration, as USER: a user of the test file's own (the common one
 * may be held by the engine's SFTP tests running beside it). It runs until its standard input ends. */
export async function startSshd(folder: string, user: string): Promise<Sshd> {
  const child = spawn("/usr/bin/python3", [join(REPOSITORY, "tests/fakes/sshd_server.py"), "--folder", folder, "--port", "0", "--user", user], {
    stdio: ["pipe", "pipe", "pipe"],
  });
  let out = "";
  let errors = "";
  child.stdout!.on("data", (chunk) => (out += chunk));
  child.stderr!.on("data", (chunk) => (errors += chunk));
  const line = await waitFor(
    () => {
      if (child.exitCode !== null) throw new Error(`sshd_server.py ended: ${errors}`);
      return out.split("\n").find((entry) => entry.startsWith("{"));
    },
    "the SSH server's ready line",
    30_000,
  );
  return { process: child, ...(JSON.parse(line) as Omit<Sshd, "process">) };
}

export async function stopSshd(server: Sshd | undefined): Promise<void> {
  if (!server || server.process.exitCode !== null) return;
  const ended = new Promise((done) => server.process.once("exit", done));
  server.process.stdin!.end();
  await ended;
}
