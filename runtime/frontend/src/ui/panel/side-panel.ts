// The panels that stand beside the chat, one row each, and which one stands
// there now. The chat's head shows a button for each, in this order; each
// panel's code loads the first time it opens.
import { signal } from "@preact/signals";
import type { FunctionComponent } from "preact";
import type { PanelProps } from "./props";

type Load = () => Promise<FunctionComponent<PanelProps>>;
const panel = <K extends string>(kind: K, label: string, load: Load) => ({ kind, label, load });

export const PANELS = [
  panel("history", "History", () => import("../../screens/history/HistoryPanel").then((module) => module.HistoryPanel)),
  panel("git", "Git", () => import("../../screens/git/GitPanel").then((module) => module.GitPanel)),
  panel("work", "Board", () => import("../../screens/work/WorkPanel").then((module) => module.WorkPanel)),
  panel("memory", "Memory", () => import("../../screens/memory/MemoryPanel").then((module) => module.MemoryPanel)),
  panel("activity", "Activity", () => import("../../screens/activity/ActivityPanel").then((module) => module.ActivityPanel)),
  panel("browser", "Browser", () => import("../../screens/browser/BrowserPanel").then((module) => module.BrowserPanel)),
  panel("terminal", "Terminal", () => import("../../screens/terminal/TerminalPanel").then((module) => module.TerminalPanel)),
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
