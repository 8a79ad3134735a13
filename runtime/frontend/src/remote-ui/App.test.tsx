import { render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, beforeEach, describe, expect, test } from "vitest";
import { settle } from "../ui/form/test-helpers";
import { csrfFromCookie, RemoteApi, type ChatDetail } from "./api";
import { App } from "./App";

interface Seen {
  method: string;
  path: string;
  csrf: string | null;
  body: Record<string, unknown> | null;
}

/** The remote server as the page meets it: a table of routes, each request recorded. */
class FakeServer {
  seen: Seen[] = [];
  scopes = ["projects:read", "chats:read", "messages:send", "chats:steer", "chats:stop"];
  paired = false;
  /** Whether the chats and the messages come in two pages. */
  paged = false;
  /** While set, a message sent waits for it before its receipt. */
  held: Promise<void> | null = null;
  chat: ChatDetail = {
    chat: { id: "c1", project_id: "p1", title: "Morning", status: "idle", revision: "m2" },
    messages: [
      { id: "m1", role: "user", content: "hello" },
      { id: "m2", role: "assistant", content: "Hi **there**." },
    ],
    next_cursor: null,
  };

  fetch = async (input: RequestInfo | URL, init?: RequestInit): Promise<Response> => {
    const path = String(input);
    const method = init?.method ?? "GET";
    const headers = (init?.headers ?? {}) as Record<string, string>;
    const body = init?.body ? (JSON.parse(String(init.body)) as Record<string, unknown>) : null;
    this.seen.push({ method, path, csrf: headers["x-csrf-token"] ?? null, body });
    const json = (status: number, value: unknown) => new Response(JSON.stringify(value), { status, headers: { "content-type": "application/json" } });
    if (path === "/api/v1/pair") {
      if (body?.code !== "12345678") return json(401, { error: "authentication_required" });
      this.paired = true;
      return json(200, { csrf_token: "csrf-1" });
    }
    if (!this.paired || headers["x-csrf-token"] !== "csrf-1") return json(401, { error: "authentication_required" });
    if (path === "/api/v1/status") return json(200, { available: true, privacy_locked: false, scopes: this.scopes, app_version: "1", palette: "zune" });
    if (path === "/api/v1/projects") return json(200, [{ id: "p1", name: "Site" }]);
    if (path.startsWith("/api/v1/projects/p1/chats")) {
      if (!this.paged) return json(200, { items: [this.chat.chat], next_cursor: null });
      return path.includes("cursor=")
        ? json(200, { items: [{ ...this.chat.chat, id: "c0", title: "Older" }], next_cursor: null })
        : json(200, { items: [this.chat.chat], next_cursor: "k2" });
    }
    if (path.startsWith("/api/v1/chats/c1?")) {
      if (!this.paged) return json(200, this.chat);
      return path.includes("cursor=")
        ? json(200, { ...this.chat, messages: [{ id: "m0", role: "user", content: "first" }], next_cursor: null })
        : json(200, { ...this.chat, next_cursor: "k1" });
    }
    if (path === "/api/v1/chats/c1/messages" && this.held) await this.held;
    if (path === "/api/v1/chats/c1/messages" || path === "/api/v1/chats/c1/steer" || path === "/api/v1/chats/c1/stop") {
      return json(200, { chat_id: "c1", state: path.endsWith("stop") ? "cancelled" : "queued", sequence: null });
    }
    return json(404, { error: "not_found" });
  };
}

const buttons = (root: ParentNode) => [...root.querySelectorAll("button")].map((entry) => entry.textContent?.trim());
const buttonNamed = (root: ParentNode, text: string) => [...root.querySelectorAll("button")].find((entry) => entry.textContent?.trim() === text)!;

async function press(target: HTMLElement) {
  await act(() => void target.click());
  await settle();
}

async function type(control: HTMLInputElement | HTMLTextAreaElement, value: string) {
  control.value = value;
  await act(() => void control.dispatchEvent(new Event("input", { bubbles: true })));
}

describe("the remote page", () => {
  let root: HTMLElement;
  let server: FakeServer;
  beforeEach(() => {
    root = document.createElement("div");
    document.body.append(root);
    server = new FakeServer();
  });
  afterEach(() => {
    render(null, root);
    root.remove();
    delete document.documentElement.dataset.palette;
  });

  async function paired() {
    render(<App api={new RemoteApi("", server.fetch)} />, root);
    await settle();
    await type(root.querySelector<HTMLInputElement>("#pair-code")!, "1234 5678");
    await act(() => void root.querySelector("form")!.dispatchEvent(new Event("submit", { bubbles: true, cancelable: true })));
    await settle();
  }

  async function openChat() {
    await paired();
    await press(buttonNamed(root, "Site"));
    await press(root.querySelector<HTMLButtonElement>("#chat-list button")!);
  }

  test("reads the CSRF token from the pairing's cookie", () => {
    expect(csrfFromCookie("a=1; qmx_csrf=abc=; b=2")).toBe("abc=");
    expect(csrfFromCookie("qmx_session=x")).toBe("");
  });

  test("a wrong code is refused; the right one pairs, and every request after it names the CSRF token", async () => {
    render(<App api={new RemoteApi("", server.fetch)} />, root);
    await settle();
    expect(root.querySelector("h2")?.textContent).toBe("Pair this device");
    await type(root.querySelector<HTMLInputElement>("#pair-code")!, "00000000");
    await act(() => void root.querySelector("form")!.dispatchEvent(new Event("submit", { bubbles: true, cancelable: true })));
    await settle();
    expect(root.querySelector("#status")?.textContent).toBe("Refused: authentication_required");
    render(null, root);
    await paired();
    expect(server.seen.filter((entry) => entry.path === "/api/v1/pair").map((entry) => entry.body)).toEqual([{ code: "00000000" }, { code: "12345678" }]);
    expect(root.querySelector("#status")?.textContent).toBe("Paired.");
    expect(buttons(root.querySelector("#project-list")!)).toEqual(["Site"]);
    expect(document.documentElement.dataset.palette).toBe("zune");
    const after = server.seen.filter((entry) => entry.path !== "/api/v1/pair");
    expect(after.map((entry) => entry.path)).toEqual(["/api/v1/status", "/api/v1/projects"]);
    expect(after.every((entry) => entry.csrf === "csrf-1")).toBe(true);
  });

  test("opens a project's chats and a chat's messages, with a way back", async () => {
    await openChat();
    expect(root.querySelector("#chat-title")?.textContent).toBe("Morning");
    expect(root.querySelector("#chat-state")?.textContent).toBe("idle");
    expect([...root.querySelectorAll("#messages > li")].map((item) => [item.className, item.querySelector(".message-body")?.textContent])).toEqual([
      ["message user", "hello"],
      ["message assistant", "Hi **there**."],
    ]);
    expect(server.seen.at(-1)?.path).toBe("/api/v1/chats/c1?limit=50");
    await press(buttonNamed(root, "‹ Chats of Site"));
    expect(root.querySelector("#chats-title")?.textContent).toBe("Site");
    await press(buttonNamed(root, "‹ Projects"));
    expect(root.querySelector("#projects-title")).not.toBeNull();
  });

  test("sends, steers a running chat and stops it, each with its request id, and says the receipt", async () => {
    await openChat();
    const textarea = root.querySelector<HTMLTextAreaElement>("#message")!;
    await type(textarea, "  go on  ");
    await act(() => void root.querySelector<HTMLFormElement>("#send-form")!.dispatchEvent(new Event("submit", { bubbles: true, cancelable: true })));
    await settle();
    expect(root.querySelector("#status")?.textContent).toBe("Sent: queued");
    expect(textarea.value).toBe("");
    // Steer shows only while the chat works.
    expect(buttons(root)).not.toContain("Steer");
    server.chat = {
      ...server.chat,
      chat: { ...server.chat.chat, status: "running", revision: "m3" },
      messages: [...server.chat.messages, { id: "m3", role: "assistant", content: "" }],
    };
    await press(buttonNamed(root, "Refresh"));
    // The answer being written shows as such until its text comes.
    expect(root.querySelector("#messages > li:last-child .message-body")?.textContent).toBe("No text yet.");
    await type(root.querySelector<HTMLTextAreaElement>("#message")!, "shorter");
    await press(buttonNamed(root, "Steer"));
    expect(root.querySelector("#status")?.textContent).toBe("Steered: queued");
    await press(buttonNamed(root, "Stop"));
    expect(root.querySelector("#status")?.textContent).toBe("Stopped: cancelled");
    const writes = server.seen.filter((entry) => entry.method === "POST" && entry.path !== "/api/v1/pair");
    expect(writes.map((entry) => [entry.path, entry.body?.content])).toEqual([
      ["/api/v1/chats/c1/messages", "  go on  "],
      ["/api/v1/chats/c1/steer", "shorter"],
      ["/api/v1/chats/c1/stop", undefined],
    ]);
    const ids = writes.map((entry) => entry.body?.request_id as string);
    expect(new Set(ids).size).toBe(3);
    for (const id of ids) expect(id).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
  });

  test("a receipt that comes after the person left the chat starts no more reading of it", async () => {
    await openChat();
    let release = () => {};
    server.held = new Promise((done) => (release = done));
    await type(root.querySelector<HTMLTextAreaElement>("#message")!, "later");
    await act(() => void root.querySelector<HTMLFormElement>("#send-form")!.dispatchEvent(new Event("submit", { bubbles: true, cancelable: true })));
    await press(buttonNamed(root, "‹ Chats of Site"));
    const left = server.seen.length;
    release();
    await settle();
    expect(root.querySelector("#status")?.textContent).toBe("Sent: queued");
    expect(server.seen.slice(left).map((entry) => entry.path)).toEqual([]);
  });

  test("the next page of chats and of older messages is read once however often its button is tapped", async () => {
    server.paged = true;
    await paired();
    await press(buttonNamed(root, "Site"));
    await act(() => {
      buttonNamed(root, "Show more chats").click();
      buttonNamed(root, "Show more chats").click();
    });
    await settle();
    expect(buttons(root.querySelector("#chat-list")!)).toEqual(["Morningidle", "Olderidle"]);
    await press(buttonNamed(root, "Morningidle"));
    await act(() => {
      buttonNamed(root, "Show older messages").click();
      buttonNamed(root, "Show older messages").click();
    });
    await settle();
    expect([...root.querySelectorAll("#messages .message-body")].map((body) => body.textContent)).toEqual(["first", "hello", "Hi **there**."]);
    expect(server.seen.filter((entry) => entry.path.includes("cursor=")).map((entry) => entry.path)).toEqual([
      "/api/v1/projects/p1/chats?limit=50&cursor=k2",
      "/api/v1/chats/c1?limit=50&cursor=k1",
    ]);
  });

  test.each([
    ["reading only", ["projects:read", "chats:read"], []],
    ["sending", ["projects:read", "chats:read", "messages:send"], ["Send"]],
    ["stopping", ["projects:read", "chats:read", "chats:stop"], ["Stop"]],
  ])("a pairing for %s shows only what its scopes allow", async (_what, scopes, shown) => {
    server.scopes = scopes;
    await openChat();
    const actions = root.querySelector(".send-actions");
    expect(actions ? buttons(actions) : []).toEqual(shown);
    expect(root.querySelector("#message") !== null).toBe(scopes.includes("messages:send"));
  });

  test("a device whose pairing was revoked is refused and asked for a new code", async () => {
    await openChat();
    server.paired = false;
    await press(buttonNamed(root, "Refresh"));
    expect(root.querySelector("#status")?.textContent).toBe("Refused: authentication_required");
    expect(root.querySelector("#pair-code")).not.toBeNull();
  });
});
