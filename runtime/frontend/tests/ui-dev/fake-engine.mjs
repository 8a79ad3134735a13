#!/usr/bin/env node
// A stand-in engine for the bridge's tests of the host requests the real
// engine sends only deep inside its services. It starts as the engine does
// (update-ready, the main window created and shown), then, for a page's
// invoke of:
//   "host" {method, args}     sends that host request; answers with its host-result
//   "event" {window, channel, value}   sends that event line; answers true
//   "eval-results"            answers with the eval-result lines received so far
//   "echo" {value}            answers with that value
//   "hold"                    never answers
// and ends on "app-quit". FAKE_ENGINE_EXIT_EARLY=1 ends it before any window.
import { createInterface } from "node:readline";

const send = (message) => process.stdout.write(JSON.stringify(message) + "\n");
const waiting = new Map(); // host request id -> invoke id
const evalResults = [];
let nextHost = 1;

const host = (method, args) => {
  const id = nextHost++;
  send({ type: "host", id, method, args });
  return id;
};

createInterface({ input: process.stdin }).on("line", (line) => {
  const message = JSON.parse(line);
  if (message.type === "bootstrap") {
    if (process.env.FAKE_ENGINE_EXIT_EARLY === "1") process.exit(3);
    host("update-ready", { version: message.version });
    host("window-create", { window: "main" });
    host("window-op", { window: "main", op: "show" });
  } else if (message.type === "host-result") {
    const invoke = waiting.get(message.id);
    if (invoke === undefined) return;
    waiting.delete(message.id);
    const outcome = "error" in message ? { error: message.error } : { value: message.value };
    send({ type: "result", id: invoke, value: { ok: true, value: outcome } });
  } else if (message.type === "eval-result") {
    evalResults.push(message);
  } else if (message.type === "invoke") {
    const args = message.args ?? {};
    if (message.method === "host") {
      waiting.set(host(args.method, args.args), message.id);
    } else if (message.method === "event") {
      send({ type: "event", window: args.window, channel: args.channel, value: args.value });
      send({ type: "result", id: message.id, value: { ok: true, value: true } });
    } else if (message.method === "echo") {
      send({ type: "result", id: message.id, value: { ok: true, value: args.value } });
    } else if (message.method === "hold") {
      // left waiting
    } else if (message.method === "eval-results") {
      send({ type: "result", id: message.id, value: { ok: true, value: evalResults } });
    } else {
      send({ type: "result", id: message.id, error: `No method ${message.method}` });
    }
  } else if (message.type === "app-quit") {
    process.exit(0);
  }
});
process.stdin.on("end", () => process.exit(0));
