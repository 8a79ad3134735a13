// The page's life: the start, the lock, the engine's events and a restart.
import * as engine from "../api/engine";
import type { EngineEvent, WorkspaceView } from "../api/types";
import { markBootReady, markStateTaken } from "../main/marks";
import { flushNow } from "../render/frame";
import { flushDrafts } from "./drafts";
import { drainDue, expectDrain } from "./queue-drain";
import { takeView } from "./answer";
import { applyStreamEvent, chatById, flushStream, markRunning, resetWorkspace, view } from "./workspace";
import {
  addApproval,
  addNotice,
  addQuestion,
  approvals,
  closeApproval,
  closeQuestion,
  forgetApprovals,
  lock,
  phase,
  questions,
  reloadApprovals,
  spoken,
  startError,
  steeringChanged,
  version,
} from "./session";

const FULL_VIEW = new Set(["started", "finished", "prompt-queue", "state-updated", "compacted", "quota-waiting"]);

/**
 * Reads the whole state again (after a lock, a refresh notice or a restart).
 * The open questions are read beside it and shown when they come: the
 * workspace is drawn without waiting for them.
 */
export async function refresh(): Promise<void> {
  const state = await engine.readState();
  markStateTaken();
  takeView(state);
  void engine.openQuestions().then(
    (open) => (questions.value = Array.isArray(open) ? open : []),
    // Questions stay as the events left them.
    () => undefined,
  );
}

function chatTitle(chatId: unknown): string {
  return chatById(typeof chatId === "string" ? chatId : null)?.title ?? "the chat";
}

/**
 * Whether a turn's end is one after which the engine starts the chat's next
 * queued prompt: its answer has no error, and the chat is not an agent's own.
 */
function endedCleanly(state: WorkspaceView, chatId: string, messageId: unknown): boolean {
  const chat = state.chats?.find((each) => each.id === chatId);
  if (!chat || chat.internalAgent) return false;
  const answer = chat.messages.find((message) => message.id === messageId);
  return !answer || (!answer.error && answer.status !== "failed");
}

export function handleEvent(typed: EngineEvent): void {
  // The catch-all member of the union keeps narrowing loose: read members by name.
  const event = typed as { type: string; [key: string]: unknown };
  if (FULL_VIEW.has(event.type) && "state" in event && event.state && typeof event.state === "object") {
    takeView(event.state as WorkspaceView);
    const chatId = typeof event.chatId === "string" ? event.chatId : "";
    if (chatId && event.type === "started") markRunning(chatId, true);
    if (chatId && event.type === "finished") markRunning(chatId, false);
    // A clean end starts the chat's next queued prompt; a start ends the wait for it.
    if (chatId && (event.type === "started" || event.type === "finished"))
      expectDrain(chatId, event.type === "finished" && endedCleanly(event.state as WorkspaceView, chatId, event.messageId));
    if (event.type === "started") spoken.value = `Answer started in ${chatTitle(event.chatId)}.`;
    if (event.type === "finished") spoken.value = `Answer ended in ${chatTitle(event.chatId)}.`;
    if (event.type === "compacted" && typeof event.message === "string") addNotice("compacted", event.message, event.chatId as string);
    return;
  }
  if (applyStreamEvent(event)) return;
  const text = typeof event.message === "string" ? event.message : "";
  switch (event.type) {
    case "app-lock":
      // The lock declines every wait without closing each one.
      if (event.locked === true) forgetWaits();
      void afterLockChange();
      return;
    case "approval":
      addApproval({
        id: String(event.id),
        chatId: String(event.chatId ?? ""),
        title: typeof event.title === "string" ? event.title : "",
        detail: typeof event.detail === "string" ? event.detail : "",
        path: typeof event.path === "string" ? event.path : "",
      });
      return;
    case "approval-closed":
      closeApproval(String(event.id));
      return;
    case "native-question":
      if (event.request && typeof event.request === "object") addQuestion(event.request as never);
      return;
    case "native-question-closed":
      closeQuestion(String(event.id));
      return;
    case "steering-pending":
      if (typeof event.chatId === "string") steeringChanged(event.chatId, 1);
      return;
    case "steering-result":
      if (typeof event.chatId === "string") steeringChanged(event.chatId, -1);
      if (event.accepted === false) addNotice("steering", "The prompt could not be sent now; it stays in the queue.", event.chatId as string);
      return;
    case "service-warning":
      addNotice("service", text);
      if (event.refresh) void refresh().catch(() => undefined);
      return;
    case "run-error":
      if (typeof event.chatId === "string") {
        markRunning(event.chatId, false);
        expectDrain(event.chatId, false);
      }
      if (event.refresh) {
        void refresh().catch(() => undefined);
        if (!text) return;
      }
      addNotice("run", text, event.chatId as string);
      spoken.value = `Answer ended in ${chatTitle(event.chatId)}.`;
      return;
    case "error":
      // A turn's error is shown on its message, which holds it too.
      if (typeof event.messageId === "string") return;
      addNotice(event.type, text, typeof event.chatId === "string" ? event.chatId : undefined);
      return;
    case "storage-error":
    case "history-warning":
    case "service-error":
    case "compact-error":
      addNotice(event.type, text, typeof event.chatId === "string" ? event.chatId : undefined);
      return;
    default:
      return;
  }
}

/** Reads the lock; when it is open, the state too. */
async function openWorkspace(): Promise<void> {
  const state = await engine.lockState();
  lock.value = state;
  if (state.locked) {
    phase.value = "locked";
    return;
  }
  await refresh();
  phase.value = "ready";
  // The workspace is drawn as soon as its view is read, not a frame later.
  flushNow();
}

async function afterLockChange(): Promise<void> {
  try {
    await openWorkspace();
  } catch (error) {
    addNotice("lock", (error as Error).message);
  }
}

/** What waited on the person ended with the engine, or was declined by the lock. */
function forgetWaits(): void {
  forgetApprovals();
  questions.value = [];
  // Nor does the engine start a queued prompt of a turn the lock or its end stopped.
  drainDue.value = new Set();
}

// The engine refuses all but the start's own requests with this text until a
// page says it is ready: an engine that answers so is a new one.
const NOT_STARTED = "Wait for Wrenhollow to finish starting before using this action.";

/** Forgets the approvals of an engine that is gone, when the one answering is new. */
async function forgetAnEarlierEngine(): Promise<void> {
  // What every page keeps, as it is now: the first page to start a new
  // engine clears it for them all. Nothing kept, nothing to ask.
  reloadApprovals();
  if (approvals.value.length === 0) return;
  try {
    await engine.openQuestions();
  } catch (error) {
    if ((error as Error).message === NOT_STARTED) forgetWaits();
  }
}

let unlisten: (() => void)[] = [];

function listenOnce(): void {
  if (unlisten.length) return;
  unlisten = [
    engine.onEngineEvent(handleEvent),
    engine.onServiceStopped(() => {
      flushStream();
      forgetWaits();
      phase.value = "stopped";
    }),
    engine.onWindowClosing(flushDrafts),
  ];
}

/** The start: "boot-ready", the lock, then the state. */
export async function start(): Promise<void> {
  phase.value = "starting";
  startError.value = "";
  try {
    listenOnce();
    await forgetAnEarlierEngine();
    const ready = await engine.bootReady();
    markBootReady();
    version.value = ready.version ?? "";
    await openWorkspace();
  } catch (error) {
    startError.value = (error as Error).message;
    phase.value = "failed";
  }
}

/** Starts a new engine after the old one stopped, then starts the page again. */
export async function restart(): Promise<void> {
  try {
    await engine.restartService();
  } catch (error) {
    // "The service is still connected." means one already runs: go on.
    if ((error as Error).message !== "The service is still connected.") {
      startError.value = (error as Error).message;
      phase.value = "stopped";
      return;
    }
  }
  resetWorkspace();
  await start();
}

/** Stops listening (tests). */
export function stopListening(): void {
  for (const off of unlisten) off();
  unlisten = [];
}

export function currentView(): WorkspaceView | null {
  return view.value;
}
