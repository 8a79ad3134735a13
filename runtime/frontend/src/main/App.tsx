// The main window: the start, the lock, the first run, or the workspace.
import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
import * as engine from "../api/engine";
import { operate } from "../state/answer";
import { phase, spoken } from "../state/session";
import { activeChat, running, view } from "../state/workspace";
import { ElsewhereAsks } from "../screens/chat/Asks";
import { ChatView } from "../screens/chat/ChatView";
import { takePetOpenChat } from "../screens/pets/open-chat";
import { UnlockScreen } from "../screens/lock/Lock";
import { Notices } from "../ui/Notices";
import { settingsAsked } from "../ui/open-settings";
import { SidePanel } from "../ui/panel/SidePanel";
import "./panels";
import { SharedBrowserOpener } from "../screens/browser/opener";
import { Sidebar, startChat } from "../screens/sidebar/Sidebar";
import { useAction } from "../ui/action";
import { ErrorText } from "../ui/ErrorText";
import { focusAsked, focusTaken } from "../ui/focus-after-delete";
import { lazyScreen } from "../ui/lazy";
import { StartScreen, StoppedNotice } from "../screens/start/Start";
import { UpdateNotice } from "../screens/updates/UpdateNotice";

/** Where the chat would be: the next step, or what to choose. */
function NoChat() {
  const state = view.value;
  const start = useAction(() => startChat(state?.activeProjectId ?? null));
  // The open chat was deleted with no other beside it: New chat takes the focus.
  const asked = focusAsked();
  const newChat = useRef<HTMLButtonElement>(null);
  useLayoutEffect(() => {
    if (!asked || asked.chatId !== null || !newChat.current) return;
    focusTaken();
    newChat.current.focus();
  }, [asked]);
  return (
    <div class="workspace-empty">
      {state && state.projects.length === 0 ? (
        <p class="muted">Add a project to begin.</p>
      ) : state?.activeProjectId ? (
        <div class="workspace-start">
          <p class="muted">No chat is open.</p>
          <button type="button" class="primary" ref={newChat} disabled={start.busy} onClick={() => void start.run()}>
            New chat
          </button>
          <ErrorText text={start.error} />
        </div>
      ) : (
        <p class="muted">Choose a project.</p>
      )}
    </div>
  );
}

// Shown in some sessions only: loaded when first drawn.
const SettingsDialog = lazyScreen(() => import("../screens/settings/Settings").then((module) => module.SettingsDialog));
const AccountLimitsDialog = lazyScreen(() => import("../screens/limits/AccountLimits").then((module) => module.AccountLimitsDialog));
const FirstRun = lazyScreen(() => import("../screens/setup/FirstRun").then((module) => module.FirstRun));

function Workspace() {
  const [settings, setSettings] = useState(false);
  const [limits, setLimits] = useState(false);
  const chat = activeChat.value;
  // A screen asked for the settings at one of their sections.
  const asked = settingsAsked.value;
  useEffect(() => {
    if (asked) setSettings(true);
  }, [asked]);
  useEffect(() => {
    // Ctrl+L puts the cursor in the composer.
    const onKey = (event: KeyboardEvent) => {
      if (event.ctrlKey && !event.altKey && !event.shiftKey && event.key.toLowerCase() === "l") {
        const box = document.getElementById("composer-input");
        if (box) {
          event.preventDefault();
          box.focus();
        }
      }
    };
    window.addEventListener("keydown", onKey);
    // The pet asked for a chat: it is shown, in front of any dialog.
    const offPet = engine.hasBridge()
      ? engine.onEngineEvent((event) => {
          if (takePetOpenChat(event as { type: string })) {
            setSettings(false);
            setLimits(false);
          }
        })
      : () => undefined;
    return () => {
      window.removeEventListener("keydown", onKey);
      offPet();
    };
  }, []);
  return (
    <div class="workspace">
      <Sidebar onSettings={() => setSettings(true)} onLimits={() => setLimits(true)} />
      <main class="workspace-main">
        <Notices />
        <UpdateNotice />
        <ElsewhereAsks chatId={chat?.id ?? null} onOpen={(chatId) => void operate("chat-select", chatId).catch(() => undefined)} />
        {chat ? <ChatView key={chat.id} chat={chat} running={running.value.has(chat.id)} /> : <NoChat />}
      </main>
      <SidePanel />
      <SharedBrowserOpener />
      {settings && (
        <SettingsDialog
          onClose={() => setSettings(false)}
          onLimits={() => {
            setSettings(false);
            setLimits(true);
          }}
        />
      )}
      {limits && <AccountLimitsDialog onClose={() => setLimits(false)} />}
    </div>
  );
}

export function App() {
  const now = phase.value;
  const state = view.value;
  let screen;
  if (now === "starting" || now === "failed" || (now === "stopped" && !state)) screen = <StartScreen />;
  else if (now === "locked") screen = <UnlockScreen />;
  else if (state && !state.setupComplete) screen = <FirstRun />;
  else screen = <Workspace />;
  return (
    <>
      <div class="stars" aria-hidden="true" />
      {screen}
      {now === "stopped" && <StoppedNotice />}
      <div class="visually-hidden" role="status" aria-live="polite">
        {spoken.value}
      </div>
    </>
  );
}
