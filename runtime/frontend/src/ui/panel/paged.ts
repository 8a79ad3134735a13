// A long list read a page at a time. The person asks for a span of rows
// ("Show more" widens it); a refresh reads that whole span again. Every read
// carries a generation: an answer of an older read is dropped once a newer
// one has started, so a refresh that lands during a page load never mixes
// its rows with the older ones, and rows are keyed so none shows twice.
import { useEffect, useMemo, useState } from "preact/hooks";

export interface Page<T> {
  rows: T[];
  nextOffset: number | null;
  total: number;
}

/** Reads the rows from `offset`; `count` is how many the list still wants (the engine may give fewer). */
export type PageFetch<T> = (offset: number, count: number) => Promise<Page<T>>;

export interface PagedState<T> {
  rows: T[];
  nextOffset: number | null;
  total: number;
  loaded: boolean;
  busy: boolean;
  error: string;
}

export function emptyPaged<T>(): PagedState<T> {
  return { rows: [], nextOffset: null, total: 0, loaded: false, busy: false, error: "" };
}

/** `rows` with `more` added: a row whose key is already there takes its place, the newer read winning. */
export function mergeRows<T>(rows: T[], more: T[], keyOf: (row: T) => string): T[] {
  const merged = [...rows];
  const at = new Map(merged.map((row, index) => [keyOf(row), index]));
  for (const row of more) {
    const key = keyOf(row);
    const index = at.get(key);
    if (index === undefined) {
      at.set(key, merged.length);
      merged.push(row);
    } else {
      merged[index] = row;
    }
  }
  return merged;
}

export class PagedList<T> {
  private generation = 0;
  private running: number | null = null;
  private wanted: number;
  private state: PagedState<T> = emptyPaged();

  constructor(
    private readonly fetch: PageFetch<T>,
    private readonly keyOf: (row: T) => string,
    private readonly pageSize: number,
    private readonly onChange: (state: PagedState<T>) => void,
  ) {
    this.wanted = pageSize;
  }

  current(): PagedState<T> {
    return this.state;
  }

  /** Reads the span shown so far again, from the start. */
  reload(): Promise<void> {
    this.wanted = Math.max(this.wanted, this.state.rows.length, this.pageSize);
    return this.read([], 0);
  }

  /** Widens the span by a page; a read already under way takes the wider span on. */
  more(): Promise<void> {
    if (this.state.nextOffset === null && this.running === null) return Promise.resolve();
    this.wanted = Math.max(this.wanted, this.state.rows.length) + this.pageSize;
    if (this.running !== null) return Promise.resolve();
    return this.read(this.state.rows, this.state.nextOffset ?? 0);
  }

  /** Drops every answer still to come. */
  dispose(): void {
    this.generation += 1;
    this.running = null;
  }

  private set(change: Partial<PagedState<T>>): void {
    this.state = { ...this.state, ...change };
    this.onChange(this.state);
  }

  private async read(start: T[], offset: number): Promise<void> {
    const generation = ++this.generation;
    this.running = generation;
    this.set({ busy: true, error: "" });
    let rows = start;
    let next: number | null = offset;
    let total = this.state.total;
    try {
      while (next !== null && rows.length < this.wanted) {
        const page: Page<T> = await this.fetch(next, this.wanted - rows.length);
        if (generation !== this.generation) return;
        rows = mergeRows(rows, page.rows, this.keyOf);
        total = page.total;
        next = page.rows.length ? page.nextOffset : null;
      }
    } catch (failure) {
      if (generation !== this.generation) return;
      this.running = null;
      this.set({ busy: false, error: failure instanceof Error ? failure.message : String(failure) });
      return;
    }
    if (generation !== this.generation) return;
    this.running = null;
    this.set({ rows, nextOffset: next, total, loaded: true, busy: false, error: "" });
  }
}

export interface Paged<T> extends PagedState<T> {
  reload: () => Promise<void>;
  more: () => Promise<void>;
}

/** A PagedList for a component: made anew (and read from the start) whenever `deps` change. */
export function usePaged<T>(fetch: PageFetch<T>, keyOf: (row: T) => string, pageSize: number, deps: unknown[]): Paged<T> {
  const [state, setState] = useState<PagedState<T>>(emptyPaged);
  const list = useMemo(() => new PagedList(fetch, keyOf, pageSize, setState), deps);
  useEffect(() => {
    setState(list.current());
    void list.reload();
    return () => list.dispose();
  }, [list]);
  return { ...state, reload: () => list.reload(), more: () => list.more() };
}
