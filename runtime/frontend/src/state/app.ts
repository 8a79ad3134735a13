// The page's life: the start, the lock, the engine's events and a restart.
import * as engine from "../api/engine";
import type { ServedEvent } from "../api/served";
import type { BootReady, ChannelEvent, EngineEvent, WorkspaceView } from "../api/types";
import { markBootReady, markStateTaken } from "./marks";
import { flushNow } from "../render/frame";
import { flushDrafts } from "./drafts";
import { drainDue, expectDrain } from "./queue-drain";
import { forgetTurnWaits, noteTurnWait } from "./turn-waits";
import { takeView } from "./answer";
import { applyStreamEvent, chatById, flushStream, markRunning, resetWorkspace, view } from "./workspace";
import {
  addApproval,
  addNotice,
  addQuestion,
  closeApproval,
  closeQuestion,
  forgetApprovals,
  lock,
  phase,
  forgetQuestions,
  readQuestions,
  readApprovals,
  spoken,
  startError,
  steeringChanged,
  version,
} from "./session";

const FULL_VIEW = new Set<string>(["started", "finished", "prompt-queue", "state-updated", "compacted", "quota-waiting"] satisfies ServedEvent[]);

/**
 * Reads the whole state again (after a lock, a refresh notice or a restart).
 * The open questions and approvals are read beside it and shown when they
 * come: the workspace is drawn without waiting for them.
 */
export async function refresh(): Promise<void> {
  const state = await engine.readState();
  markStateTaken();
  takeView(state);
  // Unread, they stay as the events left them.
  void readQuestions(engine.openQuestions).catch(() => undefined);
  void readApprovals(engine.openApprovals).catch(() => undefined);
}

function chatTitle(chatId: unknown): string {
  return chatById(typeof chatId === "string" ? chatId : null)?.title ?? "the chat";
}

export function handleEvent(typed: EngineEvent): void {
  // The catch-all member of the union keeps narrowing loose: read members by
  // name. The type stays a name the engine or the shell sends.
  const event = typed as { type: ChannelEvent; [key: string]: unknown };
  noteTurnWait(event);
  if (FULL_VIEW.has(event.type) && "state" in event && event.state && typeof event.state === "object") {
    takeView(event.state as WorkspaceView);
    const chatId = typeof event.chatId === "string" ? event.chatId : "";
    if (chatId && event.type === "started") markRunning(chatId, true);
    if (chatId && event.type === "finished") markRunning(chatId, false);
    // The engine says at a turn's end whether it starts the chat's next queued prompt; a start ends the wait for it.
    if (chatId && (event.type === "started" || event.type === "finished")) expectDrain(chatId, event.type === "finished" && event.queueDrains === true);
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
        ...(typeof event.callId === "string" ? { callId: event.callId } : {}),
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
  forgetQuestions();
  forgetTurnWaits();
  // Nor does the engine start a queued prompt of a turn the lock or its end stopped.
  drainDue.value = new Set();
}

/** The start of the engine this page last heard "boot-ready" from (its id). */
let engineStart = "";

/** Another start than the one the page knew is another engine: what waited on the old one ended with it. */
function heardStart(ready: BootReady): void {
  const id = ready.bootId ?? "";
  if (engineStart && id !== engineStart) forgetWaits();
  engineStart = id;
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

/** The start: "boot-ready" (unless its answer is given), the lock, then the state. */
export async function start(answered?: BootReady): Promise<void> {
  phase.value = "starting";
  startError.value = "";
  try {
    listenOnce();
    const ready = answered ?? (await engine.bootReady());
    markBootReady();
    heardStart(ready);
    version.value = ready.version ?? "";
    await openWorkspace();
  } catch (error) {
    startError.value = (error as Error).message;
    phase.value = "failed";
  }
}

/** Starts a new engine after the old one stopped, then starts the page again. */
export async function restart(): Promise<void> {
  let answered: BootReady | undefined;
  try {
    await engine.restartService();
  } catch (error) {
    // Refused: an engine may run already (another restart brought it up).
    // One that answers as another start than the one that stopped is taken.
    answered = await engine.bootReady().catch(() => undefined);
    if (!answered || answered.bootId === engineStart) {
      startError.value = (error as Error).message;
      phase.value = "stopped";
      return;
    }
  }
  resetWorkspace();
  await start(answered);
}

/** Stops listening (tests). */
export function stopListening(): void {
  for (const off of unlisten) off();
  unlisten = [];
}

export function currentView(): WorkspaceView | null {
  return view.value;
}
