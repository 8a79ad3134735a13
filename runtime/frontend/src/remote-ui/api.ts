// The remote API as this page calls it: same origin, the session cookie
// sent by the browser, and every request after pairing naming the pairing's
// CSRF token. A refusal carries the server's error code.

export type ChatStatus = "idle" | "queued" | "running" | "waiting_for_approval" | "finished" | "failed" | "cancelled";

export interface Status {
  available: boolean;
  scopes: string[];
  app_version: unknown;
  palette: unknown;
}

export interface Project {
  id: string;
  name: string;
}

export interface ChatSummary {
  id: string;
  project_id: string;
  title: string;
  status: ChatStatus;
  revision: string | null;
}

export interface ChatPage {
  items: ChatSummary[];
  next_cursor: string | null;
}

export interface RemoteMessage {
  id: string;
  role: "user" | "assistant";
  content: string;
}

export interface ChatDetail {
  chat: ChatSummary;
  messages: RemoteMessage[];
  next_cursor: string | null;
}

export interface Receipt {
  chat_id: string;
  state: string;
  sequence: number | null;
}

export class Refusal extends Error {
  constructor(
    readonly code: string,
    readonly status: number,
  ) {
    super(code);
  }
}

/** The CSRF token the pairing left in its cookie, or "" when this browser holds none. */
export function csrfFromCookie(cookie: string): string {
  for (const piece of cookie.split(";")) {
    const at = piece.indexOf("=");
    if (at > 0 && piece.slice(0, at).trim() === "qmx_csrf") return piece.slice(at + 1).trim();
  }
  return "";
}

export const PAGE_SIZE = 50;
const segment = encodeURIComponent;

export class RemoteApi {
  constructor(
    public csrf: string,
    private readonly fetcher: typeof fetch = (...args) => fetch(...args),
  ) {}

  private async request<T>(method: string, path: string, body?: unknown): Promise<T> {
    const headers: Record<string, string> = {};
    if (body !== undefined) headers["content-type"] = "application/json";
    if (this.csrf) headers["x-csrf-token"] = this.csrf;
    const reply = await this.fetcher(path, {
      method,
      headers,
      body: body === undefined ? undefined : JSON.stringify(body),
      credentials: "same-origin",
      cache: "no-store",
    });
    let value: unknown = null;
    try {
      value = await reply.json();
    } catch {
      value = null;
    }
    if (!reply.ok) {
      const code =
        value && typeof value === "object" && typeof (value as { error?: unknown }).error === "string"
          ? (value as { error: string }).error
          : String(reply.status);
      throw new Refusal(code, reply.status);
    }
    return value as T;
  }

  async pair(code: string): Promise<void> {
    const reply = await this.request<{ csrf_token: string }>("POST", "/api/v1/pair", { code });
    this.csrf = reply.csrf_token;
  }

  status = () => this.request<Status>("GET", "/api/v1/status");
  projects = () => this.request<Project[]>("GET", "/api/v1/projects");
  chats = (projectId: string, cursor?: string | null) =>
    this.request<ChatPage>("GET", `/api/v1/projects/${segment(projectId)}/chats?limit=${PAGE_SIZE}${cursor ? `&cursor=${segment(cursor)}` : ""}`);
  chat = (chatId: string, cursor?: string | null) =>
    this.request<ChatDetail>("GET", `/api/v1/chats/${segment(chatId)}?limit=${PAGE_SIZE}${cursor ? `&cursor=${segment(cursor)}` : ""}`);
  send = (chatId: string, content: string) =>
    this.request<Receipt>("POST", `/api/v1/chats/${segment(chatId)}/messages`, { request_id: crypto.randomUUID(), content });
  steer = (chatId: string, content: string) =>
    this.request<Receipt>("POST", `/api/v1/chats/${segment(chatId)}/steer`, { request_id: crypto.randomUUID(), content });
  stop = (chatId: string) => this.request<Receipt>("POST", `/api/v1/chats/${segment(chatId)}/stop`, { request_id: crypto.randomUUID() });
}
