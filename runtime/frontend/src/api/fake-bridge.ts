// A strict stand-in for the shell's page bridge, for unit tests: it takes only
// the commands and argument shapes the shell takes, answers each method from
// a table, and fails loudly on any call the table does not name.
import type { PageBridge } from "./bridge";

export type Answer = { ok: true; value: unknown } | { ok: false; error: string };
type Handler = (args: Record<string, unknown>) => Answer | Promise<Answer>;

export interface Call {
  method: string;
  args: Record<string, unknown>;
}

export class FakeBridge implements PageBridge {
  readonly calls: Call[] = [];
  readonly handlers = new Map<string, Handler>();
  readonly listeners = new Map<string, Set<(payload: unknown) => void>>();
  restarts = 0;
  restartError: string | null = null;

  answer(method: string, handler: Handler | unknown): this {
    this.handlers.set(method, typeof handler === "function" ? (handler as Handler) : () => ({ ok: true, value: handler }));
    return this;
  }

  refuse(method: string, error: string): this {
    this.handlers.set(method, () => ({ ok: false, error }));
    return this;
  }

  async invoke(name: string, args?: unknown): Promise<unknown> {
    if (name === "desktop_restart_service") {
      if (args !== undefined) throw new Error("desktop_restart_service takes no arguments");
      this.restarts += 1;
      if (this.restartError) throw new Error(this.restartError);
      return null;
    }
    if (name !== "desktop_invoke") throw new Error(`Command ${name} not allowed by ACL`);
    if (!args || typeof args !== "object") throw new Error("Invalid arguments for desktop_invoke.");
    const { channel, method, args: inner, ...rest } = args as Record<string, unknown>;
    if (Object.keys(rest).length) throw new Error(`unexpected members ${Object.keys(rest).join(", ")}`);
    if (channel !== "brackmoor:invoke") throw new Error("Untrusted app window.");
    if (typeof method !== "string") throw new Error("Invalid arguments for desktop_invoke.");
    if (inner !== undefined && (inner === null || typeof inner !== "object" || Array.isArray(inner))) {
      throw new Error(`arguments of ${method} must be an object`);
    }
    const call = { method, args: (inner ?? {}) as Record<string, unknown> };
    this.calls.push(call);
    const handler = this.handlers.get(method);
    if (!handler) throw new Error(`the test did not expect a call of "${method}"`);
    return handler(call.args);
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
    this.emit("brackmoor:event", payload);
  }

  methods(): string[] {
    return this.calls.map((call) => call.method);
  }
}
