// Another screen's way into the settings at one section (a refusal's "the
// way there"): the window opens the settings, which take the section asked.
import { signal } from "@preact/signals";

/** The id (in sections.ts) of the section asked for, until the settings take it. */
export const settingsAsked = signal<string | null>(null);

export function openSettingsAt(section: string): void {
  settingsAsked.value = section;
}

/** The section asked for, once: the settings open there. */
export function takeAskedSection(): string | null {
  const asked = settingsAsked.peek();
  if (asked !== null) settingsAsked.value = null;
  return asked;
}
