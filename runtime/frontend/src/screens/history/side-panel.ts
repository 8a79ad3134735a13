// Which panel stands beside the chat: the project's history or its Git.
import { signal } from "@preact/signals";

export type SidePanelKind = "history" | "git";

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
