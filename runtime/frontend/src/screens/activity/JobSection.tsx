// A section listing one kind of the chat's jobs: read when it opens, then
// kept by the jobs' events; each row draws itself from its own signal.
import type { FunctionComponent } from "preact";
import { useEffect, useState } from "preact/hooks";
import { ErrorText } from "../../ui/ErrorText";
import type { JobTable } from "./jobs";

export interface RowProps<T extends { id: string }> {
  chatId: string;
  table: JobTable<T>;
  id: string;
}

export function JobSection<T extends { id: string }>(props: {
  chatId: string;
  table: JobTable<T>;
  /** The section's heading, also the list's name. */
  title: string;
  empty: string;
  list: (chatId: string) => Promise<(T | null)[]>;
  Row: FunctionComponent<RowProps<T>>;
}) {
  const [error, setError] = useState("");
  useEffect(() => {
    props.list(props.chatId).then(
      (list) => props.table.load(list.filter((job): job is T => job !== null)),
      (failure: Error) => setError(failure.message),
    );
  }, [props.chatId]);
  const ids = props.table.ids.value;
  const heading = `activity-${props.title.toLowerCase()}`;
  const { Row } = props;
  return (
    <section class="side-section" aria-labelledby={heading}>
      <h3 id={heading}>{props.title}</h3>
      <ErrorText text={error} />
      {ids.length === 0 ? (
        <p class="muted">{props.empty}</p>
      ) : (
        <ul class="activity-list" aria-label={props.title}>
          {ids.map((id) => (
            <Row key={id} chatId={props.chatId} table={props.table} id={id} />
          ))}
        </ul>
      )}
    </section>
  );
}
