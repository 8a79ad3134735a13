// The SDK's own client making the same echo calls as the engine's benchmark:
// node sdk_echo_client.mjs CALLS stdio <server script>
// node sdk_echo_client.mjs CALLS http <url>
// Connects, calls "echo" CALLS times one after the other and prints the
// milliseconds the calls took (connecting excluded).
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

const [calls, kind, target] = process.argv.slice(2);
const transport = kind === "stdio"
  ? new StdioClientTransport({ command: process.execPath, args: [target, "stdio"], stderr: "ignore" })
  : new StreamableHTTPClientTransport(new URL(target));
const client = new Client({ name: "bench", version: "1" });
await client.connect(transport);
const started = process.hrtime.bigint();
for (let i = 0; i < Number(calls); i++) {
  const result = await client.callTool({ name: "echo", arguments: { message: "hi" } });
  if (result.content[0].text !== "Echo: hi") throw new Error("unexpected answer");
}
const elapsed = Number(process.hrtime.bigint() - started) / 1e6;
process.stdout.write(`${elapsed}\n`);
await client.close();
