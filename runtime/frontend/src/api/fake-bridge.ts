// A strict stand-in for the shell's page bridge in the main window, for unit
// tests: it judges every command and operation by the shell's printed table
// (shell-access.json), takes only the engine methods the engine serves
// (served.ts), answers each method from a table, fails loudly on any call
// the table does not name, and sends the page only events the engine (or
// the shell's watchdog) sends on "brackmoor:event".
import type { PageBridge } from "./bridge";
import { ENGINE_METHODS, SERVED_EVENTS, type EngineMethod } from "./served";
import { SHELL_EVENTS } from "./types";
import access from "./shell-access.json";
import { isShellCommand, judgeOperation, refuseCommand, refusalText } from "./shell-rules.mjs";

export type Answer = { ok: true; value: unknown } | { ok: false; error: string };
type Handler = (args: Record<string, unknown>) => Answer | Promise<Answer>;
/** What a test may answer: an engine method, or a toolkit operation the shell carries out. */
export type Answerable = EngineMethod | keyof typeof access.operations;

/** A name no one serves is the test's mistake, whatever the type it came in. */
function answerable(method: string): string {
  if (SERVED.has(method) || judgeOperation(access, WINDOW, method).access === "served") return method;
  throw new Error(`neither the engine nor the shell serves "${method}"`);
}

export interface Call {
  method: string;
  args: Record<string, unknown>;
}

const WINDOW = "main";
const SERVED = new Set<string>(ENGINE_METHODS);
const CHANNEL_EVENTS = new Set<unknown>([...SERVED_EVENTS, ...SHELL_EVENTS]);

export class FakeBridge implements PageBridge {
  readonly calls: Call[] = [];
  readonly handlers = new Map<string, Handler>();
  readonly listeners = new Map<string, Set<(payload: unknown) => void>>();
  restarts = 0;
  restartError: string | null = null;

  // Tables of cases give plain strings, so the name is checked when it comes.
  answer(method: Answerable | (string & {}), handler: Handler | unknown): this {
    this.handlers.set(answerable(method), typeof handler === "function" ? (handler as Handler) : () => ({ ok: true, value: handler }));
    return this;
  }

  refuse(method: Answerable | (string & {}), error: string): this {
    this.handlers.set(answerable(method), () => ({ ok: false, error }));
    return this;
  }

  async invoke(name: string, args?: unknown): Promise<unknown> {
    if (!isShellCommand(access, name)) return this.operation(name, args);
    const channel = name === "desktop_invoke" && args && typeof args === "object" ? (args as { channel?: unknown }).channel : undefined;
    const refused = refuseCommand(access, name, WINDOW, typeof channel === "string" ? channel : undefined);
    if (refused) throw new Error(refused);
    if (name === "desktop_restart_service") {
      if (args !== undefined) throw new Error("desktop_restart_service takes no arguments");
      this.restarts += 1;
      if (this.restartError) throw new Error(this.restartError);
      return null;
    }
    if (name !== "desktop_invoke") throw new Error(`the test did not expect a call of ${name}`);
    if (!args || typeof args !== "object") throw new Error(refusalText(access, "invalid-arguments", name));
    const { method, args: inner, ...rest } = args as Record<string, unknown>;
    delete rest.channel;
    if (Object.keys(rest).length) throw new Error(`unexpected members ${Object.keys(rest).join(", ")}`);
    if (typeof method !== "string") throw new Error(refusalText(access, "invalid-arguments", name));
    if (!SERVED.has(method)) throw new Error(`the engine serves no method "${method}"`);
    if (inner !== undefined && (inner === null || typeof inner !== "object" || Array.isArray(inner))) {
      throw new Error(`arguments of ${method} must be an object`);
    }
    const call = { method, args: (inner ?? {}) as Record<string, unknown> };
    this.calls.push(call);
    const handler = this.handlers.get(method);
    if (!handler) throw new Error(`the test did not expect a call of "${method}"`);
    return handler(call.args);
  }

  /** A toolkit operation: refused or unavailable as the shell has it, else answered from the table. */
  private async operation(name: string, args: unknown): Promise<unknown> {
    const judged = judgeOperation(access, WINDOW, name);
    if (judged.error) throw new Error(judged.error);
    const call = { method: name, args: (args ?? {}) as Record<string, unknown> };
    this.calls.push(call);
    const handler = this.handlers.get(name);
    if (!handler) throw new Error(`the test did not expect a call of ${name}`);
    const answer = await handler(call.args);
    if (!answer.ok) throw new Error(answer.error);
    return answer.value;
  }

  listen(channel: string, fn: (payload: unknown) => void): () => void {
    let set = this.listeners.get(channel);
    if (!set) {
      set = new Set();
      this.listeners.set(channel, set);
    }
    set.add(fn);
    return () => set.delete(fn);
  }

  emit(channel: string, payload?: unknown): void {
    for (const fn of [...(this.listeners.get(channel) ?? [])]) fn(payload);
  }

  event(payload: Record<string, unknown>): void {
    if (!CHANNEL_EVENTS.has(payload.type)) throw new Error(`the engine sends no event "${String(payload.type)}"`);
    this.emit("brackmoor:event", payload);
  }

  methods(): string[] {
    return this.calls.map((call) => call.method);
  }
}
