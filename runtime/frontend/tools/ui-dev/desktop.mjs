// The desktop program's side of the engine link, played for pages in a
// browser: the windows the engine creates (each shown by the browser pages
// that load it), the host requests answered as the desktop program answers
// them, the pages' commands with their access checks, and the engine's
// start, death and restart.
import { spawn } from "node:child_process";
import { randomBytes } from "node:crypto";
import { EventEmitter } from "node:events";
import { readFileSync, realpathSync } from "node:fs";
import { dirname, resolve } from "node:path";
import { EngineLink, TEXTS as LINK_TEXTS } from "./engine-link.mjs";
import {
  EVENT_CHANNEL,
  MAIN_WINDOW,
  NATIVE_EVENT,
  STOPPED_EVENT,
  TEXTS,
  externalLinkTarget,
  invalidArgumentsText,
  isPetLabel,
  judgeOperation,
  notAvailableText,
  refuseEvalResult,
  refuseInvoke,
  refuseRestart,
  unsupportedHostMethodText,
} from "./page-access.mjs";

const PRODUCT_NAME = "Wrenhollow";
const WINDOW_ACTIONS = new Set(["show", "hide", "focus", "restore", "destroy", "drag", "title", "bounds", "reload", "devtools", "workspaces", "ignore-mouse"]);
const START_WATCHDOG_MS = 180_000;
const ERRNO_TEXTS = {
  ENOENT: "No such file or directory",
  EACCES: "Permission denied",
  ENOTDIR: "Not a directory",
  ELOOP: "Too many levels of symbolic links",
  ENAMETOOLONG: "File name too long",
};

const isObject = (value) => value !== null && typeof value === "object" && !Array.isArray(value);
const member = (args, key) => (isObject(args) ? args[key] : undefined);
const textMember = (args, key) => (typeof member(args, key) === "string" ? member(args, key) : null);
const isId = (value) => Number.isInteger(value) && value >= 0;
const absentOrNull = (value) => value === undefined || value === null;
const ok = (value) => ({ value: value === undefined ? null : value });
const fail = (error) => ({ error });

/** Runs `program args` and resolves whether it ended with status 0, with its error output. */
function run(program, args, { timeoutMs = 10_000 } = {}) {
  return new Promise((done) => {
    let errors = "";
    let child;
    try {
      child = spawn(program, args, { stdio: ["ignore", "ignore", "pipe"] });
    } catch (error) {
      return done({ ok: false, text: error.message });
    }
    const timer = setTimeout(() => child.kill("SIGKILL"), timeoutMs);
    child.stderr.on("data", (chunk) => (errors += chunk));
    child.on("error", (error) => {
      clearTimeout(timer);
      done({ ok: false, text: error.message });
    });
    child.on("close", (code) => {
      clearTimeout(timer);
      done({ ok: code === 0, text: errors.trim().split("\n").pop() || "" });
    });
  });
}

function residentKib(pid) {
  try {
    const match = /^VmRSS:\s+(\d+)/m.exec(readFileSync(`/proc/${pid}/status`, "latin1"));
    return match ? Number(match[1]) : null;
  } catch {
    return null;
  }
}

function hostMemory() {
  try {
    const info = readFileSync("/proc/meminfo", "latin1");
    const total = /^MemTotal:\s+(\d+)/m.exec(info);
    const available = /^MemAvailable:\s+(\d+)/m.exec(info);
    if (!total || !available) return [0, 0];
    return [Number(total[1]) * 1024, Number(available[1]) * 1024];
  } catch {
    return [0, 0];
  }
}

/** What a file dialog's arguments ask for, as the desktop program reads them. */
export function readDialogOptions(args, save) {
  const properties = Array.isArray(member(args, "properties")) ? member(args, "properties") : [];
  const filters = [];
  for (const entry of Array.isArray(member(args, "filters")) ? member(args, "filters") : []) {
    const extensions = member(entry, "extensions");
    if (!Array.isArray(extensions)) continue;
    const kept = extensions.filter((e) => typeof e === "string" && e !== "*");
    if (kept.length) filters.push({ name: textMember(entry, "name") ?? "Files", extensions: kept });
  }
  const kind = save ? "save" : properties.includes("openDirectory") ? "folder" : properties.includes("multiSelections") ? "files" : "file";
  return { kind, title: textMember(args, "title"), defaultPath: textMember(args, "defaultPath"), filters };
}

export const fileDialogAnswer = (paths) => ({
  canceled: paths.length === 0,
  filePath: paths.length ? paths[0] : null,
  filePaths: paths,
});

/** The path "open-with-dialog" may open: absolute, without control characters. */
export function openWithPath(args) {
  const path = textMember(args, "path");
  if (path === null || !path.startsWith("/") || /[\u0000-\u001f\u007f-\u009f]/.test(path)) return null;
  return path;
}

export class Desktop extends EventEmitter {
  /**
   * options: engine, runtime, data, env, dialogAnswers (paths, or null for
   * the prompt), frontendRoot (null: the runtime's frontend group),
   * fixedFrontend (true when --frontend or --dev chose the folder).
   */
  constructor(options) {
    super();
    this.options = options;
    this.frontendRoot = options.frontendRoot ?? resolve(options.runtime, "payload", "frontend");
    this.link = null;
    this.windows = new Map(); // label -> {title}
    this.pages = new Set(); // connected pages: {label, send(message)}
    this.dialogs = new Map(); // id -> {kind, ..., answer(message)}
    this.evalScripts = new Map(); // key -> script text, served once
    this.clipboardCalls = new Map();
    this.nextDialog = 1;
    this.ready = false;
    this.exiting = false;
    this.quitSent = false;
    this.confirmed = false;
  }

  // -- the engine ---------------------------------------------------------
  startEngine() {
    const link = new EngineLink(this.options);
    this.link = link;
    this.confirmed = false;
    link.on("host", (request) => {
      if (this.link === link) this.answerHostRequest(link, request);
    });
    link.on("event", (event) => {
      if (this.link === link && this.windows.has(event.window)) this.emitTo(event.window, event.channel, event.value);
    });
    link.on("exit", (status) => {
      if (this.link === link) this.engineEnded(link, status);
    });
    link.start();
    clearTimeout(this.watchdog);
    this.watchdog = setTimeout(() => this.startUnconfirmed(link), START_WATCHDOG_MS);
    this.watchdog.unref();
    return link;
  }

  get connected() {
    return Boolean(this.link && this.link.connected);
  }

  engineEnded(link, status) {
    clearTimeout(this.watchdog);
    link.stop({ graceMs: 0 });
    if (this.exiting || this.quitSent) {
      // The engine ended after it was asked to: the program's end.
      this.emit("exit", 0);
      return;
    }
    if (!this.ready) {
      process.stderr.write(`ui-dev: ${TEXTS.exitedBeforeWindow}\n`);
      this.exiting = true;
      this.emit("exit", 1);
      return;
    }
    process.stderr.write(
      `ui-dev: the engine ended (${status.signal ? "signal " + status.signal : "status " + status.code}); ` + "the page can start a new one.\n",
    );
    this.emitToAll(STOPPED_EVENT, { message: TEXTS.serviceStopped });
  }

  // A start the engine never confirmed within the watchdog's time.
  async startUnconfirmed(link) {
    if (this.link !== link || this.confirmed || !link.connected) return;
    // This end is reported here, not as the engine's own.
    this.link = null;
    await link.stop();
    this.emitToAll(EVENT_CHANNEL, { type: "service-error", message: TEXTS.unconfirmedStart });
    if (!this.windows.has(MAIN_WINDOW)) {
      this.exiting = true;
      this.emit("exit", 1);
    }
  }

  /**
   * The program's end: the engine is asked to end ("app-quit") when `ask`
   * and nobody asked it yet, then stopped. Resolves once it has ended.
   */
  shutdown({ ask }) {
    this.shutdownDone ??= (async () => {
      this.exiting = true;
      clearTimeout(this.watchdog);
      for (const dialog of [...this.dialogs.values()]) dialog.settle(null);
      for (const id of [...this.clipboardCalls.keys()]) this.clipboardDone(id, TEXTS.noClipboard);
      if (!this.link) return;
      if (ask && !this.quitSent && this.link.connected) {
        this.quitSent = true;
        this.link.sendMessage({ type: "app-quit" });
      }
      await this.link.stop();
    })();
    return this.shutdownDone;
  }

  sendAppQuit() {
    this.quitSent = true;
    if (!this.link || this.link.sendMessage({ type: "app-quit" })) this.emit("exit", 0);
  }

  // -- pages ----------------------------------------------------------------
  attachPage(page) {
    this.pages.add(page);
    if (page.label === MAIN_WINDOW) for (const dialog of this.dialogs.values()) page.send(dialog.message);
  }

  detachPage(page) {
    this.pages.delete(page);
    for (const [id, call] of this.clipboardCalls) if (call.page === page) this.clipboardDone(id, TEXTS.noClipboard);
  }

  pagesOf(label) {
    return [...this.pages].filter((page) => page.label === label);
  }

  emitTo(label, channel, payload) {
    for (const page of this.pagesOf(label)) page.send({ type: "emit", channel, payload });
  }

  emitToAll(channel, payload) {
    for (const page of this.pages) page.send({ type: "emit", channel, payload });
  }

  takeEvalScript(key) {
    const script = this.evalScripts.get(key);
    this.evalScripts.delete(key);
    return script;
  }

  /** A page's call of the bridge: resolves {value} or {error}. */
  async pageCall(page, name, args) {
    if (name === "desktop_invoke") return this.pageInvoke(page, args);
    if (name === "desktop_eval_result") return this.pageEvalResult(page, args);
    if (name === "desktop_restart_service") return this.pageRestart(page);
    const refused = judgeOperation(page.label, name);
    if (refused) return fail(refused);
    return this.pageOperation(page, name, args);
  }

  async pageInvoke(page, args) {
    const channel = textMember(args, "channel");
    const method = textMember(args, "method");
    if (channel === null || method === null) return fail(invalidArgumentsText("desktop_invoke"));
    const refused = refuseInvoke(page.label, channel);
    if (refused) return fail(refused);
    if (!this.connected) return fail(LINK_TEXTS.notConnected);
    const given = member(args, "args");
    return this.link.call(
      {
        type: "invoke",
        window: page.label,
        channel,
        method,
        args: absentOrNull(given) ? {} : given,
      },
      { raw: true },
    );
  }

  pageEvalResult(page, args) {
    const id = member(args, "id");
    const error = member(args, "error");
    if (!isId(id) || !(absentOrNull(error) || typeof error === "string")) return fail(invalidArgumentsText("desktop_eval_result"));
    const refused = refuseEvalResult(page.label);
    if (refused) return fail(refused);
    if (!this.connected) return fail(LINK_TEXTS.notConnected);
    const value = member(args, "value");
    const unsent = this.link.sendMessage({
      type: "eval-result",
      window: page.label,
      id,
      value: value === undefined ? null : value,
      error: absentOrNull(error) ? null : error,
    });
    return unsent ? fail(unsent) : ok(null);
  }

  async pageRestart(page) {
    const refused = refuseRestart(page.label);
    if (refused) return fail(refused);
    if (this.connected) return fail(TEXTS.stillConnected);
    if (this.link) await this.link.stop({ graceMs: 0 });
    const link = this.startEngine();
    const started = await Promise.race([
      new Promise((done) => link.proc.once("spawn", () => done(null))),
      new Promise((done) => link.proc.once("error", (error) => done(error))),
    ]);
    if (started) return fail(`Start native agent at ${link.engine} (working directory ${link.runtime}): ${started.message}`);
    return ok(null);
  }

  // The toolkit operations the bridge itself can answer; the reads of a
  // window's own geometry are answered by the page's script.
  pageOperation(page, name, args) {
    if (name === "app:name") return ok(PRODUCT_NAME);
    if (name === "app:version") return ok(this.link ? this.link.version : null);
    if (name === "event:emit" || name === "event:emit_to") {
      const event = textMember(args, "event");
      if (event === null) return fail(invalidArgumentsText(name));
      const payload = member(args, "payload") === undefined ? null : member(args, "payload");
      if (name === "event:emit") {
        for (const label of this.windows.keys()) this.emitTo(label, event, payload);
        return ok(null);
      }
      let target = member(args, "target");
      if (isObject(target)) target = target.label;
      if (typeof target !== "string") return fail(invalidArgumentsText(name));
      if (this.windows.has(target)) this.emitTo(target, event, payload);
      return ok(null);
    }
    if (name === "webview:get_all_webviews") return ok([...this.windows.keys()].map((label) => ({ label, windowLabel: label })));
    if (name === "window:get_all_windows") return ok([...this.windows.keys()]);
    const label = textMember(args, "label") ?? page.label;
    if (!this.windows.has(label)) return fail(TEXTS.windowClosed);
    // A browser page knows its own window only.
    if (label !== page.label) return fail(notAvailableText(name));
    return { local: true };
  }

  // -- host requests --------------------------------------------------------
  async answerHostRequest(link, request) {
    const method = typeof request.method === "string" ? request.method : "";
    const args = request.args === undefined ? null : request.args;
    // An engine that goes on operating its main window keeps its session
    // after an "app-quit".
    if (method === "window-op" && (textMember(args, "window") ?? MAIN_WINDOW) === MAIN_WINDOW && !this.shutdownDone) this.quitSent = false;
    let outcome;
    try {
      outcome = await this.hostMethod(link, method, args);
    } catch (error) {
      outcome = fail(String(error && error.message ? error.message : error));
    }
    if (outcome !== undefined && this.link === link) link.answerHost(request, outcome);
  }

  async hostMethod(link, method, args) {
    const label = textMember(args, "window") ?? MAIN_WINDOW;
    switch (method) {
      case "update-ready": {
        const version = textMember(args, "version") ?? "";
        if (version !== link.version) return fail(TEXTS.versionMismatch);
        this.confirmed = true;
        clearTimeout(this.watchdog);
        return ok({ ready: true, version });
      }
      case "window-create":
        return this.createWindow(label);
      case "window-op":
        return this.windowOperation(label, args);
      case "eval":
        return this.evaluate(label, args);
      case "surface":
        if (this.windows.has(MAIN_WINDOW)) this.emitTo(MAIN_WINDOW, NATIVE_EVENT, args);
        return ok(true);
      case "quit":
        this.exiting = true;
        setImmediate(() => this.emit("exit", 0));
        return ok(true);
      case "open-external": {
        const url = textMember(args, "url");
        if (url === null) return fail(TEXTS.missingUrl);
        const target = externalLinkTarget(url);
        if (target === null) return fail(TEXTS.unsupportedScheme);
        return this.openWithDefaultHandler(target);
      }
      case "reveal":
        return this.reveal(args);
      case "clipboard":
        return this.setClipboard(textMember(args, "text") ?? "");
      case "frontend-root":
        return this.setFrontendRoot(args);
      case "relaunch":
        return this.relaunch(link);
      case "memory": {
        const ids = [process.pid];
        if (link.proc && link.proc.pid !== undefined && link.connected) ids.push(link.proc.pid);
        const processes = [];
        for (const pid of ids) {
          const kib = residentKib(pid);
          if (kib !== null) processes.push({ pid, memory: { workingSetSize: kib } });
        }
        if (member(args, "summary") !== true) return ok(processes);
        const [total, available] = hostMemory();
        return ok({ processes, hostTotal: total, hostUsed: Math.max(total - available, 0) });
      }
      case "dialog-open":
      case "dialog-save": {
        const options = readDialogOptions(args, method === "dialog-save");
        const given = this.options.dialogAnswers;
        if (given) {
          const paths = options.kind === "files" ? given : given.slice(0, 1);
          process.stderr.write(`ui-dev: a ${method} was answered with ${JSON.stringify(paths)}\n`);
          return ok(fileDialogAnswer(paths));
        }
        const answer = await this.askPage({ dialog: "file", ...options });
        if (answer === undefined) return undefined;
        const paths = (Array.isArray(answer) ? answer : []).filter((path) => typeof path === "string" && path.trim()).map((path) => resolve(path.trim()));
        return ok(fileDialogAnswer(options.kind === "files" ? paths : paths.slice(0, 1)));
      }
      case "error-dialog": {
        const title = textMember(args, "title") ?? "Wrenhollow";
        const message = textMember(args, "message") ?? "Unknown error";
        process.stderr.write(`ui-dev: ${title}: ${message}\n`);
        if (this.options.dialogAnswers) return ok(true);
        const closed = await this.askPage({ dialog: "message", title, message });
        return closed === undefined ? undefined : ok(true);
      }
      case "open-with-dialog": {
        const path = openWithPath(args);
        if (path === null) return fail(TEXTS.chooseValidFile);
        if (this.options.dialogAnswers) return ok({ cancelled: true });
        const program = await this.askPage({ dialog: "open-with", path });
        if (program === undefined) return undefined;
        if (typeof program !== "string" || !program.trim()) return ok({ cancelled: true });
        return this.openWith(program.trim(), path);
      }
      default:
        return fail(unsupportedHostMethodText(method));
    }
  }

  createWindow(label) {
    if (this.windows.has(label)) {
      for (const page of this.pagesOf(label)) page.send({ type: "reload" });
      return ok(true);
    }
    this.windows.set(label, { title: PRODUCT_NAME });
    if (isPetLabel(label)) process.stderr.write(`ui-dev: the engine opened the pet window "${label}"\n`);
    return ok(true);
  }

  windowOperation(label, args) {
    const window = this.windows.get(label);
    if (!window) return fail(TEXTS.windowClosed);
    const op = textMember(args, "op");
    if (op === null || !WINDOW_ACTIONS.has(op)) return fail(TEXTS.unknownWindowAction);
    if (op === "show" || op === "focus") {
      for (const page of this.pagesOf(label)) page.send({ type: "focus" });
      if (op === "show" && label === MAIN_WINDOW && !this.ready) {
        this.ready = true;
        this.emit("ready");
      }
    } else if (op === "title") {
      window.title = textMember(args, "title") ?? PRODUCT_NAME;
      for (const page of this.pagesOf(label)) page.send({ type: "title", title: window.title });
    } else if (op === "reload") {
      for (const page of this.pagesOf(label)) page.send({ type: "reload" });
    } else if (op === "destroy") {
      this.windows.delete(label);
      for (const page of this.pagesOf(label)) page.send({ type: "closed" });
      // The last window closed asks the program to end.
      if (this.windows.size === 0) this.sendAppQuit();
    }
    return ok(true);
  }

  evaluate(label, args) {
    if (!this.windows.has(label)) return fail(TEXTS.windowClosed);
    const script = member(args, "script");
    if (typeof script !== "string") return fail(TEXTS.missingScript);
    const evaluation = member(args, "evaluation");
    if (!isId(evaluation)) return fail(TEXTS.missingEvaluation);
    let prepared = script.trim();
    while (prepared.endsWith(";")) prepared = prepared.slice(0, -1);
    const call = "window.__BRACKMOOR_IPC__.invoke('desktop_eval_result',";
    const wrapper =
      `(async()=>{try{const value=await (${prepared});await ${call}{id:${evaluation},value:value??null});}` +
      `catch(e){await ${call}{id:${evaluation},error:String(e.message||e)});}})()`;
    // One page runs it, as one web view does: the newest of the window's.
    const page = this.pagesOf(label).pop();
    if (page) {
      const key = randomBytes(12).toString("hex");
      this.evalScripts.set(key, wrapper);
      page.send({ type: "eval", key });
    }
    return ok(true);
  }

  async openWithDefaultHandler(target) {
    const done = await run("xdg-open", [target]);
    return done.ok ? ok(true) : fail(done.text || TEXTS.unknownFailure);
  }

  async reveal(args) {
    const path = textMember(args, "path");
    if (path === null) return fail(TEXTS.missingPath);
    const absolute = resolve(path);
    const uri = new URL(`file://${absolute}`).href;
    const shown = await run("gdbus", [
      "call",
      "--session",
      "--dest",
      "org.freedesktop.FileManager1",
      "--object-path",
      "/org/freedesktop/FileManager1",
      "--method",
      "org.freedesktop.FileManager1.ShowItems",
      `['${uri}']`,
      "",
    ]);
    if (shown.ok) return ok(true);
    // Without the file manager's own "show this item": the folder holding it.
    return this.openWithDefaultHandler(new URL(`file://${dirname(absolute)}`).href);
  }

  setClipboard(text) {
    const page = this.pagesOf(MAIN_WINDOW).pop();
    if (!page) return fail(TEXTS.noClipboard);
    const id = this.nextDialog++;
    return new Promise((done) => {
      this.clipboardCalls.set(id, { page, done });
      page.send({ type: "clipboard", id, text });
    });
  }

  clipboardDone(id, error) {
    const call = this.clipboardCalls.get(id);
    if (!call) return;
    this.clipboardCalls.delete(id);
    call.done(error ? fail(TEXTS.noClipboard) : ok(true));
  }

  setFrontendRoot(args) {
    const path = textMember(args, "path");
    if (path === null) return fail(TEXTS.missingFrontendRoot);
    let resolved;
    try {
      resolved = realpathSync(path);
    } catch (error) {
      return fail(ERRNO_TEXTS[error.code] ?? error.message);
    }
    // A folder chosen on the command line stays the one served.
    if (!this.options.fixedFrontend) this.frontendRoot = resolved;
    return ok(true);
  }

  // The program starts again: here the engine does, and the pages reload
  // once its main window is up.
  relaunch(link) {
    setImmediate(async () => {
      // Its end is neither the program's nor one to report to the pages.
      if (this.link === link) this.link = null;
      await link.stop();
      this.ready = false;
      this.windows.clear();
      this.once("ready", () => {
        for (const page of this.pages) page.send({ type: "reload" });
      });
      this.startEngine();
    });
    return ok(true);
  }

  openWith(program, path) {
    return new Promise((done) => {
      let child;
      try {
        child = spawn(program, [path], { detached: true, stdio: "ignore" });
      } catch {
        return done(fail(TEXTS.openWithFailed));
      }
      child.once("spawn", () => {
        child.unref();
        done(ok({ pickerOpened: true }));
      });
      child.once("error", () => done(fail(TEXTS.openWithFailed)));
    });
  }

  // -- the bridge's own prompts, laid over the main window's pages -------------
  /** Resolves the page's answer; undefined when the program ends first. */
  askPage(request) {
    const id = this.nextDialog++;
    return new Promise((done) => {
      const message = { type: "dialog", id, ...request };
      const settle = (answer) => {
        if (!this.dialogs.has(id)) return;
        this.dialogs.delete(id);
        for (const page of this.pagesOf(MAIN_WINDOW)) page.send({ type: "dialog-gone", id });
        done(answer === null && this.exiting ? undefined : answer);
      };
      this.dialogs.set(id, { message, settle });
      for (const page of this.pagesOf(MAIN_WINDOW)) page.send(message);
      if (!this.pagesOf(MAIN_WINDOW).length) process.stderr.write("ui-dev: a dialog waits for the main window's page to be opened\n");
    });
  }

  dialogAnswer(page, id, answer) {
    if (page.label !== MAIN_WINDOW) return;
    const dialog = this.dialogs.get(id);
    if (dialog) dialog.settle(answer);
  }
}
