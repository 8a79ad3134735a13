// The SDK's own client against a project MCP bridge:
// node bridge_sdk_client.mjs URL TOKEN
// Connects over streamable HTTP with the bearer token, lists the tools,
// calls "echo" with {"x": 1}, fetches the prompt "project-review" and prints
// one JSON object of what it saw.
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

const [url, token] = process.argv.slice(2);
const transport = new StreamableHTTPClientTransport(new URL(url), {
  requestInit: { headers: { Authorization: `Bearer ${token}` } },
});
let asked;
const send = transport.send.bind(transport);
transport.send = (message, options) => {
  if (message.method === "initialize") asked = message.params.protocolVersion;
  return send(message, options);
};
const client = new Client({ name: "bridge-test", version: "1" });
await client.connect(transport);
const tools = await client.listTools();
const call = await client.callTool({ name: "echo", arguments: { x: 1 } });
const prompt = await client.getPrompt({ name: "project-review" });
process.stdout.write(JSON.stringify({
  asked,
  answered: transport.protocolVersion,
  server: client.getServerVersion(),
  tools: tools.tools.map((tool) => ({ name: tool.name, inputSchema: tool.inputSchema })),
  call: { text: call.content[0].text, isError: call.isError },
  prompt: prompt.messages[0].content.text,
}) + "\n");
await client.close();
