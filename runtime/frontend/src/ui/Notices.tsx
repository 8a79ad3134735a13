// Notices from the engine and the shell, each dismissable.
import { dismissNotice, notices } from "../state/session";
import "./notices.css";

export function Notices(props: { chatId?: string | null }) {
  const shown = notices.value.filter((notice) => (props.chatId === undefined ? !notice.chatId : notice.chatId === props.chatId));
  if (shown.length === 0) return null;
  return (
    <div class="notices" role="region" aria-label="Notices">
      {shown.map((notice) => (
        <div key={notice.id} class={`notice notice-${notice.kind}`}>
          <span role="alert">{notice.text}</span>
          <button type="button" class="quiet" aria-label="Dismiss notice" onClick={() => dismissNotice(notice.id)}>
            ×
          </button>
        </div>
      ))}
    </div>
  );
}
