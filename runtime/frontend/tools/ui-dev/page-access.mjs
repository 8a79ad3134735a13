// Who may call what, and the texts of refusals, as the desktop program has
// them for the pages of its windows "main" and "pet-*". The rules are the
// shell's own printed table (src/api/shell-access.json, generated from
// `brackmoor_live_native --page-access`), judged by src/api/shell-rules.mjs.
import { readFileSync } from "node:fs";
import { globMatches, judgeOperation as judgeByTable, refuseCommand, refusalText } from "../../src/api/shell-rules.mjs";

export const ACCESS = JSON.parse(readFileSync(new URL("../../src/api/shell-access.json", import.meta.url), "utf8"));

export const MAIN_WINDOW = "main";
export const PET_WINDOW = "pet-assistant";
export const INVOKE_CHANNEL = "brackmoor:invoke";
export const PET_CHANNEL = "brackmoor:pet";
export const EVENT_CHANNEL = "brackmoor:event";
export const STOPPED_EVENT = "brackmoor-service-stopped";
export const NATIVE_EVENT = "brackmoor-native";

export const TEXTS = Object.freeze({
  untrustedWindow: refusalText(ACCESS, "untrusted-window"),
  untrustedOrigin: refusalText(ACCESS, "untrusted-origin"),
  stillConnected: "The service is still connected.",
  serviceStopped: "The agent service stopped. Your saved work is retained.",
  exitedBeforeWindow: "The agent service exited before opening a window.",
  unconfirmedStart: "The updated engine did not finish starting. Reopen the app to recover the previous version.",
  versionMismatch: "Native startup version does not match the verified release.",
  windowClosed: "Window closed",
  unknownWindowAction: "Unknown window action",
  missingScript: "Missing script",
  missingEvaluation: "Missing evaluation",
  missingUrl: "Missing URL",
  unsupportedScheme: "Unsupported URL scheme",
  missingPath: "Missing path",
  missingFrontendRoot: "Missing frontend root",
  noClipboard: "The clipboard is not available.",
  relaunchFailed: "The application could not be started again.",
  chooseValidFile: "Choose a valid file to open.",
  openWithFailed: "The system Open With dialog could not open.",
  unknownFailure: "The system reported an unknown failure.",
});

export const isPetLabel = (label) => typeof label === "string" && label.startsWith("pet-");
/** The windows whose pages the toolkit operations are granted to: "main" and "pet-*". */
export const isPageWindow = (label) => typeof label === "string" && ACCESS.grants.some((grant) => grant.windows.some((window) => globMatches(window, label)));

export const notAllowedText = (name) => refusalText(ACCESS, "not-allowed", name);
export const notAvailableText = (name) => refusalText(ACCESS, "not-available", name);
export const invalidArgumentsText = (name) => refusalText(ACCESS, "invalid-arguments", name);
export const unsupportedHostMethodText = (method) => `Unsupported native operation: ${method}`;

// The page's origin is the bridge's own (127.0.0.1), checked where it
// serves; these judge the window (and channel) as the shell does.
export const refuseInvoke = (label, channel) => refuseCommand(ACCESS, "desktop_invoke", label, channel);
export const refuseEvalResult = (label) => refuseCommand(ACCESS, "desktop_eval_result", label);
export const refuseRestart = (label) => refuseCommand(ACCESS, "desktop_restart_service", label);

/** Each granted toolkit operation, with whether the desktop program carries it out. */
export const OPERATIONS = new Map(Object.entries(ACCESS.operations).map(([name, kind]) => [name, kind === "served"]));

/** null when the operation is carried out; else the refusal's text. */
export const judgeOperation = (label, name) => judgeByTable(ACCESS, label, name).error;

/** The address for the system's default handler, normalised; null when refused. */
export function externalLinkTarget(url) {
  let parsed;
  try {
    parsed = new URL(url);
  } catch {
    return null;
  }
  return ["http:", "https:", "mailto:", "tel:"].includes(parsed.protocol) ? parsed.href : null;
}
