// Files and the programs on this computer: a chat's output or attached text
// opened with an installed editor or shown in the file manager, and the
// install pages of the providers' programs.
import { call } from "../../api/bridge";

export interface ListedApplication {
  id: string;
  name: string;
  icon: string;
}

/** The file "open-with-open" opens: a recorded output of a chat, or an attachment's private copy. */
export type OpenTarget = { chatId: string; changeId: string } | { chatId: string; attachmentId: string };

/** Reveal in the file manager, or the system's own open-with picker, in place of a listed editor. */
export const REVEAL = "__reveal";
export const DIFFERENT = "__different";

export interface OpenAnswer {
  revealed?: boolean;
  pickerOpened?: boolean;
  cancelled?: boolean;
  opened?: boolean;
  application?: string;
  copy?: boolean;
}

export const openWithList = (refresh = false) => call<{ applications: ListedApplication[] }>("open-with-list", { refresh });
export const openWithOpen = (target: OpenTarget, applicationId: string) => call<OpenAnswer>("open-with-open", { ...target, applicationId });
export const outputReveal = (chatId: string, changeId: string) => call<{ revealed: boolean; copy: boolean }>("output-reveal", { chatId, changeId });
export const setupHelp = (id: string) => call<{ opened: boolean }>("setup-help", { id });

/** What the person reads once a program was asked to open the file. */
export function openedText(answer: OpenAnswer, name: string): string {
  if (answer.cancelled) return "";
  if (answer.revealed) return `${name} is shown in the file manager.`;
  if (answer.pickerOpened) return "Choose the application in the system's window.";
  if (answer.application) return `${name} opened in ${answer.application}.`;
  return answer.opened ? `${name} opened.` : "";
}
