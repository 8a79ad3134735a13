#!/usr/bin/env node
// A stand-in for the Devin program in the Devin round benchmark: it speaks
// the Agent Client Protocol's three requests of a tool-less round and answers
// each at once ("initialize", "session/new", then "session/prompt" with one
// message chunk before the end of the turn). It needs no package: the
// benchmark times the round, not a library.
import { createInterface } from "node:readline";

const lines = createInterface({ input: process.stdin });
const send = (message) => process.stdout.write(JSON.stringify(message) + "\n");

lines.on("line", (line) => {
  if (!line.trim()) return;
  const message = JSON.parse(line);
  if (message.method === "initialize") {
    send({ jsonrpc: "2.0", id: message.id, result: { protocolVersion: 1, agentCapabilities: {} } });
  } else if (message.method === "session/new") {
    send({ jsonrpc: "2.0", id: message.id, result: { sessionId: "stand-in-session" } });
  } else if (message.method === "session/prompt") {
    const sessionId = message.params.sessionId;
    send({ jsonrpc: "2.0", method: "session/update",
           params: { sessionId, update: { sessionUpdate: "agent_message_chunk",
                                          content: { type: "text", text: "Done." } } } });
    send({ jsonrpc: "2.0", id: message.id, result: { stopReason: "end_turn" } });
  }
});
lines.on("close", () => process.exit(0));
