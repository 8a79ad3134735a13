// The Action Item of the project's work board that the chat works on: its
// turns are given the item's context.
import { useEffect, useState } from "preact/hooks";
import type { Chat } from "../../api/types";
import { ErrorText } from "../../ui/ErrorText";
import { useAction } from "../../ui/action";
import { actionSelect, workItems, type WorkItem } from "./api";

export function ActionItemSection(props: { chat: Chat; projectId: string }) {
  const chosen = typeof props.chat.actionItemRef === "string" ? props.chat.actionItemRef : "";
  const [items, setItems] = useState<WorkItem[] | null>(null);
  const [more, setMore] = useState<number | null>(null);
  const [error, setError] = useState("");
  const load = (offset: number) =>
    workItems(props.projectId, offset).then(
      (page) => {
        setItems((held) => {
          const kept = offset === 0 ? [] : (held ?? []);
          return [...kept, ...page.items.filter((item) => !kept.some((each) => each.ref === item.ref))];
        });
        setMore(page.nextOffset);
      },
      (failure: Error) => setError(failure.message),
    );
  useEffect(() => {
    void load(0);
  }, [props.projectId]);
  const select = useAction((ref: string) => actionSelect(props.chat.id, ref || null));
  const known = items ?? [];
  return (
    <section class="side-section" aria-labelledby="activity-action">
      <h3 id="activity-action">Action item</h3>
      <ErrorText text={error} />
      {items && known.length === 0 && !chosen ? (
        <p class="muted">The project's work board has no open Action Items.</p>
      ) : (
        <label class="field">
          <span>Work on</span>
          <select value={chosen} disabled={select.busy || items === null} onChange={(event) => void select.run(event.currentTarget.value)}>
            <option value="">No Action Item</option>
            {chosen && !known.some((item) => item.ref === chosen) && <option value={chosen}>{chosen}</option>}
            {known.map((item) => (
              <option key={item.ref} value={item.ref}>
                {item.ref} · {item.title}
              </option>
            ))}
          </select>
        </label>
      )}
      {more !== null && (
        <button type="button" class="quiet" onClick={() => void load(more)}>
          Show more items
        </button>
      )}
      <ErrorText text={select.error} />
    </section>
  );
}
