// Open approvals, as the engine says them: it lists those waiting
// ("pending-approvals", read at the start and with every state read), and
// announces each new one ("approval") and each that ends
// ("approval-closed"). The page keeps nothing of its own beside that.
import { signal } from "@preact/signals";
import type { Approval } from "../api/types";

export const approvals = signal<Approval[]>([]);

/** What the events said while a list was on its way, which the list may not know yet. */
interface Heard {
  added: Set<string>;
  closed: Set<string>;
}
const listing = new Set<Heard>();

export function addApproval(approval: Approval): void {
  for (const heard of listing) heard.added.add(approval.id);
  approvals.value = [...approvals.value.filter((entry) => entry.id !== approval.id), approval];
}

export function closeApproval(id: string): void {
  for (const heard of listing) heard.closed.add(id);
  if (approvals.value.some((entry) => entry.id === id)) approvals.value = approvals.value.filter((entry) => entry.id !== id);
}

/** Forgets every one: the engine that asked ended, or the lock declined them all. */
export function forgetApprovals(): void {
  approvals.value = [];
}

/**
 * Takes the engine's list of those waiting from `list`. An approval closed
 * while the list was on its way stays closed, and one announced meanwhile
 * stays, whichever way the answer and the events crossed.
 */
export async function readApprovals(list: () => Promise<Approval[]>): Promise<void> {
  const heard: Heard = { added: new Set(), closed: new Set() };
  listing.add(heard);
  try {
    const listed = await list();
    const waiting = (Array.isArray(listed) ? listed : []).filter((entry) => typeof entry?.id === "string" && !heard.closed.has(entry.id));
    const ids = new Set(waiting.map((entry) => entry.id));
    const announced = approvals.value.filter((entry) => heard.added.has(entry.id) && !ids.has(entry.id));
    approvals.value = [...waiting, ...announced];
  } finally {
    listing.delete(heard);
  }
}
