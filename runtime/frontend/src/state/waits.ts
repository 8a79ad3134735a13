// What waits on the person, as the engine says it: it lists those waiting
// (read at the start and with every state read), and announces each new one
// and each that ends between reads. The page keeps nothing of its own
// beside that. Approvals and questions are each one such list.
import { signal, type Signal } from "@preact/signals";

/** What the events said while a list was on its way, which the list may not know yet. */
interface Heard {
  added: Set<string>;
  closed: Set<string>;
}

export class Waits<T extends { id: string }> {
  readonly open: Signal<T[]> = signal<T[]>([]);
  private readonly listing = new Set<Heard>();

  add(entry: T): void {
    for (const heard of this.listing) heard.added.add(entry.id);
    this.open.value = [...this.open.value.filter((each) => each.id !== entry.id), entry];
  }

  close(id: string): void {
    for (const heard of this.listing) heard.closed.add(id);
    if (this.open.value.some((each) => each.id === id)) this.open.value = this.open.value.filter((each) => each.id !== id);
  }

  /** Forgets every one: the engine that asked ended, or the lock declined them all. */
  forget(): void {
    this.open.value = [];
  }

  /**
   * Takes the engine's list of those waiting from `list`. One closed while
   * the list was on its way stays closed, and one announced meanwhile stays,
   * whichever way the answer and the events crossed.
   */
  async read(list: () => Promise<T[]>): Promise<void> {
    const heard: Heard = { added: new Set(), closed: new Set() };
    this.listing.add(heard);
    try {
      const listed = await list();
      const waiting = (Array.isArray(listed) ? listed : []).filter((each) => typeof each?.id === "string" && !heard.closed.has(each.id));
      const ids = new Set(waiting.map((each) => each.id));
      const announced = this.open.value.filter((each) => heard.added.has(each.id) && !ids.has(each.id));
      this.open.value = [...waiting, ...announced];
    } finally {
      this.listing.delete(heard);
    }
  }
}
