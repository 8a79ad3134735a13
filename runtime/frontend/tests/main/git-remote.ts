// A Git remote for the Git panel's page test: git's own `git http-backend`
// behind a loopback HTTPS server on a free port, with the test CA's
// certificate. The engine only takes https://HOST/OWNER/REPO addresses with
// no port, so the git it runs is a wrapper that sends those addresses here
// (url.<here>.insteadOf) for everything but `git remote`, and trusts the test CA.
import { spawn, spawnSync } from "node:child_process";
import { chmodSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { createServer, type Server } from "node:https";
import type { AddressInfo } from "node:net";
import { join } from "node:path";

export class GitRemote {
  private constructor(
    private readonly server: Server,
    readonly root: string,
    readonly port: number,
  ) {}

  static async start(root: string, certs: string): Promise<GitRemote> {
    mkdirSync(root, { recursive: true });
    const server = createServer({ key: readFileSync(join(certs, "server.key")), cert: readFileSync(join(certs, "server.pem")) }, (request, response) => {
      const url = new URL(request.url ?? "/", "https://remote");
      const env: Record<string, string> = {
        PATH: "/usr/bin:/bin",
        HOME: root,
        GIT_CONFIG_NOSYSTEM: "1",
        GIT_CONFIG_GLOBAL: "/dev/null",
        GIT_PROJECT_ROOT: root,
        GIT_HTTP_EXPORT_ALL: "1",
        PATH_INFO: decodeURIComponent(url.pathname),
        QUERY_STRING: url.search.slice(1),
        REQUEST_METHOD: request.method ?? "GET",
        CONTENT_TYPE: String(request.headers["content-type"] ?? ""),
        REMOTE_USER: "ada",
        REMOTE_ADDR: "127.0.0.1",
      };
      if (request.headers["content-encoding"]) env.HTTP_CONTENT_ENCODING = String(request.headers["content-encoding"]);
      if (request.headers["git-protocol"]) env.GIT_PROTOCOL = String(request.headers["git-protocol"]);
      const backend = spawn("git", ["http-backend"], { env, stdio: ["pipe", "pipe", "ignore"] });
      const out: Buffer[] = [];
      backend.stdout.on("data", (chunk: Buffer) => out.push(chunk));
      backend.on("close", () => {
        const whole = Buffer.concat(out);
        const end = whole.indexOf("\r\n\r\n");
        const head = whole.subarray(0, Math.max(end, 0)).toString("latin1").split("\r\n").filter(Boolean);
        let status = 200;
        const headers: Record<string, string> = {};
        for (const line of head) {
          const [name, ...rest] = line.split(":");
          const value = rest.join(":").trim();
          if (name!.toLowerCase() === "status") status = Number.parseInt(value, 10);
          else headers[name!] = value;
        }
        response.writeHead(status, headers);
        response.end(end < 0 ? whole : whole.subarray(end + 4));
      });
      request.pipe(backend.stdin);
    });
    await new Promise<void>((done) => server.listen(0, "127.0.0.1", done));
    return new GitRemote(server, root, (server.address() as AddressInfo).port);
  }

  /** A bare repository at `path` under the root that takes pushes. */
  bare(path: string): string {
    const folder = join(this.root, path);
    spawnSync("git", ["init", "-q", "--bare", "-b", "main", folder]);
    spawnSync("git", ["--git-dir", folder, "config", "http.receivepack", "true"]);
    return folder;
  }

  /** The git the engine runs: addresses on `host` come here, and the test CA is trusted. */
  wrapper(folder: string, host: string, certs: string): string {
    const path = join(folder, "git-to-remote");
    // `git remote` shows the addresses as they are kept, so the engine's check of them sees the host's.
    writeFileSync(
      path,
      `#!/bin/sh\nexport GIT_SSL_CAINFO='${join(certs, "ca.pem")}'\n` +
        `case " $* " in *" remote "*) exec /usr/bin/git "$@";; esac\n` +
        `exec /usr/bin/git -c 'url.https://127.0.0.1:${this.port}/.insteadOf=https://${host}/' "$@"\n`,
    );
    chmodSync(path, 0o755);
    return path;
  }

  async stop(): Promise<void> {
    await new Promise((done) => this.server.close(done));
  }
}
