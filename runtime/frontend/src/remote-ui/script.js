// The remote page: pairs this browser with the desktop's code, then lists
// the projects and their chats, shows one chat and sends to it or stops it.
// Every call goes to the same origin; writes carry the pairing's CSRF token.
"use strict";

const state = { csrf: "", project: null, chat: null };

function $(id) {
  return document.getElementById(id);
}

function show(section) {
  for (const id of ["pairing", "projects", "chats", "chat"]) $(id).hidden = !section.includes(id);
}

function say(text) {
  $("status").textContent = text;
}

function csrfFromCookie() {
  for (const piece of document.cookie.split(";")) {
    const [name, value] = piece.trim().split("=");
    if (name === "qmx_csrf") return value || "";
  }
  return "";
}

async function api(method, path, body) {
  const headers = {};
  if (body !== undefined) headers["content-type"] = "application/json";
  // A paired session's every request names its CSRF token.
  if (state.csrf) headers["x-csrf-token"] = state.csrf;
  const reply = await fetch(path, {
    method,
    headers,
    body: body === undefined ? undefined : JSON.stringify(body),
    credentials: "same-origin",
  });
  let value = null;
  try {
    value = await reply.json();
  } catch (error) {
    value = null;
  }
  if (!reply.ok) {
    const code = value && value.error ? value.error : String(reply.status);
    throw new Error(code);
  }
  return value;
}

function requestId() {
  return crypto.randomUUID();
}

function listItem(text, onChoose) {
  const item = document.createElement("li");
  const button = document.createElement("button");
  button.type = "button";
  button.textContent = text;
  button.addEventListener("click", onChoose);
  item.append(button);
  return item;
}

async function showProjects() {
  const projects = await api("GET", "/api/v1/projects");
  const list = $("project-list");
  list.replaceChildren(...projects.map((project) => listItem(project.name, () => showChats(project))));
  show(["projects"]);
  say(projects.length === 0 ? "No project is shared with this device." : "");
}

async function showChats(project) {
  state.project = project;
  const page = await api("GET", "/api/v1/projects/" + encodeURIComponent(project.id) + "/chats?limit=50");
  $("chats-title").textContent = project.name;
  $("chat-list").replaceChildren(
    ...page.items.map((chat) => listItem(chat.title || "Untitled chat", () => showChat(chat.id))),
  );
  show(["projects", "chats"]);
}

async function showChat(chatId) {
  const detail = await api("GET", "/api/v1/chats/" + encodeURIComponent(chatId) + "?limit=50");
  state.chat = detail.chat;
  $("chat-title").textContent = detail.chat.title || "Untitled chat";
  $("chat-state").textContent = detail.chat.status.replaceAll("_", " ");
  $("messages").replaceChildren(
    ...detail.messages.map((message) => {
      const item = document.createElement("li");
      item.className = message.role;
      item.textContent = message.content;
      return item;
    }),
  );
  show(["chat"]);
}

async function send(event) {
  event.preventDefault();
  const content = $("message").value;
  if (!state.chat || content.trim() === "") return;
  const path = "/api/v1/chats/" + encodeURIComponent(state.chat.id) + "/messages";
  const receipt = await api("POST", path, { request_id: requestId(), content });
  $("message").value = "";
  say("Sent: " + receipt.state);
  await showChat(state.chat.id);
}

async function stop() {
  if (!state.chat) return;
  const path = "/api/v1/chats/" + encodeURIComponent(state.chat.id) + "/stop";
  const receipt = await api("POST", path, { request_id: requestId() });
  say("Stopped: " + receipt.state);
}

async function pair(event) {
  event.preventDefault();
  const reply = await api("POST", "/api/v1/pair", { code: $("pair-code").value.trim() });
  state.csrf = reply.csrf_token;
  say("Paired.");
  await showProjects();
}

function guarded(action) {
  return (event) => {
    action(event).catch((error) => say("Refused: " + error.message));
  };
}

async function start() {
  $("pair-form").addEventListener("submit", guarded(pair));
  $("send-form").addEventListener("submit", guarded(send));
  $("stop").addEventListener("click", guarded(stop));
  state.csrf = csrfFromCookie();
  if (!state.csrf) {
    show(["pairing"]);
    return;
  }
  try {
    await showProjects();
  } catch (error) {
    show(["pairing"]);
    say(error.message === "authentication_required" ? "" : "Refused: " + error.message);
  }
}

document.addEventListener("DOMContentLoaded", () => {
  start().catch((error) => say("Refused: " + error.message));
});
