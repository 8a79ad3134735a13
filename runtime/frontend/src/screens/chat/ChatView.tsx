// The open chat: its head, the transcript, what waits on a person, the
// allowance wait, the queue and the composer.
import { useEffect, useRef, useState } from "preact/hooks";
import * as engine from "../../api/engine";
import type { Chat, QuotaPause } from "../../api/types";
import { Notices } from "../../ui/Notices";
import { Asks } from "./Asks";
import { ChatHeader } from "./ChatHeader";
import { Composer } from "./Composer";
import { Queue } from "./Queue";
import { Transcript } from "./Transcript";
import "./chat.css";
import "./chat-layout.css";

function resetTime(value: string | number | null): string {
  if (value === null || value === undefined) return "";
  const when = typeof value === "number" ? new Date(value < 1e12 ? value * 1000 : value) : new Date(value);
  return Number.isNaN(when.getTime()) ? String(value) : when.toLocaleString();
}

function lastReport(chat: Chat): unknown {
  for (let at = chat.messages.length - 1; at >= 0; at -= 1) {
    const report = chat.messages[at]?.contextReport;
    if (report) return report;
  }
  return null;
}

function QuotaWait(props: { chatId: string; pause: QuotaPause }) {
  const [error, setError] = useState("");
  const windows = props.pause.windows ?? [];
  return (
    <section class="quota" role="status" aria-label="Waiting for the allowance">
      <p>
        {props.pause.waitReason || "This chat waits until the model's allowance resets."}
        {windows.map((window) => (
          <span key={window.id} class="quota-window">
            {" "}
            {window.id}: resets {resetTime(window.resetsAt)}.
          </span>
        ))}
      </p>
      <button
        type="button"
        onClick={async () => {
          try {
            await engine.stop(props.chatId);
          } catch (failure) {
            setError((failure as Error).message);
          }
        }}
      >
        Stop waiting
      </button>
      {error && <p class="error-text">{error}</p>}
    </section>
  );
}

/** How full the model's context was at the last round: the packet's total of its capacity. */
export function contextFullness(report: unknown): { used: number; capacity: number } | null {
  if (!report || typeof report !== "object") return null;
  const { total, capacity } = report as { total?: unknown; capacity?: unknown };
  if (typeof total !== "number" || typeof capacity !== "number" || capacity <= 0) return null;
  return { used: total, capacity };
}

function ContextMeter(props: { report: unknown }) {
  const full = contextFullness(props.report);
  if (!full) return null;
  const percent = Math.min(100, Math.round((full.used / full.capacity) * 100));
  return (
    <p class="context-meter muted">
      <meter aria-label="Context used" min={0} max={full.capacity} value={full.used} />
      Context {percent}% full ({full.used.toLocaleString()} of {full.capacity.toLocaleString()} tokens)
    </p>
  );
}

export function ChatView(props: { chat: Chat; running: boolean }) {
  const { chat, running } = props;

  // Esc stops the turn when no dialog or menu is open. The key is heard from
  // the start, and reads the chat as last drawn: a listener added once a turn
  // shows would come after the paint, so an Esc pressed as soon as Stop
  // appears would be lost.
  const shown = useRef({ running, id: chat.id });
  shown.current = { running, id: chat.id };
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (!shown.current.running || event.key !== "Escape" || event.defaultPrevented) return;
      if (document.querySelector("dialog[open], [role=menu]")) return;
      event.preventDefault();
      void engine.stop(shown.current.id).catch(() => undefined);
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, []);

  return (
    <section class="chat" aria-label={chat.title || "Chat"}>
      <ChatHeader chat={chat} running={running} />
      <Notices chatId={chat.id} />
      {/* A chat chosen whose messages are on their way opens afresh when they come, at its end. */}
      <Transcript key={chat.messages.length === 0 && chat.messageCount > 0 ? "waiting" : "shown"} chat={chat} running={running} />
      <Asks chatId={chat.id} />
      {chat.quotaPause && <QuotaWait chatId={chat.id} pause={chat.quotaPause} />}
      <Queue chat={chat} />
      <Composer chat={chat} running={running} />
      <ContextMeter report={chat.contextReport ?? lastReport(chat)} />
    </section>
  );
}
