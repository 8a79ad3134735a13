// The engine link as the desktop program holds it: brackmoor_engine started
// in a process group of its own with piped standard streams, the bootstrap
// as its first line, then one JSON text a line each way. Calls that wait for
// a "result" (the pages' invokes and the image fetches) share one id counter
// and one limit of waiting calls.
import { spawn } from "node:child_process";
import { randomBytes } from "node:crypto";
import { EventEmitter } from "node:events";
import { readFileSync } from "node:fs";
import { join, resolve } from "node:path";

export const LINE_LIMIT = 67_108_864;
export const PENDING_CALL_LIMIT = 256;
export const TEXTS = Object.freeze({
  notConnected: "Agent service is not connected.",
  tooMany: "Too many pending app requests.",
  tooLong: "App message exceeds the native bridge limit.",
  stoppedCall: "The agent service stopped. Saved work is retained.",
  dropped: "Agent service disconnected.",
});
// How long an engine asked to end may take before its group is killed.
const END_GRACE_MS = 10_000;
const DEFAULT_VERSION = "0.9.2";

/**
 * A JSON text the engine wrote, carried on as its bytes. Reading a large
 * reply or event (a whole workspace's state view runs to tens of MB) into
 * objects and writing it again for the page took longer than everything
 * else between the engine and the page's first screen; the page reads the
 * engine's own text instead.
 */
export class RawJson {
  constructor(bytes) {
    this.bytes = bytes;
  }
}
// Lines from this length on pass their value on as the engine wrote it.
export const RAW_VALUE_MIN = 256 * 1024;
// The engine writes the member "value" last, after these.
const RESULT_HEAD = /^\{"type":"result","id":(\d+),"value":/;
const JSON_TEXT = '"(?:[^"\\\\]|\\\\.)*"';
const EVENT_HEAD = new RegExp(`^\\{"type":"event","window":(${JSON_TEXT}),"channel":(${JSON_TEXT}),"value":`);
const HEAD_BYTES = 1024;
const CLOSE = 0x7d;

/** A long line's members, its value as the engine's text; null when it is not one the engine writes so. */
export function rawLine(bytes) {
  if (bytes.length < RAW_VALUE_MIN || bytes[bytes.length - 1] !== CLOSE) return null;
  const head = bytes.subarray(0, HEAD_BYTES).toString("utf8");
  const value = (found) => new RawJson(bytes.subarray(Buffer.byteLength(found[0]), bytes.length - 1));
  const result = RESULT_HEAD.exec(head);
  if (result) {
    const id = Number(result[1]);
    return Number.isSafeInteger(id) ? { type: "result", id, value: value(result) } : null;
  }
  const event = EVENT_HEAD.exec(head);
  if (!event) return null;
  try {
    return { type: "event", window: JSON.parse(event[1]), channel: JSON.parse(event[2]), value: value(event) };
  } catch {
    return null;
  }
}

/** The version the runtime folder's descriptor names, as the start confirms it. */
export function runtimeVersion(runtime) {
  try {
    const descriptor = JSON.parse(readFileSync(join(runtime, "native-runtime.json"), "utf8"));
    if (typeof descriptor.baseline_version === "string") return descriptor.baseline_version;
  } catch {
    // A folder without a readable descriptor starts as the development runtime does.
  }
  return DEFAULT_VERSION;
}

/**
 * One engine process. Emits "host" (a host request), "event" (an engine
 * event line) and "exit" ({code, signal}) once its output has ended.
 */
export class EngineLink extends EventEmitter {
  constructor({ engine, runtime, data, env }) {
    super();
    this.engine = resolve(engine);
    this.runtime = resolve(runtime);
    this.data = resolve(data);
    this.version = runtimeVersion(this.runtime);
    this.extraEnv = env ?? process.env;
    this.proc = null;
    this.connected = false;
    this.nextId = 1;
    this.pending = new Map();
    this.exited = null;
  }

  start() {
    const env = { ...this.extraEnv, BRACKMOOR_DATA_DIR: this.data, BRACKMOOR_DESKTOP_HOST: "linux-gtk" };
    delete env.NODE_OPTIONS;
    delete env.ELECTRON_RUN_AS_NODE;
    this.proc = spawn(this.engine, [], {
      cwd: this.runtime,
      env,
      stdio: ["pipe", "pipe", "inherit"],
      detached: true,
    });
    this.exitPromise = new Promise((done) => {
      let outputEnded = false;
      let status = null;
      const finish = () => {
        if (!outputEnded || status === null) return;
        this.connected = false;
        this.exited = status;
        this.failPending(TEXTS.stoppedCall);
        done(status);
        this.emit("exit", status);
      };
      this.proc.on("exit", (code, signal) => {
        status = { code, signal };
        finish();
      });
      this.proc.on("error", (error) => {
        process.stderr.write(`ui-dev: the engine did not start: ${error.message}\n`);
        outputEnded = true;
        status = { code: null, signal: null, error: error.message };
        finish();
      });
      this.proc.stdout.on("end", () => {
        outputEnded = true;
        this.connected = false;
        finish();
      });
    });
    this.proc.stdin.on("error", () => {
      this.connected = false;
    });
    this.readLines();
    this.connected = true;
    this.sendMessage(this.bootstrap());
    return this;
  }

  bootstrap() {
    return {
      type: "bootstrap",
      root: join(this.runtime, "payload"),
      profile: this.data,
      executable: join(this.runtime, "brackmoor_live_native"),
      baselineRoot: this.runtime,
      version: this.version,
      packaged: false,
      hostPid: process.pid,
      masterKey: randomBytes(32).toString("base64"),
      // The desktop program names its monitors' work areas here; the pet
      // window is placed in one, so the bridge names one of a common size.
      monitors: [{ id: 0, scaleFactor: 1, workArea: { x: 0, y: 0, width: 1920, height: 1040 } }],
      environment: { os: "Linux", architecture: "x64" },
    };
  }

  // The output's lines, each searched once for its line feed.
  readLines() {
    let chunks = [];
    let size = 0;
    this.proc.stdout.on("data", (chunk) => {
      let start = 0;
      let feed;
      while ((feed = chunk.indexOf(10, start)) >= 0) {
        const piece = chunk.subarray(start, feed);
        const line = chunks.length ? Buffer.concat([...chunks, piece]) : piece;
        chunks = [];
        size = 0;
        start = feed + 1;
        this.takeLine(line);
      }
      if (start < chunk.length) {
        chunks.push(chunk.subarray(start));
        size += chunk.length - start;
        if (size >= LINE_LIMIT) {
          // A line past the limit ends the link, as it does in the desktop program.
          chunks = [];
          size = 0;
          this.stop();
        }
      }
    });
  }

  takeLine(bytes) {
    let message = rawLine(bytes);
    try {
      message ??= JSON.parse(bytes.toString("utf8"));
    } catch {
      return;
    }
    if (!message || typeof message !== "object" || typeof message.type !== "string") return;
    if (message.type === "result") {
      const call = this.pending.get(message.id);
      if (!call) return;
      this.pending.delete(message.id);
      if (typeof message.error === "string") return call({ error: message.error });
      let value = message.value === undefined ? null : message.value;
      // Only a page's call takes the engine's text as it is.
      if (value instanceof RawJson && !call.raw) {
        try {
          value = JSON.parse(value.bytes.toString("utf8"));
        } catch {
          return;
        }
      }
      call({ value });
    } else if (message.type === "event") {
      this.emit("event", {
        window: typeof message.window === "string" ? message.window : "main",
        channel: typeof message.channel === "string" ? message.channel : "brackmoor:event",
        value: message.value === undefined ? null : message.value,
      });
    } else if (message.type === "host") {
      this.emit("host", message);
    }
  }

  /** Writes one line; the error text when it cannot go out. */
  sendMessage(message) {
    const text = JSON.stringify(message);
    if (Buffer.byteLength(text) > LINE_LIMIT) return TEXTS.tooLong;
    if (!this.connected || !this.proc.stdin.writable) return TEXTS.notConnected;
    this.proc.stdin.write(text + "\n");
    return null;
  }

  /**
   * Sends `message` with a new call id; resolves {value} or {error}. With
   * `raw`, a long value comes as the engine's text (RawJson).
   */
  call(message, { raw = false } = {}) {
    if (!this.connected) return Promise.resolve({ error: TEXTS.notConnected });
    if (this.pending.size >= PENDING_CALL_LIMIT) return Promise.resolve({ error: TEXTS.tooMany });
    const id = this.nextId++;
    return new Promise((done) => {
      const refused = this.sendMessage({ ...message, id });
      if (refused) return done({ error: refused });
      done.raw = raw;
      this.pending.set(id, done);
    });
  }

  answerHost(request, outcome) {
    const reply = { type: "host-result", id: request.id };
    if (outcome && typeof outcome.error === "string") reply.error = outcome.error;
    else reply.value = outcome ? (outcome.value ?? null) : null;
    this.sendMessage(reply);
  }

  failPending(text) {
    const waiting = [...this.pending.values()];
    this.pending.clear();
    for (const done of waiting) done({ error: text });
  }

  killGroup(signal) {
    if (!this.proc || this.proc.pid === undefined) return;
    try {
      process.kill(-this.proc.pid, signal);
    } catch {
      // The group has ended already.
    }
  }

  /**
   * Ends this engine as the desktop program does at its exit: the input
   * closes, the engine has a grace period to end, then its whole group is
   * killed. Resolves once it has ended.
   */
  async stop({ graceMs = END_GRACE_MS } = {}) {
    if (!this.proc) return null;
    this.connected = false;
    this.failPending(TEXTS.stoppedCall);
    try {
      this.proc.stdin.end();
    } catch {
      // Already closed.
    }
    if (this.exited === null) {
      let timer;
      const ended = await Promise.race([this.exitPromise.then(() => true), new Promise((done) => (timer = setTimeout(() => done(false), graceMs)))]);
      clearTimeout(timer);
      if (!ended) this.killGroup("SIGKILL");
    }
    // Whatever the engine started in its group goes with it.
    this.killGroup("SIGKILL");
    return this.exitPromise;
  }
}
