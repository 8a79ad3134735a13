// The scripted model server of tests/fakes (fake_model_server.py), speaking
// Ollama's API, as the page tests and the contract's checks start it, and
// the pieces of its script they write.
import { spawn } from "node:child_process";
import { writeFileSync } from "node:fs";
import { join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const REPOSITORY = resolve(fileURLToPath(new URL("../../../..", import.meta.url)));

/**
 * Starts the server on `steps` with its script, record and ready file in
 * `folder`; `extra`: more arguments (`--tls CERTDIR` serves HTTPS); `errors`:
 * where its standard error goes. Resolves with the child and its base URL
 * once it says it listens, within `boundMs`.
 * @param {string} folder
 * @param {unknown[]} steps
 * @param {{ order?: "sequence" | "match", extra?: string[], errors?: "pipe" | "inherit", boundMs?: number }} [options]
 * @returns {Promise<{ child: import("node:child_process").ChildProcess, baseUrl: string }>}
 */
export function startModelServer(folder, steps, { order = "match", extra = [], errors = "pipe", boundMs = 15_000 } = {}) {
  const script = join(folder, "script.json");
  writeFileSync(script, JSON.stringify({ steps, order }));
  const args = [join(REPOSITORY, "tests/fakes/fake_model_server.py"), "--script", script, "--record", join(folder, "record.jsonl")];
  const child = spawn("python3", [...args, "--ready-file", join(folder, "ready.json"), ...extra], { stdio: ["ignore", "pipe", errors] });
  return new Promise((done, fail) => {
    let out = "";
    const timer = setTimeout(() => fail(new Error("the model server's ready line did not come")), boundMs);
    child.stdout.on("data", (chunk) => {
      out += chunk;
      const line = out.split("\n").find((entry) => entry.includes("baseUrl"));
      if (!line) return;
      clearTimeout(timer);
      done({ child, baseUrl: JSON.parse(line).baseUrl });
    });
    child.once("exit", (code) => fail(new Error(`the model server ended (${code}) before it listened`)));
  });
}

// Ollama's stream, a line a chunk.
/** @param {string} text */
export const line = (text) => ({ model: "m1", message: { role: "assistant", content: text }, done: false });
export const done = { model: "m1", message: { role: "assistant", content: "" }, done: true, done_reason: "stop", prompt_eval_count: 40, eval_count: 4 };
/**
 * @param {string} name
 * @param {Record<string, unknown>} args
 */
export const toolCall = (name, args) => ({
  model: "m1",
  done: false,
  message: { role: "assistant", content: "", tool_calls: [{ function: { name, arguments: args } }] },
});

/**
 * @param {unknown[]} lines
 * @param {number[]} [delays]
 */
export function ndjson(lines, delays = []) {
  return {
    status: 200,
    headers: { "content-type": "application/x-ndjson" },
    chunks: lines.map((entry, index) => ({ data: `${JSON.stringify(entry)}\n`, ...(delays[index] ? { delayMs: delays[index] } : {}) })),
  };
}

/**
 * @param {Record<string, unknown>} lastMessage
 * @param {unknown} reply
 */
export const chatStep = (lastMessage, reply) => ({ expect: { method: "POST", path: "/api/chat", lastMessage }, reply });
export const psStep = { expect: { method: "GET", path: "/api/ps" }, reply: { json: { models: [] } }, repeat: "any" };
