// Open approvals. The engine has no list of them, so the page keeps them in
// the origin's local storage, where every page of the program reads them (a
// page opened anew on a waiting chat shows them too), follows what other
// pages change there, and forgets them once the engine that asked is gone:
// its waits end with it.
import { signal } from "@preact/signals";
import type { Approval } from "../api/types";

const KEY = "wrenhollow.approvals";

function shared(): Storage | null {
  try {
    return typeof localStorage === "undefined" ? null : localStorage;
  } catch {
    return null;
  }
}

function load(): Approval[] {
  let raw: string | null | undefined;
  try {
    raw = shared()?.getItem(KEY);
  } catch {
    return [];
  }
  if (!raw) return [];
  try {
    const list = JSON.parse(raw) as unknown;
    return Array.isArray(list) ? list.filter((entry): entry is Approval => typeof entry?.id === "string") : [];
  } catch {
    return [];
  }
}

export const approvals = signal<Approval[]>(load());

function save(list: Approval[]): void {
  approvals.value = list;
  try {
    if (list.length) shared()?.setItem(KEY, JSON.stringify(list));
    else shared()?.removeItem(KEY);
  } catch {
    // A full or closed storage keeps them for this page only.
  }
}

export function addApproval(approval: Approval): void {
  save([...approvals.value.filter((entry) => entry.id !== approval.id), approval]);
}

export function closeApproval(id: string): void {
  if (approvals.value.some((entry) => entry.id === id)) save(approvals.value.filter((entry) => entry.id !== id));
}

/** Reads them again from the storage (another page changed them, or a test). */
export function reloadApprovals(): void {
  approvals.value = load();
}

/** Forgets every one: the engine that asked ended, or declined them all. */
export function forgetApprovals(): void {
  save([]);
}

// Another page answered one, or heard one more.
if (typeof window !== "undefined") {
  window.addEventListener("storage", (event) => {
    if (event.key === KEY || event.key === null) reloadApprovals();
  });
}
