// Which panel stands beside the chat. The chat's head shows a button for
// each, in this order; each panel's code loads the first time it opens.
import { signal } from "@preact/signals";

export const PANELS = [
  { kind: "history", label: "History" },
  { kind: "git", label: "Git" },
  { kind: "work", label: "Board" },
  { kind: "memory", label: "Memory" },
  { kind: "activity", label: "Activity" },
  { kind: "browser", label: "Browser" },
  { kind: "terminal", label: "Terminal" },
] as const;

export type SidePanelKind = (typeof PANELS)[number]["kind"];

export const sidePanel = signal<SidePanelKind | null>(null);

let opener: HTMLElement | null = null;

/** Opens `kind` (its button again closes it); the focus goes back to the opener on close. */
export function toggleSidePanel(kind: SidePanelKind): void {
  if (sidePanel.value === kind) {
    closeSidePanel();
    return;
  }
  if (!sidePanel.value) opener = document.activeElement instanceof HTMLElement ? document.activeElement : null;
  sidePanel.value = kind;
}

export function closeSidePanel(): void {
  sidePanel.value = null;
  const back = opener;
  opener = null;
  if (back?.isConnected) back.focus();
}
