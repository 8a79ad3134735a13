// The chat's shared browser beside it: the live picture of the page the
// chat's model works in, with an address bar, back, forward and reload; the
// person's clicks, typing, scrolling and keys on the picture go to the page.
// Also the page's text, its console, a capture into the chat, closing it,
// and a picture of a local development page.
import type { ComponentChildren } from "preact";
import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
import { takeAnswer } from "../../state/answer";
import { activeChat } from "../../state/workspace";
import { ErrorText } from "../../ui/ErrorText";
import { useAction } from "../../ui/action";
import { focusDropped, useFocusPlace } from "../../ui/row-focus";
import type { PanelProps } from "../../ui/panel/side-panel";
import * as api from "./api";
import { ElementActions, PageScroll } from "./ElementActions";
import { canvasSink, FramePump, toBrowser, type FrameCounts } from "./frames";
import { inputLine } from "./input-line";
import { keyInput } from "./keys";
import "./browser.css";

export function BrowserPanel(_props: PanelProps) {
  const chat = activeChat.value;
  if (!chat) return <p class="muted">Choose a chat.</p>;
  return <ChatBrowser key={chat.id} chatId={chat.id} />;
}

type Output = { kind: "text" | "elements"; page: api.PageText } | { kind: "console"; entries: api.ConsoleEntry[] } | null;

function ChatBrowser(props: { chatId: string }) {
  const { chatId } = props;
  const [state, setState] = useState<api.BrowserState | null>(null);
  const [address, setAddress] = useState("");
  // While the person edits the address, the page's own address does not overwrite it.
  const editing = useRef(false);
  const [shown, setShown] = useState(false);
  const [inputError, setInputError] = useState("");
  const [output, setOutput] = useState<Output>(null);
  const [captured, setCaptured] = useState("");
  const [preview, setPreview] = useState("");
  const [previewDone, setPreviewDone] = useState("");
  const stage = useRef<HTMLDivElement>(null);
  const canvas = useRef<HTMLCanvasElement>(null);
  const addressBox = useRef<HTMLInputElement>(null);
  const pump = useRef<FramePump<ImageBitmap> | null>(null);
  const surface = useRef<string | null>(null);
  const send = useRef<(input: api.SurfaceInput) => void>(() => undefined);
  const open = state?.open === true;

  const take = (next: api.BrowserState) => {
    setState(next);
    if (!editing.current && typeof next.url === "string") setAddress(next.url);
  };
  const loading = useAction(async () => take(await api.browserState(chatId)));
  const step = useAction(async (run: () => Promise<api.BrowserState>) => take(await run()));
  const reads = useAction(async (run: () => Promise<void>) => run());
  const previewing = useAction(async () => {
    const answer = await api.browserPreview(chatId, preview.trim());
    takeAnswer(answer);
    const { value } = answer;
    setPreviewDone(`Added a picture of ${value.title || value.url} to the chat.`);
  });

  useEffect(() => {
    void loading.run();
    send.current = inputLine((input) => api.browserInput(chatId, input), setInputError);
    const offState = api.onBrowserState((next) => {
      if (next.chat === chatId) take(next);
    });
    const offSurface = api.onSurface((record) => {
      if (record.chat !== chatId) return;
      if (record.action === "show" || record.action === "bounds") {
        surface.current = record.id;
        setShown(true);
      } else if (record.action === "hide") {
        if (surface.current === record.id) {
          surface.current = null;
          setShown(false);
        }
      } else if (record.action === "frame" && record.id === surface.current) {
        pump.current?.push(record.data, record.viewport);
      }
    });
    return () => {
      offState();
      offSurface();
    };
  }, [chatId]);

  // The picture's place in the window, kept in step with the panel: shown
  // while the browser is open and the panel stands, hidden when it goes.
  const [placing, setPlacing] = useState(0);
  useLayoutEffect(() => {
    const box = stage.current;
    const picture = canvas.current;
    if (!open || !box || !picture) return;
    const frames = new FramePump(canvasSink(picture));
    pump.current = frames;
    // What the frames came to, readable from the picture (the benchmark reads it).
    (picture as HTMLCanvasElement & { frameCounts?: FrameCounts }).frameCounts = frames.counts;
    let last = "";
    const place = () => {
      const rect = box.getBoundingClientRect();
      const bounds = { x: rect.left, y: rect.top, width: rect.width, height: rect.height };
      const key = JSON.stringify(bounds);
      if (key === last) return;
      last = key;
      api.browserLayout(chatId, true, bounds).then(
        (answer) => setShown(answer.visible),
        (error: unknown) => setInputError(error instanceof Error ? error.message : String(error)),
      );
    };
    const watcher = new ResizeObserver(place);
    watcher.observe(box);
    window.addEventListener("resize", place);
    // The panel's own scrolling moves the picture in the window too.
    document.addEventListener("scroll", place, true);
    void api.browserWindowSpace(chatId, true).catch(() => undefined);
    place();
    return () => {
      watcher.disconnect();
      window.removeEventListener("resize", place);
      document.removeEventListener("scroll", place, true);
      frames.stop();
      pump.current = null;
      surface.current = null;
      void api.browserLayout(chatId, false).catch(() => undefined);
      void api.browserWindowSpace(chatId, false).catch(() => undefined);
    };
  }, [open, placing, chatId]);

  // Wheel turns must not scroll the panel, so the listener is not passive.
  useEffect(() => {
    const picture = canvas.current;
    if (!picture) return;
    const onWheel = (event: WheelEvent) => {
      event.preventDefault();
      const at = point(event);
      if (at) send.current({ type: "scroll", ...at, deltaX: event.deltaX, deltaY: event.deltaY });
    };
    picture.addEventListener("wheel", onWheel, { passive: false });
    return () => picture.removeEventListener("wheel", onWheel);
  }, [open]);

  /** Where the pointer is, in the browser's own coordinates (the last frame's viewport). */
  const point = (event: MouseEvent) => {
    const picture = canvas.current;
    const viewport = pump.current?.viewport;
    if (!picture || !viewport) return null;
    const rect = picture.getBoundingClientRect();
    return toBrowser(event.clientX - rect.left, event.clientY - rect.top, { width: rect.width, height: rect.height }, viewport);
  };
  const click = (event: MouseEvent, button: "left" | "right") => {
    const at = point(event);
    if (at) send.current({ type: "click", ...at, button, clickCount: event.detail === 2 ? 2 : 1 });
  };

  const go = (event: Event) => {
    event.preventDefault();
    const url = address.trim();
    if (!url) return;
    editing.current = false;
    void step.run(() => (open ? api.browserNavigate(chatId, url) : api.browserOpen(chatId, url)));
  };

  // Opening and quitting take away the control that did it (and the chat's model may do either):
  // a focus held in the panel and dropped with it goes to what stands in its place.
  const panel = useRef<HTMLDivElement>(null);
  const openButton = useRef<HTMLButtonElement>(null);
  const held = useFocusPlace(panel, () => true);
  useLayoutEffect(() => {
    if (held.current && focusDropped()) (open ? addressBox.current : openButton.current)?.focus();
  }, [open]);

  const error = loading.error || step.error || reads.error || state?.error || "";
  if (!state) return loading.error ? <ErrorText text={loading.error} /> : <p class="muted">Loading…</p>;
  const title = state.title || (state.url ? state.url : "");

  return (
    <div class="browser-panel" ref={panel}>
      <form class="browser-bar" onSubmit={go}>
        <button type="button" class="quiet" aria-label="Back" title="Back" disabled={!open || !state.canGoBack || step.busy} onClick={() => void step.run(() => api.browserBack(chatId))}>
          ←
        </button>
        <button type="button" class="quiet" aria-label="Forward" title="Forward" disabled={!open || !state.canGoForward || step.busy} onClick={() => void step.run(() => api.browserForward(chatId))}>
          →
        </button>
        <button type="button" class="quiet" aria-label="Reload" title="Reload" disabled={!open || step.busy} onClick={() => void step.run(() => api.browserReload(chatId))}>
          ⟳
        </button>
        <input
          ref={addressBox}
          class="grow"
          type="text"
          aria-label="Address"
          placeholder="https://"
          spellcheck={false}
          value={address}
          onInput={(event) => {
            editing.current = true;
            setAddress((event.target as HTMLInputElement).value);
          }}
          onBlur={() => (editing.current = false)}
        />
        <button type="submit" disabled={step.busy || !address.trim()}>
          Go
        </button>
      </form>
      <p class="browser-status muted" role="status">
        {step.busy ? "Working…" : state.loading ? "Loading…" : open ? title || "Blank page" : "The browser is closed."}
      </p>
      <ErrorText text={error} />
      {open ? (
        <>
          <div class="browser-stage" ref={stage}>
            <canvas
              ref={canvas}
              class="browser-picture"
              tabIndex={0}
              role="application"
              aria-label="Live page"
              aria-roledescription="shared browser"
              aria-describedby="browser-keys-hint"
              onPointerDown={() => canvas.current?.focus()}
              onPointerMove={(event) => {
                const at = point(event);
                if (at) send.current({ type: "move", ...at });
              }}
              onClick={(event) => click(event, "left")}
              onPaste={(event) => {
                const text = event.clipboardData?.getData("text/plain") ?? "";
                event.preventDefault();
                if (text) send.current({ type: "text", text });
              }}
              onContextMenu={(event) => {
                event.preventDefault();
                click(event, "right");
              }}
              onKeyDown={(event) => {
                // The person's own clipboard is pasted as text (below), not the browser's.
                if (event.key.toLowerCase() === "v" && (event.ctrlKey || event.metaKey) && !event.altKey && !event.shiftKey) return;
                const input = keyInput(event);
                if (!input) return;
                event.preventDefault();
                event.stopPropagation();
                if (input === "leave") addressBox.current?.focus();
                else send.current(input);
              }}
            />
            {!shown && (
              <div class="browser-paused">
                <p class="muted">The picture is paused.</p>
                <button
                  type="button"
                  onClick={() => setPlacing(placing + 1)}
                >
                  Show the page
                </button>
              </div>
            )}
          </div>
          <p id="browser-keys-hint" class="muted browser-hint">
            Click the picture to use the page; keys go to it while it has the focus. Esc leaves it.
          </p>
          <ErrorText text={inputError} />
          <div class="browser-tools">
            <Tool busy={reads.busy} onRun={() => void reads.run(async () => setOutput({ kind: "text", page: await api.browserText(chatId) }))}>
              Page text
            </Tool>
            <Tool busy={reads.busy} onRun={() => void reads.run(async () => setOutput({ kind: "elements", page: await api.browserSnapshot(chatId) }))}>
              Elements
            </Tool>
            <Tool
              busy={reads.busy}
              onRun={() => void reads.run(async () => setOutput({ kind: "console", entries: (await api.browserConsole(chatId)).entries }))}
            >
              Console{state.consoleCount ? ` (${state.consoleCount})` : ""}
            </Tool>
            <Tool
              busy={reads.busy}
              onRun={() =>
                void reads.run(async () => {
                  setCaptured("");
                  takeAnswer(await api.browserScreenshot(chatId));
                  setCaptured("Added a capture of the page to the chat.");
                })
              }
            >
              Capture to chat
            </Tool>
            <Tool
              busy={step.busy}
              onRun={() =>
                void step.run(async () => {
                  await api.browserClose(chatId);
                  setOutput(null);
                  return api.browserState(chatId);
                })
              }
            >
              Quit browser
            </Tool>
          </div>
          {captured && (
            <p class="muted" role="status">
              {captured}
            </p>
          )}
          <PageOutput
            output={output}
            chatId={chatId}
            onSpent={() => reads.run(async () => setOutput({ kind: "elements", page: await api.browserSnapshot(chatId) }))}
          />
        </>
      ) : (
        <div class="browser-closed">
          <button type="button" ref={openButton} disabled={step.busy} onClick={() => void step.run(() => api.browserOpen(chatId, address.trim() || undefined))}>
            Open the browser
          </button>
        </div>
      )}
      <form
        class="browser-preview"
        onSubmit={(event) => {
          event.preventDefault();
          setPreviewDone("");
          if (preview.trim()) void previewing.run();
        }}
      >
        <h3>Picture of a local page</h3>
        <div class="browser-bar">
          <input
            class="grow"
            type="text"
            aria-label="Local page address"
            placeholder="http://localhost:5173/"
            spellcheck={false}
            value={preview}
            onInput={(event) => setPreview((event.target as HTMLInputElement).value)}
          />
          <button type="submit" disabled={previewing.busy || !preview.trim()}>
            {previewing.busy ? "Taking…" : "Add to chat"}
          </button>
        </div>
        <ErrorText text={previewing.error} />
        {previewDone && (
          <p class="muted" role="status">
            {previewDone}
          </p>
        )}
      </form>
    </div>
  );
}

function Tool(props: { busy: boolean; onRun: () => void; children: ComponentChildren }) {
  return (
    <button type="button" class="quiet" disabled={props.busy} onClick={props.onRun}>
      {props.children}
    </button>
  );
}

function PageOutput(props: { output: Output; chatId: string; onSpent: () => Promise<unknown> }) {
  const { output } = props;
  if (!output) return null;
  if (output.kind === "console") {
    return (
      <section class="side-section" aria-label="Console">
        <h3>Console</h3>
        {output.entries.length === 0 ? (
          <p class="muted">Nothing in the console.</p>
        ) : (
          <ul class="browser-console">
            {output.entries.map((entry, at) => (
              <li key={at}>
                <span class={`browser-level browser-level-${entry.level}`}>{entry.level}</span> {entry.message}
                {entry.source && (
                  <span class="muted">
                    {" "}
                    {entry.source}
                    {entry.line != null ? `:${entry.line}` : ""}
                  </span>
                )}
              </li>
            ))}
          </ul>
        )}
      </section>
    );
  }
  const { page } = output;
  if (output.kind === "elements") {
    return (
      <section class="side-section" aria-label="Elements">
        <h3>{page.title || page.url}</h3>
        <PageScroll chatId={props.chatId} snapshotId={page.snapshotId} onDone={props.onSpent} />
        {page.elements.length === 0 ? (
          <p class="muted">No elements to act on.</p>
        ) : (
          <ul class="browser-elements" aria-label="Elements on the page">
            {page.elements.map((element) => (
              <li key={element.ref}>
                <span class="side-code">{element.ref}</span> <span class="muted">{element.role}</span> {element.name || element.value}
                {element.disabled ? <span class="muted"> (disabled)</span> : null}
                <ElementActions chatId={props.chatId} snapshotId={page.snapshotId} element={element} onDone={props.onSpent} />
              </li>
            ))}
          </ul>
        )}
        <p class="muted">{page.limitations}</p>
      </section>
    );
  }
  return (
    <section class="side-section" aria-label="Page text">
      <h3>{page.title || page.url}</h3>
      <pre class="side-output" tabIndex={0} aria-label="The page's text">
        {page.text}
        {page.textClipped ? "\n…" : ""}
      </pre>
    </section>
  );
}
