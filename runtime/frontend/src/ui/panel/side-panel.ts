// The panels that stand beside the chat, and which one stands there now.
// Each screen that has a panel registers its row; the chat's head shows a
// button for each, in the order they were registered (src/main/panels.ts
// names them). A panel's code loads the first time it opens.
import { signal } from "@preact/signals";
import type { FunctionComponent } from "preact";
import { loadable, type Loadable } from "../lazy";
import type { PanelProps } from "./props";

export interface PanelRow {
  /** The name the panel is opened by. */
  kind: string;
  /** Its button's text and its heading. */
  label: string;
  code: Loadable<FunctionComponent<PanelProps>>;
}

const rows: PanelRow[] = [];

/** Adds a screen's panel; a kind registered twice is a mistake of the build, refused at once. */
export function registerPanel(kind: string, label: string, load: () => Promise<FunctionComponent<PanelProps>>): void {
  if (rows.some((row) => row.kind === kind)) throw new Error(`The panel "${kind}" is registered twice.`);
  rows.push({ kind, label, code: loadable(load) });
}

/** The panels in the order of their buttons. */
export function panels(): readonly PanelRow[] {
  return rows;
}

export function panelRow(kind: string | null): PanelRow | null {
  return rows.find((row) => row.kind === kind) ?? null;
}

export const sidePanel = signal<string | null>(null);

let opener: HTMLElement | null = null;

/** Opens `kind` (its button again closes it); the focus goes back to the opener on close. */
export function toggleSidePanel(kind: string): void {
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
