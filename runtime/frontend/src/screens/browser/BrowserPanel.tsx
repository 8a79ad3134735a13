// The chat's shared browser beside it: the live picture of the page the
// chat's model works in, with an address bar, back, forward and reload; the
// person's clicks, typing, scrolling and keys on the picture go to the page.
// Also the page's text, its console, a capture into the chat, closing it,
// and a picture of a local development page.
import type { RefObject } from "preact";
import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
import { activeChat } from "../../state/workspace";
import { ErrorText } from "../../ui/ErrorText";
import { useAction } from "../../ui/action";
import type { PanelProps } from "../../ui/panel/props";
import { focusDropped, useFocusPlace } from "../../ui/row-focus";
import * as api from "./api";
import { LivePicture, useSurface } from "./LivePicture";
import { LocalPreview } from "./LocalPreview";
import { PageTools, type Output } from "./PageTools";
import "./browser.css";

export function BrowserPanel(_props: PanelProps) {
  const chat = activeChat.value;
  if (!chat) return <p class="muted">Choose a chat.</p>;
  return <ChatBrowser key={chat.id} chatId={chat.id} />;
}

function ChatBrowser(props: { chatId: string }) {
  const { chatId } = props;
  const [state, setState] = useState<api.BrowserState | null>(null);
  const [address, setAddress] = useState("");
  // While the person edits the address, the page's own address does not overwrite it.
  const editing = useRef(false);
  const [output, setOutput] = useState<Output>(null);
  const [captured, setCaptured] = useState("");
  const addressBox = useRef<HTMLInputElement>(null);
  const surface = useSurface(chatId);
  const open = state?.open === true;

  const take = (next: api.BrowserState) => {
    setState(next);
    if (!editing.current && typeof next.url === "string") setAddress(next.url);
  };
  const loading = useAction(async () => take(await api.browserState(chatId)));
  const step = useAction(async (run: () => Promise<api.BrowserState>) => take(await run()));
  const reads = useAction(async (run: () => Promise<void>) => run());

  useEffect(() => {
    void loading.run();
    return api.onBrowserState((next) => {
      if (next.chat === chatId) take(next);
    });
  }, [chatId]);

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
      <AddressBar
        chatId={chatId}
        state={state}
        step={step}
        address={address}
        addressBox={addressBox}
        onAddress={(next) => {
          editing.current = true;
          setAddress(next);
        }}
        onLeave={() => (editing.current = false)}
      />
      <p class="browser-status muted" role="status">
        {step.busy ? "Working…" : state.loading ? "Loading…" : open ? title || "Blank page" : "The browser is closed."}
      </p>
      <ErrorText text={error} />
      {open ? (
        <>
          <LivePicture chatId={chatId} surface={surface} addressBox={addressBox} />
          <PageTools
            chatId={chatId}
            state={state}
            reads={reads}
            step={step}
            output={output}
            setOutput={setOutput}
            captured={captured}
            setCaptured={setCaptured}
          />
        </>
      ) : (
        <div class="browser-closed">
          <button type="button" ref={openButton} disabled={step.busy} onClick={() => void step.run(() => api.browserOpen(chatId, address.trim() || undefined))}>
            Open the browser
          </button>
        </div>
      )}
      <LocalPreview chatId={chatId} />
    </div>
  );
}

/** Back, forward, reload and the address, which opens the browser there when it is closed. */
function AddressBar(props: {
  chatId: string;
  state: api.BrowserState;
  step: { busy: boolean; run: (run: () => Promise<api.BrowserState>) => Promise<unknown> };
  address: string;
  addressBox: RefObject<HTMLInputElement>;
  onAddress: (address: string) => void;
  onLeave: () => void;
}) {
  const { chatId, state, step, address } = props;
  const open = state.open === true;
  const go = (event: Event) => {
    event.preventDefault();
    const url = address.trim();
    if (!url) return;
    props.onLeave();
    void step.run(() => (open ? api.browserNavigate(chatId, url) : api.browserOpen(chatId, url)));
  };
  return (
    <form class="browser-bar" onSubmit={go}>
      <button
        type="button"
        class="quiet"
        aria-label="Back"
        title="Back"
        disabled={!open || !state.canGoBack || step.busy}
        onClick={() => void step.run(() => api.browserBack(chatId))}
      >
        ←
      </button>
      <button
        type="button"
        class="quiet"
        aria-label="Forward"
        title="Forward"
        disabled={!open || !state.canGoForward || step.busy}
        onClick={() => void step.run(() => api.browserForward(chatId))}
      >
        →
      </button>
      <button
        type="button"
        class="quiet"
        aria-label="Reload"
        title="Reload"
        disabled={!open || step.busy}
        onClick={() => void step.run(() => api.browserReload(chatId))}
      >
        ⟳
      </button>
      <input
        ref={props.addressBox}
        class="grow"
        type="text"
        aria-label="Address"
        placeholder="https://"
        spellcheck={false}
        value={address}
        onInput={(event) => props.onAddress((event.target as HTMLInputElement).value)}
        onBlur={props.onLeave}
      />
      <button type="submit" disabled={step.busy || !address.trim()}>
        Go
      </button>
    </form>
  );
}
