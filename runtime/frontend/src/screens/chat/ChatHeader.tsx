// The open chat's head: its title and model, its settings and deleting it.
import { useRef, useState } from "preact/hooks";
import type * as engine from "../../api/engine";
import type { Chat, Selection } from "../../api/types";
import { operate } from "../../state/answer";
import { setDraft } from "../../state/drafts";
import { view, visibleChats } from "../../state/workspace";
import { AccessChoice } from "../../ui/AccessChoice";
import { Dialog, FormActions } from "../../ui/Dialog";
import { useRemoval } from "../../ui/Removal";
import { ErrorText } from "../../ui/ErrorText";
import { askFocusAfterDelete, neighbourOf } from "../../ui/focus-after-delete";
import { modelKey, modelName, ModelPicker, pickedSelection } from "../../ui/ModelPicker";
import { useAction } from "../../ui/action";
import { MenuButton } from "../../ui/Menu";
import { panels, sidePanel, toggleSidePanel } from "../../ui/panel/side-panel";

interface MultiModel {
  enabled?: boolean;
  primary?: Selection | null;
  secondary?: Selection | null;
}

const sameSelection = (a: Selection | null | undefined, b: Selection | null | undefined) =>
  (a?.providerId ?? "") === (b?.providerId ?? "") && (a?.modelId ?? "") === (b?.modelId ?? "") && (a?.effort ?? "") === (b?.effort ?? "");

function ChatSettings(props: { chat: Chat; onClose: () => void }) {
  const providers = view.value?.providers ?? [];
  const initial = props.chat.selection ?? view.value?.selection ?? null;
  const pair = (props.chat.multiModel ?? null) as MultiModel | null;
  const wasPaired = pair?.enabled === true;
  const [title, setTitle] = useState(props.chat.title);
  const [key, setKey] = useState(modelKey(initial));
  const [effort, setEffort] = useState(initial?.effort ?? "");
  const [access, setAccess] = useState(props.chat.access || "inherit");
  const [paired, setPaired] = useState(wasPaired);
  const [workerKey, setWorkerKey] = useState(modelKey(pair?.secondary));
  const [workerEffort, setWorkerEffort] = useState(pair?.secondary?.effort ?? "");
  const save = useAction(async () => {
    const value: engine.Mutations["chat-settings"] = { id: props.chat.id, title: title.trim(), access: access as never };
    const selection = pickedSelection(key, effort);
    const worker = pickedSelection(workerKey, workerEffort);
    // The pair changes first: it is refused while the chat or its worker
    // runs, and the chat's own settings then stay as they were.
    if (paired && (!wasPaired || !sameSelection(selection, pair?.primary) || !sameSelection(worker, pair?.secondary))) {
      await operate("multi-model-settings", {
        chatId: props.chat.id,
        enabled: true,
        ...(selection ? { primary: selection } : {}),
        ...(worker ? { secondary: worker } : {}),
      });
    } else if (!paired && wasPaired) {
      await operate("multi-model-settings", { chatId: props.chat.id, enabled: false });
    }
    // With the pair on its primary is the chat's model; switched off, the
    // chat goes back to the model it had unless another was chosen here.
    if (selection && !paired && (!wasPaired || !sameSelection(selection, initial))) value.selection = selection;
    await operate("chat-settings", value);
    props.onClose();
  });
  return (
    <Dialog title="Chat settings" onClose={props.onClose}>
      <form
        onSubmit={(event) => {
          event.preventDefault();
          void save.run();
        }}
      >
        <label class="field">
          <span>Title</span>
          <input value={title} maxLength={120} autoFocus onInput={(event) => setTitle(event.currentTarget.value)} />
        </label>
        <ModelPicker providers={providers} modelKey={key} effort={effort} onModel={setKey} onEffort={setEffort} />
        <AccessChoice value={access} onChange={setAccess} inherit />
        <label class="row">
          <input type="checkbox" checked={paired} onChange={(event) => setPaired(event.currentTarget.checked)} />
          <span>Use a worker model (Multi-Model Mode)</span>
        </label>
        {paired && (
          <ModelPicker
            providers={providers}
            modelKey={workerKey}
            effort={workerEffort}
            onModel={setWorkerKey}
            onEffort={setWorkerEffort}
            label="Worker model"
          />
        )}
        <ErrorText text={save.error} />
        <FormActions onCancel={props.onClose} disabled={save.busy || !title.trim() || (paired && !workerKey)} />
      </form>
    </Dialog>
  );
}

/**
 * The panels beside the chat, one toggle each, as one toolbar: a single tab
 * stop whose arrow keys, Home and End move between its buttons.
 */
function PanelBar() {
  const [stop, setStop] = useState(0);
  const bar = useRef<HTMLDivElement>(null);
  const rows = panels();
  const onKey = (event: KeyboardEvent) => {
    const last = rows.length - 1;
    const next = { ArrowRight: Math.min(stop + 1, last), ArrowLeft: Math.max(stop - 1, 0), Home: 0, End: last }[event.key];
    if (next === undefined) return;
    event.preventDefault();
    setStop(next);
    bar.current?.querySelectorAll<HTMLButtonElement>("button")[next]?.focus();
  };
  return (
    <div class="chat-panels" role="toolbar" aria-label="Panels" ref={bar} onKeyDown={onKey}>
      {rows.map((panel, at) => (
        <button
          key={panel.kind}
          type="button"
          class="quiet"
          tabIndex={at === stop ? 0 : -1}
          aria-pressed={sidePanel.value === panel.kind}
          onFocus={() => setStop(at)}
          onClick={() => toggleSidePanel(panel.kind)}
        >
          {panel.label}
        </button>
      ))}
    </div>
  );
}

export function ChatHeader(props: { chat: Chat; running: boolean }) {
  const [editing, setEditing] = useState(false);
  // A deleted chat's draft goes with it: none of its text stays behind. The
  // focus goes to the chat beside it in the sidebar, or to New chat.
  const next = useRef<string | null>(null);
  const removal = useRemoval(
    (chat: Chat) => ({ title: "Delete chat", text: `Delete “${chat.title || "New chat"}” and its messages?` }),
    async (chat: Chat) => {
      const now = view.peek();
      next.current = neighbourOf(chat.id, now ? visibleChats(now, now.activeProjectId).slice().reverse() : []);
      await operate("chat-delete", chat.id);
      setDraft(chat.id, { text: "", pasted: [] });
    },
    { removed: () => askFocusAfterDelete(next.current) },
  );
  const state = view.value;
  const selection = props.chat.selection ?? state?.selection ?? null;
  const title = props.chat.title || "New chat";
  const model = `${modelName(state?.providers ?? [], selection)}${selection?.effort ? ` · ${selection.effort}` : ""}${props.running ? " · running" : ""}`;
  return (
    <header class="chat-head">
      <div class="chat-head-title">
        <h1 title={title}>{title}</h1>
        <span class="muted chat-head-model" title={model}>
          {model}
        </span>
        {/* Deleting waits in the menu, behind its confirmation. */}
        <MenuButton
          label="Chat actions"
          items={[
            { label: "Chat settings", run: () => setEditing(true) },
            { label: "Delete chat", run: () => removal.ask(props.chat) },
          ]}
        />
      </div>
      <PanelBar />

      {editing && <ChatSettings chat={props.chat} onClose={() => setEditing(false)} />}
      {removal.shown}
    </header>
  );
}
