// Jobs kept by id, each in its own signal: an update to one job redraws its
// row only, and a new job adds a row.
import { signal, type Signal } from "@preact/signals";

export interface JobTable<T extends { id: string }> {
  ids: Signal<string[]>;
  rows: Map<string, Signal<T>>;
  /** Takes the whole list (newest first, as the engine lists them). */
  load(list: T[]): void;
  /** Takes one job: its row changes, or a new row goes first. */
  put(job: T): void;
}

export function jobTable<T extends { id: string }>(): JobTable<T> {
  const ids = signal<string[]>([]);
  const rows = new Map<string, Signal<T>>();
  const put = (job: T) => {
    const row = rows.get(job.id);
    if (row) {
      row.value = job;
      return;
    }
    rows.set(job.id, signal(job));
    ids.value = [job.id, ...ids.value];
  };
  return {
    ids,
    rows,
    put,
    load(list) {
      // What an event brought while the list was asked for is newer than
      // the list: such a job keeps the event's state, and a new one its place.
      const early = ids.value.filter((id) => !list.some((job) => job.id === id));
      for (const job of list) {
        if (!rows.has(job.id)) rows.set(job.id, signal(job));
      }
      ids.value = [...early, ...list.map((job) => job.id)];
    },
  };
}
