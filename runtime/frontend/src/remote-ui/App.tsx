// The remote page: pairs this browser by the desktop's 8-digit code, then
// shows the shared projects, a project's chats and one chat's messages, and
// sends to it, steers it or stops it as the pairing's scopes allow. One view
// at a time, so it reads on a phone; the open chat is read again at the
// pace poll.ts sets, since the remote API sends no events.
import { useEffect, useRef, useState } from "preact/hooks";
import { csrfFromCookie, Refusal, RemoteApi, type ChatDetail, type ChatSummary, type Project, type RemoteMessage } from "./api";
import { atWork, Poller } from "./poll";
import { renderMessage } from "./quen";

type Screen =
  | { kind: "starting" }
  | { kind: "pairing" }
  | { kind: "projects" }
  | { kind: "chats"; project: Project }
  | { kind: "chat"; project: Project | null; chatId: string };

const PALETTES = ["brackmoor", "zune", "kin"];

function refusalText(error: unknown): string {
  return `Refused: ${error instanceof Error ? error.message : String(error)}`;
}

const notPaired = (error: unknown) => error instanceof Refusal && error.code === "authentication_required";

function Message(props: { message: RemoteMessage }) {
  const body = useRef<HTMLDivElement>(null);
  const { content, role } = props.message;
  useEffect(() => {
    if (body.current && content !== "") renderMessage(body.current, content);
  }, [content]);
  return (
    <li class={`message ${role}`}>
      <p class="message-who">{role === "user" ? "You" : "Assistant"}</p>
      {content === "" ? <p class="message-body muted">No text yet.</p> : <div class="message-body" ref={body} />}
    </li>
  );
}

function Pairing(props: { onPair: (code: string) => Promise<void> }) {
  const [code, setCode] = useState("");
  const [busy, setBusy] = useState(false);
  return (
    <section id="pairing" aria-labelledby="pairing-title">
      <h2 id="pairing-title">Pair this device</h2>
      <p>Enter the 8-digit code the desktop shows under Settings, Remote access.</p>
      <form
        id="pair-form"
        onSubmit={(event) => {
          event.preventDefault();
          setBusy(true);
          void props.onPair(code.replace(/\s+/g, "")).finally(() => setBusy(false));
        }}
      >
        <label for="pair-code">Pairing code</label>
        <input
          id="pair-code"
          name="code"
          inputMode="numeric"
          autoComplete="one-time-code"
          pattern="[0-9 ]*"
          maxLength={9}
          required
          value={code}
          onInput={(event) => setCode(event.currentTarget.value)}
        />
        <button type="submit" class="primary" disabled={busy}>
          Pair
        </button>
      </form>
    </section>
  );
}

function ChoiceList(props: { id: string; items: { id: string; text: string; note?: string }[]; onChoose: (id: string) => void; empty: string }) {
  if (props.items.length === 0) return <p class="muted">{props.empty}</p>;
  return (
    <ul id={props.id} class="choices">
      {props.items.map((item) => (
        <li key={item.id}>
          <button type="button" onClick={() => props.onChoose(item.id)}>
            <span>{item.text}</span>
            {item.note && <span class="choice-note">{item.note}</span>}
          </button>
        </li>
      ))}
    </ul>
  );
}

const statusText = (status: string) => status.replaceAll("_", " ");

function ChatView(props: { api: RemoteApi; chatId: string; scopes: string[]; say: (text: string) => void; onLost: (error: unknown) => void }) {
  const { api, chatId, scopes, say } = props;
  const [detail, setDetail] = useState<ChatDetail | null>(null);
  const [older, setOlder] = useState<{ messages: RemoteMessage[]; cursor: string | null } | null>(null);
  const [draft, setDraft] = useState("");
  const [busy, setBusy] = useState(false);
  const poller = useRef<Poller | null>(null);
  const last = useRef<string>("");
  // A receipt that comes after the person left the chat starts no reading of it.
  const shown = useRef(true);

  const read = async () => {
    const next = await api.chat(chatId);
    const mark = `${next.chat.status} ${next.chat.revision} ${next.messages.at(-1)?.content.length ?? 0}`;
    const changed = mark !== last.current;
    last.current = mark;
    if (changed) setDetail(next);
    return { working: atWork(next.chat.status), changed };
  };

  const follow = () => {
    poller.current?.stop();
    if (!shown.current) return;
    const target = {
      read: () =>
        read().catch((error: unknown) => {
          props.onLost(error);
          throw error;
        }),
    };
    poller.current = new Poller(target, true);
    poller.current.now();
  };

  useEffect(() => {
    shown.current = true;
    last.current = "";
    setDetail(null);
    setOlder(null);
    follow();
    return () => {
      shown.current = false;
      poller.current?.stop();
    };
  }, [chatId]);

  const act = async (run: () => Promise<{ state: string }>, done: string, clear: boolean) => {
    setBusy(true);
    try {
      const receipt = await run();
      if (clear) setDraft("");
      say(`${done}: ${receipt.state}`);
      follow();
    } catch (error) {
      say(refusalText(error));
      if (notPaired(error)) props.onLost(error);
    } finally {
      setBusy(false);
    }
  };

  // One page at a time: a second tap while one is read would read the same page again.
  const paging = useRef(false);
  const showOlder = async () => {
    const cursor = older ? older.cursor : detail?.next_cursor;
    if (!cursor || paging.current) return;
    paging.current = true;
    try {
      const page = await api.chat(chatId, cursor);
      setOlder({ messages: [...page.messages, ...(older?.messages ?? [])], cursor: page.next_cursor });
    } catch (error) {
      say(refusalText(error));
    } finally {
      paging.current = false;
    }
  };

  const chat = detail?.chat;
  const working = chat ? atWork(chat.status) : false;
  const newest = detail?.messages ?? [];
  const seen = new Set(newest.map((message) => message.id));
  const messages = [...(older?.messages.filter((message) => !seen.has(message.id)) ?? []), ...newest];
  const moreCursor = older ? older.cursor : detail?.next_cursor;
  const canSend = scopes.includes("messages:send");
  const canSteer = scopes.includes("chats:steer");
  const canStop = scopes.includes("chats:stop");
  return (
    <section id="chat" aria-labelledby="chat-title">
      <h2 id="chat-title">{chat ? chat.title || "Untitled chat" : "Loading the chat…"}</h2>
      <p id="chat-state" class={working ? "working" : ""}>
        {chat ? statusText(chat.status) : ""}
      </p>
      {moreCursor && (
        <button type="button" class="quiet" onClick={() => void showOlder()}>
          Show older messages
        </button>
      )}
      <ol id="messages" aria-label="Messages">
        {messages.map((message) => (
          <Message key={message.id} message={message} />
        ))}
      </ol>
      {(canSend || canSteer || canStop) && (
        <form
          id="send-form"
          onSubmit={(event) => {
            event.preventDefault();
            if (draft.trim() === "" || !canSend) return;
            void act(() => api.send(chatId, draft), "Sent", true);
          }}
        >
          {(canSend || canSteer) && (
            <>
              <label for="message">Message</label>
              <textarea id="message" name="content" rows={3} value={draft} onInput={(event) => setDraft(event.currentTarget.value)} />
            </>
          )}
          <div class="send-actions">
            {canSend && (
              <button type="submit" class="primary" disabled={busy}>
                Send
              </button>
            )}
            {canSteer && working && (
              <button type="button" disabled={busy || draft.trim() === ""} onClick={() => void act(() => api.steer(chatId, draft), "Steered", true)}>
                Steer
              </button>
            )}
            {canStop && (
              <button type="button" id="stop" disabled={busy} onClick={() => void act(() => api.stop(chatId), "Stopped", false)}>
                Stop
              </button>
            )}
          </div>
        </form>
      )}
      <button type="button" class="quiet" onClick={follow}>
        Refresh
      </button>
    </section>
  );
}

export function App(props: { api?: RemoteApi }) {
  const api = useRef(props.api ?? new RemoteApi(csrfFromCookie(document.cookie))).current;
  const [screen, setScreen] = useState<Screen>({ kind: "starting" });
  const [status, setStatus] = useState("");
  const [scopes, setScopes] = useState<string[]>([]);
  const [projects, setProjects] = useState<Project[]>([]);
  const [chats, setChats] = useState<{ items: ChatSummary[]; cursor: string | null }>({ items: [], cursor: null });

  const lost = (error: unknown) => {
    if (!notPaired(error)) {
      setStatus(refusalText(error));
      return;
    }
    api.csrf = "";
    setStatus(refusalText(error));
    setScreen({ kind: "pairing" });
  };

  const openProjects = async () => {
    const shown = await api.status();
    setScopes(shown.scopes);
    if (typeof shown.palette === "string" && PALETTES.includes(shown.palette)) document.documentElement.dataset.palette = shown.palette;
    const list = shown.scopes.includes("projects:read") ? await api.projects() : [];
    setProjects(list);
    setScreen({ kind: "projects" });
    if (list.length === 0) setStatus("No project is shared with this device.");
  };

  const openChats = async (project: Project) => {
    try {
      const page = await api.chats(project.id);
      setChats({ items: page.items, cursor: page.next_cursor });
      setScreen({ kind: "chats", project });
      setStatus("");
    } catch (error) {
      lost(error);
    }
  };

  // One page at a time: a second tap while one is read would read the same page again.
  const paging = useRef(false);
  const moreChats = async (project: Project) => {
    if (paging.current) return;
    paging.current = true;
    try {
      const page = await api.chats(project.id, chats.cursor);
      setChats({ items: [...chats.items, ...page.items], cursor: page.next_cursor });
    } catch (error) {
      lost(error);
    } finally {
      paging.current = false;
    }
  };

  const pair = async (code: string) => {
    try {
      await api.pair(code);
      setStatus("Paired.");
      await openProjects();
    } catch (error) {
      setStatus(refusalText(error));
    }
  };

  useEffect(() => {
    if (!api.csrf) {
      setScreen({ kind: "pairing" });
      return;
    }
    openProjects().catch((error: unknown) => {
      setScreen({ kind: "pairing" });
      if (!notPaired(error)) setStatus(refusalText(error));
    });
  }, []);

  const back =
    screen.kind === "chats"
      ? { label: "Projects", go: () => setScreen({ kind: "projects" }) }
      : screen.kind === "chat"
        ? {
            label: screen.project ? `Chats of ${screen.project.name}` : "Projects",
            go: () => (screen.project ? void openChats(screen.project) : setScreen({ kind: "projects" })),
          }
        : null;

  return (
    <>
      <header>
        {back && (
          <button type="button" class="back" onClick={back.go}>
            <span aria-hidden="true">‹ </span>
            {back.label}
          </button>
        )}
        <h1>Wrenhollow</h1>
        <p id="status" role="status">
          {status}
        </p>
      </header>
      <main>
        {screen.kind === "pairing" && <Pairing onPair={pair} />}
        {screen.kind === "projects" && (
          <section id="projects" aria-labelledby="projects-title">
            <h2 id="projects-title">Projects</h2>
            <ChoiceList
              id="project-list"
              items={projects.map((project) => ({ id: project.id, text: project.name }))}
              empty={scopes.includes("projects:read") ? "No project is shared with this device." : "This device may not list the projects."}
              onChoose={(id) => void openChats(projects.find((project) => project.id === id)!)}
            />
          </section>
        )}
        {screen.kind === "chats" && (
          <section id="chats" aria-labelledby="chats-title">
            <h2 id="chats-title">{screen.project.name}</h2>
            <ChoiceList
              id="chat-list"
              items={chats.items.map((chat) => ({ id: chat.id, text: chat.title || "Untitled chat", note: statusText(chat.status) }))}
              empty="No chat in this project yet."
              onChoose={(chatId) => {
                setStatus("");
                setScreen({ kind: "chat", project: screen.project, chatId });
              }}
            />
            {chats.cursor && (
              <button type="button" class="quiet" onClick={() => void moreChats(screen.project)}>
                Show more chats
              </button>
            )}
          </section>
        )}
        {screen.kind === "chat" && <ChatView api={api} chatId={screen.chatId} scopes={scopes} say={setStatus} onLost={lost} />}
      </main>
    </>
  );
}
