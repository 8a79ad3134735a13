// The bridge's web server on 127.0.0.1: the front end's files, each window
// page with the bridge's script placed before its own, the pictures only
// the engine has, the engine's scripts for a page, and the WebSocket that
// carries the page API. Every request needs the token (in the address, or
// the cookie the first tokened load sets, which sends the page on to the
// same address without it), the bridge's own Host and, when
// it names one, the bridge's own Origin; anything else is refused with 403.
import { randomBytes, timingSafeEqual } from "node:crypto";
import { EventEmitter } from "node:events";
import { existsSync } from "node:fs";
import { readFile } from "node:fs/promises";
import { createServer } from "node:http";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { WebSocketServer } from "ws";
import { readBootAppearance } from "./appearance.mjs";
import { RawJson } from "./engine-link.mjs";
import { frontendFile, relativePath, resolveInside } from "./files.mjs";
import { MAIN_WINDOW, PET_WINDOW, isPageWindow } from "./page-access.mjs";

const HERE = dirname(fileURLToPath(import.meta.url));
export const BRIDGE_PREFIX = "/__ui-dev/";
export const IMAGE_PREFIX = `${BRIDGE_PREFIX}image/`;
const SOCKET_PATH = `${BRIDGE_PREFIX}socket`;
const EVAL_PREFIX = `${BRIDGE_PREFIX}eval/`;
// The pages the windows load, by their path below the frontend folder.
const WINDOW_PAGES = new Map([
  ["index.html", MAIN_WINDOW],
  ["src/pet.html", PET_WINDOW],
]);
// A call may be as long as the engine link's line; the socket allows more,
// so a longer one is refused with the bridge's text rather than dropped.
const SOCKET_PAYLOAD_LIMIT = 128 * 1024 * 1024;

const CLOSE = Buffer.from("}");

/**
 * A message to a page as the text of its frame: a member that holds the
 * engine's own text (RawJson) is written as those bytes, last.
 */
export function socketText(message) {
  const raw = Object.keys(message).find((key) => message[key] instanceof RawJson);
  if (raw === undefined) return JSON.stringify(message);
  const rest = { ...message };
  delete rest[raw];
  const head = JSON.stringify(rest);
  const open = head === "{}" ? "{" : head.slice(0, -1) + ",";
  return Buffer.concat([Buffer.from(open + JSON.stringify(raw) + ":"), message[raw].bytes, CLOSE]);
}

const sameText = (a, b) => {
  const x = Buffer.from(String(a));
  const y = Buffer.from(String(b));
  return x.length === y.length && timingSafeEqual(x, y);
};

function cookieValue(header, name) {
  for (const part of (header ?? "").split(";")) {
    const at = part.indexOf("=");
    if (at > 0 && part.slice(0, at).trim() === name) return part.slice(at + 1).trim();
  }
  return null;
}

/** The HTML of a window page with the bridge's script before the page's first script. */
export function withBridgeScript(html, label) {
  const tag = `<script src="${BRIDGE_PREFIX}ipc.js?window=${encodeURIComponent(label)}"></script>`;
  const first = html.search(/<script\b/i);
  if (first >= 0) return html.slice(0, first) + tag + html.slice(first);
  const head = html.search(/<\/head>/i);
  if (head >= 0) return html.slice(0, head) + tag + html.slice(head);
  return tag + html;
}

export class BridgeServer extends EventEmitter {
  /** options: desktop, port, dev (a Vite root folder or null). */
  constructor({ desktop, port = 0, dev = null }) {
    super();
    this.desktop = desktop;
    this.requestedPort = port;
    this.devRoot = dev;
    this.token = randomBytes(24).toString("hex");
    this.http = createServer((request, response) => this.serve(request, response));
    this.sockets = new WebSocketServer({ noServer: true, maxPayload: SOCKET_PAYLOAD_LIMIT });
    this.viteUpgrades = new EventEmitter();
    this.vite = null;
    this.http.on("upgrade", (request, socket, head) => this.upgrade(request, socket, head));
  }

  async listen() {
    await new Promise((done, failed) => {
      this.http.once("error", failed);
      this.http.listen(this.requestedPort, "127.0.0.1", done);
    });
    this.port = this.http.address().port;
    this.origin = `http://127.0.0.1:${this.port}`;
    this.cookieName = `ui_dev_${this.port}`;
    if (this.devRoot) await this.startVite();
    return this;
  }

  get address() {
    return `${this.origin}/?token=${this.token}`;
  }

  async startVite() {
    const { createServer: createVite } = await import("vite");
    // The plugins resolve their own helpers from the working folder.
    process.chdir(this.devRoot);
    const configFile = ["vite.config.ts", "vite.config.mjs", "vite.config.js"].map((name) => join(this.devRoot, name)).find((path) => existsSync(path));
    this.devNonce = randomBytes(16).toString("base64");
    this.vite = await createVite({
      root: this.devRoot,
      configFile: configFile ?? false,
      appType: "custom",
      clearScreen: false,
      logLevel: "warn",
      html: { cspNonce: this.devNonce },
      server: {
        middlewareMode: true,
        hmr: { server: this.viteUpgrades, clientPort: this.port, host: "127.0.0.1", protocol: "ws" },
      },
    });
  }

  async close() {
    for (const client of this.sockets.clients) client.terminate();
    this.sockets.close();
    if (this.vite) await this.vite.close();
    this.http.closeAllConnections?.();
    await new Promise((done) => this.http.close(() => done()));
  }

  /** Why the request is refused; null when it may go on. */
  refusal(request, url, { needOrigin = false } = {}) {
    if (request.headers.host !== `127.0.0.1:${this.port}`) return "another host name";
    const origin = request.headers.origin;
    if (origin !== undefined ? origin !== this.origin : needOrigin) return "another origin";
    // Vite's own socket names its own token in the address: the cookie serves then.
    const given = [url.searchParams.get("token"), cookieValue(request.headers.cookie, this.cookieName)];
    if (!given.some((token) => token !== null && sameText(token, this.token))) return "no token";
    return null;
  }

  refuse(response, why) {
    response.writeHead(403, { "Content-Type": "text/plain; charset=utf-8", "Cache-Control": "no-store" });
    response.end(`Refused: ${why}.\n`);
  }

  async serve(request, response) {
    let url;
    try {
      url = new URL(request.url, "http://127.0.0.1");
    } catch {
      return this.refuse(response, "a malformed address");
    }
    const why = this.refusal(request, url);
    if (why) return this.refuse(response, why);
    const headers = {};
    const given = url.searchParams.get("token");
    if (given !== null && sameText(given, this.token)) {
      headers["Set-Cookie"] = `${this.cookieName}=${this.token}; Path=/; HttpOnly; SameSite=Strict`;
    }
    if (request.method !== "GET" && request.method !== "HEAD") {
      response.writeHead(405, headers);
      return response.end();
    }
    // Once the cookie is set the token leaves the address: an address copied
    // from the page, its history or a Referer lets no other page in.
    if (headers["Set-Cookie"]) {
      url.searchParams.delete("token");
      // One leading slash: a path such as "//elsewhere/" would name another host.
      response.writeHead(303, { ...headers, Location: `${url.pathname.replace(/^\/+/, "/")}${url.search}`, "Cache-Control": "no-store" });
      return response.end();
    }
    try {
      const answer = await this.answer(request, url);
      if (answer.vite) {
        for (const [name, value] of Object.entries(headers)) response.setHeader(name, value);
        this.vite.middlewares(request, response, () => {
          response.writeHead(404);
          response.end();
        });
        return;
      }
      response.writeHead(answer.status, { ...headers, ...answer.headers });
      response.end(request.method === "HEAD" ? undefined : answer.body);
    } catch (error) {
      process.stderr.write(`ui-dev: ${request.url}: ${error && error.stack ? error.stack : error}\n`);
      if (!response.headersSent) response.writeHead(500, headers);
      response.end();
    }
  }

  async answer(request, url) {
    const path = url.pathname;
    if (path.startsWith(BRIDGE_PREFIX)) return this.bridgeFile(request, path, url);
    const relative = relativePath(path === "/" ? "/index.html" : path);
    const label = relative === null ? undefined : WINDOW_PAGES.get(relative);
    if (label !== undefined) {
      const html = await this.windowPage(relative, url);
      if (html === null) return { status: 404, headers: {}, body: "" };
      return {
        status: 200,
        headers: { "Content-Type": "text/html", "Cache-Control": "no-store" },
        body: withBridgeScript(html, label),
      };
    }
    if (this.vite) return { vite: true };
    const file = await frontendFile(this.desktop.frontendRoot, path);
    return { status: file.status, headers: file.type ? { "Content-Type": file.type } : {}, body: file.body };
  }

  async windowPage(relative, url) {
    if (!this.vite) {
      const file = resolveInside(this.desktop.frontendRoot, relative);
      return file ? readFile(file, "utf8") : null;
    }
    const file = resolveInside(this.devRoot, relative);
    if (!file) return null;
    let html = await this.vite.transformIndexHtml(url.pathname, await readFile(file, "utf8"));
    // Vite's development client adds styles of its own: the page's policy
    // lets in the ones that carry this load's nonce.
    html = html.replace(/(http-equiv="Content-Security-Policy"\s+content=")([^"]*)"/i, (_, lead, policy) => {
      return `${lead}${policy}; style-src 'self' 'nonce-${this.devNonce}'"`;
    });
    return html;
  }

  async bridgeFile(request, path, url) {
    const plain = (type, body) => ({ status: 200, headers: { "Content-Type": type, "Cache-Control": "no-store" }, body });
    if (path === `${BRIDGE_PREFIX}ipc.js`) {
      const label = url.searchParams.get("window") ?? MAIN_WINDOW;
      if (!isPageWindow(label)) return { status: 404, headers: {}, body: "" };
      return plain("text/javascript", await this.pageScript(label));
    }
    if (path === `${BRIDGE_PREFIX}ui.css`) return plain("text/css", await readFile(join(HERE, "page", "ui.css")));
    if (path.startsWith(EVAL_PREFIX) && path.endsWith(".js")) {
      const script = this.desktop.takeEvalScript(path.slice(EVAL_PREFIX.length, -3));
      return script === undefined ? { status: 404, headers: {}, body: "" } : plain("text/javascript", script);
    }
    if (path.startsWith(IMAGE_PREFIX)) return this.image(request.url.slice(IMAGE_PREFIX.length));
    return { status: 404, headers: {}, body: "" };
  }

  // The picture the address after the bridge's image path names, fetched
  // from the engine as the desktop program fetches a brackmoor-image:// one.
  async image(rest) {
    const failure = { status: 503, headers: {}, body: "" };
    const link = this.desktop.link;
    if (!link || !link.connected) return failure;
    const reply = await link.call({ type: "asset", url: `brackmoor-image://${rest}` });
    if (reply.error !== undefined) return failure;
    const value = reply.value && typeof reply.value === "object" ? reply.value : {};
    const status = Number.isInteger(value.status) && value.status >= 0 ? value.status & 0xffff : 200;
    if (status < 100 || status > 599) return failure;
    const mime = typeof value.mime === "string" && /^[\x20-\x7e]*$/.test(value.mime) ? value.mime : "application/octet-stream";
    const body = typeof value.data === "string" ? Buffer.from(value.data, "base64") : Buffer.alloc(0);
    return { status, headers: { "Cache-Control": "no-store", "Content-Type": mime }, body };
  }

  async pageScript(label) {
    const config = {
      window: label,
      appearance: readBootAppearance(this.desktop.options.data),
      imageBase: IMAGE_PREFIX,
      socket: SOCKET_PATH,
      evalPrefix: EVAL_PREFIX,
      styles: `${BRIDGE_PREFIX}ui.css`,
    };
    const body = await readFile(join(HERE, "page", "ipc.js"), "utf8");
    return `(function (config) {\n${body}\n})(${JSON.stringify(config)});\n`;
  }

  upgrade(request, socket, head) {
    let url;
    try {
      url = new URL(request.url, "http://127.0.0.1");
    } catch {
      url = null;
    }
    const why = url ? this.refusal(request, url, { needOrigin: true }) : "a malformed address";
    if (why) {
      socket.end(`HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\nRefused: ${why}.\n`);
      return;
    }
    if (url.pathname !== SOCKET_PATH) {
      // Vite's own socket, in development, once the checks have passed.
      if (this.vite) this.viteUpgrades.emit("upgrade", request, socket, head);
      else socket.destroy();
      return;
    }
    const label = url.searchParams.get("window") ?? "";
    if (!isPageWindow(label)) {
      socket.end("HTTP/1.1 404 Not Found\r\nConnection: close\r\n\r\n");
      return;
    }
    this.sockets.handleUpgrade(request, socket, head, (client) => this.connectPage(client, label));
  }

  connectPage(client, label) {
    const page = {
      label,
      send: (message) => {
        if (client.readyState === client.OPEN) client.send(socketText(message), { binary: false });
      },
    };
    this.desktop.attachPage(page);
    client.on("close", () => this.desktop.detachPage(page));
    client.on("message", async (data) => {
      let message;
      try {
        message = JSON.parse(data.toString("utf8"));
      } catch {
        return;
      }
      if (!message || typeof message !== "object") return;
      if (message.type === "call") {
        const name = typeof message.name === "string" ? message.name : String(message.name);
        const args = message.args === undefined ? null : message.args;
        const outcome = await this.desktop.pageCall(page, name, args);
        page.send({ type: "reply", seq: message.seq, ...outcome });
      } else if (message.type === "dialog-answer") {
        this.desktop.dialogAnswer(page, message.id, message.answer ?? null);
      } else if (message.type === "clipboard-done") {
        this.desktop.clipboardDone(message.id, message.error ?? null);
      }
    });
  }
}
