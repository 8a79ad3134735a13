// The MCP servers: saved and deleted through "mutate"; connected,
// disconnected, their states and their catalogues read from the engine.
import { call } from "../../api/bridge";
import type { McpSettings } from "../../api/engine";
import { operate } from "../../state/answer";

export type { McpSettings } from "../../api/engine";

export interface McpStatus {
  id: string;
  name: string;
  enabled: boolean;
  transport: "stdio" | "http";
  timeoutMs: number;
  state: string;
  tools: number;
  resources: boolean;
  prompts: boolean;
  serverName: string | null;
  serverVersion: string | null;
  toolCatalogTruncated: boolean;
  error: string;
  endpoint: string | null;
  command: string | null;
  argumentCount: number;
  envKeys: string[];
  envAllowlist: string[];
  headerKeys: string[];
}

export type CatalogKind = "tools" | "resources" | "prompts";
export interface CatalogItem {
  name?: string;
  title?: string;
  uri?: string;
  description?: string;
  [key: string]: unknown;
}

export const mcpSave = (value: McpSettings) => operate("mcp-save", value);
export const mcpDelete = (id: string) => operate("mcp-delete", { id });
export const mcpStatus = () => call<McpStatus[]>("mcp-status");
export const mcpConnect = (id: string) => call<McpStatus>("mcp-connect", { id });
export const mcpDisconnect = (id: string) => call<boolean>("mcp-disconnect", { id });

/** A catalogue as a list: tools come as one, resources and prompts inside an object. */
export async function mcpCatalog(id: string, kind: CatalogKind): Promise<{ items: CatalogItem[]; truncated: boolean }> {
  const answer = await call<unknown>("mcp-catalog", { id, kind });
  if (Array.isArray(answer)) return { items: answer as CatalogItem[], truncated: false };
  const body = (answer ?? {}) as Record<string, unknown>;
  const items = body[kind];
  return { items: Array.isArray(items) ? (items as CatalogItem[]) : [], truncated: body.truncated === true };
}
