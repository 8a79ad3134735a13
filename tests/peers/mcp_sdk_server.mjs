// An MCP server on the SDK's low-level `Server` doing what a well-formed
// server may do but server-everything never does, for the client's tests:
//   node mcp_sdk_server.mjs stdio
//   node mcp_sdk_server.mjs http      (listens on 127.0.0.1, prints "PORT <n> PID <p>")
// The environment chooses the behaviour:
//   SDK_MCP_VERSION   the protocol version "initialize" answers, as the JSON
//                     text of the member ("none" leaves it out); else the SDK's choice
//   SDK_MCP_TOOLS     "many" (301 tools), "repeated" (two tools named "same",
//                     then one without a name), "schemas" (schemas of 32,768 and
//                     32,769 bytes), else one tool "probe"
//   SDK_MCP_CURSOR    "repeat" or "endless": how "resources/list" pages
//   SDK_MCP_JSON      "1": HTTP answers are JSON bodies instead of event streams
// The tool "probe" pings the client during the call and answers with what the
// ping gave, announces a changed tool list, and with {"fail": true} fails with
// the value of the request's "x-api-key" header (HTTP) or of TOKEN (stdio);
// with {"later": true} it answers at once and announces the change outside
// the call (on the GET stream over HTTP), every 20 ms for 5 s.
import { randomUUID } from "node:crypto";
import { createServer } from "node:http";
import { Server } from "@modelcontextprotocol/sdk/server/index.js";
import { StdioServerTransport } from "@modelcontextprotocol/sdk/server/stdio.js";
import { StreamableHTTPServerTransport } from "@modelcontextprotocol/sdk/server/streamableHttp.js";
import {
  CallToolRequestSchema,
  EmptyResultSchema,
  InitializeRequestSchema,
  ListResourcesRequestSchema,
  ListToolsRequestSchema,
  McpError,
} from "@modelcontextprotocol/sdk/types.js";

const mode = process.argv[2] ?? "stdio";

// {"d":"…"} is the text plus 8 bytes.
const schemaOf = (bytes) => ({ d: "s".repeat(bytes - 8) });

function toolList() {
  switch (process.env.SDK_MCP_TOOLS) {
    case "many":
      return Array.from({ length: 301 }, (_, i) => ({ name: `t${i}`, inputSchema: { type: "object" } }));
    case "repeated":
      return [
        { name: "same", n: 1, inputSchema: { type: "object" } },
        { name: "same", n: 2, inputSchema: { type: "object" } },
        { title: "no name", inputSchema: { type: "object" } },
      ];
    case "schemas":
      return [
        { name: "fits", inputSchema: schemaOf(32_768) },
        { name: "over", inputSchema: schemaOf(32_769) },
      ];
    default:
      return [{ name: "probe", inputSchema: { type: "object" } }];
  }
}

function resourcePage(cursor) {
  const page = process.env.SDK_MCP_CURSOR === "repeat" ? 0 : Number((cursor ?? "c0").slice(1));
  const resources = Array.from({ length: 10 }, (_, i) => ({ uri: `mem://r${page * 10 + i}`, name: `r${page * 10 + i}` }));
  return { resources, nextCursor: `c${page + 1}` };
}

function buildServer() {
  const server = new Server(
    { name: "sdk-hostile", version: "1.32.2" },
    { capabilities: { tools: { listChanged: true }, resources: {} } },
  );
  const version = process.env.SDK_MCP_VERSION;
  if (version !== undefined) {
    server.setRequestHandler(InitializeRequestSchema, async (request) => {
      const answer = await server._oninitialize(request);
      delete answer.protocolVersion;
      return version === "none" ? answer : { protocolVersion: JSON.parse(version), ...answer };
    });
  }
  server.setRequestHandler(ListToolsRequestSchema, async () => ({ tools: toolList() }));
  server.setRequestHandler(ListResourcesRequestSchema, async (request) => resourcePage(request.params?.cursor));
  server.setRequestHandler(CallToolRequestSchema, async (request, extra) => {
    if (request.params.arguments?.fail) {
      const secret = extra.requestInfo?.headers?.["x-api-key"] ?? process.env.TOKEN ?? "";
      throw new McpError(-32050, `rejected key ${secret}`);
    }
    if (request.params.arguments?.later) {
      // Repeated for a while: over HTTP an announcement before the client's GET stream opens is lost.
      let left = 250;
      const timer = setInterval(() => {
        server.sendToolListChanged().catch(() => {});
        if (--left === 0) clearInterval(timer);
      }, 20);
      return { content: [{ type: "text", text: "later" }] };
    }
    let ping;
    try {
      ping = JSON.stringify(await extra.sendRequest({ method: "ping" }, EmptyResultSchema));
    } catch (error) {
      ping = `${error.code} ${error.message}`;
    }
    await extra.sendNotification({ method: "notifications/tools/list_changed" });
    return { content: [{ type: "text", text: `ping: ${ping}` }] };
  });
  return server;
}

if (mode === "stdio") {
  await buildServer().connect(new StdioServerTransport());
} else {
  // One transport per session, made by the "initialize" that opens it.
  const sessions = new Map();
  const listener = createServer(async (req, res) => {
    const chunks = [];
    for await (const chunk of req) chunks.push(chunk);
    const text = Buffer.concat(chunks).toString("utf8");
    const body = text ? JSON.parse(text) : undefined;
    let transport = sessions.get(req.headers["mcp-session-id"]);
    if (!transport && req.method === "POST" && body?.method === "initialize") {
      transport = new StreamableHTTPServerTransport({
        sessionIdGenerator: () => randomUUID(),
        enableJsonResponse: process.env.SDK_MCP_JSON === "1",
        onsessioninitialized: (id) => sessions.set(id, transport),
      });
      transport.onclose = () => sessions.delete(transport.sessionId);
      await buildServer().connect(transport);
    }
    if (!transport) {
      res.writeHead(404).end();
      return;
    }
    await transport.handleRequest(req, res, body);
  });
  listener.listen(0, "127.0.0.1", () => process.stdout.write(`PORT ${listener.address().port} PID ${process.pid}\n`));
}
