import { describe, expect, test } from "vitest";
import { mergeRows, PagedList, type Page, type PagedState } from "./paged";

interface Row {
  ref: string;
  text: string;
}

/** A store of `rows` read the way the engine pages: from an offset, at most `limit`, each read held until released. */
class Store {
  rows: Row[];
  readonly reads: { offset: number; count: number; release: () => void }[] = [];
  held = false;

  constructor(count: number, text = "v1") {
    this.rows = Array.from({ length: count }, (_, n) => ({ ref: `R${String(n).padStart(3, "0")}`, text }));
  }

  fetch = (offset: number, count: number): Promise<Page<Row>> => {
    const limit = Math.min(count, 100);
    const answer = () => ({
      rows: this.rows.slice(offset, offset + limit),
      nextOffset: offset + limit < this.rows.length ? offset + limit : null,
      total: this.rows.length,
    });
    if (!this.held) return Promise.resolve(answer());
    // The answer is read when the store releases it, as the engine would answer then.
    return new Promise((done) => this.reads.push({ offset, count, release: () => done(answer()) }));
  };
}

function listOf(store: Store, pageSize = 20) {
  const seen: PagedState<Row>[] = [];
  const list = new PagedList(
    (offset: number, count: number) => store.fetch(offset, count),
    (row: Row) => row.ref,
    pageSize,
    (state) => seen.push(state),
  );
  return { list, seen, now: () => list.current() };
}

const refs = (state: PagedState<Row>) => state.rows.map((row) => row.ref);
const flush = () => new Promise((done) => setTimeout(done, 0));

describe("a list read a page at a time", () => {
  test("Show more adds the next page until the engine gives no next offset", async () => {
    const store = new Store(45);
    const { list, now } = listOf(store);
    await list.reload();
    expect(now().rows).toHaveLength(20);
    expect(now().nextOffset).toBe(20);
    await list.more();
    await list.more();
    expect(refs(now())).toEqual(store.rows.map((row) => row.ref));
    expect(now().nextOffset).toBeNull();
    expect(now()).toMatchObject({ total: 45, loaded: true, busy: false });
  });

  test("a refresh reads the whole span shown, in the engine's largest pages", async () => {
    const store = new Store(260);
    const { list, now } = listOf(store, 100);
    await list.reload();
    await list.more();
    await list.more();
    store.rows = store.rows.map((row) => ({ ...row, text: "v2" }));
    const asked: number[] = [];
    const fetch = store.fetch;
    store.fetch = (offset, count) => {
      asked.push(offset);
      return fetch(offset, count);
    };
    await list.reload();
    expect(asked).toEqual([0, 100, 200]);
    expect(now().rows).toHaveLength(260);
    expect(now().rows.every((row) => row.text === "v2")).toBe(true);
  });

  test("a refresh landing during a page load wins: the older page is dropped and no row shows twice", async () => {
    const store = new Store(50);
    const { list, now } = listOf(store);
    await list.reload();
    store.held = true;
    const more = list.more();
    // A row comes in at the top meanwhile: the old page 2 would now repeat R019.
    store.rows.unshift({ ref: "NEW", text: "v2" });
    const refresh = list.reload();
    expect(store.reads.map((read) => read.offset)).toEqual([20, 0]);
    store.reads[1]!.release();
    await refresh;
    store.reads[0]!.release();
    await more;
    await flush();
    // The refresh read the forty rows the person asked for, the new one first.
    expect(refs(now())).toEqual(["NEW", ...store.rows.slice(1, 40).map((row) => row.ref)]);
    expect(new Set(refs(now())).size).toBe(now().rows.length);
    expect(now().busy).toBe(false);
  });

  test("Show more during a refresh widens the refresh instead of reading twice", async () => {
    const store = new Store(50);
    const { list, now } = listOf(store);
    await list.reload();
    store.held = true;
    const refresh = list.reload();
    const more = list.more();
    expect(store.reads).toHaveLength(1);
    store.reads[0]!.release();
    await flush();
    // The refresh's first read gave twenty; it goes on for the twenty more asked for.
    expect(store.reads.map((read) => read.offset)).toEqual([0, 20]);
    store.reads[1]!.release();
    await Promise.all([refresh, more]);
    expect(now().rows).toHaveLength(40);
  });

  test("an older failure is not shown over a newer answer, and a current one is", async () => {
    const store = new Store(5);
    let fail = true;
    const fetch = store.fetch;
    const list = new PagedList<Row>(
      (offset, count) => (fail ? Promise.reject(new Error("Project records worker stopped")) : fetch(offset, count)),
      (row) => row.ref,
      20,
      () => {},
    );
    await list.reload();
    expect(list.current()).toMatchObject({ error: "Project records worker stopped", busy: false, loaded: false });
    fail = false;
    await list.reload();
    expect(list.current()).toMatchObject({ error: "", loaded: true });
    expect(list.current().rows).toHaveLength(5);
  });

  test("merging keeps a row's place and takes the newer copy", () => {
    const rows = [
      { ref: "A", text: "old" },
      { ref: "B", text: "old" },
    ];
    expect(
      mergeRows(
        rows,
        [
          { ref: "B", text: "new" },
          { ref: "C", text: "new" },
        ],
        (row) => row.ref,
      ),
    ).toEqual([
      { ref: "A", text: "old" },
      { ref: "B", text: "new" },
      { ref: "C", text: "new" },
    ]);
  });
});
