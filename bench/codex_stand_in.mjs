#!/usr/bin/env node
// A stand-in for the Codex app server in the Codex round benchmark: it
// answers the requests of a tool-less round at once ("initialize", the
// permission-profile list, "thread/start", then "turn/start" followed by one
// answer delta and the turn's end). It needs no package: the benchmark times
// the round, not a library. With CODEX_STAND_IN_HOLD set the turn stays open
// until its input closes, and "turn/steer" is accepted at once.
import { createInterface } from "node:readline";

const lines = createInterface({ input: process.stdin });
const send = (message) => process.stdout.write(JSON.stringify(message) + "\n");
const results = {
  "initialize": { userAgent: "codex-stand-in" },
  "permissionProfile/list": { data: [] },
  "thread/start": { thread: { id: "th1" } },
  "turn/start": { turn: { id: "t1" } },
};

lines.on("line", (line) => {
  if (!line.trim()) return;
  const message = JSON.parse(line);
  if (message.id === undefined) return;
  send({ id: message.id, result: results[message.method] ?? {} });
  if (message.method === "turn/start" && !process.env.CODEX_STAND_IN_HOLD) {
    send({ method: "item/agentMessage/delta", params: { itemId: "m1", delta: "Done." } });
    send({ method: "turn/completed", params: { turn: { id: "t1", status: "completed" } } });
  }
});
lines.on("close", () => process.exit(0));
