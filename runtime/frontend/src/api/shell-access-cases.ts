// The calls every stand-in of the shell is asked, and the shell's answer to
// each from its printed table (shell-access.json).
import access from "./shell-access.json";
import { judgeOperation, refuseCommand } from "./shell-rules.mjs";

const COMMANDS = ["desktop_invoke", "desktop_eval_result", "desktop_restart_service"];
const CHANNELS = ["brackmoor:invoke", "brackmoor:pet", "brackmoor:event"];
// Every granted operation, and some the shell grants to no page.
const OPERATIONS = [...Object.keys(access.operations), "window:set_title", "window:close", "clipboard-manager:read_text", "shell:open", ""];

/** The shell's answer: null when the call goes on, else its refusal. */
export function shellRefusal(label: string, name: string, channel?: string): string | null {
  if (COMMANDS.includes(name)) return refuseCommand(access, name, label, name === "desktop_invoke" ? channel : undefined);
  return judgeOperation(access, label, name).error;
}

interface Case {
  name: string;
  channel?: string;
}
export const cases: Case[] = [
  ...CHANNELS.map((channel) => ({ name: "desktop_invoke", channel })),
  { name: "desktop_eval_result" },
  { name: "desktop_restart_service" },
  ...OPERATIONS.map((name) => ({ name })),
];
