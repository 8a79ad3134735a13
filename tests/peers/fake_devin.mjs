#!/usr/bin/env node
// A stand-in for the Devin command-line program ("devin acp --model <id>"):
// the agent side of the Agent Client Protocol v1 over stdin/stdout, built on
// the official SDK (@agentclientprotocol/sdk), so that the SDK parses and
// judges every line the engine writes. Tests install it as a symbolic link
// named "devin"; node resolves its imports from this file's real folder.
//
// It reads a JSON control file named by BRACKMOOR_FAKE_DEVIN_CONTROL:
//
// {
//   "log": "/abs/log.jsonl",        where to log, one JSON object a line (required)
//   "modelList": value,              what "devin models list --format json"
//                                    prints as JSON (default []); or
//   "modelListText": text            what it prints as it is
//   "startup": [step, ...],          steps run before any input is read (those
//                                    that need no session: raw, nonJson, longLine,
//                                    writeFile, grandchild, sleep, exit)
//   "methods": {                     per method of the engine's requests
//     "<method>": {
//       "steps": [step, ...],        run in order when the request arrives
//       "answer": {...}              how it is answered, one of:
//          {"result": value}         this result (replaces the default below)
//          {"error": {"code": n, "message": text}}
//          {"raw": text}             this line written as is; every "{id}" in it
//                                    becomes the request's id as JSON
//          {"never": true}           no answer at all
//          {"exit": code}            the program exits instead
//     }
//   }
// }
//
// Default results: "initialize" {"protocolVersion": 1, "agentCapabilities":
// {"loadSession": false, "mcpCapabilities": {"http": true, "sse": false}},
// "authMethods": []}; "session/new" {"sessionId": "fake-session-1"};
// "session/set_mode" and "session/set_config_option" {}; "session/prompt"
// {"stopReason": "end_turn"}; a pause ended by "session/cancel" answers the
// prompt with {"stopReason": "cancelled"}.
//
// Steps:
//   {"update": {...}, "sessionId"?: text}   a "session/update" notification
//        (the session id defaults to the one "session/new" answered with)
//   {"permission": {"toolCall": ..., "options": [...]}, "sessionId"?: text}
//        a "session/request_permission" request; the reply is logged
//   {"request": {"method": m, "params": p}}  another request of the agent
//        (for example "fs/read_text_file"); the reply is logged
//   {"pauseUntil": "/abs/file"}      waits until the file exists or
//        "session/cancel" arrives (then the prompt is answered "cancelled")
//   {"writeFile": {"path": relative to the working folder, "text": t}}
//   {"mcp": [{"method": "tools/list"} | {"method": "tools/call", "params": p}
//            | {"method": "prompts/get", "params": p}, ...]}
//        calls through the MCP SDK's StreamableHTTPClientTransport to the
//        first "http" entry of session/new's mcpServers, its headers sent;
//        initialize asks for "2025-11-25"; every result and the negotiated
//        version are logged
//   {"raw": text}                    one raw line on stdout
//   {"nonJson": true}                a line that is not JSON
//   {"longLine": n}                  one JSON text line of exactly n bytes
//   {"flood": {"count": n, "text": t}}  n agent_message_chunk updates, raw;
//        with "texts": [t, ...] instead of "text" the i-th carries texts[i % len]
//   {"grandchild": {"holdOutput"?: bool}}  starts a child that ignores
//        SIGTERM (sharing stdout when holdOutput); its pid is logged
//   {"sleep": ms}
//   {"exit": code}                   exits at once
//
// Log events ("event" member): "start" {argv, cwd, pid}; "stdin" {line}: every
// raw line read, before the SDK sees it; "request" {method, params};
// "cancel" {params}; "permission-reply" / "request-reply" {result | error,
// line: the reply's raw line};
// "file-written" {path}; "mcp-initialized" {protocolVersion};
// "mcp-result" {method, result | error}; "grandchild" {pid}; "paused"
// {until}; "pause-ended" {by: "file" | "cancel"}.

import * as acp from "@agentclientprotocol/sdk";
import { spawn } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { Readable, Writable } from "node:stream";

const control = JSON.parse(fs.readFileSync(process.env.BRACKMOOR_FAKE_DEVIN_CONTROL, "utf8"));
const logPath = control.log;
const methods = control.methods ?? {};

function log(event) {
  fs.appendFileSync(logPath, JSON.stringify(event) + "\n");
}

const pause = new Int32Array(new SharedArrayBuffer(4));

function writeRaw(text) {
  // Written synchronously, so raw lines keep their order with the SDK's own
  // writes awaited before; a full pipe (EAGAIN) is waited out.
  const bytes = Buffer.from(text);
  let offset = 0;
  while (offset < bytes.length) {
    try {
      offset += fs.writeSync(1, bytes, offset);
    } catch (error) {
      if (error.code !== "EAGAIN") throw error;
      Atomics.wait(pause, 0, 0, 1);
    }
  }
}

const state = { sessionId: "fake-session-1", mcpServers: [], cancelled: false, cancelWaiters: [] };

const defaults = {
  initialize: {
    protocolVersion: 1,
    agentCapabilities: { loadSession: false, mcpCapabilities: { http: true, sse: false } },
    authMethods: [],
  },
  "session/new": { sessionId: "fake-session-1" },
  "session/set_mode": {},
  "session/set_config_option": {},
  "session/prompt": { stopReason: "end_turn" },
};

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function pauseUntil(file) {
  log({ event: "paused", until: file });
  while (!state.cancelled) {
    if (fs.existsSync(file)) {
      log({ event: "pause-ended", by: "file" });
      return;
    }
    await Promise.race([sleep(10), new Promise((resolve) => state.cancelWaiters.push(resolve))]);
  }
  log({ event: "pause-ended", by: "cancel" });
}

async function mcpCalls(calls) {
  const server = state.mcpServers.find((entry) => entry.type === "http");
  if (!server) {
    log({ event: "mcp-result", method: "connect", error: "no http MCP server was given" });
    return;
  }
  // Imported only when used: it doubles the program's start-up time.
  const { Client } = await import("@modelcontextprotocol/sdk/client/index.js");
  const { StreamableHTTPClientTransport } = await import("@modelcontextprotocol/sdk/client/streamableHttp.js");
  const headers = {};
  for (const header of server.headers ?? []) headers[header.name] = header.value;
  const transport = new StreamableHTTPClientTransport(new URL(server.url), { requestInit: { headers } });
  const client = new Client({ name: "fake-devin", version: "1.0.0" });
  try {
    await client.connect(transport);
    log({ event: "mcp-initialized", protocolVersion: transport.protocolVersion ?? null });
  } catch (error) {
    log({ event: "mcp-result", method: "initialize", error: String(error?.message ?? error) });
    return;
  }
  for (const call of calls) {
    try {
      let result;
      if (call.method === "tools/list") result = await client.listTools(call.params);
      else if (call.method === "tools/call") result = await client.callTool(call.params);
      else if (call.method === "prompts/get") result = await client.getPrompt(call.params);
      else throw new Error(`unknown MCP method ${call.method}`);
      log({ event: "mcp-result", method: call.method, result });
    } catch (error) {
      log({ event: "mcp-result", method: call.method, error: String(error?.message ?? error), code: error?.code });
    }
  }
  await client.close();
}

function startGrandchild(options) {
  const script = "process.on('SIGTERM', () => {}); setInterval(() => {}, 1000);";
  const stdio = options?.holdOutput ? ["ignore", "inherit", "ignore"] : "ignore";
  const child = spawn(process.execPath, ["-e", script], { stdio });
  child.unref();
  log({ event: "grandchild", pid: child.pid });
}

async function runStep(step, client) {
  if (!client && (step.update ?? step.permission ?? step.request ?? step.mcp) !== undefined) {
    throw new Error(`step needs a request to run in: ${JSON.stringify(step)}`);
  }
  if (step.update !== undefined) {
    await client.notify("session/update", { sessionId: step.sessionId ?? state.sessionId, update: step.update });
  } else if (step.permission !== undefined) {
    const params = { sessionId: step.sessionId ?? state.sessionId, ...step.permission };
    await logReply("permission-reply", () => client.request("session/request_permission", params));
  } else if (step.request !== undefined) {
    await logReply("request-reply", () => client.request(step.request.method, step.request.params));
  } else if (step.pauseUntil !== undefined) {
    await pauseUntil(step.pauseUntil);
  } else if (step.writeFile !== undefined) {
    const target = path.resolve(process.cwd(), step.writeFile.path);
    fs.writeFileSync(target, step.writeFile.text);
    log({ event: "file-written", path: target });
  } else if (step.mcp !== undefined) {
    await mcpCalls(step.mcp);
  } else if (step.raw !== undefined) {
    writeRaw(step.raw + "\n");
  } else if (step.nonJson) {
    writeRaw("this line is not JSON\n");
  } else if (step.longLine !== undefined) {
    writeRaw('"' + "a".repeat(step.longLine - 2) + '"\n');
  } else if (step.flood !== undefined) {
    const lines = (step.flood.texts ?? [step.flood.text]).map(
      (text) =>
        JSON.stringify({
          jsonrpc: "2.0",
          method: "session/update",
          params: { sessionId: state.sessionId, update: { sessionUpdate: "agent_message_chunk", content: { type: "text", text } } },
        }) + "\n",
    );
    for (let i = 0; i < step.flood.count; i++) writeRaw(lines[i % lines.length]);
  } else if (step.grandchild !== undefined) {
    startGrandchild(step.grandchild);
  } else if (step.sleep !== undefined) {
    await sleep(step.sleep);
  } else if (step.exit !== undefined) {
    process.exit(step.exit);
  } else {
    throw new Error(`unknown step ${JSON.stringify(step)}`);
  }
}

// The agent's requests run one at a time, so the last response line read
// before the SDK settles one is its reply, logged as it came.
async function logReply(event, send) {
  state.lastResponseLine = undefined;
  try {
    const result = await send();
    log({ event, result, line: state.lastResponseLine });
  } catch (error) {
    log({ event, error: { code: error?.code, message: error?.message }, line: state.lastResponseLine });
  }
}

const never = () => new Promise(() => {});

async function serve(method, context) {
  log({ event: "request", method, params: context.params });
  const script = methods[method] ?? {};
  for (const step of script.steps ?? []) await runStep(step, context.client);
  const answer = script.answer ?? {};
  if (answer.exit !== undefined) process.exit(answer.exit);
  if (answer.never) return never();
  if (answer.raw !== undefined) {
    writeRaw(answer.raw.replaceAll("{id}", JSON.stringify(context.requestId)) + "\n");
    return never();
  }
  if (answer.error !== undefined) throw new acp.RequestError(answer.error.code, answer.error.message);
  if (method === "session/prompt" && state.cancelled && answer.result === undefined) return { stopReason: "cancelled" };
  const result = answer.result ?? defaults[method] ?? {};
  if (method === "session/new") {
    state.mcpServers = context.params.mcpServers ?? [];
    if (typeof result.sessionId === "string") state.sessionId = result.sessionId;
  }
  return result;
}

log({ event: "start", argv: process.argv.slice(2), cwd: process.cwd(), pid: process.pid });
// The model listing is a run of its own: the list, and the program ends.
if (process.argv.slice(2).join(" ") === "models list --format json") {
  if (typeof control.modelListText === "string") process.stdout.write(control.modelListText);
  else process.stdout.write(JSON.stringify(control.modelList ?? []) + "\n");
  process.exit(0);
}
for (const step of control.startup ?? []) await runStep(step, null);

function isResponse(line) {
  try {
    const message = JSON.parse(line);
    return message !== null && typeof message === "object" && "id" in message && !("method" in message);
  } catch {
    return false;
  }
}

// Every raw line is logged before the SDK parses it.
let pending = "";
const loggedInput = Readable.toWeb(process.stdin).pipeThrough(
  new TransformStream({
    transform(chunk, controller) {
      pending += Buffer.from(chunk).toString("utf8");
      let newline;
      while ((newline = pending.indexOf("\n")) >= 0) {
        const line = pending.slice(0, newline);
        log({ event: "stdin", line });
        if (isResponse(line)) state.lastResponseLine = line;
        pending = pending.slice(newline + 1);
      }
      controller.enqueue(chunk);
    },
  }),
);

const app = acp.agent({ name: "fake-devin" });
for (const method of ["initialize", "session/new", "session/set_mode", "session/set_config_option", "session/prompt"]) {
  app.onRequest(method, (context) => serve(method, context));
}
app.onNotification("session/cancel", (context) => {
  log({ event: "cancel", params: context.params });
  state.cancelled = true;
  for (const wake of state.cancelWaiters.splice(0)) wake();
});

const connection = app.connect(acp.ndJsonStream(Writable.toWeb(process.stdout), loggedInput));
await connection.closed;
process.exit(0);
