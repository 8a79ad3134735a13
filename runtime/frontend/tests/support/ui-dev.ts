// Page tests through the browser bridge: starts scripts/ui-dev on a given
// engine and runtime folder (BRACKMOOR_TEST_ENGINE, BRACKMOOR_TEST_RUNTIME;
// by default the build folder's) with a fresh data folder, opens the page
// in Debian's Chromium (headless, never a downloaded browser) and gives the
// test the page, the bridge's address and the engine's log.
import { spawn, type ChildProcess } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, readdirSync, readlinkSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium, type Browser, type BrowserContext, type Page } from "playwright-core";

export const REPOSITORY = resolve(fileURLToPath(new URL("../../../..", import.meta.url)));
export const TEST_PAGE = join(REPOSITORY, "runtime/frontend/tests/ui-dev/page");
const ADDRESS_LINE = /^Open (http:\/\/127\.0\.0\.1:(\d+)\/\?token=([0-9a-f]+))$/m;

export interface UiDevOptions {
  /** The folder served instead of the runtime's frontend group. */
  frontend?: string;
  /** Paths that answer every file dialog (--dialog-answer). */
  dialogAnswers?: string[];
  /** More arguments for scripts/ui-dev. */
  args?: string[];
  /** More environment for the bridge and the engine. */
  env?: Record<string, string>;
  /** Whether to open the main window's page (default true). */
  open?: boolean;
  /** How long the bridge may take to say it is ready. */
  readyMs?: number;
  /** Writes into the fresh data folder before the engine starts (a workspace.json, for one). */
  prepare?: (data: string) => void;
}

export interface LogRecord {
  [key: string]: unknown;
}

/** Waits until `condition()` holds, failing after `timeoutMs` with `what`. */
export async function waitFor<T>(condition: () => T | Promise<T>, what: string, timeoutMs = 15_000): Promise<NonNullable<T>> {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await condition();
    if (value) return value as NonNullable<T>;
    if (Date.now() > deadline) throw new Error(`${what} did not happen within ${timeoutMs} ms`);
    await new Promise((done) => setTimeout(done, 25));
  }
}

export function chromiumPath(): string {
  const given = process.env.BRACKMOOR_CHROMIUM;
  if (given) return given;
  for (const folder of (process.env.PATH ?? "").split(":")) {
    for (const name of ["chromium", "chromium-browser"]) {
      const path = join(folder, name);
      if (folder && existsSync(path)) return path;
    }
  }
  return "/usr/bin/chromium";
}

export class UiDevSession {
  readonly pages: Page[] = [];
  browser: Browser | null = null;
  context: BrowserContext | null = null;
  private errors = "";
  readonly exited: Promise<number | null>;

  constructor(
    readonly process: ChildProcess,
    readonly data: string,
    readonly address: string,
    readonly port: number,
    readonly token: string,
    readonly engine: string,
    errors: { text: () => string },
  ) {
    this.readErrors = errors.text;
    this.exited = new Promise((done) => process.once("exit", (code) => done(code)));
  }

  private readErrors: () => string;

  get origin(): string {
    return `http://127.0.0.1:${this.port}`;
  }

  /** The main window's page, once open. */
  get page(): Page {
    const page = this.pages[0];
    if (!page) throw new Error("no page is open");
    return page;
  }

  /** What the bridge and the engine wrote on standard error. */
  stderr(): string {
    return this.readErrors();
  }

  /** The engine's own log, a record a line. */
  engineLog(): LogRecord[] {
    const path = join(this.data, "logs", "agent-service.log");
    if (!existsSync(path)) return [];
    return readFileSync(path, "utf8")
      .split("\n")
      .filter((line) => line.trim())
      .map((line) => JSON.parse(line) as LogRecord);
  }

  /** The ids of the engines the bridge runs now: its children started from `engine`. */
  enginePids(): number[] {
    const pid = this.process.pid;
    if (pid === undefined) return [];
    const found: number[] = [];
    for (const task of readdirSync(`/proc/${pid}/task`)) {
      let children = "";
      try {
        children = readFileSync(`/proc/${pid}/task/${task}/children`, "utf8");
      } catch {
        continue;
      }
      for (const child of children.split(" ").filter(Boolean).map(Number)) {
        try {
          const command = readFileSync(`/proc/${child}/cmdline`, "utf8").split("\0");
          if (command.includes(this.engine) || readlinkSync(`/proc/${child}/exe`) === this.engine) found.push(child);
        } catch {
          // ended meanwhile
        }
      }
    }
    return found;
  }

  /** Opens `path` of the bridge (the token goes with it) in a new page. */
  async open(path = "/"): Promise<Page> {
    if (!this.context) {
      this.browser = await chromium.launch({ executablePath: chromiumPath(), headless: true });
      this.context = await this.browser.newContext({ viewport: { width: 1100, height: 760 } });
    }
    const page = await this.context.newPage();
    const separator = path.includes("?") ? "&" : "?";
    await page.goto(`${this.origin}${path}${separator}token=${this.token}`);
    await page.waitForFunction(() => Boolean((window as unknown as { __BRACKMOOR_IPC__?: unknown }).__BRACKMOOR_IPC__));
    this.pages.push(page);
    return page;
  }

  /** `__BRACKMOOR_IPC__.invoke(name, args)` in `page`: {value} or {error}. */
  async invoke(name: string, args?: unknown, page: Page = this.page): Promise<{ value?: unknown; error?: string }> {
    return page.evaluate(
      async ([name, args]) => {
        const ipc = (window as unknown as { __BRACKMOOR_IPC__: { invoke(n: string, a?: unknown): Promise<unknown> } }).__BRACKMOOR_IPC__;
        try {
          return { value: await ipc.invoke(name as string, args) };
        } catch (error) {
          return { error: error instanceof Error ? error.message : String(error) };
        }
      },
      [name, args] as const,
    );
  }

  /** The engine's answer to `method` through desktop_invoke from the main window. */
  async call(method: string, args?: unknown, page: Page = this.page) {
    return this.invoke("desktop_invoke", { channel: "brackmoor:invoke", method, args }, page);
  }

  /** Ends the bridge with SIGTERM, closes the browser and removes the data folder. */
  async close(): Promise<void> {
    await this.browser?.close();
    if (this.process.exitCode === null && this.process.signalCode === null) this.process.kill("SIGTERM");
    await this.exited;
    rmSync(this.data, { recursive: true, force: true });
  }
}

/**
 * The session of a started bridge (or of a program that starts one and says
 * its ready line the same way) once its ready line comes; the data folder is
 * removed when it ends first or stays silent.
 */
export async function readySession(child: ChildProcess, data: string, engine: string, readyMs: number): Promise<UiDevSession> {
  let out = "";
  let errors = "";
  child.stdout?.on("data", (chunk) => (out += chunk));
  child.stderr?.on("data", (chunk) => (errors += chunk));
  let ended = false;
  child.once("exit", () => (ended = true));
  let match: RegExpExecArray | null = null;
  try {
    await waitFor(() => (match = ADDRESS_LINE.exec(out)) ?? ended, "the bridge's ready line", readyMs);
  } catch (error) {
    child.kill("SIGTERM");
    rmSync(data, { recursive: true, force: true });
    throw error;
  }
  if (!match) {
    rmSync(data, { recursive: true, force: true });
    throw new Error(`the bridge ended before it was ready:\n${errors}`);
  }
  const [, address, port, token] = match as RegExpExecArray;
  return new UiDevSession(child, data, address!, Number(port), token!, engine, { text: () => errors });
}

/** Starts scripts/ui-dev and, unless told otherwise, opens its main page. */
export async function startUiDev(options: UiDevOptions = {}): Promise<UiDevSession> {
  let engine = resolve(REPOSITORY, process.env.BRACKMOOR_TEST_ENGINE ?? "build/engine/brackmoor_engine");
  const runtime = resolve(REPOSITORY, process.env.BRACKMOOR_TEST_RUNTIME ?? "build/dev-runtime");
  const data = mkdtempSync(join(tmpdir(), "ui-dev-data-"));
  options.prepare?.(data);
  // It ends with this process's end however that comes (a run killed
  // from outside runs no teardown): its input is a pipe from here.
  const args = ["scripts/ui-dev", "--engine", engine, "--runtime", runtime, "--end-with-input"];
  if (options.frontend) args.push("--frontend", options.frontend);
  for (const path of options.dialogAnswers ?? []) args.push("--dialog-answer", path);
  args.push(...(options.args ?? []));
  // An --engine among the test's own arguments is the one started.
  const given = options.args?.indexOf("--engine") ?? -1;
  if (given >= 0 && options.args?.[given + 1]) engine = resolve(options.args[given + 1]!);
  const child = spawn("bash", args, {
    cwd: REPOSITORY,
    env: {
      ...process.env,
      BRACKMOOR_DATA_DIR: data,
      // The start-up catalogue refresh stays on loopback.
      BRACKMOOR_OPENROUTER_API_BASE: "https://127.0.0.1:9/api/v1",
      ...options.env,
    },
    stdio: ["pipe", "pipe", "pipe"],
  });
  const session = await readySession(child, data, engine, options.readyMs ?? 30_000);
  if (options.open !== false) await session.open("/");
  return session;
}
