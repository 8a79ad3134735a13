// Beside the chat: what goes on around its turns. Its subagents and command
// jobs (kept current by their events), the context its model was given with
// compaction by hand, its Action Item, and its pictures and files.
import { useEffect, useMemo, useState } from "preact/hooks";
import { activeChat } from "../../state/workspace";
import type { PanelProps } from "../../ui/panel/props";
import { ActionItemSection } from "./ActionItem";
import { onAroundEvent, type CommandJob, type SubagentJob } from "./api";
import { Commands } from "./Commands";
import { ContextSection, nextCompaction, NO_COMPACTION, type Compaction } from "./Context";
import { jobTable } from "./jobs";
import { MediaSection } from "./Media";
import { latestReport } from "./shape";
import { Subagents } from "./Subagents";
import "./activity.css";

function ChatActivity(props: { chatId: string; projectId: string }) {
  const chat = activeChat.value;
  const subagents = useMemo(() => jobTable<SubagentJob>(), [props.chatId]);
  const commands = useMemo(() => jobTable<CommandJob>(), [props.chatId]);
  const [compaction, setCompaction] = useState<Compaction>(NO_COMPACTION);
  // The packet of a round still running, with the report the view held then.
  const [packet, setPacket] = useState<{ report: unknown; over: unknown } | null>(null);
  useEffect(
    () =>
      onAroundEvent((event) => {
        switch (event.type) {
          case "subagent":
            if (event.parentChatId === props.chatId && event.job) subagents.put(event.job);
            return;
          case "command-job":
            if (event.chatId === props.chatId && event.job) commands.put(event.job);
            return;
          case "context-packet":
            if (event.chatId === props.chatId) setPacket({ report: event.report, over: latestReport(activeChat.value ?? { messages: [] }) });
            return;
          case "compacting":
          case "compacted":
          case "compact-error":
            if (event.chatId === props.chatId) setCompaction((held) => nextCompaction(held, event));
            return;
        }
      }),
    [props.chatId],
  );
  if (!chat || chat.id !== props.chatId) return null;
  return (
    <>
      <Subagents chatId={chat.id} table={subagents} />
      <Commands chatId={chat.id} table={commands} />
      <ContextSection report={packet && packet.over === latestReport(chat) ? packet.report : latestReport(chat)} chatId={chat.id} compaction={compaction} />
      <ActionItemSection chat={chat} projectId={props.projectId} />
      <MediaSection chat={chat} />
    </>
  );
}

export function ActivityPanel(props: PanelProps) {
  const chat = activeChat.value;
  if (!chat || chat.projectId !== props.project.id) return <p class="muted">Open a chat of this project.</p>;
  return <ChatActivity key={chat.id} chatId={chat.id} projectId={props.project.id} />;
}
