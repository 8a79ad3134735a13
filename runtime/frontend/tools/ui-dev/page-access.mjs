// Who may call what, and the texts of refusals, as the desktop program has
// them for the pages of its windows "main" and "pet-*".
export const MAIN_WINDOW = "main";
export const PET_WINDOW = "pet-assistant";
export const INVOKE_CHANNEL = "brackmoor:invoke";
export const PET_CHANNEL = "brackmoor:pet";
export const EVENT_CHANNEL = "brackmoor:event";
export const STOPPED_EVENT = "brackmoor-service-stopped";
export const NATIVE_EVENT = "brackmoor-native";

export const TEXTS = Object.freeze({
  untrustedWindow: "Untrusted app window.",
  untrustedOrigin: "Untrusted app origin.",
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
export const isPageWindow = (label) => label === MAIN_WINDOW || isPetLabel(label);

export const notAllowedText = (name) => `Command ${name} not allowed by ACL`;
export const notAvailableText = (name) => `Command ${name} is not available on Linux.`;
export const invalidArgumentsText = (name) => `Invalid arguments for ${name}.`;
export const unsupportedHostMethodText = (method) => `Unsupported native operation: ${method}`;

export function refuseInvoke(label, channel) {
  const main = label === MAIN_WINDOW && channel === INVOKE_CHANNEL;
  const pet = isPetLabel(label) && channel === PET_CHANNEL;
  return main || pet ? null : TEXTS.untrustedWindow;
}
export const refuseEvalResult = (label) => (isPageWindow(label) ? null : TEXTS.untrustedWindow);
export const refuseRestart = (label) => (label === MAIN_WINDOW ? null : TEXTS.untrustedWindow);

const area = (prefix, names) => names.split(" ").map((name) => `${prefix}:${name}`);

// The toolkit operations granted to the pages, each with whether the
// desktop program carries it out ("served") or answers that it is not
// available here.
const SERVED = [
  ...area("app", "name version"),
  ...area("event", "emit emit_to"),
  ...area("webview", "get_all_webviews webview_position webview_size"),
  ...area(
    "window",
    "available_monitors current_monitor cursor_position get_all_windows inner_position inner_size " +
      "internal_toggle_maximize is_always_on_top is_closable is_decorated is_enabled is_focused is_fullscreen " +
      "is_maximizable is_maximized is_minimizable is_minimized is_resizable is_visible monitor_from_point " +
      "outer_position outer_size primary_monitor scale_factor start_dragging theme title",
  ),
];
const GRANTED = [
  ...area("app", "bundle_type framework_version identifier register_listener remove_listener supports_multiple_windows"),
  ...area("event", "listen unlisten"),
  ...area("image", "from_bytes from_path new rgba size"),
  ...area(
    "menu",
    "append create_default get insert is_checked is_enabled items new popup prepend remove remove_at " +
      "set_accelerator set_as_app_menu set_as_help_menu_for_nsapp set_as_window_menu " +
      "set_as_windows_menu_for_nsapp set_checked set_enabled set_icon set_text text",
  ),
  ...area("path", "basename dirname extname is_absolute join normalize resolve resolve_directory"),
  ...area("resources", "close"),
  ...area(
    "tray",
    "get_by_id new remove_by_id set_icon set_icon_as_template set_icon_with_as_template set_menu " +
      "set_show_menu_on_left_click set_temp_dir_path set_title set_tooltip set_visible",
  ),
  ...area("webview", "internal_toggle_devtools"),
  ...area("window", "activity_name scene_identifier"),
];
export const OPERATIONS = new Map([...SERVED.map((n) => [n, true]), ...GRANTED.map((n) => [n, false])]);

/** null when the operation is carried out; else the refusal's text. */
export function judgeOperation(label, name) {
  const served = OPERATIONS.get(name);
  if (served === undefined || !isPageWindow(label)) return notAllowedText(name);
  return served ? null : notAvailableText(name);
}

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
